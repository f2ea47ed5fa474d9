/*
 * Derives the identifiers and levels stored with a captured performance. stampPerformance computes
 * the digest of the musical content and measures the lead's level, and phraseCacheKey extends that
 * stored digest with the parameters and the bank's name. A performance must therefore be stamped
 * again after its content changes, before a key is taken, or the key still describes the old
 * content. Adding, dropping or reordering a hashed value changes what is fed in, so keys already
 * stored may no longer match.
 */
#include "engine/PerformanceKeys.h"

#include "spatial/KeyHash.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <vector>

namespace quillmora {

namespace {

using keyhash::combine;

// Every value enters as a 64-bit number: unsigned ones and flags zero-extended, signed ones sign-extended,
// floats as their bit pattern.
class Hasher {
public:
    explicit Hasher(std::uint64_t start) noexcept : h_(start) {}

    void u(std::uint64_t v) noexcept { h_ = combine(h_, v); }
    void s(std::int64_t v) noexcept { u(static_cast<std::uint64_t>(v)); }
    // Hashing the bits means 0.0f and -0.0f enter as different numbers although they compare
    // equal.
    void f(float v) noexcept { u(std::bit_cast<std::uint32_t>(v)); }
    void b(bool v) noexcept { u(v ? 1u : 0u); }

    std::uint64_t value() const noexcept { return h_; }

private:
    std::uint64_t h_;
};

constexpr std::uint64_t kDigestStart = 0x50455246;

} // namespace

// Frames, confidences and velocities are left out, so changing only those keeps the digest.
std::uint64_t performanceDigest(const CapturedPerformance& performance) noexcept {
    Hasher h(kDigestStart);
    const PhonemeTimeline& timeline = performance.timeline;
    for (const PhonemeEvent& e : timeline.events) {
        h.s(e.start);
        h.s(e.length);
        h.u(static_cast<std::uint8_t>(e.phoneme));
    }
    for (const LeadNote& n : timeline.notes) {
        h.s(n.start);
        h.s(n.length);
        h.s(static_cast<std::int64_t>(n.note) + 1000);
    }
    for (const ChoirArrangement& take : performance.takes.takes)
        for (const ArrangementStep& step : take.steps)
            for (int voice = 0; voice < 4; ++voice) {
                h.s(step.start);
                // The voice is read as a signed byte before the offset is added: a stored 255
                // becomes -1 and enters as 199, while note 60 enters as 260.
                h.s(static_cast<std::int64_t>(static_cast<std::int8_t>(step.voicing[voice])) + 200);
            }
    h.s(performance.origin);
    h.s(timeline.totalSamples);
    return h.value();
}

std::uint64_t phraseCacheKey(const CapturedPerformance& performance, const EngineParams& p,
                             const SingerSourceBank* bank) noexcept {
    Hasher h(performance.digest);
    h.u(p.seed);
    h.u(p.mode);
    h.s(p.take);
    h.s(p.people);

    h.f(p.conductor);
    h.f(p.tightness);
    h.f(p.human);
    h.f(p.power);
    h.f(p.diction);
    h.f(p.vibrato);
    h.f(p.breath);
    h.f(p.expression);
    h.f(p.pitchfollow);

    h.u(p.divisi);
    h.f(p.density);
    h.f(p.unison);
    // The offset keeps small negative settings non-negative, so -1 enters as 1.
    h.s(static_cast<std::int64_t>(p.key) + 2);
    h.u(p.scale);
    h.u(p.style);
    h.s(static_cast<std::int64_t>(p.melody) + 4);
    h.b(p.followdiatonic);

    h.u(p.voicesource);
    h.u(p.register_);
    h.u(p.choir);
    h.u(p.leadvoice);
    h.u(p.followstack);
    h.b(p.answer);

    // Caches rendered before these four existed stay valid while all of them are off.
    if (p.drone != 0 || p.suboctave != 0 || p.tone != 0 || p.singon != 0) {
        // Once one of the four is on, all of them are hashed, so a value keeps its position in the
        // sequence whichever is active.
        h.u(p.drone);
        h.u(p.suboctave);
        h.u(p.tone);
        h.u(p.singon);
    }

    for (const SectionParams& s : p.sections) {
        h.b(s.enable);
        h.s(s.people);
        h.f(s.power);
        h.f(s.human);
        h.f(s.tight);
        h.f(s.vibrato);
        h.f(s.diction);
        h.f(s.formant);
        h.s(static_cast<std::int64_t>(s.octave) + 2);
        h.u(s.follow);
        h.s(static_cast<std::int64_t>(s.followcustom) + 64);
    }

    // A missing bank adds nothing, which gives the same key as a bank with an empty name.
    if (bank != nullptr)
        for (const char c : bank->name)
            h.u(static_cast<unsigned char>(c));
    return h.value();
}

void stampPerformance(CapturedPerformance& performance) {
    performance.digest = performanceDigest(performance);

    std::vector<float> levels;
    std::size_t sibilant = 0;
    for (const ArticFrame& frame : performance.timeline.frames) {
        // Written as a negation so that a frame with NaN clarity is dropped too.
        if (!(frame.clarity > kVoicedClarity))
            continue;
        // A damaged saved frame must not poison the level the lead-audio check compares against.
        levels.push_back(std::isfinite(frame.rms) ? frame.rms : 0.0f);
        if (frame.sBand > 0.0f && frame.shBand > 0.0f)
            ++sibilant;
    }
    const std::size_t voiced = levels.size();
    // A strict majority is required: of 10 voiced frames, 5 with both bands present are not enough
    // and 6 are.
    performance.sibilanceMeasured = !performance.typed && voiced > 0 && 2 * sibilant > voiced;
    if (voiced > 0) {
        // Picks the 90th percentile, so a few loud peaks do not set the level. With 12 voiced
        // frames, 11 * 0.9 = 9.9 is cut to index 9, the tenth smallest. Without voiced frames the
        // stored level stays as it was.
        const auto at = static_cast<std::size_t>(static_cast<double>(voiced - 1) * 0.9);
        std::nth_element(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(at), levels.end());
        performance.level = std::max(levels[at], kMinLeadLevel);
    }
}

} // namespace quillmora
