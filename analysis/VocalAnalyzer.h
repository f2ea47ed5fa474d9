#pragma once

// Real-time analysis of a sung lead. Mono samples in blocks of any size become, once per hop of about 4 ms,
// one articulation frame (pitch, clarity, level, loudness, formants, vowel weights, sibilance bands,
// vibrato, note, tuning, phoneme), with phrase starts and ends, note changes and phoneme events on the way.
// Everything is reported synchronously to an `AnalyzerSink`. After `prepare` nothing is allocated and no
// lock is taken, so `process` may run on the audio thread.

#include "analysis/Biquad.h"
#include "analysis/ExpressionAnalyzer.h"
#include "analysis/FormantTracker.h"
#include "analysis/NoteTracker.h"
#include "analysis/PhonemeTimeline.h"
#include "analysis/PitchTracker.h"
#include "analysis/SyllableSegmenter.h"
#include "analysis/VibratoAnalyzer.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace quillmora {

// Receiver of the live analysis. Within one frame the reports come in the order onPhrase, onPhoneme (any
// number), onNote (at most one), onFrame.
class AnalyzerSink {
public:
    virtual ~AnalyzerSink() = default;
    // Frame `index` (hops since the last reset) describes the audio around sample index x hop; frames come
    // one per hop in increasing order, four hops after that hop's audio arrived.
    virtual void onFrame(std::int64_t index, const ArticFrame& frame) = 0;
    // A phoneme event with `length` 0; the index is the segmenter's running count.
    virtual void onPhoneme(const PhonemeEvent& event) = 0;
    // A note starts or changes (`continuation`: without a break), or with `note` -1 the sounding note ends.
    virtual void onNote(std::int64_t sample, int note, bool continuation, float velocity) = 0;
    // A phrase starts (`starts` true) or ends at `sample`.
    virtual void onPhrase(std::int64_t sample, bool starts) = 0;
};

class VocalAnalyzer {
public:
    static constexpr int kRingLength = 2048;   // decimated samples kept, mirrored to 2 x kRingLength
    static constexpr int kHopRing = 64;        // per-hop band powers kept

    VocalAnalyzer();

    // Derives every rate-dependent value, designs the filters, sizes the ring and the trackers, then resets.
    // A rate outside the analysable range (see `usableAnalysisRate`) leaves the analyser disabled: `process`
    // then consumes nothing, and the rate-derived values are those of 48 kHz.
    void prepare(double sampleRate);
    // Starts a new take at the same rate. A fixed speaker scale survives and takes effect here.
    void reset() noexcept;
    // Consumes one block (nothing for a null pointer or count <= 0) and reports through `sink`.
    void process(const float* samples, int count, AnalyzerSink& sink) noexcept;

    // A speaker formant scale fixed from outside (0 = learn it); used from the next reset on.
    void setFixedScale(float scale) noexcept { fixedScale_ = scale > 0.0f && std::isfinite(scale) ? scale : 0.0f; }
    float fixedScale() const noexcept { return fixedScale_; }

    bool prepared() const noexcept { return prepared_; }
    double sampleRate() const noexcept { return sampleRate_; }
    int hop() const noexcept { return hop_; }
    // Zeros that flush the last frames out of the analysis.
    int flushLength() const noexcept { return flushLength_; }
    float frameRate() const noexcept { return frameRate_; }
    int decimation() const noexcept { return decimation_; }
    double decimatedRate() const noexcept { return decimatedRate_; }
    // The speaker's formant scale, 0.88..1.32 (1.08 until learned).
    float speakerScale() const noexcept { return speakerScale_; }
    // While the scale is learned: the frames since the last reset whose F3 was measured, and the plain mean
    // of their ln F3 (0 before the first), for an owner that judges the scale from a whole take.
    std::int64_t measuredF3Frames() const noexcept { return measuredF3Frames_; }
    double meanLogF3() const noexcept {
        return measuredF3Frames_ > 0 ? logF3Sum_ / static_cast<double>(measuredF3Frames_) : 0.0;
    }
    bool inPhrase() const noexcept { return inPhrase_ != 0; }
    // The last frame was voiced.
    bool voiced() const noexcept { return prevVoiced_ != 0; }
    // The singer's tuning offset, -100..100 cents.
    float tuningCents() const noexcept { return tuningCents_; }
    std::int64_t hopsCompleted() const noexcept { return hopIndex_; }
    int phraseEndFrames() const noexcept { return phraseEndFrames_; }

    const ExpressionAnalyzer& expression() const noexcept { return expression_; }
    const SyllableSegmenter& segmenter() const noexcept { return segmenter_; }
    const NoteTracker& notes() const noexcept { return notes_; }
    const PitchTracker& pitch() const noexcept { return pitch_; }
    const FormantTracker& formants() const noexcept { return formants_; }

private:
    void computeFrame(std::int64_t frame, AnalyzerSink& sink) noexcept;
    float hopPower(int band, std::int64_t hopNumber) const noexcept;
    void updateFormants(float f0) noexcept;
    void updateTuning(float f0, float clarity) noexcept;

    bool prepared_ = false;
    double sampleRate_ = 48000.0;
    int hop_ = 192;
    int flushLength_ = 4320;
    int window_ = 960;
    float frameRate_ = 250.0f;

    Biquad inputHighPass_, highBand_, midBand_;
    std::array<std::array<float, kHopRing>, 3> hopPower_{}; // total, high band, mid band
    float accTotal_ = 0.0f, accHigh_ = 0.0f, accMid_ = 0.0f;
    int hopPhase_ = 0;
    std::int64_t hopIndex_ = 0;

    int decimation_ = 3;
    int decimationPhase_ = 0;
    double decimatedRate_ = 16000.0;
    Biquad antiAlias1_, antiAlias2_;
    std::vector<float> ring_; // 2 x kRingLength, each sample written at p and p + kRingLength
    int ringPos_ = 0;

    PitchTracker pitch_;
    FormantTracker formants_;
    ExpressionAnalyzer expression_;
    VibratoAnalyzer vibrato_;
    NoteTracker notes_;

    int phraseEndFrames_ = 62;
    int framesBelowGate_ = 100000;
    std::uint8_t inPhrase_ = 0;

    SyllableSegmenter segmenter_;

    float tuningCos_ = 1.0f, tuningSin_ = 0.0f;
    float tuningCents_ = 0.0f;
    float minTuningCoef_ = 0.0f;
    float lastMidi_ = 0.0f;
    int tuningCount_ = 0;

    std::uint8_t prevVoiced_ = 0;

    float speakerScale_ = 1.08f;
    float logMeanF3_ = 7.8929749f;
    float fixedScale_ = 0.0f;
    double logF3Sum_ = 0.0;
    std::int64_t measuredF3Frames_ = 0;

    float smoothedFormants_[3] = {600.0f, 1200.0f, 2500.0f};
    float f1History_[3] = {600.0f, 600.0f, 600.0f};
    float f2History_[3] = {1200.0f, 1200.0f, 1200.0f};
    int historyIndex_ = 0;
};

} // namespace quillmora
