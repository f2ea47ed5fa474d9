/*
 * Turns one part's guide track into its sung voice by filtering rather than synthesis. For each
 * mel frame the cast singer's envelope is looked up by content class, pitch and level, warped if
 * the part asks for it, and stored in a target table. That table and the part's measured mel give
 * a correction, which is applied to the guide before the result is scaled back to the guide's RMS.
 * A replacement recording or an uncast part leaves before the table is built. Both filter paths
 * take their settings from partShaping, whose phase seed comes from slotHash.
 */
#include "studio/StudioVoicePart.h"

#include "analysis/Random.h"
#include "studio/MelSpectrum.h"
#include "studio/StudioDumps.h"
#include "studio/VoiceShaping.h"
#include "wav/Wav.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace quillmora::studio {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ULL;
constexpr int kContentFramesPerSecond = 50;


// Prints the time since `t` and moves `t` on to now, so successive calls time successive steps.
// Without profiling `t` stays untouched.
void printStep(bool profile, int slot, const char* label, Clock::time_point& t) {
    if (!profile)
        return;
    const Clock::time_point now = Clock::now();
    std::printf("    slot %2d %-12s %.3f s\n", slot, label,
                static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - t).count()) / 1e9);
    t = now;
}

double rms(const std::vector<float>& x) {
    double sum = 0.0;
    for (const float v : x)
        sum += static_cast<double>(v) * v;
    // The count is taken as at least 1, so an empty vector gives 0 instead of dividing by zero.
    return std::sqrt(sum / static_cast<double>(std::max<std::size_t>(x.size(), 1)));
}

// Scales `x` so that its RMS becomes `wanted`, unless its own RMS is 1e-9 or less.
void matchRms(std::vector<float>& x, double wanted) {
    const double own = rms(x);
    // The negated comparison also catches a NaN level, which would otherwise spread through the
    // gain to every sample.
    if (!(own > 1e-9))
        return;
    const auto g = static_cast<float>(wanted / own);
    for (float& v : x)
        v *= g;
}

VoiceShaping shapingFor(const StudioVoiceInput& in) { return partShaping(*in.part, in.seed, in.contemporary); }

// The slot's file from the replacement folder, mixed to one channel and fitted to the guide's length; false
// when there is no readable file.
bool replacement(const std::string& folder, const StudioVoiceInput& in, std::vector<float>& out) {
    char name[32];
    std::snprintf(name, sizeof name, "/slot_%02d.wav", in.part->slot);
    WavData wav;
    if (!readWav(folder + name, wav) || wav.channels.empty())
        return false;
    // Starting from silence at the guide's length pads a shorter file with zeros, and the loop
    // below cuts a longer one. `in.guide` must be set here even when `ownGuide` is.
    out.assign(in.guide->size(), 0.0f);
    const auto channels = static_cast<float>(wav.channels.size());
    for (const std::vector<float>& c : wav.channels)
        for (std::size_t i = 0; i < out.size() && i < c.size(); ++i)
            out[i] += c[i] / channels;
    return true;
}

} // namespace

// Unsigned wraparound is part of the hash. The steps are not symmetric in their arguments, so
// reordering them would change the phases a given seed produces.
std::uint64_t slotHash(std::uint64_t a, std::uint64_t slot, std::uint64_t k) noexcept {
    const std::uint64_t m1 = mix((((a << 6) + (a >> 2) + k) ^ a) + kGolden);
    const std::uint64_t m2 = mix(slot + kGolden);
    return mix((((m1 << 6) + (m1 >> 2) + m2 + kGolden) ^ m1) + kGolden);
}

VoiceShaping partShaping(const Part& part, std::uint64_t choirSeed, float contemporary) {
    VoiceShaping s;
    // Only a pointer is kept, so `part` must outlive the returned shaping.
    s.f0 = &part.f0;
    s.guard = part.kind != 1 && !switchSet("QUILLMORA_STUDIO_NO_GUARD");
    s.contemporary = contemporary;
    // Zero stands for no seeded phases, so the low bit is forced on to keep a real hash from ever
    // being 0. The `| 1u` belongs to the hash branch alone.
    s.phaseSeed = switchSet("QUILLMORA_STUDIO_NO_PHASE")
                      ? 0
                      : slotHash(choirSeed, static_cast<std::uint64_t>(part.slot), kPhaseHashConstant) | 1u;
    return s;
}

std::vector<float> warpEnvelope(const std::vector<float>& e, float tract) {
    const MelBank& bank = melBank();
    std::vector<float> out(static_cast<std::size_t>(kMelBands));
    for (int i = 0; i < kMelBands; ++i) {
        // Dividing moves the profile's features up for a factor above 1: with 1.1, a band centred
        // at 1100 takes the value found at 1000.
        const double h = bank.centre(i) / tract;
        float v;
        if (h <= bank.centre(0)) {
            v = e[0];
        } else if (h >= bank.centre(kMelBands - 1)) {
            v = e[kMelBands - 1];
        } else {
            // Finds the last centre at or below `h`, stopping one short of the top band so that `k
            // + 1` stays valid. With centres 1000 and 1200 around an `h` of 1050, the weight comes
            // to 0.25.
            int k = 0;
            while (k + 1 < kMelBands - 1 && bank.centre(k + 1) <= h)
                ++k;
            const double lo = bank.centre(k), hi = bank.centre(k + 1);
            const auto w = static_cast<float>((h - lo) / (hi - lo));
            const float a = e[static_cast<std::size_t>(k)], b = e[static_cast<std::size_t>(k) + 1];
            // Half measured is not measured: a blend with an unmeasured band would read as a real, very low level.
            v = unmeasuredBand(a) || unmeasuredBand(b) ? kUnmeasuredBand : a + (b - a) * w;
        }
        out[static_cast<std::size_t>(i)] = v;
    }
    return out;
}

std::vector<float> renderStudioVoicePart(const StudioVoiceInput& in, Clock::time_point& timer) {
    const Part& p = *in.part;
    const std::vector<float>& guide = in.ownGuide != nullptr ? *in.ownGuide : *in.guide;

    const std::string folder = switchText("QUILLMORA_STUDIO_AI_PARTS");
    std::vector<float> file;
    if (!folder.empty() && replacement(folder, in, file)) {
        const std::vector<float> none(static_cast<std::size_t>(p.frames) * kMelBands, 0.0f);
        std::vector<float> out = applyEnvelope(file, in.guideRate, none, p.frames, shapingFor(in));
        // Matched to the file's own level, not the guide's, so a replacement keeps the loudness it
        // was recorded at.
        matchRms(out, rms(file));
        return out;
    }

    if (p.singer < 0 || static_cast<std::size_t>(p.singer) >= in.profiles->singers.size())
        return in.ownGuide != nullptr ? std::move(*in.ownGuide) : guide; // uncast: nothing to shape toward

    // The target envelope, frame by frame, written band-major.
    const int F = p.frames;
    // Signed, so that an empty class list gives -1 below, which is raised to 0 to keep the clamp's
    // bounds in order.
    const auto N = static_cast<long>(in.classes->size());
    const double guideRms = rms(guide); // before a handed-over guide is sung over
    std::vector<float> target(static_cast<std::size_t>(F) * kMelBands);
    std::vector<float> column(static_cast<std::size_t>(kMelBands));
    for (int j = 0; j < F; ++j) {
        const double t = (static_cast<double>(kMelHop) * j) / kAnalysisRate - p.lag;
        // Content frames last 20 ms: a `t` of 1.234 s gives 61.7 and reads class 62. Times before
        // the start or past the end, which the lag can cause, take the first or last class.
        const long c = std::clamp(std::lround(t * kContentFramesPerSecond), 0L, std::max(N - 1, 0L));
        const int cls = N > 0 ? (*in.classes)[static_cast<std::size_t>(c)] : 0;
        in.profiles->envelope(p.singer, cls, p.f0[static_cast<std::size_t>(j)], p.levels[static_cast<std::size_t>(j)],
                              column.data());
        const std::vector<float> e = p.tract == 1.0f ? column : warpEnvelope(column, p.tract);
        // Each band's frames lie together: with 500 frames, band 2 of frame 7 lands at index 1007.
        for (int b = 0; b < kMelBands; ++b)
            target[static_cast<std::size_t>(b) * static_cast<std::size_t>(F) + static_cast<std::size_t>(j)] =
                e[static_cast<std::size_t>(b)];
    }
    const std::vector<float> correction = profileCorrection(target, p.mel, p.f0, F);
    // Swapping with an empty vector frees the table before the filter runs; clear() would keep its
    // capacity.
    std::vector<float>().swap(target);
    printStep(in.profile, p.slot, "envelope", timer);

    HighNoteStats stats;
    VoiceShaping shaping = shapingFor(in);
    shaping.stats = &stats;
    std::vector<float> out;
    // The handed-over samples are overwritten and then moved out, so `guide`, which refers to the
    // same vector, must not be read after this branch.
    if (in.ownGuide != nullptr) {
        applyEnvelopeInPlace(*in.ownGuide, in.guideRate, correction, F, shaping);
        out = std::move(*in.ownGuide);
    } else {
        out = applyEnvelope(guide, in.guideRate, correction, F, shaping);
    }
    printStep(in.profile, p.slot, "filter", timer);
    // The figures are divided by the frame count, so a part without high-note frames prints
    // nothing.
    if (in.profile && stats.frames >= 1) {
        const double n = stats.frames;
        std::printf("    slot %2d high notes: %d frames, %d corrected (mean extra fall %.1f dB/oct, first harmonic "
                    "lift %.1f dB; measured H1-H2 %.1f run %.1f target %.1f, fall %.1f run %.1f)\n",
                    p.slot, stats.frames, stats.corrected, stats.extraFall / n, stats.lift / n,
                    stats.measuredH1H2 / n, stats.runH1H2 / n, stats.target / n, stats.measuredFall / n,
                    stats.runFall / n);
    }
    matchRms(out, guideRms);
    return out;
}

} // namespace quillmora::studio
