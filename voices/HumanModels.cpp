/*
 * Turns a persona, an event key and, except for the stagger interval, the section's macros into
 * the numbers one sung event carries. Each model method builds its own EventDraws from the persona
 * hash, the key and a purpose tag; the macros then set how much of the persona shows and how wide
 * the draws spread. Nothing is kept between calls, so events may be computed in any order.
 * ConductorState::fromMacro stands apart: it expands one control and draws no random numbers.
 */
#include "voices/HumanModels.h"

#include "analysis/Random.h"

#include <algorithm>
#include <cmath>

namespace quillmora {

namespace {

// A NaN input lands on the lower bound instead of travelling on.
constexpr float clamp(float x, float lo, float hi) noexcept { return x > lo ? (x < hi ? x : hi) : lo; }
constexpr float clamp01(float x) noexcept { return clamp(x, 0.0f, 1.0f); }

// The random numbers of one event. Every quantity reads its own numbered slot, so the draws do not depend on
// the order in which the quantities are computed.
struct EventDraws {
    std::uint64_t c;

    // The purpose is mixed in after the key, so a note and a consonant that share a key still
    // start from different bases.
    EventDraws(std::uint64_t hash, std::uint32_t key, std::uint64_t purpose) noexcept
        : c(splitmix(combine(splitmix(combine(hash, std::uint64_t{key})), purpose))) {}

    float u(std::uint64_t n) const noexcept { return unit(splitmix(c + n)); }

    // Approximates a normal draw: four uniform values less 2 have variance 4/12, and the factor
    // sqrt(3) brings it to 1. The result stays within about -3.46..3.46.
    float g(std::uint64_t n) const noexcept {
        return (u(n) + u(n + 0x1234567ull) + u(n + 0xABCDEF01ull) + u(n + 0x777777777ull) - 2.0f) * 1.7320508f;
    }
};

bool isSibilant(Phoneme p) noexcept {
    switch (p) {
    case Phoneme::Z:
    case Phoneme::ZH:
    case Phoneme::S:
    case Phoneme::SH:
    case Phoneme::CH:
    case Phoneme::JH: return true;
    default: return false;
    }
}

bool isPlosiveOrAffricate(Phoneme p) noexcept {
    const PhonemeClass c = phonemeInfo(p).phonemeClass;
    return c == PhonemeClass::VoicedStop || c == PhonemeClass::UnvoicedStop || c == PhonemeClass::Affricate;
}

} // namespace

ConductorState ConductorState::fromMacro(float x) noexcept {
    x = clamp01(x);
    const float a = x - 0.5f;
    ConductorState c;
    c.macro = x;
    // Climbs from 0.4 at macro 0 to 1.0 at 0.5, where the two branches meet; a macro of 0.25 gives
    // 0.7.
    c.activeFraction = x < 0.5f ? 1.2f * x + 0.4f : 1.0f;
    c.powerOffset = 0.7f * a;
    c.intensity = 0.5f * x + 0.45f;
    c.vibratoDepth = 0.8f * x + 0.6f;
    c.dictionOffset = 0.3f * a;
    c.loosenessOffset = 0.1f * a;
    c.roomMicScale = 0.6f * x + 0.7f;
    c.closeMicScale = 1.3f - 0.6f * x;
    c.lateReverbScale = 0.5f * x + 0.85f;
    // At the ends a is -0.5 or 0.5, so the gain is 10^-0.25 or 10^0.25, which is 5 dB down or up.
    c.gain = std::pow(10.0f, 0.5f * a);
    return c;
}

NoteDeviations HumanPerformanceModel::note(const SingerIdentity& p, const PerformanceMacros& m, std::uint32_t key,
                                           float strength, bool slurred) noexcept {
    const EventDraws d(p.hash, key, tag::kNote);
    const float H = clamp01(m.human);
    const float L = clamp01(m.looseness);
    const float P = m.power;
    const float K = m.chest;
    const float R = m.raggedness;
    const float V = m.vibrato;
    const float s = clamp01(strength);
    // Some of the persona's vibrato character survives even when the human macro is 0.
    const float M = std::max(0.3f, H);

    NoteDeviations n;

    // Spread relative to 6 cents, limited to -0.4..0.6. A persona with 9 cents gives 0.5, so at H
    // = 1 its draws reach half as far again.
    const float q = clamp(p.pitchSpreadCents / 6.0f, 0.6f, 1.6f) - 1.0f;
    n.pitchCents = clamp((1.0f + 2.0f * R) * (16.0f * L + 2.0f) * (1.0f + H * q) * d.g(11) +
                             (s * s * p.pitchPushCents + p.pitchBiasCents) * H * (0.9f * L + 0.4f),
                         -50.0f, 50.0f);

    // The 0.55 moves the average to the positive side, and the width grows from 2.5 ms at
    // looseness 0 to 36.5 ms at 1, before the persona's own spread scales it.
    float t = p.timingBiasMs * H * (0.5f + L) +
              (1.0f + H * (p.timingSpreadMs / 9.0f - 1.0f)) * (34.0f * std::pow(L, 1.2f) + 2.5f) * (d.g(0) + 0.55f);
    if (slurred)
        t *= 1.1f;
    n.timingMs = clamp(t, -30.0f, 110.0f);

    if (slurred) {
        n.scoopCents = 0.0f;
    } else {
        const float v = (1.0f + 0.5f * R) * (0.4f * H + 0.7f * L + 0.5f) * (H * (p.scoopCents - 18.0f) + 18.0f) *
                        (0.5f * std::fabs(d.g(23)) + 0.5f);
        // About a quarter of the notes scoop from above, at half the depth: v = 20 becomes -10.
        n.scoopCents = d.u(91) < 0.25f ? -0.5f * v : v;
    }
    n.scoopMs = (H * (p.scoopMs - 65.0f) + 65.0f) * (1.0f - 0.35f * (P - 0.5f)) * (1.0f - 0.3f * K);

    n.overshootCents = (0.9f * P + 0.4f) * 14.0f * H * p.overshoot;
    if (slurred)
        n.overshootCents *= 1.3f;
    n.settleMs = (0.4f * L + 0.8f) * ((p.settleMs - 70.0f) * H + 70.0f);

    // Tight ensembles pull their vibrato rates together towards 5.2 Hz.
    const float r = (0.7f * H + 0.3f) * d.g(37) * p.vibratoRateJitter + ((p.vibratoRateHz - 5.5f) * M + 5.5f);
    // Looseness 0 closes a fifth of the gap, so 6.0 Hz becomes 5.84 Hz; looseness 1 leaves the
    // rate alone.
    n.vibratoRateHz = r + 0.2f * (1.0f - L) * (5.2f - r);

    const float w = (s - 0.6f) * 0.25f + 2.0f * (V - 0.5f) + p.vibratoChance;
    // Decides whether this note gets full vibrato or a reduced one. At M = 1 the factors are 1.0
    // and 0.22, at M = 0.3 they are 0.93 and 0.696, so less human variation makes notes more
    // alike.
    const float factor = clamp01(w) > d.u(71) ? 0.1f * M + 0.9f : 0.9f - 0.68f * M;
    // The 2V factor is 1 at the middle setting and removes vibrato entirely at 0. The outer clamp
    // also bounds the unclamped depth multiplier.
    n.vibratoDepthCents = clamp(factor * (0.5f * s + 0.55f + 0.5f * (P - 0.5f)) *
                                    (p.vibratoDepthJitter * d.g(53) * H + 1.0f) *
                                    ((p.vibratoDepthCents - 22.0f) * M + 22.0f) * clamp(2.0f * V, 0.0f, 2.0f) *
                                    m.vibratoDepth,
                                0.0f, 90.0f);
    n.vibratoOnsetMs = (0.3f * d.g(23) * H + 1.0f) * ((p.vibratoOnsetMs - 280.0f) * M + 280.0f);
    if (slurred)
        n.vibratoOnsetMs *= 0.4f;

    // Reads slot 53 like the vibrato depth above, so the two vary together from note to note. A
    // persona with dynamics 1 ignores strength here.
    n.loudness = clamp(1.0f + 0.12f * H * d.g(53) + (s - 0.5f) * (p.dynamics - 1.0f) * H, 0.6f, 1.4f);
    n.attackMs = clamp((1.2f - 0.5f * P) * (H * ((1.0f - p.softness) * 50.0f - 20.0f) + 45.0f) * (1.0f - 0.5f * K),
                       8.0f, 160.0f);
    return n;
}

ConsonantDeviations HumanPerformanceModel::consonant(const SingerIdentity& p, const PerformanceMacros& m,
                                                     std::uint32_t key, Phoneme phoneme) noexcept {
    const EventDraws d(p.hash, key, tag::kConsonant);
    const float D = clamp01(m.diction);
    const float H = clamp01(m.human);
    const float L = clamp01(m.looseness);
    const float P = m.power;
    const float K = m.chest;
    const float F = 0.7f * H + 0.3f;

    ConsonantDeviations c;
    float level = (0.6f * P + 0.7f) * (0.15f * F * d.g(5) + 1.0f) * ((p.consonantStrength - 1.0f) * H + 1.0f) *
                  (0.9f * D + 0.4f);
    if (isSibilant(phoneme))
        level *= 0.5f * D + 0.75f;
    // An affricate that isSibilant also lists gets both factors, so diction acts on it twice.
    if (isPlosiveOrAffricate(phoneme))
        level *= 0.3f * K + 0.5f * D + 0.8f;
    c.level = clamp(level, 0.05f, 2.5f);
    // Diction tightens the random part: at looseness 1 its width is 26 ms with diction 0 and 10.4
    // ms with diction 1.
    c.timingMs = clamp(2.4f * (d.u(77) - 0.5f) + (0.7f * L + 0.3f) * H * p.consonantBiasMs +
                           26.0f * (0.8f * L + 0.2f) * (1.0f - 0.6f * D) * d.g(0),
                       -30.0f, 66.0f);
    c.lengthScale = clamp(1.0f - 0.15f * (D - 0.5f) + 0.15f * F * d.g(9), 0.6f, 1.5f);
    return c;
}

ReleaseDeviations HumanPerformanceModel::release(const SingerIdentity& p, const PerformanceMacros& m,
                                                 std::uint32_t key) noexcept {
    const EventDraws d(p.hash, key, tag::kRelease);
    const float H = clamp01(m.human);
    const float L = clamp01(m.looseness);
    ReleaseDeviations r;
    r.timingMs = clamp((d.g(0) + 0.4f) * (46.0f * L + 4.0f) + (0.6f * L + 0.4f) * H * p.releaseBiasMs, -30.0f, 110.0f);
    r.releaseMs = clamp((H * ((1.0f - p.softness) * 80.0f - 30.0f) + 90.0f) * (0.2f * d.g(7) + 1.0f), 35.0f, 220.0f);
    return r;
}

BreathPlan BreathModel::phraseBreath(const SingerIdentity& p, const PerformanceMacros& m,
                                     std::uint32_t key) noexcept {
    const EventDraws d(p.hash, key, tag::kBreath);
    const float B = m.breath;
    const float H = clamp01(m.human);
    const float L = clamp01(m.looseness);
    BreathPlan b;
    // With breath 0.4 and a breathNeed of 1 the chance is 0.52; with a need of 0 it is 0.234. The
    // other fields are filled in either way.
    b.breathe = clamp01(1.3f * B * (0.55f * p.breathNeed + 0.45f)) > d.u(0);
    b.leadMs = (0.5f * H + 0.5f) * p.breathMs + 320.0f * d.u(1) * (0.6f * L + 0.4f) + 40.0f;
    b.lengthMs = 220.0f * d.u(2) + 240.0f;
    b.level = (0.6f * d.u(3) + 0.6f) * ((p.breathNeed - 0.5f) * H + 0.5f) * B;
    return b;
}

float BreathModel::staggerInterval(const SingerIdentity& p, std::uint32_t key) noexcept {
    const EventDraws d(p.hash, key, tag::kStagger);
    // Varies the persona's interval between 0.75 and 1.25 times; a repeated key repeats the same
    // interval.
    return (0.5f * d.u(0) + 0.75f) * p.staggerSeconds;
}

} // namespace quillmora
