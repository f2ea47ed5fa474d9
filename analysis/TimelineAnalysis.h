#pragma once

// Offline analysis of a recorded lead into a finished phoneme timeline. The live analyser runs twice: a
// first pass, which may be fed while the take is still being recorded, only learns the singer's formant
// scale; `finish` completes it, fixes the scale, analyses the whole take again into a fresh timeline and
// cleans the raw result (short and ornamental notes, vibrato split into alternating notes, duplicate and
// unordered events, short fricatives that are really stops, vowels named from their whole duration, note
// pitch, loudness and vibrato). Runs on a worker thread; allocates freely.

#include "analysis/PhonemeTimeline.h"

#include <cstdint>
#include <memory>

namespace quillmora {

class TimelineAnalysis {
public:
    // Samples the analyser takes per call, in both passes.
    static constexpr int kBlock = 4096;

    explicit TimelineAnalysis(double sampleRate);
    ~TimelineAnalysis();
    TimelineAnalysis(TimelineAnalysis&&) noexcept;
    TimelineAnalysis& operator=(TimelineAnalysis&&) noexcept;
    TimelineAnalysis(const TimelineAnalysis&) = delete;
    TimelineAnalysis& operator=(const TimelineAnalysis&) = delete;

    // Samples of the take the first pass has consumed (a multiple of kBlock until `finish`).
    int fed() const noexcept;
    double sampleRate() const noexcept;

    // `take` is the whole capture so far and `length` its current size; every whole block beyond those
    // already analysed goes through the first pass, a remainder waits for the next call. Returns fed().
    int feed(const float* take, int length);

    // The finished timeline of the whole take (the buffer the feed calls saw, now complete). Leaves the
    // analysis used up: one analysis serves one take.
    PhonemeTimeline finish(const float* take, int length);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Both passes in one call, for a take without a live analysis (or at another rate).
PhonemeTimeline analyzeToTimeline(const float* take, int length, double sampleRate);

// The clean-up stages `finish` applies to the raw second pass, in this order. Each works on a timeline at
// its own sample rate and hop and leaves its structure rebuilt where it changed events.
namespace analysis_cleanup {
// A note still open at the end closes at totalSamples (at least one sample long).
void closeLastNote(PhonemeTimeline& timeline);
// Drops notes under 70 ms and grace notes sliding a semitone into the next note, giving their time to the
// next note across gaps under 70 ms; then merges a continuation on the same note into the note before.
void dropShortNotes(PhonemeTimeline& timeline);
// Rebuilds runs of short alternating continuation notes (vibrato the note tracker split) from the median-
// smoothed pitch of their frames.
void resegmentVibrato(PhonemeTimeline& timeline);
// Sorts events by start (stable), makes sure a silence opens the take, keeps only the last-emitted of events
// sharing a start.
void orderEvents(PhonemeTimeline& timeline);
// Fricatives of at most 50 ms become stops where their context says so, or merge into a directly preceding
// fricative of at most 30 ms.
void stopsFromShortFricatives(PhonemeTimeline& timeline);
// A nasal under 30 ms between a silence and a vowel is the vowel's soft onset (its level still under the
// last vowel's): the vowel starts where the nasal did.
void vowelsFromSoftOnsets(PhonemeTimeline& timeline);
// Names every vowel from its frames' vowel weights over its whole duration; a long vowel whose onset and
// offset colours differ becomes the matching diphthong.
void relabelVowels(PhonemeTimeline& timeline);
// Each note's mean pitch offset, loudness and, when enough of its voiced frames carry it, vibrato.
void measureNotes(PhonemeTimeline& timeline);
} // namespace analysis_cleanup

} // namespace quillmora
