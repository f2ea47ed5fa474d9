#pragma once

// Small builders for hand-made phoneme timelines in tests.

#include "analysis/PhonemeTimeline.h"

#include <cstdint>
#include <vector>

namespace quillmora::testing {

inline PhonemeEvent ev(Phoneme p, std::int64_t start, bool locked = false,
                       SyllableRole role = SyllableRole::None) {
    PhonemeEvent e;
    e.phoneme = p;
    e.start = start;
    e.locked = locked ? 1 : 0;
    e.role = role;
    return e;
}

inline LeadNote noteAt(std::int64_t start, std::int32_t length, std::int32_t midi = 60) {
    LeadNote n;
    n.start = start;
    n.length = length;
    n.note = midi;
    n.velocity = 0.8f;
    return n;
}

// A 48 kHz timeline of the given events (lengths are derived by the structure pass).
inline PhonemeTimeline timelineOf(std::vector<PhonemeEvent> events, std::int64_t totalSamples,
                                  std::vector<LeadNote> notes = {}) {
    PhonemeTimeline t;
    t.totalSamples = totalSamples;
    t.events = std::move(events);
    t.notes = std::move(notes);
    t.rebuildStructure();
    return t;
}

} // namespace quillmora::testing
