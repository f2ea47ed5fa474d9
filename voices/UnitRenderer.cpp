/*
 * Sings one voice block by block, either by overlapping grains cut from pitch-marked recordings or
 * by sending a synthetic glottal pulse and noise through five resonators. render() clears the
 * output, runs the noise voices, then one voiced path, then the follow voices. Noise meant for the
 * tract waits in a buffer that the voiced path mixes in, so that order matters. The sampled path
 * hands its block to the parametric one when no unit fits, and both continue the same amplitude
 * ramp. prepare() comes before rendering because coefficients and the reference energy depend on
 * the rate, and without an identity the output is silence.
 */
#include "voices/UnitRenderer.h"

#include "analysis/Biquad.h"
#include "analysis/Phoneme.h"
#include "analysis/PitchTracker.h"
#include "voices/SingerSourceBank.h"
#include "voices/VocalUnit.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>

namespace quillmora {

namespace {

constexpr float kPi = std::numbers::pi_v<float>;
constexpr double kTwoPi = 2.0 * std::numbers::pi;

// lo for v below lo or not a number, hi above hi.
inline float clampf(float v, float lo, float hi) noexcept { return v > lo ? (v < hi ? v : hi) : lo; }
inline double clampd(double v, double lo, double hi) noexcept { return v > lo ? (v < hi ? v : hi) : lo; }
// Eases from 0 to 1 with flat ends; x must already lie in 0..1.
inline float smoothstep(float x) noexcept { return x * x * (3.0f - 2.0f * x); }

// A count of samples that saturates instead of overflowing; not-a-number counts as 0.
inline std::int32_t sampleCount(double v) noexcept {
    // The bounds are plus and minus 2^30, so the value fits the cast, which drops the fraction:
    // 5760.9 becomes 5760.
    return static_cast<std::int32_t>(clampd(v, -1073741824.0, 1073741824.0));
}

// A decaying filter state would otherwise sink into denormal numbers, which are slow on many
// processors. Once per block is enough.
inline void flush(float& state) noexcept {
    if (std::fabs(state) < kDenormalFloor)
        state = 0.0f;
}

// One-pole low-pass coefficient of a corner frequency (1 Hz at least, 0.49 x rate at most).
inline float cornerCoef(float hz, float fs) noexcept {
    // For 1800 Hz at 48000 Hz the coefficient is 1 - exp(-0.2356), about 0.21: the state moves 21
    // % of the way to its input per sample.
    const float f = std::min(hz > 1.0f ? hz : 1.0f, 0.49f * fs);
    return 1.0f - std::exp(-2.0f * kPi * f / fs);
}

// Recordings are scaled by 0.1 / rms, so this floor limits that factor to 1000 for a nearly silent
// one.
inline float safeRms(float rms) noexcept { return rms > 1e-4f ? rms : 1e-4f; }

inline bool usablePitch(float hz) noexcept { return hz > 0.0f && hz < 1e6f; } // false for NaN

// The unit's audio when it can be played: samples present and a sample rate the system accepts.
const SampleData* usableAudio(const VocalUnit* unit) noexcept {
    // Null tells the callers to do without: a noise voice stays on its recipe filter and a vowel
    // gets no slot.
    if (unit == nullptr || !unit->data)
        return nullptr;
    const SampleData* d = unit->data.get();
    if (d->samples.empty() || !usableAnalysisRate(d->sampleRate))
        return nullptr;
    return d;
}

// Linear interpolation at pos; 0 unless both neighbours lie inside the samples.
inline float readAt(const SampleData& d, double pos) noexcept {
    const std::size_t size = d.samples.size();
    // The tests are negated so that a position that is not a number fails too. With 100 samples,
    // 98.9 mixes samples 98 and 99, while 99.0 gives 0.
    if (!(pos >= 0.0) || !(pos + 1.0 < static_cast<double>(size)))
        return 0.0f;
    const auto i = static_cast<std::size_t>(pos);
    const float f = static_cast<float>(pos - static_cast<double>(i));
    const float a = d.samples[i];
    return a + (d.samples[i + 1] - a) * f;
}

// Trapezoidal state-variable band-pass shared by the noise and follow voices.
struct BandPassDesign {
    float g, k, a1, a2, a3, lowCutCoef;
};

// Computes what the per-sample code needs so that it runs without a division. The centre stays
// below half the rate, where the tangent would grow without bound; at 48000 Hz the cap is 21600
// Hz. k is 1 / Q, at most 20.
BandPassDesign designNoiseFilter(const NoiseRecipe& r, float fs) noexcept {
    BandPassDesign d{};
    float fc = std::min(0.45f * fs, r.centreHz);
    fc = std::min(fc > 10.0f ? fc : 10.0f, 0.49f * fs);
    d.g = std::tan(kPi * fc / fs);
    d.k = 1.0f / (r.q > 0.05f ? r.q : 0.05f);
    d.a1 = 1.0f / (1.0f + d.g * (d.g + d.k));
    d.a2 = d.g * d.a1;
    d.a3 = d.g * d.a2;
    float fl = std::min(0.4f * fs, r.lowCutHz);
    fl = std::min(fl > 1.0f ? fl : 1.0f, 0.49f * fs);
    d.lowCutCoef = 1.0f - std::exp(-2.0f * kPi * fl / fs);
    return d;
}

template <class Voice>
void applyNoiseFilter(Voice& v, const BandPassDesign& d) noexcept {
    // A template because the noise and follow voices are separate types with the same field names.
    // The states are cleared too, so this belongs to the start of a voice, not to one that is
    // sounding.
    v.g = d.g;
    v.k = d.k;
    v.a1 = d.a1;
    v.a2 = d.a2;
    v.a3 = d.a3;
    v.ic1eq = v.ic2eq = 0.0f;
    v.lowCutCoef = d.lowCutCoef;
    v.lowCutState = 0.0f;
}

// White noise through the band-pass plus some of the white itself, minus its low cut.
template <class Voice>
inline float filteredNoise(Voice& v, float w) noexcept {
    // Solves the filter's feedback for the new band-pass and low-pass outputs from the two stored
    // states. The states are then updated from those outputs, so the order of these lines matters.
    const float d = w - v.ic2eq;
    const float bp = v.a1 * v.ic1eq + v.a2 * d;
    const float lp = v.ic2eq + v.a2 * v.ic1eq + v.a3 * d;
    v.ic1eq = 2.0f * bp - v.ic1eq;
    v.ic2eq = 2.0f * lp - v.ic2eq;
    // Multiplying by k brings the band-pass peak to unity whatever the Q.
    const float x = w * v.whiteMix + v.k * bp;
    v.lowCutState += (x - v.lowCutState) * v.lowCutCoef;
    return x - v.lowCutState;
}

// Puts a pole pair at the angle of hz and at a radius set by the bandwidth: 70 Hz at 48000 Hz
// gives 0.9954. A positive bandwidth keeps the radius below 1 and the filter stable. The states
// are not touched, so a sounding resonator can be retuned between blocks.
void setResonator(UnitRenderer::Resonator& r, float hz, float bandwidth, float fs) noexcept {
    const float radius = std::exp(-kPi * bandwidth / fs);
    r.a1 = 2.0f * radius * std::cos(2.0f * kPi * hz / fs);
    r.a2 = -radius * radius;
    r.gain = 1.0f - r.a1 - r.a2; // unity at 0 Hz
}

// Gain of a recorded noise unit per noise class.
constexpr float kRecordedNoiseGain[kNoiseUnitCount] = {0.0f,  0.125f, 0.075f, 0.035f, 0.028f, 0.04f,
                                                       0.07f, 0.055f, 0.045f, 0.07f,  0.15f};

// How a reference tract is sung from the sampled vowels 0..10.
struct VowelAlias {
    // `share` is the part given to the secondary vowel and the primary gets the rest. A secondary
    // of -1 means none; a primary of -1 means the last sung vowel goes on behind the low-pass.
    std::int32_t primary, secondary;
    float share, lowpassHz, gain;
};

// AE, for example, is sung as 55 % AA and 45 % EH. The vowel pair is used only where the tract has
// no recording of its own; the low-pass and gain of the row apply either way.
constexpr VowelAlias kVowelAlias[kTractCount] = {
    {0, -1, 0.0f, 20000.0f, 1.0f},   // AA
    {0, 4, 0.45f, 20000.0f, 1.0f},   // AE
    {0, 8, 0.3f, 20000.0f, 1.0f},    // AH
    {8, 0, 0.4f, 20000.0f, 1.0f},    // AO
    {4, -1, 0.0f, 20000.0f, 1.0f},   // EH
    {4, 8, 0.5f, 2400.0f, 1.0f},     // ER
    {7, 4, 0.45f, 20000.0f, 1.0f},   // IH
    {7, -1, 0.0f, 20000.0f, 1.0f},   // IY
    {8, -1, 0.0f, 20000.0f, 1.0f},   // OW
    {10, 8, 0.45f, 20000.0f, 1.0f},  // UH
    {10, -1, 0.0f, 20000.0f, 1.0f},  // UW
    {8, 10, 0.5f, 1700.0f, 0.6f},    // L
    {8, 4, 0.4f, 1500.0f, 0.6f},     // R
    {10, -1, 0.0f, 1400.0f, 0.6f},   // W
    {7, -1, 0.0f, 3600.0f, 0.6f},    // Y
    {-1, -1, 0.0f, 420.0f, 0.5f},    // M
    {-1, -1, 0.0f, 520.0f, 0.5f},    // N
    {-1, -1, 0.0f, 480.0f, 0.5f},    // NG
};

// The effort each dynamic layer was recorded at.
constexpr float kLayerCentre[3] = {0.2f, 0.5f, 0.85f};

// Logarithms the vowel mapping needs every block, computed once.
struct LogTables {
    std::array<float, kTractCount> f1{}, f2{}, lowpass{};
};

const LogTables& logTables() noexcept {
    static const LogTables tables = [] {
        LogTables t;
        for (int i = 0; i < kTractCount; ++i) {
            t.f1[static_cast<std::size_t>(i)] = std::log(kReference[i].f1);
            t.f2[static_cast<std::size_t>(i)] = std::log(kReference[i].f2);
            t.lowpass[static_cast<std::size_t>(i)] = std::log(kVowelAlias[i].lowpassHz);
        }
        return t;
    }();
    return tables;
}

} // namespace

const char* UnitRenderer::backendName() const {
    switch (mode) {
    case Mode::Synthetic:
        return "synthetic";
    case Mode::RecordedUnits:
        return "recorded units";
    default:
        return "hybrid (recorded units + parametric)";
    }
}

void UnitRenderer::prepare(double rate) {
    // An unusable rate is ignored and the previous one kept.
    if (std::isfinite(rate) && rate > 0.0)
        sampleRate = rate;
    const auto fs = static_cast<float>(sampleRate);
    idleAfter = sampleCount(0.12 * sampleRate);
    breathNoiseCoef = cornerCoef(1800.0f, fs);
    presenceCoef = cornerCoef(4200.0f, fs);
    toneCoef = cornerCoef(2500.0f, fs);
    // These are the parts of the distance kept per sample, the opposite of cornerCoef, so
    // renderFollow takes 1 minus them. At 48000 Hz the attack is exp(-1/72), about 0.986.
    followAttack_ = static_cast<float>(std::exp(-1.0 / (0.0015 * sampleRate)));
    followRelease_ = static_cast<float>(std::exp(-1.0 / (0.02 * sampleRate)));

    static constexpr float kNeutralHz[5] = {640.0f, 1190.0f, 2390.0f, 3050.0f, 3500.0f};
    static constexpr float kNeutralBw[5] = {70.0f, 90.0f, 130.0f, 170.0f, 220.0f};
    for (std::size_t k = 0; k < 5; ++k)
        setResonator(resonators[k], std::min(kNeutralHz[k], 0.45f * fs), kNeutralBw[k], fs);
    // The resonators must already hold the neutral vowel. The corners are close to those
    // renderParametric uses at tilt 0.5: 300 x 2^2.25 = 1427 Hz and 2500 x 2^1.25 = 5946 Hz. The
    // floor keeps the later energy ratio above zero when no harmonic fits below the limit.
    referenceEnergy = std::max(harmonicEnergy(220.0f, 1400.0f, 5900.0f), 1e-9f);

    (void)logTables(); // built here rather than on the first sampled block
    (void)hannTable();
    static_cast<ISingerRenderer*>(this)->reset(1);
}

// The random starting values derive from the seed, so equal seeds with the same identity and
// settings start alike.
void UnitRenderer::reset(std::uint64_t seed) {
    noiseState.state = static_cast<std::uint32_t>(splitmix(seed) | 1u);
    phase = unit(splitmix(seed + 99));
    periodFactor = 1.0f;
    ampFactor = 1.0f;
    // Makes the next updateTract jump to its targets instead of gliding from the old vowel.
    tractReady = false;
    for (auto& r : resonators)
        r.y1 = r.y2 = 0.0f;
    tiltState1 = tiltState2 = 0.0f;
    breathNoiseLp = presenceLp = 0.0f;
    amp = 0.0f;
    dcIn = dcOut = 0.0f;
    normGain = 1.0f;

    clearSampled();
    // Tract 2 is AH; it stands in for the last sung vowel when a phrase opens on a nasal.
    lastVowel = 2;
    grainRandom = static_cast<std::uint32_t>(splitmix(seed + 0x5eed) >> 20);
    const float u = unit(splitmix(seed + 19969));
    const bool low = identity != nullptr && (identity->section == 2 || identity->section == 3);
    // Spreads the playback speed of recorded noises between singers from 0.94 to 1.06, and
    // sections 2 and 3 read 7 % slower on top. The section is read here, so an identity bound
    // later changes this only at the next reset.
    rateScale = (1.0f + 0.12f * (u - 0.5f)) * (low ? 0.93f : 1.0f);
    grainTimer = 0.0f;
    toneLp = 0.0f;
    aliasLp1 = aliasLp2 = 0.0f;
    aliasCoef1 = aliasCoef2 = 1.0f;
    aliasWet = 0.0f;
    aliasCutoffHz = 20000.0f;
    aliasGain = 1.0f;
    bandCounts = {};
    lastSemitones = 0.0f;
    farFromUnit = false;

    noiseVoices = {};
    followVoices = {};
    followIdentity = nullptr;
    lastNoiseClass = 0;
    // Starts out idle: render returns early until something sounds.
    silentSamples = kIdleForever;
}

void UnitRenderer::freeSlots() noexcept { unitSlots = {}; }

void UnitRenderer::dropGrains() noexcept {
    // grainEnd_ is one past the highest grain in use, so at 0 there is nothing to clear.
    if (grainEnd_ > 0)
        grains = {};
    grainEnd_ = 0;
}

// The slots, grains and cache hold pointers to units and audio of the bound singer, so they have
// to go together when the singer changes.
void UnitRenderer::clearSampled() noexcept {
    currentUnit = nullptr;
    freeSlots();
    grains = {};
    grainEnd_ = 0;
    unitCache = {};
    cachePitch = {};
}

void UnitRenderer::setIdentity(const SourceIdentity* id) {
    identity = id;
    // The cached logarithms belong to the previous singer; updateTract rebuilds them on its next
    // run.
    logFormantsReady = false;
    clearSampled();
    // Recorded noises point into the previous singer's bank, which need not outlive this binding.
    noiseVoices = {};
    // Rebinding the same singer lets the follow voices sound on. For another one they are dropped,
    // and followNoise prepares them again when it sees the mismatch.
    if (followIdentity != id) {
        followVoices = {};
        followIdentity = nullptr;
    }
}

void UnitRenderer::triggerNoise(NoiseUnit noiseUnit, float level, float lengthScale, float holdMs,
                                unsigned random) {
    const int cls = static_cast<int>(noiseUnit);
    // Class 0 means no noise, and both the recipes and the gain table are used for 1 to 10 only.
    if (identity == nullptr || cls < 1 || cls > 10)
        return;
    const NoiseRecipe& r = identity->noises[static_cast<std::size_t>(cls)];
    const double fs = sampleRate;

    // Voice 0 is taken when free, then voice 1. When both sound, the quieter one is replaced, and
    // voice 1 on a tie.
    NoiseVoice* chosen = &noiseVoices[1];
    if (!noiseVoices[0].active)
        chosen = &noiseVoices[0];
    else if (noiseVoices[1].active && noiseVoices[0].envelope < noiseVoices[1].envelope)
        chosen = &noiseVoices[0];
    NoiseVoice& v = *chosen;
    v = NoiseVoice{};
    v.active = 1;
    v.sustained = r.sustained != 0;
    v.throughTract = r.throughTract != 0;
    v.gain = r.level * level * (cls == 10 ? 1.0f : 0.28f);
    v.whiteMix = r.whiteMix;
    // At least one sample long: an attack of 0 ms gives a step of 1 and full level on the first
    // sample.
    v.attackStep = static_cast<float>(1.0 / std::max(r.attackMs * 0.001 * fs, 1.0));
    // The time constant is 0.35 of the release length, so about 6 % of the level is left after one
    // full length. The voice ends at 0.0001, after roughly 3.2 lengths.
    v.releaseCoef =
        static_cast<float>(std::exp(-1.0 / std::max(r.releaseMs * lengthScale * 0.001 * fs * 0.35, 1.0)));
    v.holdSamples = std::max(sampleCount(lengthScale * r.holdMs * 0.001 * fs), 0);
    // A negative holdMs asks for the default of 0.9 s; 0 releases as soon as the attack is done.
    // Voices that do not sustain get -1 and use holdSamples instead.
    v.sustainSamples = v.sustained ? sampleCount(fs * (holdMs >= 0.0f ? holdMs * 0.001 : 0.9)) : -1;
    applyNoiseFilter(v, designNoiseFilter(r, static_cast<float>(fs)));

    if (mode != Mode::Synthetic) {
        UnitQuery q;
        q.vowel = -1;
        q.noiseClass = static_cast<std::uint8_t>(cls);
        q.pitchHz = 0.0f;
        q.level = clampf(level, 0.0f, 1.0f);
        q.articulation = cls == 10 ? Articulation::Breath : Articulation::Sustain;
        q.random = random;
        const SampleData* d = usableAudio(UnitSelector::selectNoise(*identity, q));
        // The recipe voice above is complete already, so it simply sounds when no playable
        // recording is found. With one, the gain, attack and routing are replaced, and the noise
        // goes straight to the output.
        if (d != nullptr) {
            v.sample = d;
            v.position = 0.0;
            // Source samples per output sample: a 44100 Hz recording in a 48000 Hz stream steps by
            // 0.919 before the singer's own scale.
            v.step = rateScale * d->sampleRate / fs;
            v.direction = 1;
            v.gain = 0.1f / safeRms(d->rms) * level * kRecordedNoiseGain[cls];
            v.throughTract = 0;
            v.attackStep = static_cast<float>(1.0 / std::max(0.003 * fs, 1.0));
            if (!v.sustained) {
                // The hold covers the whole recording: 4410 samples at a step of 0.91875 last 4800
                // output samples. holdMs can shorten that but not lengthen it.
                v.holdSamples = sampleCount(static_cast<double>(d->samples.size()) / v.step);
                if (holdMs >= 0.0f)
                    v.holdSamples = std::min(v.holdSamples, sampleCount(holdMs * 0.001 * fs));
                v.holdSamples = std::max(v.holdSamples, 0);
            }
        }
    }
    lastNoiseClass = static_cast<std::uint8_t>(cls);
    wake();
}

void UnitRenderer::releaseNoise() {
    // Only sets a flag that renderNoise acts on; noises that do not sustain run to their own end.
    for (auto& v : noiseVoices)
        if (v.active && v.sustained)
            v.released = 1;
}

// Stage 0 is the attack, 1 the hold and 2 the release. Sound is added to the destination, so the
// caller must have cleared both buffers.
void UnitRenderer::renderNoise(float* out, float* tractIn, int count) noexcept {
    for (auto& v : noiseVoices) {
        if (!v.active)
            continue;
        float* dst = v.throughTract ? tractIn : out;
        const SampleData* d = v.sample;
        // Without a valid loop a sustained recording plays straight through and the voice stops at
        // its end.
        const bool pingPong = d != nullptr && v.sustained && d->loopStart < d->loopEnd;
        for (int i = 0; i < count; ++i) {
            if (v.stage == 0) {
                v.envelope += v.attackStep;
                if (v.envelope >= 1.0f) {
                    v.envelope = 1.0f;
                    v.stage = 1;
                }
            }
            // A release may come during the attack; the envelope then falls from the level it has
            // reached instead of rising to full first.
            if (v.sustained && v.released && v.stage < 2)
                v.stage = 2;
            if (v.stage == 1) {
                if (!v.sustained) {
                    // A hold of 3 starts the release on the third sample of this stage, and 0 or 1
                    // on the first.
                    if (v.holdSamples-- < 2)
                        v.stage = 2;
                } else if (v.sustainSamples >= 0) {
                    if (v.sustainSamples > 0)
                        --v.sustainSamples;
                    if (v.sustainSamples == 0)
                        v.stage = 2;
                }
            }
            if (v.stage == 2) {
                v.envelope *= v.releaseCoef;
                if (v.envelope < 1e-4f) {
                    v.active = 0;
                    break;
                }
            }

            float x;
            if (d != nullptr) {
                // Ends the voice rather than reading zeros past the recording, which frees it for
                // the next trigger.
                if (!(v.position >= 0.0) || !(v.position + 1.0 < static_cast<double>(d->samples.size()))) {
                    v.active = 0;
                    break;
                }
                x = readAt(*d, v.position);
                v.position += v.direction * v.step;
                if (pingPong) {
                    // Playback turns at the loop ends only during the hold. In the release it runs
                    // forward, past the loop and into the recording's own ending.
                    if (v.stage != 1)
                        v.direction = 1;
                    else if (v.position >= d->loopEnd)
                        v.direction = -1;
                    else if (v.position <= d->loopStart)
                        v.direction = 1;
                }
            } else {
                x = filteredNoise(v, noiseState.next());
            }
            dst[i] += v.envelope * v.gain * x;
        }
        flush(v.ic1eq);
        flush(v.ic2eq);
        flush(v.lowCutState);
    }
}

// Blends the vowels of the frame, glides the stored formants towards the blend and retunes the
// resonators. Formants are averaged as logarithms: equal parts of 400 and 900 Hz give 600 Hz.
// Bandwidths and gain are averaged directly.
void UnitRenderer::updateTract(const VoiceFrame& frame, int count) noexcept {
    if (identity == nullptr)
        return;
    const auto fs = static_cast<float>(sampleRate);
    if (!logFormantsReady) {
        for (std::size_t t = 0; t < logFormantHz.size(); ++t)
            for (std::size_t k = 0; k < 5; ++k)
                logFormantHz[t][k] = std::log(std::max(identity->vowels[t].formantHz[k], 1.0f));
        logFormantsReady = true;
    }
    double weight = 0.0;
    double logF[5] = {}, bw[5] = {}, gain = 0.0;
    auto accumulate = [&](std::size_t t, double w) {
        const VowelRecipe& r = identity->vowels[t];
        weight += w;
        for (std::size_t k = 0; k < 5; ++k) {
            logF[k] += w * logFormantHz[t][k];
            bw[k] += w * r.bandwidthHz[k];
        }
        gain += w * r.gainDb;
    };
    for (int j = 0; j < 3; ++j) {
        const float w = frame.vowelWeights[j];
        if (w > 0.0f)
            accumulate(std::min<std::size_t>(frame.vowels[j], kTractCount - 1), w);
    }
    // With no usable weight the neutral tract 2 is sung, which also keeps the divisions by the
    // weight valid.
    if (!(weight > 0.0))
        accumulate(2, 1.0);

    const float scale[5] = {frame.formantScale * frame.f1Scale, frame.formantScale * frame.f2Scale,
                            frame.formantScale * frame.f3Scale, frame.formantScale, frame.formantScale};
    float alpha = 1.0f;
    // The step follows the length of the block, so the glide takes the same time at any block
    // size. 128 samples at 48000 Hz with a 20 ms glide give 1 - exp(-0.133), about 0.125. The
    // first block after a reset jumps.
    if (tractReady)
        alpha = 1.0f - std::exp(-static_cast<float>(count) / (fs * std::max(frame.glideMs, 2.0f) * 0.001f));
    for (std::size_t k = 0; k < 5; ++k) {
        const auto target = static_cast<float>(std::exp(logF[k] / weight)) * scale[k];
        formantHz[k] += alpha * (target - formantHz[k]);
        bandwidthHz[k] += alpha * (static_cast<float>(bw[k] / weight) - bandwidthHz[k]);
    }
    gainDb += alpha * (static_cast<float>(gain / weight) - gainDb);
    tractReady = true;

    // The first formant never sits below the pitch; the others keep 120 Hz above the one below.
    const float lo = 150.0f, hi = 0.45f * fs;
    float f[5];
    // With a first formant at 500 Hz and a pitch of 500 Hz, 475 is below the pitch and the
    // resonator goes to 525 Hz. Only this local copy is raised; the stored formant glides on
    // undisturbed.
    f[0] = clampf(0.95f * formantHz[0] < frame.f0 ? 1.05f * frame.f0 : formantHz[0], lo, hi);
    for (std::size_t k = 1; k < 5; ++k)
        f[k] = clampf(std::max(formantHz[k], f[k - 1] + 120.0f), lo, hi);

    const float b = clampf(frame.breathiness, 0.0f, 1.0f);
    const float e = clampf(frame.effort, 0.0f, 1.0f);
    // Full breathiness widens 70 Hz to 1.3 x 70 + 50 = 141 Hz.
    setResonator(resonators[0], f[0], clampf((1.0f + 0.3f * b) * bandwidthHz[0] + 50.0f * b, 30.0f, 900.0f), fs);
    // Effort narrows the upper formants: without breath the factor falls from 1.35 at effort 0 to
    // 0.75 at effort 1.
    const float widen = (1.0f + 0.5f * b) * (1.35f - 0.6f * e);
    for (std::size_t k = 1; k < 5; ++k)
        setResonator(resonators[k], f[k], clampf(widen * bandwidthHz[k], 30.0f, 900.0f), fs);
}

// Estimates the power of the voiced sound over its first harmonics: a source falling as 1/h, the
// two tilt low-passes and the five resonators. It reads the resonators as they stand, so they must
// be tuned first.
float UnitRenderer::harmonicEnergy(float f0, float cornerA, float cornerB) const noexcept {
    const double fs = sampleRate;
    const double f = f0 > 30.0f ? static_cast<double>(f0) : 30.0;
    const double harmonics = 0.45 * fs / f;
    if (!(harmonics >= 1.0))
        return 0.0f;
    // At most eight harmonics count, fewer when the pitch is high: at 48000 Hz a pitch of 6000 Hz
    // leaves three below 21600 Hz.
    const int count = static_cast<int>(std::min(harmonics, 8.0));
    const double w = kTwoPi * f / fs;
    const double c1 = std::cos(w), s1 = std::sin(w);
    const double ca = 1.0 / cornerA, cb = 1.0 / cornerB;
    // The resonators' gains are the same at every harmonic; dividing once per harmonic keeps this per-block
    // sum cheap next to the samples it sets the level of.
    double gains = 1.0, a1[5], a2[5];
    for (std::size_t k = 0; k < 5; ++k) {
        const auto& r = resonators[k];
        gains *= static_cast<double>(r.gain) * r.gain;
        a1[k] = r.a1;
        a2[k] = r.a2;
    }
    double c = 1.0, s = 0.0, sum = 0.0;
    for (int h = 1; h <= count; ++h) {
        const double cn = c * c1 - s * s1; // rotate to h x w
        s = s * c1 + c * s1;
        c = cn;
        // The double angle gives the term of the two-sample delay without another sine or cosine
        // call.
        const double c2 = 2.0 * c * c - 1.0, s2 = 2.0 * s * c;
        const double hf = h * f;
        double denominator =
            static_cast<double>(h) * h * (1.0 + (hf * ca) * (hf * ca)) * (1.0 + (hf * cb) * (hf * cb));
        for (std::size_t k = 0; k < 5; ++k) {
            // Real and imaginary parts of the resonator's denominator at this harmonic. The floor
            // keeps a very sharp resonance from dividing by almost zero.
            const double re = 1.0 - a1[k] * c - a2[k] * c2;
            const double im = a1[k] * s + a2[k] * s2;
            denominator *= std::max(re * re + im * im, 1e-9);
        }
        sum += gains / denominator;
    }
    return static_cast<float>(sum);
}

// Works out the block's levels and corners, then runs each sample through pulse, tilt, breath,
// resonators, presence and DC removal. It adds to `out`, and the noise the tract is to shape must
// already be in tractNoise.
void UnitRenderer::renderParametric(float* out, int count, const VoiceFrame& frame) noexcept {
    count = std::min(count, kMaxBlock);
    if (identity == nullptr || count <= 0)
        return;
    // Must precede harmonicEnergy, which measures the resonators tuned here.
    updateTract(frame, count);
    const SourceIdentity& id = *identity;
    const auto fs = static_cast<float>(sampleRate);
    const float e = clampf(frame.effort, 0.0f, 1.0f);
    const float b = frame.breathiness;
    const float bright = frame.brightness;

    // More effort shortens the open part of the cycle: going from effort 0 to 1 takes 0.36 off,
    // within the limits.
    const float q = clampf(id.openQuotient + 0.36f * (0.5f - e) + 0.1f * b, 0.36f, 0.86f);
    const float tilt = clampf(e + 0.15f * id.tilt + 0.15f * bright, 0.0f, 1.2f);
    // Each corner rises by octaves with the tilt: the first goes from 300 Hz at 0 to about 1430 Hz
    // at 0.5 and 6790 Hz at 1.
    const float cornerA = 300.0f * std::exp2(4.5f * tilt);
    const float cornerB = 2500.0f * std::exp2(2.5f * tilt);
    tiltCoef1 = cornerCoef(cornerA, fs);
    tiltCoef2 = cornerCoef(cornerB, fs);

    // Below effort 0.12 the pulse fades into breath.
    const float voicing = smoothstep(clampf(e / 0.12f, 0.0f, 1.0f));
    const float p = clampf(frame.f0, 30.0f, 0.2f * fs);
    const float energy = harmonicEnergy(p, cornerA, cornerB);
    // Every vowel and pitch keeps about the loudness of the neutral reference.
    const float norm = clampf(std::pow(referenceEnergy / std::max(energy, 1e-9f), 0.375f), 0.2f, 5.0f);
    // The ratio above is one of powers, so an exponent of 0.5 would level fully; 0.375 does three
    // quarters of it in decibels. Four times the reference energy gives 0.59 instead of 0.5. The
    // gain covers 35 % of the distance per block, towards 1 as the pulse fades out.
    normGain += (((norm - 1.0f) * voicing + 1.0f) - normGain) * 0.35f;

    // Effort alone spans 6 dB here, from -3 dB at 0 to +3 dB at 1.
    const float outGain =
        std::pow(10.0f, (6.0f * e - 3.0f + gainDb + id.levelDb) / 20.0f) * 0.16f * normGain * frame.gain;
    const float target = clampf(frame.amplitude, 0.0f, 1.5f);
    // A straight ramp that reaches the target at the end of the block, so level changes do not
    // step.
    const float ampStep = (target - amp) / static_cast<float>(count);
    // The first factor lifts the breath from 1 with full voicing to 13 without any, taking over
    // from the missing pulse.
    const float breath = ((1.0f - voicing) * 12.0f + 1.0f) * 0.4f *
                         ((1.8f - 1.5f * e) * id.aspiration + (1.2f - e) * 0.28f * b);
    // With full voicing the breath drops to 35 % while the glottis is closed, so it pulses with
    // the voice.
    const float closedBreath = 1.0f - 0.65f * voicing;
    const float presence = 0.1f * e + 0.03f;
    const float dPhase = p / fs;
    const float invQ = 1.0f / q;
    const float jitter = id.jitter, shimmer = id.shimmer;

    // The states are worked on as local copies and written back after the loop; an early exit in
    // between would lose them.
    float ph = phase, pf = periodFactor, af = ampFactor;
    float t1 = tiltState1, t2 = tiltState2, bl = breathNoiseLp, pl = presenceLp, a = amp;
    float di = dcIn, dOut = dcOut;
    float T = dPhase * pf, invT = 1.0f / T;
    // Five named copies rather than an array, so the filter states stay in registers across samples.
    Resonator r0 = resonators[0], r1 = resonators[1], r2 = resonators[2], r3 = resonators[3], r4 = resonators[4];
    const auto resonate = [](Resonator& r, float y) noexcept {
        const float o = r.gain * y + r.a1 * r.y1 + r.a2 * r.y2;
        r.y2 = r.y1;
        r.y1 = o;
        return o;
    };
    for (int i = 0; i < count; ++i) {
        a += ampStep;
        ph += dPhase * pf;
        // Jitter and shimmer are drawn only when a cycle begins, so a pulse keeps its length and
        // height until it ends.
        if (ph >= 1.0f) {
            ph -= 1.0f;
            const float r1 = noiseState.next();
            const float r2 = noiseState.next();
            pf = 1.0f + r1 * jitter;
            af = 1.0f + r2 * shimmer;
            T = dPhase * pf;
            invT = 1.0f / T;
        }
        // Glottal flow derivative with a band-limited closing step.
        const float u = ph * invQ;
        // Falls to -1 at the end of the open phase and is 0 after it. That jump of 1 would alias,
        // so the samples around it are corrected.
        float pulse = u < 1.0f ? 2.0f * u - 3.0f * u * u : 0.0f;
        // Phase since the closing, wrapped so that a sample just before it gives a value near 1.
        // The corrections cover one step on either side and meet in the middle: -1 + 0.5 before
        // and 0 - 0.5 after are both -0.5.
        float delta = ph - q;
        if (delta < 0.0f)
            delta += 1.0f;
        if (delta < T) {
            const float x = delta * invT;
            pulse += 0.5f * (2.0f * x - x * x - 1.0f);
        } else if (delta > 1.0f - T) {
            const float x = (delta - 1.0f) * invT;
            pulse += 0.5f * (x * x + 2.0f * x + 1.0f);
        }
        const float w = noiseState.next();
        bl += (w - bl) * breathNoiseCoef;
        const float noise = w - bl; // white noise above about 1.8 kHz
        t1 += (pulse * af - t1) * tiltCoef1;
        t2 += (t1 - t2) * tiltCoef2;
        // Noise sent to the tract carries its own envelope, so it is added after the amplitude
        // ramp, but it still passes the resonators and the output gain.
        const float x = (t2 * voicing + noise * breath * (u < 1.0f ? 1.0f : closedBreath)) * a +
                        tractNoise[static_cast<std::size_t>(i)];
        const float y = resonate(r4, resonate(r3, resonate(r2, resonate(r1, resonate(r0, x)))));
        pl += (x - pl) * presenceCoef;
        // Adds a little of the high band from before the resonators, whose cascade falls off
        // steeply above the formants.
        const float z = (y + (x - pl) * presence) * outGain;
        // Removes DC: the output leaks by 0.5 % per sample, a corner of about 38 Hz at 48000 Hz.
        dOut = 0.995f * dOut + z - di;
        di = z;
        out[i] += dOut;
    }
    phase = ph;
    periodFactor = pf;
    ampFactor = af;
    tiltState1 = t1;
    tiltState2 = t2;
    breathNoiseLp = bl;
    presenceLp = pl;
    amp = a;
    dcIn = di;
    dcOut = dOut;
    resonators = {r0, r1, r2, r3, r4};
    for (auto& r : resonators) {
        flush(r.y1);
        flush(r.y2);
    }
    flush(tiltState1);
    flush(tiltState2);
    flush(breathNoiseLp);
    flush(presenceLp);
    flush(dcIn);
    flush(dcOut);
    // Rounding can leave a tiny rest at the end of the ramp; an exact 0 lets the voice go idle.
    if (target == 0.0f && amp < 1e-5f)
        amp = 0.0f;
}

// Reduces up to three weighted tracts to at most two recorded vowels plus a low-pass and a gain.
// Each tract's weight is credited to recorded vowels, and the two largest credits win. With
// nothing recorded at all, vowelA stays negative and the caller sings parametrically.
UnitRenderer::SampledMix UnitRenderer::resolveSampledMix(const VoiceFrame& frame) noexcept {
    SampledMix mix;
    if (identity == nullptr)
        return mix;
    const auto& byVowel = identity->units.byVowel;
    const LogTables& logs = logTables();
    auto usable = [&](int v) { return !byVowel[static_cast<std::size_t>(v)].empty(); };

    float credit[kSampledVowels] = {};
    float weightSum = 0.0f, gainSum = 0.0f, logLowpass = 0.0f;
    auto add = [&](int v, float w) {
        // Also drops the absent secondary vowel of a table row.
        if (v < 0 || !(w > 0.0f))
            return;
        if (v > 10 || !usable(v)) {
            // The usable vowel nearest in F1 and F2.
            const auto t = static_cast<std::size_t>(std::min(v, kTractCount - 1));
            int best = -1;
            float bestDistance = std::numeric_limits<float>::infinity();
            for (int c = 0; c < kSampledVowels; ++c) {
                if (!usable(c))
                    continue;
                // Differences of logarithms compare ratios, so the same interval counts alike for
                // low and high formants.
                const float d1 = logs.f1[t] - logs.f1[static_cast<std::size_t>(c)];
                const float d2 = logs.f2[t] - logs.f2[static_cast<std::size_t>(c)];
                const float d = d1 * d1 + d2 * d2;
                if (d < bestDistance) {
                    bestDistance = d;
                    best = c;
                }
            }
            if (best < 0)
                return;
            v = best;
        }
        credit[v] += w;
    };

    for (int j = 0; j < 3; ++j) {
        const float w = frame.vowelWeights[j];
        if (!(w > 0.0f))
            continue;
        const int t = std::min<int>(frame.vowels[j], kTractCount - 1);
        const VowelAlias& row = kVowelAlias[t];
        // A tract's own recording is preferred to the table. Rows without a primary, the nasals,
        // carry on with the last vowel.
        if (t <= 10 && usable(t))
            add(t, w);
        else if (row.primary < 0)
            add(lastVowel, w);
        else {
            add(row.primary, (1.0f - row.share) * w);
            add(row.secondary, row.share * w);
        }
        weightSum += w;
        gainSum += w * row.gain;
        logLowpass += w * logs.lowpass[static_cast<std::size_t>(t)];
    }
    // A frame without weights holds the last vowel with an open low-pass and unit gain.
    if (!(weightSum > 0.0f)) {
        add(lastVowel, 1.0f);
        weightSum = 1.0f;
        gainSum = 1.0f;
        logLowpass = logs.lowpass[0];
    }
    // Cutoffs are averaged as logarithms: equal parts of 20000 and 1400 Hz give about 5290 Hz.
    mix.lowpassHz = std::exp(logLowpass / weightSum);
    mix.gain = gainSum / weightSum;

    auto largest = [&] {
        int best = -1;
        for (int v = 0; v < kSampledVowels; ++v)
            if (credit[v] > 0.0f && (best < 0 || credit[v] > credit[best]))
                best = v;
        return best;
    };
    mix.vowelA = largest();
    if (mix.vowelA >= 0) {
        const float creditA = credit[mix.vowelA];
        credit[mix.vowelA] = 0.0f;
        mix.vowelB = largest();
        float creditB = mix.vowelB >= 0 ? credit[mix.vowelB] : 0.0f;
        // A second vowel too weak to matter is dropped so that it takes no slot: with credits of
        // 0.9 and 0.1 the limit is 0.126, and the first vowel gets the full weight. Otherwise the
        // two weights are scaled to add up to 1, without any third credit.
        if (mix.vowelB >= 0 && creditB < 0.14f * creditA) {
            mix.vowelB = -1;
            creditB = 0.0f;
        }
        mix.weightA = creditA / (creditA + creditB);
        mix.weightB = creditB / (creditA + creditB);
        // Only bright mixes are remembered. A nasal or a dark glide must not replace the vowel
        // that the next nasal is to hold.
        if (mix.lowpassHz > 6000.0f)
            lastVowel = mix.vowelA;
    }
    return mix;
}

// Chooses up to two units, crossfades them in slots and starts a grain in each audible slot once
// per pitch period. Pitch comes from the spacing of the grains, not from the speed they are read
// at.
void UnitRenderer::renderSampled(float* out, int count, const VoiceFrame& frame) noexcept {
    const int n = std::min(count, kMaxBlock);
    if (identity == nullptr || n <= 0)
        return;
    const SourceIdentity& id = *identity;
    const double fs = sampleRate;
    const float p = clampf(frame.f0, 30.0f, 0.2f * static_cast<float>(fs));
    const float e = clampf(frame.effort, 0.0f, 1.0f);
    const bool onset = frame.amplitude > 0.0f && amp < 1e-4f; // a note starting from silence
    const SampledMix mix = resolveSampledMix(frame);
    const Articulation articulation = e < 0.14f ? Articulation::Whisper : Articulation::Sustain;

    // Units are chosen again only on onsets and pitch moves beyond 2.5 semitones.
    constexpr float kRechooseRatio = 1.15535262f; // 2^(2.5 / 12)
    const VocalUnit* chosen[2] = {nullptr, nullptr};
    bool mainAnew = false;
    for (int j = 0; j < 2; ++j) {
        const int v = j == 0 ? mix.vowelA : mix.vowelB;
        if (v < 0)
            continue;
        const auto slot = static_cast<std::size_t>(v);
        const float ratio = cachePitch[slot] > 0.0f ? p / cachePitch[slot] : 1.0f;
        // The ratio compares with the pitch at the last choice, so slow drift adds up until it
        // passes the limit. A search that found nothing is repeated on the next block, as its slot
        // stays null.
        if (unitCache[slot] == nullptr || onset || ratio > kRechooseRatio || ratio < 1.0f / kRechooseRatio) {
            UnitQuery q;
            q.vowel = v;
            q.noiseClass = 0;
            q.pitchHz = p;
            q.level = e;
            q.articulation = articulation;
            q.random = grainRandom;
            unitCache[slot] = UnitSelector::selectVoiced(id, q);
            cachePitch[slot] = p;
            if (j == 0)
                mainAnew = true;
        }
        chosen[j] = unitCache[slot];
    }
    const VocalUnit* mainUnit = chosen[0];
    if (mainUnit != nullptr) {
        // Whether the pitch is too far away is decided only when the main unit is chosen anew. It
        // then holds, so a pitch wavering at the limit does not switch between the two engines
        // from block to block.
        const bool pitched = usablePitch(mainUnit->pitchHz);
        const float semitones = pitched ? 12.0f * std::log2(p / mainUnit->pitchHz) : 0.0f;
        // A unit without a pitch cannot be far from it; it must not inherit the previous unit's verdict.
        if (mainAnew)
            farFromUnit = pitched && mode != Mode::RecordedUnits && UnitSelector::band(semitones) == 3;
        lastSemitones = semitones;
        if (frame.amplitude > 0.05f) {
            // Counter 3 is for blocks left to the parametric voice; a distant pitch still sung
            // from a unit counts as band 2.
            auto& counter =
                bandCounts[farFromUnit ? 3u : static_cast<std::size_t>(std::min(UnitSelector::band(semitones), 2))];
            if (counter < std::numeric_limits<std::int32_t>::max())
                ++counter;
        }
    }
    // Slots and grains are dropped because nothing advances them meanwhile; the parametric voice
    // goes on from the current amplitude.
    if (mainUnit == nullptr || farFromUnit) {
        freeSlots();
        dropGrains();
        currentUnit = nullptr;
        renderParametric(out, n, frame);
        return;
    }
    currentUnit = mainUnit;
    // A new note must not fade over from the vowel of the previous one. Grains already started
    // still play out.
    if (onset)
        freeSlots();

    // Crossfade targets: the first slot holding each chosen unit gets its weight, the others fade out.
    const float weights[2] = {mix.weightA, mix.weightB};
    bool held[2] = {false, false};
    // Every slot is set to fade out first, and those still wanted get their weight back in the
    // next loop.
    for (auto& s : unitSlots)
        if (s.unit != nullptr)
            s.targetGain = 0.0f;
    for (auto& s : unitSlots) {
        if (s.unit == nullptr)
            continue;
        for (int j = 0; j < 2; ++j) {
            if (!held[j] && chosen[j] != nullptr && s.unit == chosen[j]) {
                s.targetGain = weights[j];
                held[j] = true;
                break;
            }
        }
    }
    for (int j = 0; j < 2; ++j) {
        const VocalUnit* u = chosen[j];
        if (u == nullptr || held[j] || usableAudio(u) == nullptr)
            continue;
        UnitSlot* slot = nullptr;
        for (auto& s : unitSlots)
            if (s.unit == nullptr) {
                slot = &s;
                break;
            }
        // With no free slot, the quietest one that is fading out is taken. Slots holding a wanted
        // unit are spared.
        if (slot == nullptr)
            for (auto& s : unitSlots)
                if (s.targetGain <= 0.0f && (slot == nullptr || s.gain < slot->gain))
                    slot = &s;
        if (slot == nullptr)
            continue;
        UnitSlot& s = *slot;
        s = UnitSlot{};
        s.unit = u;
        // On an onset the amplitude ramp already covers the start, so the unit gets its weight at
        // once; otherwise it fades in from 0.
        s.gain = onset ? weights[j] : 0.0f;
        s.targetGain = weights[j];
        held[j] = true;
        const SampleData& d = *u->data;
        const double length = static_cast<double>(d.loopEnd) - static_cast<double>(d.loopStart);
        if (length > 0.0) {
            // The first turn is drawn from the last 30 % of the loop, so that repeated notes do
            // not turn at the same place.
            s.turnHigh = d.loopEnd - 0.3 * length * draw01();
            s.turnLow = d.loopStart;
            if (!onset) {
                // A vowel entering mid-note starts somewhere in its sustained region.
                s.position = d.loopStart + 0.5 * length * draw01();
                s.looping = true;
                s.direction = noiseState.next() > 0.0f ? 1 : -1;
            }
        }
    }
    // A full fade takes three glide times, between 40 and 90 ms. With a 20 ms glide at 48000 Hz,
    // 128 samples move the gain by 128 / 2880, about 0.044.
    const float fadeStep =
        static_cast<float>(n / (fs * clampd(3.0 * frame.glideMs, 40.0, 90.0) * 0.001));
    for (auto& s : unitSlots) {
        if (s.unit == nullptr)
            continue;
        if (s.gain < s.targetGain)
            s.gain = std::min(s.gain + fadeStep, s.targetGain);
        else
            s.gain = std::max(s.gain - fadeStep, s.targetGain);
        // A slot is freed only once it is silent; grains it has started keep their own gain and
        // finish.
        if (s.targetGain <= 0.0f && s.gain <= 0.0f)
            s = UnitSlot{};
    }

    // Block constants.
    const auto fsf = static_cast<float>(fs);
    const float target = clampf(frame.amplitude, 0.0f, 1.5f);
    const float ampStep = (target - amp) / static_cast<float>(n);
    const float outGain = std::pow(10.0f, (6.0f * (e - 0.5f) + id.levelDb) / 20.0f) * frame.gain;
    const float breath = std::max(0.45f - e, 0.0f) * 0.1f * frame.breathiness;
    // Brightness is set relative to the effort the unit was recorded at. A middle-layer unit sung
    // at effort 0.8 gets 1 + 1.3 x 0.3 = 1.39.
    const float layer = kLayerCentre[std::clamp(mainUnit->dynamic, 0, 2)];
    const float tone = clampf(1.0f + 1.3f * (e - layer) + 0.15f * frame.brightness, 0.45f, 1.5f);
    const float period = fsf / p;

    // Substitute vowels are coloured through a gliding two-pole low-pass.
    const float c = 1.0f - std::exp(-static_cast<float>(n) / (0.012f * fsf));
    const bool colour = mix.lowpassHz < 9000.0f;
    if (colour) {
        // While the filter is practically unheard its cutoff may jump, which avoids an audible
        // sweep from an old value. Otherwise it glides by ratio, evenly in pitch.
        if (aliasWet < 0.02f)
            aliasCutoffHz = mix.lowpassHz;
        else
            aliasCutoffHz *= std::pow(mix.lowpassHz / aliasCutoffHz, c);
    }
    aliasCoef1 = cornerCoef(aliasCutoffHz, fsf);
    aliasCoef2 = cornerCoef(1.6f * aliasCutoffHz, fsf);
    // The mix covers the fraction c of its distance within this block, spread evenly over the
    // samples.
    const float wetStep = c * ((colour ? 1.0f : 0.0f) - aliasWet) / static_cast<float>(n);
    const float aliasGainStep = c * (mix.gain - aliasGain) / static_cast<float>(n);

    const auto& hann = hannTable();
    for (int i = 0; i < n; ++i) {
        amp += ampStep;
        aliasWet += wetStep;
        aliasGain += aliasGainStep;
        grainTimer -= 1.0f;
        // The timer rarely hits 0 exactly. What lies below it is how late the grain starts: at
        // -0.3 it begins 0.3 samples into its window.
        if (grainTimer <= 0.0f) {
            if (amp > 1e-4f || target > 0.0f)
                for (auto& s : unitSlots)
                    spawnGrain(s, frame, period, -grainTimer);
            periodFactor = 1.0f + noiseState.next() * 0.3f * id.jitter;
            // Adding to the timer instead of setting it keeps that fraction, so rounding does not
            // detune the voice.
            grainTimer += period * periodFactor;
            if (grainTimer <= 0.0f)
                grainTimer = period;
        }
        float x = 0.0f;
        int end = 0;
        // The end shrinks to the last grain still sounding, which keeps the loop short; spawnGrain
        // raises it again.
        for (int g = 0; g < grainEnd_; ++g) {
            Grain& gr = grains[static_cast<std::size_t>(g)];
            if (!gr.active)
                continue;
            x += readAt(*gr.sample, gr.position) * hannAt(hann, gr.windowPhase) * gr.gain;
            gr.position += gr.step;
            gr.windowPhase += gr.windowStep;
            if (gr.windowPhase >= 1.0f)
                gr.active = 0;
            else
                end = g + 1;
        }
        grainEnd_ = end;
        toneLp += (x - toneLp) * toneCoef;
        const float y = toneLp + (x - toneLp) * tone; // tone scales what lies above about 2.5 kHz
        aliasLp1 += (y - aliasLp1) * aliasCoef1;
        aliasLp2 += (aliasLp1 - aliasLp2) * aliasCoef2;
        float z = y + (aliasLp2 - y) * aliasWet;
        if (breath > 0.0f) {
            const float w = noiseState.next();
            breathNoiseLp += (w - breathNoiseLp) * breathNoiseCoef;
            z += (w - breathNoiseLp) * breath * 0.2f;
        }
        // The tract noise is added as it is, since this path has no resonators to send it through.
        out[i] += z * amp * outGain * aliasGain + tractNoise[static_cast<std::size_t>(i)];
    }
    flush(toneLp);
    flush(aliasLp1);
    flush(aliasLp2);
    flush(breathNoiseLp);
    if (target == 0.0f && amp < 1e-5f)
        amp = 0.0f;
}

// Moves the slot on by one sung period and cuts a grain of two unit periods around the nearest
// pitch mark. The position keeps real time, so a higher pitch uses more grains without playing the
// recording faster.
void UnitRenderer::spawnGrain(UnitSlot& slot, const VoiceFrame& frame, float periodSamples, float offset) noexcept {
    if (slot.unit == nullptr || slot.gain <= 0.0005f)
        return;
    const SampleData* d = usableAudio(slot.unit);
    if (d == nullptr)
        return;
    const auto& marks = d->marks;
    const std::size_t m = marks.size();
    // The grain needs a mark on either side of its own, and the clamp to 1..m - 2 below needs at
    // least three.
    if (m < 3)
        return;
    const double sr = d->sampleRate;
    const double size = static_cast<double>(d->samples.size());

    // Advance by one target period of real time, walking the sustained region back and forth.
    const double advance = sr / (frame.f0 > 30.0f ? static_cast<double>(frame.f0) : 30.0);
    // The position stops at the last mark but one, so a following mark is left to measure the
    // period with.
    const double last = marks[m - 2];
    const double loopStart = d->loopStart, loopEnd = d->loopEnd;
    const double length = loopEnd - loopStart;
    if (length > 0.0) {
        // Loops longer than 0.6 s turn anywhere in their outer 35 %, shorter ones within 8 %, so
        // that they keep most of their length. Fresh turning points are drawn each time, so the
        // walk does not settle into an audible cycle.
        const double span = length * (length > 0.6 * sr ? 0.35 : 0.08);
        double pos;
        // The unit's beginning is played through once; from the first turn on the position swings
        // within the loop.
        if (!slot.looping) {
            pos = slot.position + advance;
            if (pos >= slot.turnHigh) {
                slot.looping = true;
                slot.direction = -1;
                slot.turnLow = loopStart + span * draw01();
            }
        } else {
            pos = slot.position + advance * slot.direction;
            if (slot.direction < 0 && pos <= slot.turnLow) {
                slot.direction = 1;
                slot.turnHigh = loopEnd - span * draw01();
            } else if (slot.direction > 0 && pos >= slot.turnHigh) {
                slot.direction = -1;
                slot.turnLow = loopStart + span * draw01();
            }
        }
        slot.position = std::min(std::max(pos, 0.0), last);
    } else {
        slot.position = std::min(slot.position + advance, last);
    }
    if (!std::isfinite(slot.position))
        slot.position = 0.0;

    // The mark nearest to the position, keeping one mark on either side.
    std::size_t lo = 0, hi = m;
    // Finds the first mark at or after the position, which relies on the marks being in ascending
    // order.
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (marks[mid] >= slot.position)
            hi = mid;
        else
            lo = mid + 1;
    }
    std::size_t k = std::min(lo, m - 1);
    // The mark before is taken only when it is strictly nearer.
    if (k > 0 && std::fabs(marks[k] - slot.position) > std::fabs(slot.position - marks[k - 1]))
        --k;
    k = std::clamp<std::size_t>(k, 1, m - 2);
    const double mark = marks[k];
    const double T = static_cast<double>(marks[k + 1]) - mark;
    if (!(T >= 4.0) || !(T <= size)) // also rejects marks that are not numbers
        return;

    Grain* grain = nullptr;
    for (std::size_t g = 0; g < grains.size(); ++g)
        if (!grains[g].active) {
            grain = &grains[g];
            grainEnd_ = std::max(grainEnd_, static_cast<int>(g) + 1);
            break;
        }
    if (grain == nullptr)
        return; // never steal a sounding grain

    // A factor above 1 reads faster and raises the formants.
    const double H = clampf(frame.formantScale, 0.8f, 1.25f) * sr / sampleRate;
    Grain& gr = *grain;
    gr.active = 1;
    gr.sample = d;
    gr.step = H;
    // Adding offset x H skips the part of the grain that lies before this output sample, keeping
    // the grain aligned with the true start of the period.
    gr.position = offset * H + (mark - T); // from one period before the mark to one after
    const double span = 2.0 * T / H;
    // The window runs from 0 to 1 over the grain's length in output samples: T = 200 and H = 1
    // give 400 samples. A step of 0.25 is the steepest.
    gr.windowStep = span > 4.0 ? static_cast<float>(1.0 / span) : 0.25f;
    gr.windowPhase = offset * gr.windowStep;

    const double unitPeriod = T / H; // the unit's period in output samples
    // Grains overlap more as the pitch rises and would add up louder. An octave above the unit
    // gives sqrt(0.5), about 0.71; an octave below gives 1.41, limited to 1.4.
    const auto overlap = static_cast<float>(std::sqrt(periodSamples / (unitPeriod > 1.0 ? unitPeriod : 1.0)));
    // The gains per mark count only when there is exactly one for each mark; otherwise they could
    // belong to other marks.
    const float markGain = d->markGains.size() == m ? d->markGains[k] : 1.0f;
    gr.gain = 0.1f / safeRms(d->rms) * slot.gain * clampf(overlap, 0.6f, 1.4f) * markGain;
}

// Binds the two follow voices to noise classes 1 and 2 of the current singer. The recipe filter is
// set up in any case and sounds when no looped recording is found.
void UnitRenderer::prepareFollow() noexcept {
    followIdentity = identity;
    const auto fs = static_cast<float>(sampleRate);
    for (int j = 0; j < 2; ++j) {
        FollowVoice& v = followVoices[static_cast<std::size_t>(j)];
        v.sample = nullptr;
        v.position = 0.0;
        v.direction = 1;
        if (identity == nullptr) {
            v.level = v.target = 0.0f;
            continue;
        }
        const int cls = j + 1;
        const NoiseRecipe& r = identity->noises[static_cast<std::size_t>(cls)];
        applyNoiseFilter(v, designNoiseFilter(r, fs));
        v.whiteMix = r.whiteMix;
        if (mode == Mode::Synthetic)
            continue;
        UnitQuery q;
        q.vowel = -1;
        q.noiseClass = static_cast<std::uint8_t>(cls);
        q.pitchHz = 0.0f;
        q.level = 0.5f;
        q.articulation = Articulation::Sustain;
        q.random = grainRandom;
        const SampleData* d = usableAudio(UnitSelector::selectNoise(*identity, q));
        // Only a loop inside the recording can be played back and forth.
        if (d != nullptr && d->loopStart >= 0 && static_cast<std::int64_t>(d->loopStart) + 64 < d->loopEnd &&
            static_cast<std::size_t>(d->loopEnd) <= d->samples.size()) {
            v.sample = d;
            v.position = d->loopStart;
        }
    }
}

void UnitRenderer::followNoise(float levelS, float levelSh) noexcept {
    // Done only when the singer has changed, because preparing clears the filters and restarts the
    // recordings.
    if (identity != followIdentity)
        prepareFollow();
    // Only the targets are set here; renderFollow moves the levels towards them sample by sample,
    // so this may be called for every block.
    followVoices[0].target = clampf(levelS, 0.0f, 2.0f);
    followVoices[1].target = clampf(levelSh, 0.0f, 2.0f);
    if (followVoices[0].target > 1e-4f || followVoices[1].target > 1e-4f)
        wake();
}

void UnitRenderer::renderFollow(float* out, int count) noexcept {
    count = std::min(count, kMaxBlock);
    for (auto& v : followVoices) {
        if (v.level < 1e-5f && v.target < 1e-5f) {
            v.level = 0.0f;
            continue;
        }
        const SampleData* d = v.sample;
        const float scale = d != nullptr ? 0.1f / safeRms(d->rms) : 0.0f;
        const double step = d != nullptr ? rateScale * d->sampleRate / sampleRate : 0.0;
        for (int i = 0; i < count; ++i) {
            // Rises with the fast attack and falls with the slower release.
            v.level += (v.target - v.level) * (1.0f - (v.level < v.target ? followAttack_ : followRelease_));
            if (d != nullptr) {
                // The last index that still has a right neighbour. prepareFollow accepts only
                // loops longer than 64 samples that lie inside the recording, so this is not
                // negative.
                const double top = static_cast<double>(d->samples.size()) - 2.0;
                const double idx = std::floor(clampd(v.position, 0.0, top));
                const auto i0 = static_cast<std::size_t>(idx);
                const auto f = static_cast<float>(clampd(v.position - idx, 0.0, 1.0));
                const float s = d->samples[i0] + (d->samples[i0 + 1] - d->samples[i0]) * f;
                v.position += v.direction * step;
                // A step may overshoot the loop end slightly; the direction turns and the next
                // step leads back.
                if (v.position >= d->loopEnd)
                    v.direction = -1;
                else if (v.position <= d->loopStart)
                    v.direction = 1;
                out[i] += v.level * s * scale;
            } else {
                out[i] += filteredNoise(v, noiseState.next()) * v.level / 6.0f;
            }
        }
        flush(v.ic1eq);
        flush(v.ic2eq);
        flush(v.lowCutState);
    }
}

void UnitRenderer::render(float* out, int count, const VoiceFrame& frame) {
    // At most kMaxBlock samples are written, so longer stretches have to be split by the caller.
    const int n = std::min(count, kMaxBlock);
    if (n <= 0)
        return;
    // Cleared before the tests below, so each early return after this leaves silence.
    std::fill(out, out + n, 0.0f);
    if (identity == nullptr)
        return;
    const bool followActive = followVoices[0].level > 1e-5f || followVoices[0].target > 1e-5f ||
                              followVoices[1].level > 1e-5f || followVoices[1].target > 1e-5f;
    const bool sounding =
        frame.amplitude > 1e-5f || amp > 1e-5f || noiseActive() || grainEnd_ > 0 || followActive;
    if (sounding) {
        silentSamples = 0;
    } else {
        silentSamples = std::min(silentSamples + n, kIdleForever);
        // Rendering goes on for 0.12 s after the last sound, 5760 samples at 48000 Hz, so that the
        // resonators can ring out before blocks are skipped.
        if (silentSamples > idleAfter)
            return;
    }
    // The noise voices add to this buffer, so the previous block's noise must go first.
    std::fill(tractNoise.begin(), tractNoise.begin() + n, 0.0f);
    renderNoise(out, tractNoise.data(), n);
    if (identity->sampled && mode != Mode::Synthetic) {
        renderSampled(out, n, frame);
    } else {
        dropGrains(); // only the sampled path advances grains; left alone they would never end
        renderParametric(out, n, frame);
    }
    if (followActive)
        renderFollow(out, n);
}

} // namespace quillmora
