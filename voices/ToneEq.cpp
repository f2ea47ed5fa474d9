/*
 * Designs two filters: an equaliser whose four bands come from a table by tone and kind of voice,
 * and a vowel filter of five resonators with an optional anti-resonance and a low-pass. For the
 * vowel filter, prepare comes first and set follows as vowel, scale or pitch change. set turns a
 * table row into formants that fit the sample rate and the pitch, and calls design only when they
 * have moved enough. design writes target coefficients, the steps towards them and a gain that
 * evens out loudness; reset jumps straight to those targets.
 */
#include "voices/ToneEq.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace quillmora {

namespace {

constexpr float kShelfQ = 0.707f;
constexpr float kSlopeOneQ = 0.70710678f; // alpha = sin w / 2 x sqrt 2

constexpr ToneBand lowShelf(float hz, float db) { return {ToneBand::LowShelf, hz, kShelfQ, db}; }
constexpr ToneBand peak(float hz, float q, float db) { return {ToneBand::Peaking, hz, q, db}; }
constexpr ToneBand highShelf(float hz, float db) { return {ToneBand::HighShelf, hz, kShelfQ, db}; }

// The formant shift and breath scale only travel with the bands; ToneEq::set does not apply them.
constexpr ToneSettings tone(ToneBand b1, ToneBand b2, ToneBand b3, ToneBand b4, float formantShift,
                            float breathScale) {
    return {{b1, b2, b3, b4}, 4, formantShift, breathScale};
}

// Rows 1..4 of the Tone choices; [tone - 1][0] women and children, [tone - 1][1] men.
constexpr std::array<std::array<ToneSettings, 2>, 4> kTones{{
    {{tone(lowShelf(393, -4.3f), peak(926, 1.6f, -4.1f), peak(3823, 0.4f, 8.1f), highShelf(12000, -1.4f), 0.95f,
           0.6f),
      tone(lowShelf(420, -4.3f), peak(1124, 1.33f, 4.1f), peak(2732, 1.25f, 5.6f), highShelf(6380, 1.9f), 0.95f,
           0.6f)}},
    {{tone(lowShelf(500, -4.6f), peak(1824, 1.6f, 5.0f), peak(3667, 0.63f, 8.1f), highShelf(5125, 5.2f), 1.04f,
           0.5f),
      tone(lowShelf(526, -4.6f), peak(1139, 1.06f, 3.9f), peak(3462, 1.14f, 7.9f), highShelf(7588, 3.0f), 1.04f,
           0.5f)}},
    {{tone(lowShelf(244, -8.3f), peak(1046, 1.6f, -3.3f), peak(2356, 0.4f, 5.4f), highShelf(5141, 1.3f), 1.02f,
           0.6f),
      tone(lowShelf(234, -8.4f), peak(1124, 1.23f, 2.5f), peak(2677, 1.07f, 3.5f), highShelf(5267, 1.2f), 1.02f,
           0.6f)}},
    {{tone(peak(300, 1.4f, 2.0f), peak(850, 1.0f, -4.0f), peak(3300, 2.2f, 6.0f), highShelf(7000, -2.0f), 1.0f,
           0.7f),
      tone(peak(260, 1.4f, 2.0f), peak(700, 1.0f, -4.0f), peak(3000, 2.2f, 6.0f), highShelf(7000, -2.0f), 1.0f,
           0.7f)}},
}};

// Only peaks read the band's q. Shelves take kSlopeOneQ, so changing q on a shelf band has no
// effect here.
BiquadCoefs bandCoefs(const ToneBand& band, float rate) noexcept {
    switch (band.type) {
    case ToneBand::LowShelf:
        return BiquadCoefs::lowShelf(rate, band.frequency, kSlopeOneQ, band.gainDb);
    case ToneBand::HighShelf:
        return BiquadCoefs::highShelf(rate, band.frequency, kSlopeOneQ, band.gainDb);
    default:
        return BiquadCoefs::peaking(rate, band.frequency, band.q, band.gainDb);
    }
}

} // namespace

ToneSettings toneSettings(VoiceTone tone, VoiceKind kind) noexcept {
    const auto t = static_cast<unsigned>(tone);
    // The unsigned cast turns a negative value into a very large one, so the upper test rejects it
    // too and the table index stays within 0..3.
    if (t < 1 || t > 4)
        return {};
    return kTones[t - 1][kind == VoiceKind::Men ? 1 : 0];
}

void ToneEq::set(VoiceTone tone, VoiceKind kind, double sampleRate) noexcept {
    const ToneSettings settings = toneSettings(tone, kind);
    // Written as a negated comparison so that a NaN rate also switches the equaliser off.
    if (settings.bandCount <= 0 || !(sampleRate > 0.0)) {
        activeSections = 0;
        return;
    }
    const auto rate = static_cast<float>(sampleRate);
    // Only the coefficients are replaced; whatever else a section holds carries on through a
    // change of tone.
    for (std::size_t b = 0; b < sections.size(); ++b)
        sections[b].c = bandCoefs(settings.bands[b], rate);
    activeSections = std::min<std::int32_t>(settings.bandCount, static_cast<std::int32_t>(sections.size()));
}

// ---------------------------------------------------------------------------------------------------------

const std::array<VowelFilter::VowelRow, 4> VowelFilter::kMan{{
    {{645, 1044, 2595, 3148, 3900}, {86, 137, 146, 155, 220}, 0, 0, 0},
    {{379, 967, 2368, 3071, 3900}, {112, 174, 106, 133, 220}, 0, 0, -2},
    {{518, 897, 2490, 3079, 3900}, {97, 137, 128, 120, 220}, 0, 0, -1},
    {{250, 1250, 2200, 3000, 3900}, {110, 300, 400, 500, 600}, 0, 0, -4},
}};

const std::array<VowelFilter::VowelRow, 4> VowelFilter::kWoman{{
    {{772, 1244, 3199, 3876, 4600}, {100, 130, 167, 214, 280}, 0, 0, 0},
    {{296, 823, 2605, 3579, 4600}, {80, 110, 178, 200, 280}, 0, 0, -2},
    {{536, 952, 3191, 3818, 4600}, {100, 110, 134, 161, 280}, 0, 0, -1},
    {{300, 1450, 2600, 3500, 4600}, {120, 320, 400, 500, 600}, 0, 0, -4},
}};

void VowelFilter::prepare(double sampleRate, double gainSeconds) noexcept {
    sampleRate_ = sampleRate > 0.0 && std::isfinite(sampleRate) ? sampleRate : 48000.0;
    gainCoef_ = onePoleCoef(gainSeconds, sampleRate_);
    // Makes the next design load its coefficients at once instead of gliding from those of an
    // earlier setup.
    snap_ = 1;
    reset();
}

// A vowel outside 1..4 leaves the filter as it was last designed.
void VowelFilter::set(SingOn vowel, VoiceKind kind, float formantScale, float pitchHz) noexcept {
    const auto v = static_cast<int>(vowel);
    if (v < 1 || v > 4)
        return;
    const bool man = kind == VoiceKind::Men;
    const VowelRow& row = (man ? kMan : kWoman)[static_cast<std::size_t>(v - 1)];

    // The children's factor comes after the clamp and works on the woman rows, so h can reach 1.5
    // x 1.1367522, about 1.705.
    float h = std::clamp(std::isfinite(formantScale) ? formantScale : 1.0f, 0.7f, 1.5f);
    if (kind == VoiceKind::Children)
        h *= 1.1367522f;

    // The limits are staggered by 200 Hz so that formants pushed against the top of the band stay
    // apart and in order. At 8 kHz they are 2800, 3000, 3200, 3400 and 3600 Hz, and a woman's F4
    // of 3876 Hz and F5 of 4600 Hz become 3400 and 3600 Hz.
    const float nyq = 0.45f * static_cast<float>(sampleRate_);
    constexpr float kHeadroom[4] = {-800.0f, -600.0f, -400.0f, -200.0f};
    float f[kResonators];
    float bw[kResonators];
    for (int k = 0; k < 4; ++k)
        f[k] = std::min(nyq + kHeadroom[k], row.frequency[k] * h);
    f[4] = std::min(nyq, row.frequency[4] * h);
    // Bandwidths widen more slowly than the formants rise: a scale of 1.44 turns 100 Hz into 120
    // Hz.
    const float sh = std::sqrt(h);
    for (int k = 0; k < kResonators; ++k)
        bw[k] = row.bandwidth[k] * sh;

    // The first formant never sits below the sung fundamental (a hum keeps its low resonance).
    if (vowel != SingOn::Mm && pitchHz > 0.0f) {
        f[0] = std::max(1.05f * pitchHz, f[0]);
        // F2 is pushed along so that a raised F1 cannot run into it. For the woman row with 296
        // and 823 Hz sung at 600 Hz, F1 becomes 630 Hz and F2 880 Hz.
        f[1] = std::max(f[0] + 250.0f, f[1]);
    }
    const float p = std::clamp(std::isfinite(pitchHz) ? pitchHz : 30.0f, 30.0f, 2000.0f);

    // Small changes keep the present design, which saves the harmonic sum and avoids restarting
    // the ramp. The comparison is with the last design, not the last call, so a slow glide adds up
    // until it passes the limit: designed at 200 Hz, the filter holds from 194 to 206 Hz while the
    // formants stay within 1.5 %.
    if (v == keyVowel_ && static_cast<std::int32_t>(kind) == keyKind_ &&
        std::fabs(p - keyPitch_) <= 0.03f * keyPitch_) {
        bool same = true;
        for (int k = 0; k < kResonators && same; ++k)
            same = std::fabs(f[k] - keyFrequency_[static_cast<std::size_t>(k)]) <=
                   0.015f * keyFrequency_[static_cast<std::size_t>(k)];
        if (same)
            return;
    }
    keyVowel_ = v;
    keyKind_ = static_cast<std::int32_t>(kind);
    keyPitch_ = p;
    for (int k = 0; k < kResonators; ++k)
        keyFrequency_[static_cast<std::size_t>(k)] = f[k];
    levelDb_ = row.levelDb;
    // The anti-resonance moves with the formants, and a frequency of 0 stays 0 and so remains
    // switched off.
    design(f, bw, h * row.antiFrequency, row.antiBandwidth, p);
}

void VowelFilter::design(const float* frequencies, const float* bandwidths, float antiFrequency,
                         float antiBandwidth, float pitchHz) noexcept {
    constexpr double kTwoPi = 2.0 * std::numbers::pi;
    const double T = 1.0 / sampleRate_;

    for (int k = 0; k < kResonators; ++k) {
        auto& r = resonators_[static_cast<std::size_t>(k)];
        const double B = bandwidths[k];
        const double F = frequencies[k];
        const double r2 = std::exp(-kTwoPi * B * T);
        const double b = 2.0 * std::exp(-std::numbers::pi * B * T) * std::cos(kTwoPi * F * T);
        // Equals 1 - tb - tc, which gives each resonator a gain of 1 at 0 Hz. For a low formant
        // this is a small difference of numbers near 1 and 2, so it is computed in double before
        // rounding.
        r.ta = static_cast<float>(1.0 - b + r2);
        r.tb = static_cast<float>(b);
        r.tc = static_cast<float>(-r2);
    }
    if (snap_) {
        for (auto& r : resonators_) {
            r.a = r.ta;
            r.b = r.tb;
            r.c = r.tc;
            r.da = r.db = r.dc = 0.0f;
        }
        rampLeft_ = 0;
    } else {
        // About 5 ms of steps, 240 at 48 kHz, and at least one so the division below is defined.
        // The steps start from the current coefficients, so a design made during a ramp bends it
        // without a jump.
        rampLeft_ = std::max(1, static_cast<int>(0.005 * sampleRate_));
        const float n = static_cast<float>(rampLeft_);
        for (auto& r : resonators_) {
            r.da = (r.ta - r.a) / n;
            r.db = (r.tb - r.b) / n;
            r.dc = (r.tc - r.c) / n;
        }
    }
    snap_ = 0;

    antiEnabled_ = antiFrequency > 0.0f ? 1 : 0;
    // These coefficients take effect at once, without a ramp. Dividing by K makes them sum to 1,
    // so the anti-resonance also has a gain of 1 at 0 Hz.
    if (antiEnabled_) {
        const double J = std::exp(-kTwoPi * antiBandwidth * T);
        const double I = 2.0 * std::exp(-std::numbers::pi * antiBandwidth * T) * std::cos(kTwoPi * antiFrequency * T);
        const double K = 1.0 - I + J;
        anti_.a = static_cast<float>(1.0 / K);
        anti_.b = static_cast<float>(-I / K);
        anti_.c = static_cast<float>(J / K);
    }
    // One-pole low-pass with its corner at 300 Hz; g is about 0.0385 at 48 kHz.
    const double g = 1.0 - std::exp(-kTwoPi * 300.0 * T);
    lowpassCoef_ = static_cast<float>(g);

    // Mean power gain over the harmonics of the sung pitch, with the target coefficients.
    const double p = pitchHz;
    // At 48 kHz the limit is 12000 Hz, so a pitch of 220 Hz is measured at 54 harmonics, up to
    // 11880 Hz.
    const double top = std::min(12000.0, 0.45 * sampleRate_);
    double sum = 0.0;
    int count = 0;
    if (p > 0.0)
        for (double f = p; f < top; f += p) {
            const double w = kTwoPi * f * T;
            const std::complex<double> z1 = std::polar(1.0, -w); // z^-1
            const std::complex<double> z2 = z1 * z1;
            // The response is that of the whole chain, low-pass first; a stage added to the filter
            // must be multiplied in here too, or the gain no longer matches it.
            std::complex<double> h = g / (1.0 - (1.0 - g) * z1);
            if (antiEnabled_)
                h *= static_cast<double>(anti_.a) + static_cast<double>(anti_.b) * z1 +
                     static_cast<double>(anti_.c) * z2;
            for (const auto& r : resonators_)
                h *= static_cast<double>(r.ta) /
                     (1.0 - static_cast<double>(r.tb) * z1 - static_cast<double>(r.tc) * z2);
            // std::norm is the squared magnitude, thus power, and all harmonics count equally. A
            // mean power of 4 gives a gain target of 1 / sqrt(4) = 0.5.
            sum += std::norm(h);
            ++count;
        }
    // Below about 4.4 kHz the harmonic set can be empty; the chain is then left at unit gain.
    gainTarget_ = count > 0 ? static_cast<float>(1.0 / std::sqrt(std::max(1e-20, sum / count))) : 1.0f;
}

// Clears filter memories that have decayed to almost nothing, since arithmetic on denormal numbers
// can be very slow. Coefficients and gain are left alone.
void VowelFilter::flush() noexcept {
    auto zap = [](float& v) {
        if (std::fabs(v) < kDenormalFloor)
            v = 0.0f;
    };
    for (auto& r : resonators_) {
        zap(r.y1);
        zap(r.y2);
    }
    zap(anti_.x1);
    zap(anti_.x2);
    zap(lowpassState_);
}

// Ends a running ramp at its targets and takes the gain over without a glide. The keys of the last
// design stay, so a following set with nearly the same request keeps that design.
void VowelFilter::reset() noexcept {
    for (auto& r : resonators_) {
        r.y1 = r.y2 = 0.0f;
        r.a = r.ta;
        r.b = r.tb;
        r.c = r.tc;
        r.da = r.db = r.dc = 0.0f;
    }
    anti_.x1 = anti_.x2 = 0.0f;
    lowpassState_ = 0.0f;
    gain_ = gainTarget_;
    rampLeft_ = 0;
}

// Covers the same memories that flush and reset clear; a new one belongs in all three.
float VowelFilter::maxState() const noexcept {
    float m = std::max({std::fabs(anti_.x1), std::fabs(anti_.x2), std::fabs(lowpassState_)});
    for (const auto& r : resonators_)
        m = std::max({m, std::fabs(r.y1), std::fabs(r.y2)});
    return m;
}

} // namespace quillmora
