/*
 * Turns a stream of samples into evenly spaced frames of pitch, level, formants, tuning and
 * vibrato, and reports them with phrases and notes to a sink. Each sample is filtered into band
 * powers and a decimated ring; each completed hop then lets the frame four hops earlier be
 * computed from both. Within a frame the order matters, because the gate, tuning, note and
 * segmenter results feed the steps after them. prepare must have accepted the rate, or process
 * does nothing.
 */
#include "analysis/VocalAnalyzer.h"

#include "analysis/PitchMath.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <numbers>

namespace quillmora {

namespace {

constexpr int kTotal = 0, kHigh = 1, kMid = 2;

// For 500, 900, 600 this takes max(500, min(900, 600)) = 600.
float median3(const float v[3]) noexcept {
    return std::max(std::min(v[0], v[1]), std::min(std::max(v[0], v[1]), v[2]));
}


} // namespace

VocalAnalyzer::VocalAnalyzer() = default;

void VocalAnalyzer::prepare(double sampleRate) {
    prepared_ = usableAnalysisRate(sampleRate);
    sampleRate_ = sampleRate;
    // A refused rate still sets everything up as for 48 kHz, so the members hold usable values
    // while process stays idle.
    const double rate = prepared_ ? sampleRate : 48000.0;

    // At 48 kHz a hop is 192 samples, the window 960 (20 ms) and the frame rate 250. At 44.1 kHz
    // the hop rounds to 176, so the frame rate is derived from the rounded hop (about 250.6) to
    // keep later time constants right.
    hop_ = std::max(16, static_cast<int>(std::lround(0.004 * rate)));
    flushLength_ = static_cast<int>(std::lround(0.09 * rate));
    window_ = 5 * hop_;
    frameRate_ = static_cast<float>(rate / hop_);
    // 44.1 kHz gives 2.76, rounded to 3, so the decimated rate is 14.7 kHz rather than exactly 16
    // kHz; pitch and formants must use decimatedRate_.
    decimation_ = std::max(1, static_cast<int>(std::lround(rate / 16000.0)));
    decimatedRate_ = rate / decimation_;

    const auto fs = static_cast<float>(rate);
    inputHighPass_.c = BiquadCoefs::highPass(fs, 50.0f, 0.707f);
    highBand_.c = BiquadCoefs::highPass(fs, 5000.0f, 0.707f);
    midBand_.c = BiquadCoefs::bandPass(fs, 3000.0f, 0.8f);
    // The two sections in series form a fourth-order Butterworth low-pass. Its corner lies below
    // half the decimated rate: 6.4 kHz against 8 kHz at 48 kHz input.
    const auto antiAliasHz = static_cast<float>(0.4 * decimatedRate_);
    antiAlias1_.c = BiquadCoefs::lowPass(fs, antiAliasHz, 0.541f);
    antiAlias2_.c = BiquadCoefs::lowPass(fs, antiAliasHz, 1.307f);

    ring_.assign(2 * kRingLength, 0.0f);
    pitch_.prepare(decimatedRate_, 62.0f, 1100.0f, 40.0f);
    formants_.prepare(decimatedRate_, 25.0f);
    // Both windows must lie inside the mirrored ring; at analysable rates they always do.
    const int formantReach = std::max(0, window_ / decimation_ - formants_.window() / 2) + formants_.window();
    if (pitch_.window() < 1 || pitch_.window() > kRingLength || formants_.window() < 1 ||
        formantReach > kRingLength)
        prepared_ = false;

    expression_.prepare(frameRate_);
    vibrato_.prepare(frameRate_);
    notes_.prepare(frameRate_);
    phraseEndFrames_ = static_cast<int>(0.25f * frameRate_);
    segmenter_.prepare(frameRate_, hop_);
    minTuningCoef_ = onePoleCoef(6.0, frameRate_);
    reset();
}

// Returns to the start of a take but keeps the filter coefficients and fixedScale_, so a scale
// that has been set survives.
void VocalAnalyzer::reset() noexcept {
    for (Biquad* b : {&inputHighPass_, &highBand_, &midBand_, &antiAlias1_, &antiAlias2_})
        b->reset();
    for (auto& band : hopPower_)
        band.fill(0.0f);
    accTotal_ = accHigh_ = accMid_ = 0.0f;
    hopPhase_ = 0;
    hopIndex_ = 0;
    decimationPhase_ = 0;
    std::fill(ring_.begin(), ring_.end(), 0.0f);
    ringPos_ = 0;

    pitch_.reset();
    expression_.reset();
    notes_.reset();
    vibrato_.reset();
    segmenter_.reset();

    // Starts as if a long silence had already passed.
    framesBelowGate_ = 100000;
    inPhrase_ = 0;
    tuningCos_ = 1.0f;
    tuningSin_ = 0.0f;
    tuningCents_ = 0.0f;
    tuningCount_ = 0;
    lastMidi_ = 0.0f;
    prevVoiced_ = 0;
    // Agrees with the starting scale below: exp of this over 2480 is 1.08.
    logMeanF3_ = 7.8929749f; // ln(2480 x 1.08)
    speakerScale_ = fixedScale_ > 0.0f ? fixedScale_ : 1.08f;
    logF3Sum_ = 0.0;
    measuredF3Frames_ = 0;
    smoothedFormants_[0] = 600.0f;
    smoothedFormants_[1] = 1200.0f;
    smoothedFormants_[2] = 2500.0f;
    std::fill(std::begin(f1History_), std::end(f1History_), 600.0f);
    std::fill(std::begin(f2History_), std::end(f2History_), 1200.0f);
    historyIndex_ = 0;
}

void VocalAnalyzer::process(const float* samples, int count, AnalyzerSink& sink) noexcept {
    if (!prepared_ || samples == nullptr || count <= 0)
        return;
    float* ring = ring_.data();
    for (int i = 0; i < count; ++i) {
        float x = samples[i];
        // The filters are recursive, so one sample that is not finite would otherwise stay in
        // their state.
        x = std::isfinite(x) ? std::clamp(x, -8.0f, 8.0f) : 0.0f;

        const float h = inputHighPass_.process(x);
        const float high = highBand_.process(h);
        const float mid = midBand_.process(h);
        accTotal_ += h * h;
        accHigh_ += high * high;
        accMid_ += mid * mid;

        // The low-pass runs on every input sample even though only each decimation_-th output is
        // kept; skipping samples would break its state.
        const float v = antiAlias2_.process(antiAlias1_.process(h));
        if (++decimationPhase_ == decimation_) {
            decimationPhase_ = 0;
            // Each value is stored twice, kRingLength apart, so a window of up to kRingLength
            // samples ending at the write position can be read as one contiguous block.
            ring[ringPos_] = v;
            ring[ringPos_ + kRingLength] = v;
            ringPos_ = (ringPos_ + 1) & (kRingLength - 1);
        }

        if (++hopPhase_ == hop_) {
            // The mask needs kHopRing to be a power of two. Frame k runs when hop k + 4 is the
            // newest and reads back to hop k - 3, so at least eight hops must be held.
            const auto slot = static_cast<std::size_t>(hopIndex_ & (kHopRing - 1));
            const float scale = 1.0f / static_cast<float>(hop_);
            hopPower_[kTotal][slot] = accTotal_ * scale;
            hopPower_[kHigh][slot] = accHigh_ * scale;
            hopPower_[kMid][slot] = accMid_ * scale;
            accTotal_ = accHigh_ = accMid_ = 0.0f;
            hopPhase_ = 0;
            // Decaying states are cleared at hop boundaries rather than block ends, so that the analysis is
            // the same to the last bit whatever the block size.
            for (Biquad* b : {&inputHighPass_, &highBand_, &midBand_, &antiAlias1_, &antiAlias2_})
                b->flush();
            const std::int64_t finished = hopIndex_++;
            // Frame k waits for hop k + 4 so that the 40 ms pitch window is centred on it.
            if (finished >= 4)
                computeFrame(finished - 4, sink);
        }
    }
}

// Hops before the take count as silence, which the first frames rely on. Later hop numbers must
// still be in the ring, as older ones have been overwritten.
float VocalAnalyzer::hopPower(int band, std::int64_t hopNumber) const noexcept {
    if (hopNumber < 0)
        return 0.0f;
    return hopPower_[static_cast<std::size_t>(band)][static_cast<std::size_t>(hopNumber & (kHopRing - 1))];
}

// Runs on voiced frames only. An estimate that is not valid changes nothing, so the smoothed
// formants hold their last values.
void VocalAnalyzer::updateFormants(float f0) noexcept {
    const int wf = formants_.window();
    // The formant window shares the pitch window's centre, 20 ms back from the newest sample.
    const int offset = std::max(0, window_ / decimation_ - wf / 2);
    const FormantEstimate est = formants_.estimate(ring_.data() + ringPos_ + kRingLength - offset - wf, f0);
    if (est.valid) {
        // The scale is learned only from a measured F3 and only while none is fixed. The running
        // mean favours recent frames, while the sum and count weigh all measured frames alike.
        if (est.measuredF3 && fixedScale_ <= 0.0f) {
            logMeanF3_ += 0.004f * (std::log(est.f3) - logMeanF3_);
            speakerScale_ = std::clamp(std::exp(logMeanF3_) / 2480.0f, 0.88f, 1.32f);
            logF3Sum_ += std::log(static_cast<double>(est.f3));
            ++measuredF3Frames_;
        }
        // Formants are stored divided by the speaker scale: 648 Hz at scale 1.08 becomes 600 Hz.
        // The median of three drops a single stray frame before smoothing; F3 has no median and is
        // smoothed more slowly instead.
        f1History_[historyIndex_] = est.f1 / speakerScale_;
        f2History_[historyIndex_] = est.f2 / speakerScale_;
        historyIndex_ = (historyIndex_ + 1) % 3;
        smoothedFormants_[0] += 0.35f * (median3(f1History_) - smoothedFormants_[0]);
        smoothedFormants_[1] += 0.35f * (median3(f2History_) - smoothedFormants_[1]);
        smoothedFormants_[2] += 0.2f * (est.f3 / speakerScale_ - smoothedFormants_[2]);
    }
}

void VocalAnalyzer::updateTuning(float f0, float clarity) noexcept {
    const float m = fractionalMidi(f0);
    // Only a steady, clear pitch counts, so glides do not pull the tuning. After an unvoiced frame
    // lastMidi_ is 0, so the first voiced frame only sets the reference.
    if (std::fabs(m - lastMidi_) < 0.08f && clarity > 0.8f) {
        // Circular mean of the fractional parts, so a singer near 50 cents off does not flip sides.
        const float d = m - std::round(m);
        const float angle = 2.0f * std::numbers::pi_v<float> * d;
        // At 250 frames per second the first weight is 1/63, as though 62 frames in tune had come
        // before. It shrinks with the count down to the 6 s floor, so the tuning can still follow
        // a slow drift.
        const float w = std::max(1.0f / static_cast<float>(tuningCount_ + static_cast<int>(0.25f * frameRate_) + 1),
                                 minTuningCoef_);
        if (tuningCount_ < INT_MAX / 2)
            ++tuningCount_;
        tuningCos_ += w * (std::cos(angle) - tuningCos_);
        tuningSin_ += w * (std::sin(angle) - tuningSin_);
        float t = std::atan2(tuningSin_, tuningCos_) * 100.0f / (2.0f * std::numbers::pi_v<float>);
        // The arctangent covers only -50 to 50 cents, so the value is moved to the turn nearest
        // the previous one: after 45, a raw -48 becomes 52 instead of jumping.
        while (t - tuningCents_ > 50.0f)
            t -= 100.0f;
        while (t - tuningCents_ < -50.0f)
            t += 100.0f;
        tuningCents_ = std::clamp(t, -100.0f, 100.0f);
    }
    lastMidi_ = m;
}

void VocalAnalyzer::computeFrame(std::int64_t k, AnalyzerSink& sink) noexcept {
    float energy[3];
    // Averages the two hops on each side of the frame's position, which is the start of hop k.
    for (int band = 0; band < 3; ++band)
        energy[band] = 0.25f * (hopPower(band, k - 2) + hopPower(band, k - 1) + hopPower(band, k) +
                                hopPower(band, k + 1));
    const float eT = energy[kTotal], eH = energy[kHigh], eM = energy[kMid];

    FrameFeatures features;
    features.rms = std::sqrt(eT);
    features.levelDb = 10.0f * std::log10(eT + 1e-10f);
    features.hfRatio = eH / (eT + 1e-10f);
    features.midRatio = eM / (eT + 1e-10f);
    // Compares two hops from the frame's position on with two earlier ones, leaving out hop k - 1
    // between them. Doubled power gives about 3 dB, and the small floor keeps near-silence from
    // producing huge rises.
    const float newer = hopPower(kTotal, k) + hopPower(kTotal, k + 1);
    const float older = hopPower(kTotal, k - 2) + hopPower(kTotal, k - 3);
    features.riseDb = 10.0f * std::log10((newer + 1e-9f) / (older + 1e-9f));
    features.hfPower = eH;
    features.midPower = eM;

    const PitchEstimate est = pitch_.estimate(ring_.data() + ringPos_ + kRingLength - pitch_.window());
    // Read before the update below, so this frame's own level does not move the gate it is judged
    // by.
    const float gate = expression_.gateDb();
    // Starting needs more clarity than continuing: at 0.5 a voiced stretch goes on, but a new one
    // does not begin.
    const bool voiced =
        features.levelDb >= gate && est.hz > 0.0f && est.clarity > (prevVoiced_ ? 0.45f : 0.62f);
    features.f0 = voiced ? est.hz : 0.0f;
    features.clarity = est.clarity;
    features.voiced = voiced ? 1 : 0;
    prevVoiced_ = features.voiced;

    expression_.update(features.levelDb);
    if (voiced)
        updateFormants(features.f0);
    features.f1 = smoothedFormants_[0];
    features.f2 = smoothedFormants_[1];
    features.f3 = smoothedFormants_[2];

    const std::int64_t sample = k * hop_;
    if (features.levelDb < gate) {
        if (framesBelowGate_ < INT_MAX)
            ++framesBelowGate_;
        // Short dips do not end a phrase. The end is sent once, after 62 quiet frames at 250 per
        // second, and is placed at that frame, not where the level first fell.
        if (inPhrase_ && framesBelowGate_ == phraseEndFrames_) {
            inPhrase_ = 0;
            sink.onPhrase(sample, false);
        }
    } else {
        framesBelowGate_ = 0;
        if (!inPhrase_) {
            inPhrase_ = 1;
            sink.onPhrase(sample, true);
        }
    }

    const Phoneme phoneme = segmenter_.process(static_cast<int>(k), features, expression_, framesBelowGate_, sink);

    if (voiced)
        updateTuning(features.f0, est.clarity);
    else
        lastMidi_ = 0.0f;

    // Takes the singer's overall tuning out before notes are chosen: at 20 cents sharp, 445.1 Hz
    // becomes 440 Hz.
    const float corrected = voiced ? features.f0 * std::exp2(-tuningCents_ / 1200.0f) : 0.0f;
    const NoteDecision decision = notes_.process(static_cast<std::int32_t>(k), corrected, voiced, est.clarity);
    const float loudness = expression_.loudness(features.levelDb);
    // The position comes from the decision's own hop, not from k. A note of -1 tells the sink that
    // the note has ended.
    if (decision.noteOn)
        sink.onNote(static_cast<std::int64_t>(decision.hop) * hop_, decision.note, decision.continuation, loudness);
    else if (decision.noteOff)
        sink.onNote(static_cast<std::int64_t>(decision.hop) * hop_, -1, false, 0.0f);

    // Called on every frame, so that an unvoiced or noteless one restarts the half-cycle timing.
    vibrato_.process(decision.cents, voiced && notes_.soundingNote() >= 0);

    ArticFrame frame;
    frame.f0 = features.f0;
    frame.clarity = voiced ? est.clarity : 0.0f;
    frame.rms = features.rms;
    frame.loudness = features.levelDb >= gate ? loudness : 0.0f;
    frame.cents = decision.cents;
    frame.f1 = smoothedFormants_[0];
    frame.f2 = smoothedFormants_[1];
    frame.f3 = smoothedFormants_[2];
    computeVowelWeights(frame.f1, frame.f2, frame.f0, frame.vowelTract.data(), frame.vowelWeight.data());
    frame.phoneme = phoneme;
    frame.sBand = std::sqrt(eH);
    frame.shBand = std::sqrt(eM);
    frame.vibratoRate = vibrato_.rate;
    frame.vibratoDepth = vibrato_.depth;
    frame.note = static_cast<std::int16_t>(notes_.soundingNote());
    // Stored in hundredths of a cent; the clamp to 100 cents keeps it within 10000 either way,
    // which fits 16 bits.
    frame.tuning = static_cast<std::int16_t>(std::lroundf(100.0f * tuningCents_));
    // Must be read after the segmenter has processed this frame.
    frame.event = segmenter_.lastEvent;
    sink.onFrame(k, frame);
}

} // namespace quillmora
