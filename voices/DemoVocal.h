#pragma once

// The built-in lead: a short song laid out as a phoneme timeline with its notes and sung by one synthetic
// singer, so that the choir can be heard without anyone singing. Runs on a worker thread with objects of
// its own.

#include "analysis/PhonemeTimeline.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quillmora {

struct DemoVocalSpec {
    std::string lyrics = "we will rise again";
    // One group per syllable; two or more notes in a group are sung as a melisma.
    std::vector<std::vector<std::int32_t>> notes{{60}, {62}, {64}, {62}, {60}};
    double syllableSeconds = 0.55;
    std::int32_t section = 2; // whose voice sings it, 0..3
    float vibrato = 0.45f;    // the singer's vibrato macro
    float power = 0.55f;      // the singer's power macro
    std::uint64_t seed = 54176; // of the singer's persona and of its development voice
};

struct DemoVocal {
    std::vector<float> audio; // mono, at the requested rate
    PhonemeTimeline timeline;
};

// "we will rise again, we will rise again" on ten note groups, 0.6 s a syllable.
DemoVocalSpec demoWeWillRiseAgain();

// Lays the lyrics out on their notes and sings them; the audio peaks at 0.5 unless it is silent.
DemoVocal renderDemoVocal(const DemoVocalSpec& spec, double sampleRate);

// Replaces the timeline's notes by one group per syllable (the last note used when a group is missing or
// empty, 60 at the start). A note spans the nucleus and the voiced consonants next to it; a melisma splits
// the nucleus into equal parts, its later notes tied to the first.
void layDemoNotes(PhonemeTimeline& timeline, const std::vector<std::vector<std::int32_t>>& groups);

} // namespace quillmora
