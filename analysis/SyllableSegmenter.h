#pragma once

// Real-time segmentation of a sung lead into phoneme events. Each analysis frame is put into one of six
// acoustic classes; a class that holds for two frames (three for silence) becomes the new segment, and the
// change of segment emits one or two phonemes chosen from the class, the class before it, the silence
// before it, the energy rise and the spectral shape. Inside a vowel, a level dip that rises again is read
// as a consonant between two vowels. Events go to the sink at once with length 0; the timeline's
// structure pass gives them lengths later. Allocation-free, for the audio thread.

#include "analysis/ExpressionAnalyzer.h"
#include "analysis/Phoneme.h"

#include <cstdint>

namespace quillmora {

class AnalyzerSink;

// What the segmenter sees of one analysis frame.
struct FrameFeatures {
    float rms = 0.0f;       // sqrt of the frame's total mean square
    float levelDb = -100.0f;
    float hfRatio = 0.0f;   // share of the energy above 5 kHz
    float midRatio = 0.0f;  // share of the energy in the 3 kHz band
    float riseDb = 0.0f;    // energy of the two newest hops over the two hops before the last two
    float f0 = 0.0f;        // Hz after the voicing decision, 0 unvoiced
    float clarity = 0.0f;   // the pitch tracker's clarity
    std::uint8_t voiced = 0;
    float f1 = 600.0f, f2 = 1200.0f, f3 = 2500.0f; // smoothed, speaker-normalised formants
    float hfPower = 0.0f;   // mean square above 5 kHz
    float midPower = 0.0f;  // mean square of the 3 kHz band
};

enum class SegmentClass : std::uint32_t {
    Silence = 0,
    Vowel = 1,
    Nasal = 2,
    VoicedFricative = 3,
    StrongNoise = 4,
    WeakNoise = 5
};

struct SyllableSegmenter {
    float frameRate = 250.0f;
    std::int32_t hop = 192;
    SegmentClass state = SegmentClass::Silence;
    SegmentClass candidateClass = SegmentClass::Silence;
    std::uint32_t candidateFrames = 0;
    std::int32_t candidateStart = 0;
    std::int32_t segmentStart = 0;
    std::int32_t lastEvent = -1;
    std::uint32_t eventCount = 0;
    Phoneme lastPhoneme = Phoneme::SIL;
    float maxRise = 0.0f;
    FrameFeatures saved; // the candidate's first frame, or the lowest frame of a vowel dip
    std::int32_t gapFrames = 100000;
    std::uint8_t afterVoiced = 0;
    float vowelLevel = -100.0f;
    float dipMinimum = -100.0f;
    float reference[2] = {500.0f, 1500.0f};
    std::uint8_t inDip = 0;
    std::int32_t dipFrames = 0;
    std::int32_t dipStart = 0;
    std::int32_t vowelFrames = 0;
    std::int32_t riseFrames = 0;

    // Sets the frame rate and hop (a frame rate below 1 or not finite counts as 1, a hop below 1 as 1),
    // then resets.
    void prepare(float frameRate, std::int32_t hop) noexcept;
    void reset() noexcept;

    // One frame; `expression` holds the level tracker as updated for this frame and `framesBelowGate` the
    // analyser's run of frames under its gate. Returns the phoneme of the last emitted event.
    Phoneme process(int frame, const FrameFeatures& features, const ExpressionAnalyzer& expression,
                    int framesBelowGate, AnalyzerSink& sink) noexcept;

    // Builds one event dated at `frame` (its formants from `features`) and sends it.
    void emit(Phoneme phoneme, int frame, float strength, float confidence, const FrameFeatures& features,
              AnalyzerSink& sink) noexcept;

    // The vowel whose tract best fits the features' (F1, F2) at their pitch.
    static Phoneme nearestVowel(const FrameFeatures& features) noexcept;

    // The acoustic class of one frame under the gate of `expression`.
    SegmentClass classify(const FrameFeatures& features, const ExpressionAnalyzer& expression) const noexcept;

private:
    void commit(SegmentClass next, const FrameFeatures& features, const ExpressionAnalyzer& expression,
                int framesBelowGate, AnalyzerSink& sink) noexcept;
    void releaseAfterStop(int frame, const FrameFeatures& features, const ExpressionAnalyzer& expression,
                          AnalyzerSink& sink) noexcept;
    void followVowel(int frame, const FrameFeatures& features, const ExpressionAnalyzer& expression,
                     AnalyzerSink& sink) noexcept;
};

} // namespace quillmora
