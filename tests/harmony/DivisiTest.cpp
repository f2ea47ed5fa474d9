/*
 * Checks how a four-part voicing is widened into several notes per section, and how a section's
 * singers are then shared among those notes. The expansion tests build a context with plainC, pass
 * it with a voicing to expandDivisi and read the result back through notesOf. Most of them reuse
 * one SectionNotes for several calls, so each call has to replace the counts left by the one
 * before. The allocator tests work on plain arrays, filled beforehand with values no correct
 * result contains. The last test holds both steps to making no heap allocation.
 */
#include "harmony/ChoirHarmonyEngine.h"
#include "harmony/Divisi.h"

#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillmora {
namespace {

using S = ArrangementStyle;

// C major, without added sevenths or ninths so the tone set is exactly C E G.
HarmonyContext plainC(DivisiMode mode, float conductor, float amount) {
    HarmonyContext ctx;
    // Equals the soprano of kVoicing. The cases with a soprano of 70, 71 or 76 leave it at 72;
    // only the unison test sets another melody.
    ctx.melody = 72;
    ctx.lowConfidence = true;
    ctx.divisi = mode;
    ctx.conductor = conductor;
    ctx.divisiAmount = amount;
    return ctx;
}

// Reads just the first count entries, so comparing the result checks the number of notes and their
// order at once.
std::vector<int> notesOf(const SectionNotes& n, int section) {
    std::vector<int> out;
    for (int i = 0; i < n.count[static_cast<std::size_t>(section)]; ++i)
        out.push_back(n.notes[static_cast<std::size_t>(section)][static_cast<std::size_t>(i)]);
    return out;
}

// Soprano, alto, tenor, bass, the order in which the section constants index it.
const Voicing kVoicing(72, 67, 60, 48);

TEST(ExpandDivisi, GospelDoublingsByLevel) {
    SectionNotes out;
    ChoirHarmonyEngine::expandDivisi(kVoicing, plainC(DivisiMode::Auto, 0.8f, 1.0f), S::Gospel, out);
    EXPECT_EQ(notesOf(out, kBass), (std::vector<int>{48, 36}));  // threshold 0.8 reached
    EXPECT_EQ(notesOf(out, kTenor), (std::vector<int>{60, 64})); // threshold 0.7, first chord tone from 63
    EXPECT_EQ(notesOf(out, kSoprano), (std::vector<int>{72}));   // 0.85 not reached
    EXPECT_EQ(notesOf(out, kAlto), (std::vector<int>{67}));

    // On ignores the conductor: at 0.0 all three splits appear, including the soprano's, which 0.8
    // did not reach under Auto. Its second note is the next chord tone above 72, E at 76.
    ChoirHarmonyEngine::expandDivisi(kVoicing, plainC(DivisiMode::On, 0.0f, 1.0f), S::Gospel, out);
    EXPECT_EQ(notesOf(out, kSoprano), (std::vector<int>{72, 76}));
    EXPECT_EQ(notesOf(out, kBass), (std::vector<int>{48, 36}));
    EXPECT_EQ(notesOf(out, kTenor), (std::vector<int>{60, 64}));

    // 0.6 lies below the lowest of the three thresholds, 0.7, so the counts of 2 left in out by
    // the previous call must fall back to 1.
    ChoirHarmonyEngine::expandDivisi(kVoicing, plainC(DivisiMode::Auto, 0.6f, 1.0f), S::Gospel, out);
    for (int s = 0; s < 4; ++s)
        EXPECT_EQ(out.count[static_cast<std::size_t>(s)], 1) << s;
}

TEST(ExpandDivisi, AmountAndModeLimitTheSplits) {
    SectionNotes out;
    struct Case {
        DivisiMode mode;
        float amount;
        // An upper bound only, since styles differ in which sections they split.
        int maxPerSection;
    };
    // The amount caps the notes per section: 0.33 allows one, 0.5 two and 0.7 three. Off holds
    // every section to one even at full amount.
    for (const Case c : {Case{DivisiMode::On, 0.33f, 1}, Case{DivisiMode::Off, 1.0f, 1}, Case{DivisiMode::On, 0.5f, 2},
                         Case{DivisiMode::On, 0.7f, 3}}) {
        for (int style = 0; style < kNumArrangementStyles; ++style) {
            ChoirHarmonyEngine::expandDivisi(kVoicing, plainC(c.mode, 1.0f, c.amount), static_cast<S>(style), out);
            for (int s = 0; s < 4; ++s) {
                EXPECT_GE(out.count[static_cast<std::size_t>(s)], 1);
                EXPECT_LE(out.count[static_cast<std::size_t>(s)], c.maxPerSection) << style << " " << c.amount;
                EXPECT_EQ(out.notes[static_cast<std::size_t>(s)][0], kVoicing[s]); // first slot: the voicing
            }
        }
    }
    // At 0.5 the Gospel soprano may still split once, to two notes.
    ChoirHarmonyEngine::expandDivisi(kVoicing, plainC(DivisiMode::On, 1.0f, 0.5f), S::Gospel, out);
    // The loop would also pass if nothing ever split, so this exact count shows that 0.5 really
    // permits a second note.
    EXPECT_EQ(out.count[kSoprano], 2);
}

TEST(ExpandDivisi, OctaveDoublingsStayInsideTheirLimits) {
    SectionNotes out;
    // A bass of 47 is never doubled down; 48 is.
    ChoirHarmonyEngine::expandDivisi(Voicing(72, 67, 60, 47), plainC(DivisiMode::On, 1.0f, 1.0f), S::Dark, out);
    // An octave below 47 is 35, while 48 gives 36, the lowest note a doubling may reach.
    EXPECT_EQ(out.count[kBass], 1);
    ChoirHarmonyEngine::expandDivisi(Voicing(72, 67, 60, 48), plainC(DivisiMode::On, 1.0f, 1.0f), S::Dark, out);
    EXPECT_EQ(notesOf(out, kBass), (std::vector<int>{48, 36}));
    // A soprano of 71 is never doubled up; 70 is.
    ChoirHarmonyEngine::expandDivisi(Voicing(71, 67, 60, 48), plainC(DivisiMode::On, 1.0f, 1.0f), S::Epic, out);
    EXPECT_EQ(out.count[kSoprano], 1);
    ChoirHarmonyEngine::expandDivisi(Voicing(70, 67, 60, 48), plainC(DivisiMode::On, 1.0f, 1.0f), S::Epic, out);
    // 70 doubles to 82; 71 would need 83.
    EXPECT_EQ(notesOf(out, kSoprano), (std::vector<int>{70, 82}));
}

TEST(ExpandDivisi, RestingSectionsStaySilentAndSplitsAvoidTheNeighbour) {
    SectionNotes out;
    // Angelic splits the alto downward from three below its note: E under G, unless E is the tenor's note.
    ChoirHarmonyEngine::expandDivisi(Voicing(76, 67, 60, -1), plainC(DivisiMode::On, 1.0f, 1.0f), S::Angelic, out);
    // A note of -1 marks a resting section. It gets no notes, even with On at full amount.
    EXPECT_EQ(out.count[kBass], 0);
    EXPECT_EQ(out.notes[kBass][0], -1);
    EXPECT_EQ(notesOf(out, kAlto), (std::vector<int>{67, 64}));
    EXPECT_EQ(notesOf(out, kSoprano), (std::vector<int>{76, 79}));
    ChoirHarmonyEngine::expandDivisi(Voicing(76, 67, 64, -1), plainC(DivisiMode::On, 1.0f, 1.0f), S::Angelic, out);
    // The split is dropped when the tenor already holds 64; it does not move on to the next chord
    // tone down.
    EXPECT_EQ(notesOf(out, kAlto), (std::vector<int>{67}));
}

TEST(ExpandDivisi, UnisonAddsTheFifthAboveTheBass) {
    SectionNotes out;
    HarmonyContext ctx = plainC(DivisiMode::Auto, 0.75f, 1.0f);
    ctx.melody = 67;
    ChoirHarmonyEngine::expandDivisi(Voicing(67, 67, 55, 55), ctx, S::Gang, out);
    // The fifth is counted from the bass note itself, 55 + 7 = 62. That is a D, which is not in
    // the C E G tone set.
    EXPECT_EQ(notesOf(out, kBass), (std::vector<int>{55, 62}));
    ctx.conductor = 0.7f;
    ChoirHarmonyEngine::expandDivisi(Voicing(67, 67, 55, 55), ctx, S::Gang, out);
    EXPECT_EQ(out.count[kBass], 1);
    // Full conductor rules out the threshold, which lies above 0.7 and no higher than 0.75, as the
    // reason for the missing split below.
    ctx.conductor = 1.0f;
    ChoirHarmonyEngine::expandDivisi(Voicing(67, 67, 55, 56), ctx, S::Gang, out); // 56 is too high
    EXPECT_EQ(out.count[kBass], 1);
}

struct Split {
    int singers;
    int notes;
    DivisiMode mode;
    float spread;
    // Expected group sizes; in each row they add up to singers.
    int g0, g1, g2;
};

TEST(DivisiAllocator, GroupSizesAndAssignment) {
    // Spread 0 gives nearly even groups, while spread 1 leaves one singer in each further group:
    // 10 singers on 3 notes become 3, 4, 3 or 8, 1, 1. With fewer singers than notes, the later
    // groups stay empty.
    const Split cases[] = {
        {10, 3, DivisiMode::Auto, 0.0f, 3, 4, 3},
        {10, 3, DivisiMode::Auto, 1.0f, 8, 1, 1},
        {10, 2, DivisiMode::On, 0.0f, 5, 5, 0},
        {10, 2, DivisiMode::On, 0.5f, 8, 2, 0},  // (0.5 x 0.5 + 0.5) x 10 = 7.5 rounds away from zero
        {10, 3, DivisiMode::Off, 0.0f, 10, 0, 0},
        {7, 1, DivisiMode::On, 0.0f, 7, 0, 0},
        {1, 3, DivisiMode::On, 0.0f, 1, 0, 0},
        {2, 3, DivisiMode::On, 0.0f, 1, 1, 0},
        {3, 3, DivisiMode::On, 1.0f, 1, 1, 1},
        {12, 5, DivisiMode::On, 2.0f, 10, 1, 1}, // spread clamped to 1, at most three groups
        {12, 3, DivisiMode::On, -1.0f, 4, 4, 4},
    };
    for (const Split& c : cases) {
        // 9 is no valid slot, so a singer the allocator skipped would show up in the check below.
        std::vector<std::int8_t> slots(static_cast<std::size_t>(c.singers), 9);
        std::int32_t groups[3] = {9, 9, 9};
        DivisiAllocator::allocate(c.singers, c.notes, c.mode, c.spread, slots.data(), groups);
        EXPECT_EQ(groups[0], c.g0) << c.singers << "/" << c.notes << " spread " << c.spread;
        EXPECT_EQ(groups[1], c.g1) << c.singers << "/" << c.notes << " spread " << c.spread;
        EXPECT_EQ(groups[2], c.g2) << c.singers << "/" << c.notes << " spread " << c.spread;
        // Singers fill slot 0, then 1, then 2, in index order.
        std::size_t i = 0;
        for (int slot = 0; slot < 3; ++slot)
            for (int n = 0; n < groups[slot]; ++n, ++i)
                EXPECT_EQ(slots[i], slot);
        // Catches group sizes that add up to fewer than the singers, which would leave the last
        // slots unchecked.
        EXPECT_EQ(i, slots.size());
    }
}

TEST(DivisiAllocator, NoSingersOrNoNotes) {
    std::int8_t slots[4] = {7, 7, 7, 7};
    std::int32_t groups[3] = {9, 9, 9};
    // Without notes each singer is marked -1, not put in slot 0.
    DivisiAllocator::allocate(4, 0, DivisiMode::On, 0.0f, slots, groups);
    for (std::int8_t s : slots)
        EXPECT_EQ(s, -1);
    EXPECT_EQ(groups[0] + groups[1] + groups[2], 0);

    // Reset so that the zero expected below must come from the next call. With no singers the slot
    // array may be null.
    groups[0] = 9;
    DivisiAllocator::allocate(0, 3, DivisiMode::On, 0.0f, nullptr, groups);
    EXPECT_EQ(groups[0], 0);
}

TEST(DivisiAllocator, AllocatesNothing) {
    // Sized for the largest singer count in the loop, 24.
    std::int8_t slots[24];
    std::int32_t groups[3];
    SectionNotes out;
    test::AllocationCounter counter;
    for (int singers = 0; singers <= 24; ++singers)
        for (int notes = 0; notes <= 3; ++notes)
            DivisiAllocator::allocate(singers, notes, DivisiMode::Auto, 0.3f, slots, groups);
    // The context from plainC is built while counting, so it must not allocate either.
    ChoirHarmonyEngine::expandDivisi(kVoicing, plainC(DivisiMode::On, 1.0f, 1.0f), S::Gospel, out);
    EXPECT_EQ(counter.count(), 0u);
}

} // namespace
} // namespace quillmora
