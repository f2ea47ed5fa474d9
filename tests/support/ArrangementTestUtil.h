#pragma once

// Helpers for the arrangement, scoring and performance tests: hand-made sung lines as timelines, and the
// musical checks every arranged take must pass.

#include "analysis/PhonemeTimeline.h"
#include "harmony/ArrangementStyles.h"
#include "harmony/ChoirArrangement.h"
#include "harmony/KeyScale.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quillmora::testing {

inline constexpr double kRate = 48000.0;

// Seconds as a sample count at 48 kHz.
constexpr std::int64_t sec(double seconds) { return static_cast<std::int64_t>(seconds * kRate); }

inline Chord chordOf(const char* name) {
    Chord c;
    EXPECT_TRUE(Chord::parse(name, c)) << name;
    return c;
}

struct SungNote {
    double start = 0.0;  // seconds
    double length = 0.5; // seconds
    int midi = 60;
};

// A 48 kHz timeline singing each note on its own AA vowel; silence fills the gaps (0.25 s or more starts a new
// phrase) and lasts 0.5 s after the last note.
inline PhonemeTimeline sungLine(const std::vector<SungNote>& line, double sampleRate = kRate) {
    PhonemeTimeline t;
    t.sampleRate = sampleRate;
    const auto at = [&](double seconds) { return static_cast<std::int64_t>(seconds * sampleRate); };
    PhonemeEvent sil;
    sil.phoneme = Phoneme::SIL;
    t.events.push_back(sil);
    std::int64_t end = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        PhonemeEvent vowel;
        vowel.phoneme = Phoneme::AA;
        vowel.start = at(line[i].start);
        t.events.push_back(vowel);
        LeadNote n;
        n.start = vowel.start;
        n.length = static_cast<std::int32_t>(at(line[i].start + line[i].length) - vowel.start);
        n.note = line[i].midi;
        n.velocity = 0.8f;
        t.notes.push_back(n);
        end = n.start + n.length;
        if (i + 1 == line.size() || at(line[i + 1].start) > end) {
            sil.start = end;
            t.events.push_back(sil);
        }
    }
    t.totalSamples = end + at(0.5);
    t.rebuildStructure();
    return t;
}

// The section carrying the melody for a melody setting (-2 the style's own, -1 none).
inline int resolvedMelodySection(ArrangementStyle style, int melodySetting) {
    return melodySetting < -1 ? styleProfile(style).melodyVoice : (melodySetting > 3 ? -1 : melodySetting);
}

// Whether a section may sing this note in this step: a chord tone, the melody's pitch class, a diatonic
// seventh or ninth the engine adds, a diatonic passing note in an inner voice, or the fifth a unison bass adds.
inline bool noteAllowed(const ArrangementStep& step, int section, int note, KeyScale key, ArrangementStyle style) {
    const StyleProfile& p = styleProfile(style);
    const int pc = pitchClass(note);
    if (pc == pitchClass(step.melody))
        return true;
    if (p.unison)
        return section == kBass && step.voicing.bass >= 0 && note == step.voicing.bass + 7;
    if (step.chord.roleOf(note) >= 0)
        return true;
    const int above = pitchClass(note - step.chord.root);
    if ((above == 2 || above == 10 || above == 11) && key.contains(note))
        return true;
    return step.passing != 0 && (section == kAlto || section == kTenor) && key.contains(note);
}

// Every section stays in its range, the melody section sings the lead's pitch class, no section sings a note
// outside the chord and melody (with the stated exceptions), section notes start with the voicing note, and
// the searched voicings never cross.
inline void expectMusicalTake(const ChoirArrangement& a, int melodySection, const std::string& label) {
    int failures = 0;
    const auto fail = [&](std::size_t i, const std::string& what) {
        if (++failures <= 5)
            ADD_FAILURE() << label << " step " << i << ": " << what;
    };
    for (std::size_t i = 0; i < a.steps.size(); ++i) {
        const ArrangementStep& st = a.steps[i];
        const Voicing& v = st.voicing;
        if (melodySection >= 0 && (v[melodySection] < 0 || pitchClass(v[melodySection]) != pitchClass(st.melody)))
            fail(i, "melody section " + std::to_string(melodySection) + " sings " + std::to_string(v[melodySection]) +
                        " against lead " + std::to_string(st.melody));
        int sounding = 0;
        for (int s = 0; s < kNumSections; ++s) {
            const auto si = static_cast<std::size_t>(s);
            const int count = st.sectionNotes.count[si];
            if ((v[s] < 0) != (count == 0) || (count > 0 && st.sectionNotes.notes[si][0] != v[s]))
                fail(i, "section notes of " + std::to_string(s) + " do not start with the voicing note");
            if (v[s] >= 0)
                ++sounding;
            for (int k = 0; k < count; ++k) {
                const int note = st.sectionNotes.notes[si][static_cast<std::size_t>(k)];
                if (!sectionRange(s).contains(note))
                    fail(i, "section " + std::to_string(s) + " out of range: " + std::to_string(note));
                if (!noteAllowed(st, s, note, a.key, a.style))
                    fail(i, "section " + std::to_string(s) + " sings " + std::to_string(note) + " over " +
                                st.chord.name() + " with lead " + std::to_string(st.melody));
            }
        }
        if (sounding < 2)
            fail(i, "fewer than two sections sing");
        if (st.passing == 0) {
            for (int s = 1; s < kNumSections; ++s) {
                if (v[s] < 0)
                    continue;
                for (int u = s - 1; u >= 0; --u)
                    if (v[u] >= 0) {
                        if (v[u] < v[s])
                            fail(i, "voices " + std::to_string(u) + " and " + std::to_string(s) + " cross");
                        break;
                    }
            }
        }
    }
}

} // namespace quillmora::testing
