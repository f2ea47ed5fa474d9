#include "harmony/MidiChoirMapper.h"

#include "harmony/ArrangementStyles.h"

#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace quillmora {
namespace {

using Notes = std::vector<int>;

SectionNotes mapNotes(const Notes& held, int maxNotes, bool fill, const SectionNotes* previous = nullptr) {
    SectionNotes out;
    MidiChoirMapper::map(held.data(), static_cast<std::int32_t>(held.size()), MidiMapSettings{fill, maxNotes}, out,
                         previous);
    return out;
}

Notes notesOf(const SectionNotes& n, int section) {
    Notes out;
    for (int i = 0; i < n.count[static_cast<std::size_t>(section)]; ++i)
        out.push_back(n.notes[static_cast<std::size_t>(section)][static_cast<std::size_t>(i)]);
    return out;
}

TEST(MidiChoirMapper, SingleNoteGoesToTheTenorOnTheTie) {
    const SectionNotes out = mapNotes({60}, 1, false);
    EXPECT_EQ(notesOf(out, kTenor), Notes{60});
    EXPECT_EQ(out.count[kSoprano], 0);
    EXPECT_EQ(out.count[kAlto], 0);
    EXPECT_EQ(out.count[kBass], 0);
}

TEST(MidiChoirMapper, FillBorrowsFromTheNearestSoundingSection) {
    // Soprano: from the tenor two below (its highest, 60) moved to 72; alto from the tenor (60); bass from the
    // tenor above (its lowest) down to 48.
    const SectionNotes out = mapNotes({60}, 1, true);
    EXPECT_EQ(notesOf(out, kSoprano), Notes{72});
    EXPECT_EQ(notesOf(out, kAlto), Notes{60});
    EXPECT_EQ(notesOf(out, kTenor), Notes{60});
    EXPECT_EQ(notesOf(out, kBass), Notes{48});

    // A two-note soprano lends its lowest note downward.
    const SectionNotes two = mapNotes({79, 84}, 2, true);
    EXPECT_EQ(notesOf(two, kSoprano), (Notes{84, 79}));
    EXPECT_EQ(notesOf(two, kAlto), Notes{67});
    EXPECT_EQ(notesOf(two, kTenor), Notes{55});
}

TEST(MidiChoirMapper, ChordSpreadsOneNotePerSection) {
    const SectionNotes out = mapNotes({48, 64, 67, 72}, 1, false);
    EXPECT_EQ(notesOf(out, kSoprano), Notes{72});
    EXPECT_EQ(notesOf(out, kAlto), Notes{67});
    EXPECT_EQ(notesOf(out, kTenor), Notes{64});
    EXPECT_EQ(notesOf(out, kBass), Notes{48});
}

TEST(MidiChoirMapper, TooManyNotesFallBackToAnEvenSpread) {
    // Five notes with one note per section: indices 0, 1 to the bass, 2 tenor, 3 alto, 4 soprano.
    const SectionNotes out = mapNotes({48, 55, 60, 64, 67}, 1, false);
    EXPECT_EQ(notesOf(out, kBass), (Notes{48, 55}));
    EXPECT_EQ(notesOf(out, kTenor), Notes{60});
    EXPECT_EQ(notesOf(out, kAlto), Notes{64});
    EXPECT_EQ(notesOf(out, kSoprano), Notes{67});
}

TEST(MidiChoirMapper, NotesAreFoldedIntoTheChoirCompass) {
    struct Case {
        int held;
        int folded;
    };
    for (const Case c : {Case{20, 44}, Case{100, 76}, Case{86, 86}, Case{36, 36}, Case{35, 47}, Case{-30, 42}}) {
        const SectionNotes out = mapNotes({c.held}, 1, false);
        int found = -1;
        for (int s = 0; s < 4; ++s)
            if (out.count[static_cast<std::size_t>(s)] == 1)
                found = out.notes[static_cast<std::size_t>(s)][0];
        EXPECT_EQ(found, c.folded) << c.held;
    }
    // Two keys an octave apart beneath the compass fold onto one note; the section keeps it once.
    const SectionNotes dup = mapNotes({24, 36}, 3, false);
    EXPECT_EQ(notesOf(dup, kBass), Notes{36});
}

TEST(MidiChoirMapper, OnlyTheSixLowestAndSixHighestOfMany) {
    Notes held;
    for (int i = 0; i < 14; ++i)
        held.push_back(40 + 3 * i); // 40, 43, ... 79: fourteen notes spread over the choir
    const SectionNotes out = mapNotes(held, 3, false);
    Notes sung;
    for (int s = 0; s < 4; ++s)
        for (int n : notesOf(out, s))
            sung.push_back(n);
    std::sort(sung.begin(), sung.end());
    Notes expected(held.begin(), held.begin() + 6);
    expected.insert(expected.end(), held.end() - 6, held.end());
    EXPECT_EQ(sung, expected);
    for (int s = 0; s < 4; ++s)
        EXPECT_EQ(out.count[static_cast<std::size_t>(s)], 3);
    // Upper sections list their notes from the top, the bass from the bottom.
    const Notes soprano = notesOf(out, kSoprano);
    EXPECT_TRUE(std::is_sorted(soprano.rbegin(), soprano.rend()));
    const Notes bass = notesOf(out, kBass);
    EXPECT_TRUE(std::is_sorted(bass.begin(), bass.end()));
}

TEST(MidiChoirMapper, PreviousNotesPullASectionTowardThem) {
    SectionNotes previous;
    previous.add(kAlto, 66); // 6 semitones away: 2.5 cheaper, so the alto wins the tie-broken note
    EXPECT_EQ(notesOf(mapNotes({60}, 1, false, &previous), kAlto), Notes{60});
    SectionNotes far;
    far.add(kAlto, 68); // 8 semitones away: no pull
    EXPECT_EQ(notesOf(mapNotes({60}, 1, false, &far), kTenor), Notes{60});
}

TEST(MidiChoirMapper, NotesPerSectionAreClamped) {
    // 0 reads as 1 and 7 as 3: two adjacent notes either split or share a section.
    const SectionNotes one = mapNotes({59, 60}, 0, false);
    for (int s = 0; s < 4; ++s)
        EXPECT_LE(one.count[static_cast<std::size_t>(s)], 1);
    const SectionNotes many = mapNotes({60, 61, 62, 63, 64, 65, 66, 67, 68, 69, 70, 71}, 7, false);
    for (int s = 0; s < 4; ++s)
        EXPECT_EQ(many.count[static_cast<std::size_t>(s)], 3);
}

TEST(MidiChoirMapper, NoNotesLeavesEverySectionSilent) {
    SectionNotes out;
    out.add(kSoprano, 70);
    MidiChoirMapper::map(nullptr, 3, MidiMapSettings{true, 3}, out, nullptr);
    EXPECT_EQ(out, SectionNotes{});
    const int held[1] = {60};
    MidiChoirMapper::map(held, 0, MidiMapSettings{true, 3}, out, nullptr);
    EXPECT_EQ(out, SectionNotes{});
}

TEST(MidiChoirMapper, AllocatesNothing) {
    const int held[14] = {30, 36, 43, 48, 52, 55, 60, 64, 67, 71, 74, 79, 84, 96};
    SectionNotes previous;
    SectionNotes out;
    test::AllocationCounter counter;
    for (int count = 0; count <= 14; ++count) {
        MidiChoirMapper::map(held, count, MidiMapSettings{false, 2}, previous, &out);
        MidiChoirMapper::map(held, count, MidiMapSettings{true, 2}, out, &previous);
    }
    EXPECT_EQ(counter.count(), 0u);
}

} // namespace
} // namespace quillmora
