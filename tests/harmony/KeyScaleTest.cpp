/*
 * Pins down the key and scale arithmetic on MIDI note numbers: naming, scale membership, snapping
 * to the nearest scale note and stepping by scale degrees. The tests share no mutable state, so
 * they can run in any order. The expectations for transposing build on those for snapping, because
 * a note outside the scale is first snapped and then moved by degrees.
 */
#include "harmony/KeyScale.h"

#include <gtest/gtest.h>

namespace quillmora {
namespace {

TEST(KeyScale, NamesWrapAndClamp) {
    EXPECT_STREQ(noteName(-1), "B");
    EXPECT_STREQ(noteName(61), "C#");
    // Negative notes wrap upward: -13 + 24 = 11 reads as B, where the plain C++ remainder would be
    // -1.
    EXPECT_STREQ(noteName(-13), "B");
    EXPECT_STREQ(scaleName(static_cast<ScaleType>(12)), "Chromatic");
    EXPECT_STREQ(scaleName(ScaleType::HarmonicMinor), "Harmonic Minor");
    EXPECT_EQ((KeyScale{3, ScaleType::Major}.name()), "Eb Major");
    EXPECT_EQ((KeyScale{6, ScaleType::HarmonicMinor}.name()), "F# Harmonic Minor");
    // Both fields are out of range here: the tonic wraps from -1 to 11 and the scale type falls
    // back to Chromatic.
    EXPECT_EQ((KeyScale{-1, static_cast<ScaleType>(200)}.name()), "B Chromatic");
    EXPECT_STREQ(chordSourceName(ChordSource::TypedList), "typed chord list");
    EXPECT_STREQ(chordSourceName(static_cast<ChordSource>(7)), "side-chain detection");
}

TEST(KeyScale, ScaleTablesAreAscendingFromTheTonic) {
    for (const ScaleInfo& s : kScales) {
        EXPECT_EQ(s.steps[0], 0) << s.name;
        for (int i = 1; i < s.count; ++i)
            EXPECT_GT(s.steps[static_cast<std::size_t>(i)], s.steps[static_cast<std::size_t>(i - 1)]) << s.name;
    }
    EXPECT_TRUE(isMinorType(ScaleType::Dorian));
    EXPECT_TRUE(isMinorType(ScaleType::MinorPentatonic));
    EXPECT_FALSE(isMinorType(ScaleType::Mixolydian));
    EXPECT_FALSE(isMinorType(ScaleType::Chromatic));
}

TEST(KeyScale, ContainsReducesNotesAndTonic) {
    const KeyScale eMinor{16, ScaleType::Minor}; // tonic given as a note, read modulo 12
    // The tonic 16 reduces to 4, so 4 and -8 both count as E; neither octave nor sign affects
    // membership.
    for (int note : {64, 66, 67, 69, 71, 72, 74, 4, -8})
        EXPECT_TRUE(eMinor.contains(note)) << note;
    for (int note : {65, 68, 70, 73, 75, -7})
        EXPECT_FALSE(eMinor.contains(note)) << note;
}

TEST(KeyScale, NearestScaleNotePrefersTheLowerNeighbour) {
    const KeyScale cMajor{0, ScaleType::Major};
    EXPECT_EQ(cMajor.nearestScaleNote(61), 60);
    EXPECT_EQ(cMajor.nearestScaleNote(66), 65);
    EXPECT_EQ(cMajor.nearestScaleNote(64), 64);
    const KeyScale cChromatic{0, ScaleType::Chromatic};
    for (int n = 40; n < 80; ++n)
        EXPECT_EQ(cChromatic.nearestScaleNote(n), n);
    const KeyScale aMinorPenta{9, ScaleType::MinorPentatonic}; // A C D E G
    EXPECT_EQ(aMinorPenta.nearestScaleNote(70), 69);           // Bb -> A
    EXPECT_EQ(aMinorPenta.nearestScaleNote(71), 72);           // B -> C
    EXPECT_EQ(aMinorPenta.nearestScaleNote(66), 67);           // F# -> G
    EXPECT_EQ(aMinorPenta.nearestScaleNote(73), 72);           // C# is as near to C as to D
}

TEST(KeyScale, DiatonicTranspose) {
    const KeyScale cMajor{0, ScaleType::Major};
    EXPECT_EQ(cMajor.diatonicTranspose(60, 2), 64);
    // 61 snaps down to 60 and then climbs one degree to 62; had it snapped up to 62, the answer
    // would be 64.
    EXPECT_EQ(cMajor.diatonicTranspose(61, 1), 62);
    EXPECT_EQ(cMajor.diatonicTranspose(60, -1), 59);
    EXPECT_EQ(cMajor.diatonicTranspose(60, 7), 72);
    EXPECT_EQ(cMajor.diatonicTranspose(60, -7), 48);
    EXPECT_EQ(cMajor.diatonicTranspose(60, -8), 47);
    EXPECT_EQ(cMajor.diatonicTranspose(5, -4), -1); // F down to the B below note 0
    const KeyScale dMajorPenta{2, ScaleType::MajorPentatonic}; // D E F# A B
    // A pentatonic octave is five degrees, not seven, so five steps up from 62 land on 74.
    EXPECT_EQ(dMajorPenta.diatonicTranspose(62, 5), 74);
    EXPECT_EQ(dMajorPenta.diatonicTranspose(62, 3), 69);
    EXPECT_EQ(dMajorPenta.diatonicTranspose(62, -1), 59);
    const KeyScale chromatic{0, ScaleType::Chromatic};
    EXPECT_EQ(chromatic.diatonicTranspose(60, 13), 73);
}

} // namespace
} // namespace quillmora
