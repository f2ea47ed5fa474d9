/*
 * Re-sings the lead at another pitch by overlapping short windowed pieces cut around LeadSource's
 * marks. render counts down to the next piece; when one is due, spawn picks a mark, starts the
 * piece and returns the distance to the next, which sets the pitch. Plain grains read straight
 * from the lead ring, while spawnResonant makes prediction residuals that render drives through
 * the lattice or the vowel filter. Their sum then passes the high-band repair, the breath noise
 * and the colour filters. prepare must precede setColour, because it returns those filters to
 * identity.
 */
#include "voices/LeadVoice.h"

#include "analysis/FormantTracker.h"
#include "analysis/PitchTracker.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace quillmora {

namespace {

constexpr float kAudible = 1e-5f;
// Eight fewer than LeadSource holds, which keeps the search away from the oldest slots, the next
// to be overwritten.
constexpr std::int64_t kSearchableMarks = 16376;
// Start value and ceiling of idleSamples_: counting stops here, so a voice left silent for hours
// cannot overflow it.
constexpr std::int32_t kIdle = 1 << 30;
// 1 / sqrt(2), the Butterworth Q, and the Q of a shelf with slope 1.
constexpr float kSlopeOneQ = 0.70710678f;
constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ull;

constexpr std::uint64_t kJitterSalt = 0x7068756114cc8ef4ull;
constexpr std::uint64_t kBreathSalt = 0x2fbd90382fe3ba9full;
constexpr std::uint64_t kRepairSalt = 0x57c6679668cfd514ull;
constexpr std::uint64_t kColourSalts[4] = {0x1ebbefa9ae2def78ull, 0x5a77efac6e8d9659ull, 0xaf582d8988a06c47ull,
                                           0xd459d349c760fda1ull};

// A seed-derived value for one purpose.
constexpr std::uint64_t derive(std::uint64_t seed, std::uint64_t salt) noexcept {
    return mix((seed ^ (salt + (seed << 6) + (seed >> 2))) + kGolden);
}

// The low bit is forced on so that the state is never zero.
constexpr std::uint32_t noiseState(std::uint64_t seed, std::uint64_t salt) noexcept {
    return static_cast<std::uint32_t>(derive(seed, salt)) | 1u;
}

float smoothstep(float x) noexcept {
    x = std::clamp(x, 0.0f, 1.0f);
    return x * x * (3.0f - 2.0f * x);
}

// 0 at 32 dB under the lead's envelope, 1 at 20 dB under: quiet consonant marks are left out.
float consonantLevel(float level, float envelope) noexcept {
    // Both floors keep the logarithm finite: a silent mark gives 1e-6, or -120 dB, and so 0. A
    // level at a twentieth of the envelope is 26 dB under it and gives 0.5.
    const float ratio = std::max(level / std::max(envelope, 1e-4f), 1e-6f);
    return smoothstep((20.0f * std::log10(ratio) + 32.0f) / 12.0f);
}

float finiteOr(float v, float otherwise) noexcept { return std::isfinite(v) ? v : otherwise; }

// Replaces each non-finite float with a neutral value before any of it can reach filter or hold
// state. A pitch that becomes 0 is later raised to 30 Hz by spawn.
LeadVoice::Control sanitised(const LeadVoice::Control& c) noexcept {
    LeadVoice::Control s = c;
    s.pitchHz = finiteOr(c.pitchHz, 0.0f);
    s.voicedGain = finiteOr(c.voicedGain, 0.0f);
    s.unvoicedGain = finiteOr(c.unvoicedGain, 0.0f);
    s.formantRatio = finiteOr(c.formantRatio, 1.0f);
    s.delay = finiteOr(c.delay, 0.0f);
    s.jitter = finiteOr(c.jitter, 0.0f);
    s.breathiness = finiteOr(c.breathiness, 0.0f);
    s.formantScale = finiteOr(c.formantScale, 1.0f);
    s.holdSeconds = finiteOr(c.holdSeconds, 0.0f);
    s.holdLevel = finiteOr(c.holdLevel, 0.4f);
    return s;
}

// Values decaying towards zero would end up as denormals, which many processors handle very
// slowly.
void zap(float& v) noexcept {
    if (std::fabs(v) < kDenormalFloor)
        v = 0.0f;
}

void zap(double& v) noexcept {
    if (std::fabs(v) < static_cast<double>(kDenormalFloor))
        v = 0.0;
}

} // namespace

LeadVoice::LeadVoice() = default;

void LeadVoice::prepare(double sampleRate) {
    sampleRate_ = usableAnalysisRate(sampleRate) ? sampleRate : 48000.0;
    const double R = sampleRate_;
    const auto rate = static_cast<float>(R);
    idleThreshold_ = static_cast<std::int32_t>(0.1 * R);
    (void)hannTable();

    for (int i = 0; i < 6; ++i)
        sections_[static_cast<std::size_t>(i)].c = BiquadCoefs::identity();
    // This and the next section lie outside the colour chain: they confine the breath noise to
    // roughly 2.5 to 7.5 kHz.
    sections_[6].c = BiquadCoefs::highPass(rate, 2500.0f, 0.707f); // alpha = sin w / 1.414
    sections_[7].c = BiquadCoefs::lowPass(rate, 7500.0f, 0.707f);

    breathAttack_ = onePoleCoef(0.002, R);
    breathRelease_ = onePoleCoef(0.025, R);
    powerFollow_ = onePoleCoef(0.008, R);
    repairFollow_ = onePoleCoef(0.015, R);
    powerCoef_ = onePoleCoef(0.3, R);

    // Tapering the autocorrelation at longer lags widens the spectral peaks, so the predictor
    // follows the broad resonances and does not lock onto single harmonics. Lag 0 keeps a weight
    // of 1.
    for (int j = 0; j <= kOrder; ++j) {
        const double x = 2.0 * std::numbers::pi * 60.0 * j / R; // a 60 Hz Gaussian lag window
        lagWindow_[static_cast<std::size_t>(j)] = static_cast<float>(std::exp(-0.5 * x * x));
    }

    // Two periods of a 50 Hz lead stretched by the lowest formant ratio, 0.7. At 48 kHz that is
    // ceil(2742.9) + 8 = 2751 samples for each resonant slot.
    bufferLength_ = static_cast<std::int32_t>(std::ceil(2.0 * R / 50.0 / 0.7)) + 8;
    residuals_.assign(static_cast<std::size_t>(kResonantSlots) * static_cast<std::size_t>(bufferLength_), 0.0f);
    scratch_.assign(static_cast<std::size_t>(bufferLength_), 0.0f);

    vowelFilter_.prepare(R, 0.01);
    // Zero means that the repair filters have not been designed; render designs them when a
    // downward shift first needs them. reset leaves this value alone.
    repairHz_ = 0.0f;
    reset(1);
}

void LeadVoice::reset(std::uint64_t seed) noexcept {
    for (auto& g : grains_)
        g = Grain{};
    for (auto& s : resonant_)
        s = ResonantSlot{};
    countdown_ = 0.0f;
    markIndex_ = 0;
    hasMarkIndex_ = 0;
    // Each random source gets its own state from the seed, so the same seed repeats the same
    // jitter and noise.
    jitter_.state = mix(derive(seed, kJitterSalt)) | 1u;
    breathNoise_.state = noiseState(seed, kBreathSalt);
    repairNoise_.state = noiseState(seed, kRepairSalt);

    for (auto& s : sections_)
        s.reset();
    for (auto* bank : {&repairLow_, &repairHigh_, &repairNoiseHigh_})
        for (auto& s : *bank)
            s.reset();
    // The reflection coefficients are not cleared here. With silent_ set, the next spawnResonant
    // in lattice mode loads a fresh set without gliding from the old one.
    lattice_.backward.fill(0.0f);
    lattice_.increment.fill(0.0f);
    lattice_.glideLeft = 0;
    lattice_.lastOutput = 0.0f;
    breathEnvelope_ = 0.0f;
    resonantMode_ = 0;
    silent_ = 1;

    vowelFilter_.reset();
    vowelMode_ = 0;
    vowelTargetPower_ = 0.0f;
    smoothedTargetPower_ = smoothedOutputPower_ = 0.0f;
    vowelGain_ = 1.0f;

    holdStart_ = -1;
    lastGoodMark_ = -1;
    holdPosition_ = 0.0;
    holdDirection_ = -1.0f;
    // Far enough in the past that every elapsed-time test sees a long gap. The same value in
    // lastResonantTime_ makes the first sung piece fade in.
    lastVoicedTime_ = -1e18;
    holdGain_ = 1.0f;
    lastResonantTime_ = -1e18;
    resonantFade_ = 1.0f;

    repairAmount_ = 0.0f;
    voicedPower_ = noisePower_ = 0.0;
    idleSamples_ = kIdle;
    shiftSemitones_ = 0.0f;
}

// Derives a fixed timbre from the seed by setting coefficients only, so it can change while the
// voice sounds. As the random values run from 0 to 1, the first peak moves from 500 to 1600 Hz and
// the second from 2000 to 5000 Hz, with gains within 2.5 and 3 dB either way.
void LeadVoice::setColour(std::uint64_t seed, float tiltDb, VoiceKind kind, float warmth) noexcept {
    float u[4];
    for (int i = 0; i < 4; ++i)
        u[i] = unit(splitmix(derive(seed, kColourSalts[i])));
    const auto rate = static_cast<float>(sampleRate_);
    const bool child = kind == VoiceKind::Children;
    const float tilt = std::clamp(finiteOr(tiltDb, 0.0f), -10.0f, 10.0f);
    const float warm = warmth >= 0.0f ? std::min(warmth, 1.0f) * 4.5f : 0.0f; // 0 for NaN too
    // alpha = sin w / (2Q): sin w / 2.4 is Q 1.2, sin w / 3 is Q 1.5, and so on.
    sections_[0].c = BiquadCoefs::peaking(rate, 500.0f * std::pow(3.2f, u[0]), 1.2f, (2.0f * u[2] - 1.0f) * 2.5f);
    sections_[1].c = BiquadCoefs::peaking(rate, 2000.0f * std::pow(2.5f, u[1]), 1.5f, (2.0f * u[3] - 1.0f) * 3.0f);
    sections_[2].c = BiquadCoefs::highShelf(rate, 1800.0f, kSlopeOneQ, tilt);
    sections_[3].c = BiquadCoefs::peaking(rate, 3300.0f, 1.2f, child ? 3.0f : 0.0f);
    sections_[4].c = BiquadCoefs::peaking(rate, 9500.0f, 1.0f, child ? 2.5f : 0.0f);
    sections_[5].c = BiquadCoefs::peaking(rate, 950.0f, 0.9f, warm);
}

int LeadVoice::activeGrains() const noexcept {
    int n = 0;
    for (const auto& g : grains_)
        n += g.active;
    return n;
}

int LeadVoice::activeResonantSlots() const noexcept {
    int n = 0;
    for (const auto& s : resonant_)
        n += s.active;
    return n;
}

float LeadVoice::readLead(const LeadSource& lead, double position) const noexcept {
    // The cubic reads one sample before the position, so anything below 1 is refused. The negated
    // test also catches NaN.
    if (!(position >= 1.0))
        return 0.0f;
    const auto i = static_cast<std::int64_t>(position);
    const std::int64_t total = lead.total();
    // Samples not written yet, or already overwritten in the ring, read as silence.
    if (i + 2 >= total || i - 1 < total - (LeadSource::kAudioLength - 1))
        return 0.0f;
    constexpr std::int64_t mask = LeadSource::kAudioLength - 1;
    const float* a = lead.audio();
    const float x0 = a[(i - 1) & mask], x1 = a[i & mask], x2 = a[(i + 1) & mask], x3 = a[(i + 2) & mask];
    const auto t = static_cast<float>(position - static_cast<double>(i));
    // A Catmull-Rom cubic: it gives x1 at t = 0 and approaches x2 as t nears 1, so neighbouring
    // segments join without a step.
    return x1 + 0.5f * t *
                    ((x2 - x0) + t * ((2.0f * x0 - 5.0f * x1 + 4.0f * x2 - x3) + t * (3.0f * (x1 - x2) + x3 - x0)));
}

LeadVoice::Grain* LeadVoice::freeGrain() noexcept {
    for (auto& g : grains_)
        if (!g.active)
            return &g;
    return nullptr;
}

LeadVoice::Grain& LeadVoice::chooseGrain() noexcept {
    if (Grain* g = freeGrain())
        return *g;
    // With no grain free, the one furthest through its window is taken, as it has the least left
    // to play.
    Grain* most = &grains_[0];
    for (auto& g : grains_)
        if (g.phase > most->phase)
            most = &g;
    return *most;
}

// Largest value still ringing in whichever resonator is in use; render needs it small before it
// declares the voice silent.
float LeadVoice::pathState() const noexcept {
    if (vowelMode_)
        return vowelFilter_.maxState();
    float m = 0.0f;
    for (float b : lattice_.backward)
        m = std::max(m, std::fabs(b));
    return m;
}

// Two equal Butterworth stages on each side form a fourth-order Linkwitz-Riley crossover, whose
// bands add back to a flat magnitude. The noise gets the same high-pass so that it fills exactly
// the band taken from the voice.
void LeadVoice::designRepair(float hz) noexcept {
    const auto rate = static_cast<float>(sampleRate_);
    const BiquadCoefs low = BiquadCoefs::lowPass(rate, hz, kSlopeOneQ);
    const BiquadCoefs high = BiquadCoefs::highPass(rate, hz, kSlopeOneQ);
    for (int i = 0; i < 2; ++i) {
        repairLow_[static_cast<std::size_t>(i)].c = low;
        repairHigh_[static_cast<std::size_t>(i)].c = high;
        repairNoiseHigh_[static_cast<std::size_t>(i)].c = high;
    }
}

float LeadVoice::resonate(float x) noexcept {
    Lattice& l = lattice_;
    // The coefficients move a little on each sample. Interpolating reflection coefficients keeps
    // each between its two end values, so between two stable sets none reaches a magnitude of 1.
    if (l.glideLeft > 0) {
        for (int m = 0; m < kOrder; ++m)
            l.k[static_cast<std::size_t>(m)] += l.increment[static_cast<std::size_t>(m)];
        --l.glideLeft;
    }
    // backward[m] holds stage m's backward value of the previous sample (backward[0] is the last output).
    float f = x;
    // Runs from the last stage down, so that each stage reads backward[i] from the previous sample
    // before the next pass overwrites it.
    for (int m = kOrder - 1; m >= 0; --m) {
        const auto i = static_cast<std::size_t>(m);
        f -= l.k[i] * l.backward[i];
        if (m + 1 < kOrder)
            l.backward[i + 1] = l.k[i] * f + l.backward[i];
    }
    l.backward[0] = f;
    l.lastOutput = f;
    return f;
}

// Looks at no more than 400 marks after the given one for a voiced mark loud enough for spawn to
// call it good. Marks are in time order, so the first at or beyond the limit settles the answer.
// Running out of marks counts as no.
bool LeadVoice::voiceComesBack(const LeadSource& lead, std::int64_t markNumber, double until) const noexcept {
    const float floor = 0.25f * lead.envelope();
    const std::int64_t last = std::min(lead.markCount() - 1, markNumber + 400);
    for (std::int64_t n = std::max<std::int64_t>(markNumber + 1, lead.markCount() - LeadSource::kMarkCount);
         n <= last; ++n) {
        const LeadSource::Mark& m = lead.mark(n);
        if (m.position >= until)
            return false;
        if (m.voiced && m.level >= floor)
            return true;
    }
    return false;
}

void LeadVoice::spawnResonant(const LeadSource& lead, const LeadSource::Mark& mark, bool vowel, float period,
                              float targetPeriod, float ratio, float fraction, float gain) noexcept {
    if (residuals_.empty())
        return;
    ResonantSlot* slot = nullptr;
    for (auto& s : resonant_)
        if (!s.active) {
            slot = &s;
            break;
        }
    // All slots are busy, so the one that has played furthest is reused. It plays on untouched if
    // a check below returns early, because its residual is written only after them.
    if (slot == nullptr) {
        slot = &resonant_[0];
        for (auto& s : resonant_)
            if (s.index > slot->index)
                slot = &s;
    }
    const auto slotNumber = static_cast<std::size_t>(slot - resonant_.data());
    // A period of 200 at a ratio of 1.25 gives 320 output samples; read in steps of 1.25 they
    // cover 400 lead samples, the two periods centred on the mark.
    const int N = std::clamp(static_cast<int>(2.0f * period / ratio), 8, bufferLength_);
    const auto& hann = hannTable();
    const float invN = 1.0f / static_cast<float>(N);

    // The windowed lead segment, read at the formant ratio.
    float* x = scratch_.data();
    const double start = mark.position - period;
    for (int k = 0; k < N; ++k)
        x[k] = readLead(lead, start + static_cast<double>(k) * ratio) * hannAt(hann, static_cast<float>(k) * invN);

    float r[kOrder + 1];
    for (int j = 0; j <= kOrder; ++j) {
        double acc = 0.0;
        for (int n = j; n < N; ++n)
            acc += static_cast<double>(x[n]) * x[n - j];
        r[j] = static_cast<float>(acc) * lagWindow_[static_cast<std::size_t>(j)];
    }
    if (!(r[0] >= 1e-10f))
        return;
    // Adds a noise floor 40 dB down, which keeps the recursion well conditioned for nearly
    // periodic input.
    r[0] *= 1.0001f;

    float a[kOrder + 1];
    float k[kOrder];
    const LevinsonResult lpc = levinsonDurbin(r, kOrder, a, k, 1e-9f * r[0]);
    if (!lpc.valid) // a collapsed recursion would give an unstable lattice
        return;

    float* e = residuals_.data() + slotNumber * static_cast<std::size_t>(bufferLength_);
    // Filters the segment with its own predictor, which removes the resonances and leaves the
    // excitation. Samples before the start count as zero.
    for (int n = 0; n < N; ++n) {
        float acc = x[n];
        const int taps = std::min(n, kOrder);
        for (int i = 1; i <= taps; ++i)
            acc += a[i] * x[n - i];
        e[n] = acc;
    }

    if (vowel) {
        // The start of the residual still carries the prediction's warm-up; fade it in.
        for (int n = 0; n < std::min(N, kOrder); ++n)
            e[n] = 0.0f;
        for (int n = kOrder; n < std::min(N, 2 * kOrder); ++n)
            e[n] *= static_cast<float>(n - kOrder) / static_cast<float>(kOrder);
        double sum = 0.0, windowSum = 0.0;
        for (int n = 0; n < N; ++n) {
            sum += e[n];
            windowSum += hannAt(hann, static_cast<float>(n) * invN);
        }
        // Subtracts a scaled window so that the residual sums to zero and carries no constant
        // offset into the vowel filter. The window's shape leaves the ends undisturbed.
        const auto c = static_cast<float>(-sum / std::max(windowSum, 1e-9));
        for (int n = 0; n < N; ++n)
            e[n] += c * hannAt(hann, static_cast<float>(n) * invN);
        const float err = std::max(lpc.error, 1e-9f * r[0]);
        // Removing the resonances also removed level. The square root of segment energy over
        // prediction error restores it, limited to a factor of about 32.
        gain *= std::sqrt(std::min(r[0] / err, 1000.0f)) * std::pow(10.0f, vowelFilter_.levelDb() / 20.0f);
        if (!vowelMode_) {
            vowelFilter_.reset();
            vowelMode_ = 1;
        }
    } else {
        vowelMode_ = 0;
        Lattice& l = lattice_;
        // From silence the new coefficients apply at once. Otherwise they glide over one output
        // period from wherever the lattice stands, even in the middle of an earlier glide, which
        // avoids a click.
        if (silent_) {
            for (int m = 0; m < kOrder; ++m)
                l.k[static_cast<std::size_t>(m)] = k[m];
            l.backward.fill(0.0f);
            l.increment.fill(0.0f);
            l.glideLeft = 0;
        } else {
            l.glideLeft = std::max(1, static_cast<int>(targetPeriod));
            const float steps = static_cast<float>(l.glideLeft);
            for (int m = 0; m < kOrder; ++m) {
                const auto i = static_cast<std::size_t>(m);
                l.increment[i] = (k[m] - l.k[i]) / steps;
            }
        }
    }
    // render skips the resonators while this is set, so it is cleared as soon as a slot has
    // something to play.
    silent_ = 0;
    slot->active = 1;
    slot->length = N;
    slot->index = std::min(N - 1, static_cast<int>(fraction));
    slot->gain = gain;
}

// Starts what is due at this moment and returns the samples until the next call. fraction is how
// far the due moment lies before the current output sample; grains start that far into their
// window, so pitch is not rounded to whole samples.
float LeadVoice::spawn(double time, float fraction, int latency, const LeadSource& lead,
                       const Control& control) noexcept {
    const double R = sampleRate_;
    const std::int64_t count = lead.markCount();
    // Too few marks to choose from, so it tries again in 5 ms.
    if (count < 2)
        return static_cast<float>(0.005 * R);
    const float d = std::clamp(control.formantRatio, 0.7f, 1.45f);
    formantRatioUsed_ = d;

    const std::int64_t oldest = std::max<std::int64_t>(0, count - kSearchableMarks);
    const std::int64_t newest = count - 1;
    const std::int64_t previous = hasMarkIndex_ && markIndex_ >= oldest && markIndex_ <= newest ? markIndex_ : newest;
    const LeadSource::Mark& before = lead.mark(previous);
    // A piece peaks half its length after it starts, so the mark is sought that much later. A
    // period of 200 at a ratio of 1.25 peaks 160 samples after the start.
    const double lookAhead = before.voiced ? before.period / d : before.period;
    const double wanted = time - latency - control.delay + lookAhead;

    // The mark nearest the wanted position (the earlier one on a tie).
    std::int64_t lo = oldest, hi = newest;
    if (wanted <= lead.mark(oldest).position) {
        hi = oldest;
    } else if (wanted >= lead.mark(newest).position) {
        lo = newest;
    } else {
        while (hi - lo > 1) { // position(lo) < wanted <= position(hi)
            const std::int64_t mid = lo + (hi - lo) / 2;
            if (lead.mark(mid).position < wanted)
                lo = mid;
            else
                hi = mid;
        }
        if (wanted - lead.mark(lo).position <= lead.mark(hi).position - wanted)
            hi = lo;
    }
    const std::int64_t n = hi;
    markIndex_ = n;
    hasMarkIndex_ = 1;
    const LeadSource::Mark& current = lead.mark(n);
    const LeadSource::Mark* used = &current;
    const LeadSource::Mark* consonant = nullptr;

    const bool sungOn = control.singOn != 0;
    // Without sing-on or sustain, a hold only bridges gaps in the lead, and fades its gain while
    // doing so.
    const bool plain = !sungOn && !control.sustain;
    if (plain && control.holdSeconds <= 0.0f) {
        holdGain_ = 1.0f;
    } else {
        // Closes 35 % of the remaining distance to full gain per piece: from 0.4 it goes to 0.61,
        // then about 0.75.
        auto recover = [&] { holdGain_ = plain ? holdGain_ + 0.35f * (1.0f - holdGain_) : 1.0f; };
        const bool good = current.voiced && current.level >= 0.25f * lead.envelope();
        if (good) {
            lastVoicedTime_ = current.position;
            // A gap of up to eight marks still belongs to the same sung stretch. A larger one, or
            // a step backwards, begins a new stretch to hold.
            if (lastGoodMark_ < 0 || n > lastGoodMark_ + 8 || n < lastGoodMark_)
                holdStart_ = n;
            lastGoodMark_ = n;
            // The held stretch covers about the last 0.3 s: a period of 218 at 48 kHz gives 66
            // marks. It is never trimmed below four.
            int span = static_cast<int>(0.3 * R / std::max(8.0f, current.period));
            if (span < 5)
                span = 4;
            holdStart_ = std::max(holdStart_, n - span + 1);
            holdPosition_ = static_cast<double>(n);
            holdDirection_ = -1.0f;
            // Holding needs at least three marks that are still stored and whose audio is still in
            // the ring, with 0.1 s to spare.
            recover();
        } else if (holdStart_ >= oldest && lastGoodMark_ - holdStart_ + 1 > 2 && count - holdStart_ < 8000 &&
                   wanted - lead.mark(holdStart_).position < LeadSource::kAudioLength - 0.1 * R) {
            const double holdLimit = lastVoicedTime_ + static_cast<double>(control.holdSeconds) * R;
            bool ended = false;
            if (!control.sustain) {
                if (!plain) {
                    // Sing-on bridges at most 150 ms after the last good mark, so the voice stops
                    // soon after the lead does.
                    ended = wanted > lastVoicedTime_ + 0.15 * R;
                    if (ended)
                        holdGain_ = 1.0f;
                } else {
                    // A plain hold needs the lead to return within the limit; at the end of a
                    // phrase it stops at once instead of hanging on.
                    ended = wanted >= holdLimit || !voiceComesBack(lead, n, holdLimit);
                    if (ended)
                        recover();
                }
            }
            if (!ended) {
                const double start = static_cast<double>(holdStart_), end = static_cast<double>(lastGoodMark_);
                const LeadSource::Mark& here = lead.mark(std::llround(holdPosition_));
                // Marks to move per piece, so that the held stretch passes at its natural speed.
                // An output period of 480 over marks 240 apart moves two marks at a time.
                const double step = std::clamp((R / std::max(30.0f, control.pitchHz)) / std::max(8.0f, here.period),
                                               0.25, 4.0);
                holdPosition_ += step * holdDirection_;
                if (holdPosition_ > end) {
                    // The position bounces between the ends, which avoids the jump a loop would
                    // make. With the end at 50, 51.3 becomes 48.7. The clamp further down covers a
                    // step longer than the stretch.
                    holdPosition_ = 2.0 * end - holdPosition_;
                    holdDirection_ = -1.0f;
                }
                if (holdPosition_ < start) {
                    holdPosition_ = 2.0 * start - holdPosition_;
                    holdDirection_ = 1.0f;
                }
                holdPosition_ = std::clamp(holdPosition_, start, end);
                used = &lead.mark(std::llround(holdPosition_));
                if (plain) {
                    if (!current.voiced)
                        consonant = &current;
                    holdGain_ += 0.35f * (control.holdLevel - holdGain_);
                } else {
                    holdGain_ = 1.0f;
                }
            }
        } else {
            recover();
        }
    }

    const float targetBase = static_cast<float>(R) / std::max(30.0f, control.pitchHz);

    // A consonant of the lead keeps sounding while the voice holds the vowel.
    if (consonant != nullptr && control.unvoicedGain > kAudible && !consonant->breath) {
        const float J = std::max(8.0f, consonant->period);
        const float k = consonantLevel(consonant->level, lead.envelope());
        const float q = targetBase / J;
        // Consonant pieces here follow the voice's pitch, not the 5 ms spacing, and closely packed
        // noise adds roughly in power. A period of 100 against 240 gives q = 0.42 and a factor of
        // 0.65.
        const float density = q > 1.0f ? 1.0f : q < 0.05f ? std::sqrt(0.05f) : std::sqrt(q);
        const float gain = control.unvoicedGain * k * density;
        if (gain > kAudible)
            if (Grain* g = freeGrain()) {
                g->active = 1;
                g->voicedPath = 0;
                g->step = 1.0;
                g->phaseIncrement = 1.0f / (2.0f * J);
                g->readPosition = fraction + consonant->position - J;
                g->phase = g->phaseIncrement * fraction;
                g->gain = gain;
            }
    }

    const LeadSource::Mark& mark = *used;
    if (mark.voiced) {
        const float J = std::max(8.0f, mark.period);
        // Drawn once per voiced mark, before the paths divide, so the random sequence does not
        // depend on which path is taken.
        const float u = jitter_.next();
        // A period is never shorter than a sample, whatever the jitter asks for.
        const float T = std::max(1.0f, targetBase * (1.0f + (2.0f * u - 1.0f) * 1.7f * control.jitter));
        shiftSemitones_ = 12.0f * std::log2(J / T);
        // Pieces overlap more as the pitch rises, and this factor offsets the growth in level: at
        // a ratio of 1, an octave up gives sqrt(0.5) = 0.71. The limits contain extreme shifts.
        const float G = std::clamp(std::sqrt(d * T / J), 0.5f, 1.5f) * control.voicedGain * holdGain_;
        const float L = 2.0f * J / d;
        const bool buffers = !residuals_.empty();

        if (sungOn && buffers) {
            resonantMode_ = 1;
            // After a break in the sung sound the fade restarts from 0, then reaches full level
            // over 12 ms of pieces.
            if (time - lastResonantTime_ > 2.0 * T + 0.02 * R)
                resonantFade_ = 0.0f;
            resonantFade_ = std::min(1.0f, resonantFade_ + T / static_cast<float>(0.012 * R));
            lastResonantTime_ = time;
            // Must come before levelDb is read, both here and in spawnResonant, because the level
            // belongs to the vowel and pitch set by this call.
            vowelFilter_.set(static_cast<SingOn>(control.singOn), static_cast<VoiceKind>(control.voiceKind),
                             control.formantScale, static_cast<float>(R) / T);
            const float target = std::pow(10.0f, vowelFilter_.levelDb() / 20.0f) * G * mark.level;
            vowelTargetPower_ = target * target;
            if (G * resonantFade_ > kAudible)
                spawnResonant(lead, mark, true, J, T, d, fraction, G * resonantFade_);
            return T;
        }
        if (resonantMode_) {
            // L / T tells how many pieces overlap. Below 1.35 grains would leave audible dips, so
            // the resonant path takes over, and it hands back only above 1.6. At a ratio of 1
            // these are shifts of about -6.8 and -3.9 semitones; the distance between them
            // prevents rapid switching.
            if (L / T > 1.6f || !repairLowVoices || !buffers) {
                resonantMode_ = 0; // a plain grain follows
            } else {
                if (G > kAudible)
                    spawnResonant(lead, mark, false, J, T, d, fraction, G);
                return T;
            }
        } else if (L / T < 1.35f && buffers && repairLowVoices) {
            resonantMode_ = 1;
            if (G > kAudible)
                spawnResonant(lead, mark, false, J, T, d, fraction, G);
            return T;
        }
        if (G > kAudible) {
            Grain& g = chooseGrain();
            g.active = 1;
            g.voicedPath = 1;
            g.step = d;
            g.phaseIncrement = 1.0f / std::max(4.0f, L);
            // The piece has already run for fraction output samples, each of which covers d lead
            // samples.
            g.readPosition = static_cast<double>(fraction) * d + mark.position - J;
            g.phase = g.phaseIncrement * fraction;
            g.gain = G;
        }
        return T;
    }

    // Unvoiced marks are silent in sing-on mode, and a zero target stops the level correction from
    // lifting what remains of the vowel.
    float gain = sungOn ? 0.0f : control.unvoicedGain;
    if (sungOn)
        vowelTargetPower_ = 0.0f;
    gain = mark.breath ? 0.0f : gain * consonantLevel(mark.level, lead.envelope());
    // Pieces twice as long as their spacing overlap by half, where Hann windows add up to a
    // constant, so consonants keep an even level.
    const float T = std::max(8.0f, mark.period);
    if (gain > kAudible) {
        Grain& g = chooseGrain();
        g.active = 1;
        g.voicedPath = 0;
        g.step = 1.0;
        g.phaseIncrement = 1.0f / (2.0f * T);
        g.readPosition = fraction + mark.position - T;
        g.phase = g.phaseIncrement * fraction;
        g.gain = gain;
    }
    return T;
}

void LeadVoice::render(float* out, int count, std::int64_t time, int latency, const LeadSource& lead,
                       const Control& control) noexcept {
    if (out == nullptr || count <= 0)
        return;
    const Control c = sanitised(control);
    const bool busy = activeGrains() > 0 || activeResonantSlots() > 0;
    // The shortcut needs every piece finished and the resonators silent, or a ringing tail would
    // be cut.
    if (!busy && c.voicedGain <= kAudible && c.unvoicedGain <= kAudible && silent_) {
        std::memset(out, 0, sizeof(float) * static_cast<std::size_t>(count));
        // Stops at 0, so a voice that becomes audible again starts a piece on its first sample.
        countdown_ = std::max(0.0f, countdown_ - static_cast<float>(count));
        if (idleSamples_ <= kIdle - 1)
            idleSamples_ += count;
        return;
    }
    idleSamples_ = 0;

    float amount = 0.0f;
    if (repairLowVoices && c.singOn == 0)
        amount = smoothstep((-3.0f - shiftSemitones_) / 5.0f);
    if (amount > 0.0f || repairHz_ > 0.0f) {
        // The deeper the shift, the lower the repair starts: 5500 Hz down to a shift of 8
        // semitones, 4500 at 11.5 and 3500 from 15 on.
        const float f = 5500.0f - 2000.0f * smoothstep((-8.0f - shiftSemitones_) / 7.0f);
        if (repairHz_ <= 0.0f || std::fabs(f - repairHz_) > 150.0f) {
            repairHz_ = f;
            designRepair(f);
        }
    }

    const auto& hann = hannTable();
    const bool audible = c.voicedGain > kAudible || c.unvoicedGain > kAudible;
    const auto spawnGap = static_cast<float>(0.005 * sampleRate_);
    const std::size_t stride = static_cast<std::size_t>(bufferLength_);

    for (int i = 0; i < count; ++i) {
        countdown_ -= 1.0f;
        if (countdown_ <= 0.0f) {
            // If the countdown reaches -0.4 at i = 10, the piece was due at 9.6 and has been
            // running for 0.4 of a sample.
            const float s = audible ? spawn(static_cast<double>(time) + i + countdown_, -countdown_, latency, lead, c)
                                    : spawnGap;
            // Adding to the remainder keeps the fraction, so the average pitch stays exact.
            countdown_ += s;
            if (countdown_ <= 0.0f)
                countdown_ = s;
        }

        // Voiced sound and the rest are summed apart: only v goes through the repair and drives
        // the breath envelope.
        float v = 0.0f, m = 0.0f;
        for (auto& g : grains_) {
            if (!g.active)
                continue;
            const float s = hannAt(hann, g.phase) * readLead(lead, g.readPosition) * g.gain;
            if (g.voicedPath)
                v += s;
            else
                m += s;
            g.readPosition += g.step;
            g.phase += g.phaseIncrement;
            if (g.phase >= 1.0f)
                g.active = 0;
        }

        if (!silent_) {
            float r = 0.0f;
            bool any = false;
            for (std::size_t s = 0; s < resonant_.size(); ++s) {
                ResonantSlot& slot = resonant_[s];
                if (!slot.active)
                    continue;
                any = true;
                r += residuals_[s * stride + static_cast<std::size_t>(slot.index)] * slot.gain;
                if (++slot.index >= slot.length)
                    slot.active = 0;
            }
            float y;
            if (vowelMode_) {
                y = vowelFilter_.process(r);
                smoothedTargetPower_ += (vowelTargetPower_ - smoothedTargetPower_) * powerCoef_;
                // Measured before the gain below is applied, so the correction does not feed back
                // on itself. It moves slowly and stays between a quarter and four times.
                smoothedOutputPower_ += (y * y - smoothedOutputPower_) * powerCoef_;
                if (smoothedOutputPower_ > 1e-14f) {
                    const float want = std::clamp(std::sqrt(smoothedTargetPower_ / smoothedOutputPower_), 0.25f, 4.0f);
                    vowelGain_ += 0.0005f * (want - vowelGain_);
                }
                y *= vowelGain_;
            } else {
                y = resonate(r);
            }
            // The resonators shut down only once nothing drives them and both output and state are
            // under -120 dB.
            if (!any && !resonantMode_ && std::fabs(y) < 1e-6f && pathState() < 1e-6f) {
                silent_ = 1;
                vowelMode_ = 0;
            }
            v += y;
        }

        if (repairHz_ > 0.0f) {
            const float noise = repairNoise_.next();
            const float low = repairLow_[1].process(repairLow_[0].process(v));
            const float hv = repairHigh_[1].process(repairHigh_[0].process(v));
            const float hn = repairNoiseHigh_[1].process(repairNoiseHigh_[0].process(noise));
            voicedPower_ += (static_cast<double>(hv) * hv - voicedPower_) * powerFollow_;
            noisePower_ += (static_cast<double>(hn) * hn - noisePower_) * powerFollow_;
            repairAmount_ += (amount - repairAmount_) * repairFollow_;
            const float a = repairAmount_;
            // Scales the noise to the power of the voice's own high band: powers of 0.0004 and
            // 0.01 give a factor of 0.2. The blend then swaps texture and largely keeps
            // brightness.
            const auto match = static_cast<float>(std::sqrt(voicedPower_ / std::max(noisePower_, 1e-12)));
            v = low + (1.0f - a) * hv + a * match * hn;
        }
        m += v;

        if (c.breathiness > 0.0f) {
            const float level = std::fabs(v);
            // Rises faster than it falls, so the breath follows the voice closely at onsets and
            // lingers slightly at the ends of notes.
            breathEnvelope_ += (level - breathEnvelope_) * (level > breathEnvelope_ ? breathAttack_ : breathRelease_);
            const float noise = sections_[7].process(sections_[6].process(breathNoise_.next()));
            m += 2.0f * c.breathiness * breathEnvelope_ * noise;
        }

        float y = sections_[0].process(m);
        y = sections_[1].process(y);
        y = sections_[5].process(y);
        y = sections_[2].process(y);
        y = sections_[3].process(y);
        out[i] = sections_[4].process(y);
    }
    // Done once per block, which is often enough to stop decaying states from staying denormal.
    flushStates();
}

void LeadVoice::flushStates() noexcept {
    for (auto& s : sections_)
        s.flush();
    for (auto* bank : {&repairLow_, &repairHigh_, &repairNoiseHigh_})
        for (auto& s : *bank)
            s.flush();
    for (float& b : lattice_.backward)
        zap(b);
    zap(lattice_.lastOutput);
    zap(breathEnvelope_);
    zap(voicedPower_);
    zap(noisePower_);
    zap(smoothedTargetPower_);
    zap(smoothedOutputPower_);
    // The vowel filter runs only in this mode, and spawnResonant resets it on the way back in.
    if (vowelMode_)
        vowelFilter_.flush();
}

} // namespace quillmora
