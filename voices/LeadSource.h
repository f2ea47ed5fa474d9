#pragma once

// The live lead kept in the form the lead voices re-sing it from: the raw audio and a copy low-passed just
// above the lead's pitch (2^19-sample rings), one pitch frame per analysis hop (octave errors held back), and
// pitch marks (one per period while voiced, placed by cross-correlation with the previous period and nudged
// toward the period's energy centre; one every 5 ms while unvoiced). A decaying note histogram gives the
// lead's centre note and a level envelope tells which marks carry real voice.
// Everything is sized in `prepare`; pushing, marking and lookups allocate nothing (audio thread only).

#include "analysis/Biquad.h"

#include <array>
#include <cstdint>
#include <vector>

namespace quillmora {

class LeadSource {
public:
    static constexpr int kAudioLength = 1 << 19;
    static constexpr int kFrameCount = 4096;
    static constexpr int kMarkCount = 16384;
    // The mark placer never looks further back than this.
    static constexpr int kMaxMarkLag = 131072;

    struct Frame {
        float f0 = 0.0f; // Hz after octave-jump rejection, 0 = unvoiced
        float clarity = 0.0f;
        float level = 0.0f; // linear RMS
        std::uint8_t breath = 0;
    };

    struct Mark {
        double position = 0.0; // sample position in the lead's sample count
        float period = 0.0f;   // pitch period, or the 5 ms spacing for an unvoiced mark
        float level = 0.0f;    // RMS of the frame the mark falls in
        std::uint8_t voiced = 0;
        std::uint8_t breath = 0; // unvoiced marks only
    };

    // Rate and the analyser's hop (at least 1). Sizes every buffer, builds the shared Hann table, then resets.
    void prepare(double sampleRate, int hop);
    void reset() noexcept;

    // Appends lead samples (non-finite ones count as 0, all are limited to +-4).
    void pushAudio(const float* samples, int count) noexcept;
    // One analysis frame: frame k describes the audio around sample k x hop. Negative numbers are ignored.
    void pushFrame(std::int64_t frame, float f0, float clarity, float level, bool breath) noexcept;
    // Places every mark the audio and frames received so far allow.
    void update() noexcept;

    // Median note of the decaying histogram; 60 while it is empty.
    float centreMidi() const noexcept;
    // The frame nearest a sample position, limited to the frames still held; a zero frame when there is none.
    const Frame& frameAt(double samplePosition) const noexcept;

    double sampleRate() const noexcept { return sampleRate_; }
    int hop() const noexcept { return hop_; }
    int unvoicedSpacing() const noexcept { return unvoicedSpacing_; }
    std::int64_t total() const noexcept { return total_; }
    std::int64_t lastFrame() const noexcept { return lastFrame_; }
    std::int64_t markCount() const noexcept { return markCount_; }
    // Mark `number` (0 .. markCount() - 1; only the newest kMarkCount are still held).
    const Mark& mark(std::int64_t number) const noexcept {
        return marks_[static_cast<std::size_t>(number & (kMarkCount - 1))];
    }
    // The raw and low-passed lead ring, indexed by sample number modulo kAudioLength.
    const float* audio() const noexcept { return audio_.data(); }
    const float* filtered() const noexcept { return filtered_.data(); }
    float envelope() const noexcept { return envelope_; }
    float peak() const noexcept { return peak_; }
    float lowPassHz() const noexcept { return lowPassHz_; }
    float pitchRef() const noexcept { return pitchRef_; }
    // Decaying count of voiced frames behind the histogram (a 4 s time constant).
    float histogramTotal() const noexcept { return histogramTotal_; }
    float histogramBin(int note) const noexcept { return noteHistogram_[static_cast<std::size_t>(note & 127)]; }

private:
    static constexpr std::int64_t kAudioMask = kAudioLength - 1;

    float at(std::int64_t n) const noexcept { return audio_[static_cast<std::size_t>(n & kAudioMask)]; }
    const Frame& frameNumber(std::int64_t k) const noexcept;
    void designLowPass() noexcept;
    // Offset (samples) from `centre` to the energy centre of the period around it.
    double phaseOffset(double centre, double period) const noexcept;
    // Next mark after the last one, or false when the audio or frames do not reach it yet.
    bool placeMark(std::int64_t newest, double reach, Mark& mark) noexcept;

    double sampleRate_ = 48000.0;
    int hop_ = 192;
    int unvoicedSpacing_ = 240;
    std::vector<float> audio_;
    std::vector<float> filtered_;
    std::vector<Frame> frames_;
    std::vector<Mark> marks_;
    std::int64_t total_ = 0;
    std::int64_t lastFrame_ = -1;
    std::int64_t markCount_ = 0;
    std::array<Biquad, 2> lowPass_{};
    float lowPassHz_ = 300.0f;
    double lastMarkPos_ = 0.0;
    double measuredPeriod_ = 0.0;
    std::vector<double> correlation_;
    float lastPeriod_ = 240.0f;
    std::uint8_t lastVoiced_ = 0;
    float envelope_ = 0.02f;
    float peak_ = 0.0f;
    float envelopeDecay_ = 1.0f;
    float pitchRef_ = 0.0f;
    std::int32_t jumpFrames_ = 0;
    std::int32_t unvoicedFrames_ = 0;
    std::array<float, 128> noteHistogram_{};
    float histogramTotal_ = 0.0f;
    float histogramDecay_ = 1.0f;
    std::int32_t jumpHoldFrames_ = 13;    // 50 ms of frames
    std::int32_t forgetFrames_ = 25;      // 100 ms of frames
    Frame none_{};
};

} // namespace quillmora
