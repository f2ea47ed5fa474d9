#pragma once

// Everything the choir needs to sing with a lead: the lead as a phoneme timeline, its key and chords, the
// melody the choir harmonises, where the choir may answer, and four scored rehearsal takes. The builders turn a
// recorded take, a stored timeline or typed lyrics into one. They run on a worker thread, share nothing, and
// return a new performance that the caller owns; the same inputs and seed always give the same performance.
//
// The choir engine fills `digest`, `sibilanceMeasured` and `level` when it receives a performance, and the
// processor sets `origin` for a captured take; nothing else changes a performance once it is built.

#include "analysis/PhonemeTimeline.h"
#include "analysis/TimelineAnalysis.h"
#include "harmony/ArrangementScoring.h"
#include "harmony/ArrangementStyles.h"
#include "harmony/Divisi.h"
#include "harmony/KeyScale.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quillmora {

struct PerformanceBuildOptions {
    ArrangementStyle style = ArrangementStyle::Church;
    std::int32_t key = -1; // forced tonic 0..11, -1 to estimate the key
    ScaleType scale = ScaleType::Major; // scale of a forced key
    std::uint64_t seed = 0x5b9f3e26;
    float conductor = 0.5f;
    DivisiMode divisi = DivisiMode::Auto;
    float density = 1.0f;          // the takes' divisi amount
    std::int32_t melodyVoice = -2; // -2 the style's section, -1 none, 0..3
    std::string lyrics;            // typed lyric text, empty for none
    std::string chordText;         // typed chord list, empty for none
    double secondsPerChord = 2.0;
    std::vector<ChordSpan> recordedChords; // chords recorded with the take
    bool copyRuns = false; // the choir melody keeps the lead's runs note by note
};

struct CapturedPerformance {
    // A stretch of lead material the choir answers with.
    struct Answer {
        std::int64_t start = 0;
        std::int64_t end = 0;   // exclusive
        std::int64_t delay = 0; // samples from start to the answer; 0 where the engine times it itself

        bool operator==(const Answer&) const = default;
    };

    double sampleRate = 48000.0;
    std::int64_t origin = 0; // capture position of the take's first sample
    PhonemeTimeline timeline;
    KeyScale key;
    float keyConfidence = 0.0f; // 1 for a forced key
    KeyScale estimatedKey;
    float estimatedConfidence = 0.0f;
    std::uint16_t ambiguous = 0; // pitch classes the key estimate was unsure of; 0 for a forced key
    std::vector<Answer> answers;    // after each phrase followed by a pause, echoing its tail
    std::vector<Answer> barAnswers; // the tail of every phrase, timed by the engine to beats or bars
    std::vector<Answer> echoAnswers; // every phrase from its first note, for echoes at a fixed delay
    double noteSpacing = 0.45; // median seconds between syllable onsets within phrases
    std::vector<LeadNote> choirMelody;
    std::vector<ChordSpan> chords;
    float chordConfidence = 0.0f;
    ChordSource chordSource = ChordSource::ImpliedByMelody;
    RehearsalTakes takes;
    PerformanceBuildOptions options;
    bool typed = false; // built from typed lyrics
    // Filled by the choir engine on receipt.
    std::uint64_t digest = 0;
    bool sibilanceMeasured = false;
    float level = 0.05f;

    // Five lines for the user: source and size, key and chord source, chord names, take scores, the words.
    std::string summary() const;
};

// From recorded samples, analysed in one go.
std::unique_ptr<CapturedPerformance> buildPerformance(const float* samples, int count, double sampleRate,
                                                      PerformanceBuildOptions options);
// From recorded samples, finishing the analysis fed while the take was recorded. An analysis that does not
// fit the take (another rate, or fed beyond its end) is set aside and the take analysed afresh.
std::unique_ptr<CapturedPerformance> buildPerformance(const float* samples, int count, double sampleRate,
                                                      PerformanceBuildOptions options, TimelineAnalysis& analysis);
std::unique_ptr<CapturedPerformance> buildPerformanceFromTimeline(PhonemeTimeline timeline,
                                                                  PerformanceBuildOptions options, bool applyLyrics);
std::unique_ptr<CapturedPerformance> buildPerformanceFromLyrics(std::string lyrics, double sampleRate,
                                                                PerformanceBuildOptions options);

// The lead's notes with quick runs sung on one syllable folded into the note before them.
std::vector<LeadNote> choirMelody(std::vector<LeadNote> notes, double sampleRate);

} // namespace quillmora
