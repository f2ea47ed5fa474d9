#include "harmony/KeyEstimation.h"

#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

namespace quillmora {
namespace {

constexpr double kRate = 48000.0;

std::vector<LeadNote> take(std::initializer_list<int> midi, double seconds, double gapSeconds = 0.0) {
    std::vector<LeadNote> notes;
    std::int64_t t = 0;
    const auto len = static_cast<std::int32_t>(seconds * kRate);
    const auto gap = static_cast<std::int64_t>(gapSeconds * kRate);
    for (int m : midi) {
        LeadNote n;
        n.start = t;
        n.length = len;
        n.note = m;
        notes.push_back(n);
        t += len + gap;
    }
    return notes;
}

struct Hist {
    float h[12] = {};
    Hist(std::initializer_list<int> pcs, float w = 1.0f) {
        for (int p : pcs)
            h[p] += w;
    }
};

TEST(KeyEstimation, NothingToEstimateFrom) {
    const float empty[12] = {};
    const KeyEstimate e = estimateKeyFromHistogram(empty);
    EXPECT_EQ(e.key, (KeyScale{0, ScaleType::Major}));
    EXPECT_EQ(e.confidence, 0.0f);
    EXPECT_EQ(e.score, -2.0f);
    EXPECT_EQ(keyScore(empty, KeyScale{}), -2.0f);
    EXPECT_EQ(ambiguousNotes(empty, 0.35f), 0);

    std::uint16_t mask = 0xffff;
    const KeyEstimate n = estimateKey({}, kRate, &mask);
    EXPECT_EQ(n.key, (KeyScale{0, ScaleType::Major}));
    EXPECT_EQ(n.confidence, 0.0f);
    EXPECT_EQ(n.score, -2.0f);
    EXPECT_EQ(mask, 0);

    // Open notes (length 0) carry no weight either.
    auto open = take({60, 64}, 0.0);
    mask = 0xffff;
    EXPECT_EQ(estimateKey(open, kRate, &mask).score, -2.0f);
    EXPECT_EQ(mask, 0);
}

// The published probe-tone profiles give the correlations the key finder is tuned on.
TEST(KeyEstimation, ProfilesReproduceTheWorkedCorrelations) {
    const Hist cMajorScale({0, 2, 4, 5, 7, 9, 11});
    // Both keys of the set fit fully, so the scores are the bare correlations.
    EXPECT_NEAR(keyScore(cMajorScale.h, KeyScale{0, ScaleType::Major}), 0.7564, 0.0005);
    EXPECT_NEAR(keyScore(cMajorScale.h, KeyScale{9, ScaleType::Minor}), 0.7121, 0.0005);
    const KeyEstimate e = estimateKeyFromHistogram(cMajorScale.h);
    EXPECT_EQ(e.key, (KeyScale{0, ScaleType::Major}));
    EXPECT_FLOAT_EQ(e.confidence, 1.0f); // the relative minor is no rival
    EXPECT_NEAR(e.score, 0.7564, 0.0005);

    // Off-set keys pay ten times their missing share: G major misses F (one seventh of the weight).
    EXPECT_LT(keyScore(cMajorScale.h, KeyScale{7, ScaleType::Major}), 0.76f - 10.0f / 7.0f + 0.2f);
}

TEST(KeyEstimation, HistogramEstimates) {
    const Hist triad({0, 4, 7});
    EXPECT_EQ(estimateKeyFromHistogram(triad.h).key, (KeyScale{0, ScaleType::Major}));

    const Hist aMinorTriad({9, 0, 4}, 3.0f);
    EXPECT_EQ(estimateKeyFromHistogram(aMinorTriad.h).key, (KeyScale{9, ScaleType::Minor}));

    Hist flat({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 0.1f);
    const KeyEstimate f = estimateKeyFromHistogram(flat.h);
    EXPECT_EQ(f.key, (KeyScale{0, ScaleType::Major}));
    EXPECT_EQ(f.score, 0.0f);
    EXPECT_EQ(f.confidence, 0.0f);
    for (int t = 0; t < 12; ++t)
        EXPECT_EQ(keyScore(flat.h, KeyScale{t, ScaleType::Minor}), 0.0f);

    // Dorian is scored as the minor key on its tonic; Mixolydian and the rest as major.
    const Hist dDorian({2, 4, 5, 7, 9, 11, 0, 2, 2, 9});
    EXPECT_EQ(keyScore(dDorian.h, KeyScale{2, ScaleType::Dorian}), keyScore(dDorian.h, KeyScale{2, ScaleType::Minor}));
    EXPECT_EQ(keyScore(dDorian.h, KeyScale{2, ScaleType::Phrygian}),
              keyScore(dDorian.h, KeyScale{2, ScaleType::Minor}));
    EXPECT_EQ(keyScore(dDorian.h, KeyScale{2, ScaleType::Mixolydian}),
              keyScore(dDorian.h, KeyScale{2, ScaleType::Major}));
    EXPECT_EQ(keyScore(dDorian.h, KeyScale{14, ScaleType::Minor}), keyScore(dDorian.h, KeyScale{2, ScaleType::Minor}));
}

TEST(KeyEstimation, AmbiguousNotesAreRareAndDisputed) {
    // C D E F G: the C and F major sets fit equally; B and Bb are disputed and unsung.
    Hist fiveNotes({0, 2, 4, 5, 7});
    const std::uint16_t mask = ambiguousNotes(fiveNotes.h, 0.35f);
    EXPECT_EQ(mask, (1u << 10) | (1u << 11));
    // A disputed note sung at 1.5 % of the total or more is no longer ambiguous.
    fiveNotes.h[11] = 5.0f * 0.0153f;
    EXPECT_EQ(ambiguousNotes(fiveNotes.h, 0.35f) & (1u << 11), 0u);

    // A clear scale leaves nothing in doubt at a tight threshold.
    const Hist scale({0, 2, 4, 5, 7, 9, 11});
    EXPECT_EQ(ambiguousNotes(scale.h, 0.05f), 0);
}

TEST(KeyEstimation, LeadingTone) {
    const KeyScale aMinor{9, ScaleType::Minor};
    Hist h({9, 11, 0, 4});
    EXPECT_FALSE(singsLeadingTone(h.h, aMinor)); // neither seventh
    h.h[8] = 1.0f;
    EXPECT_TRUE(singsLeadingTone(h.h, aMinor));
    h.h[7] = 1.0f;
    EXPECT_FALSE(singsLeadingTone(h.h, aMinor)); // equal is not more
    h.h[7] = 0.5f;
    EXPECT_TRUE(singsLeadingTone(h.h, KeyScale{21, ScaleType::Minor}));
}

TEST(KeyEstimation, NineNoteTakeIsAMinor) {
    std::uint16_t mask = 0;
    const auto notes = take({60, 62, 64, 65, 67, 65, 64, 62, 60}, 0.5);
    const KeyEstimate e = estimateKey(notes, kRate, &mask);
    EXPECT_EQ(e.key, (KeyScale{9, ScaleType::Minor}));
    EXPECT_NEAR(e.score, -16.0934, 0.001); // C major scores about -17.103, D minor -16.634
    EXPECT_NEAR(e.confidence, 0.50215, 0.0005);
    // C, F major and D minor stay within reach; they disagree on B and Bb, neither of which is sung.
    EXPECT_EQ(mask, (1u << 10) | (1u << 11));
    // Without the mask pointer the result is the same.
    const KeyEstimate again = estimateKey(notes, kRate, nullptr);
    EXPECT_EQ(again.key, e.key);
    EXPECT_EQ(again.score, e.score);
}

TEST(KeyEstimation, TakesInMinorAndMajor) {
    // A natural minor up and down, ending on A.
    const auto aMinor = take({69, 71, 72, 74, 76, 77, 79, 81, 79, 77, 76, 74, 72, 71, 69}, 0.4);
    EXPECT_EQ(estimateKey(aMinor, kRate).key, (KeyScale{9, ScaleType::Minor}));

    // The minor bonus usually wins a shared set; a lead that dwells on the tonic and second degree of G
    // favours the major key by more than the bonus.
    const auto gMajor = take({67, 69, 67, 69, 71, 69, 67, 69, 71, 69, 67}, 0.4);
    const KeyEstimate g = estimateKey(gMajor, kRate);
    EXPECT_EQ(g.key.scale, ScaleType::Major);
    EXPECT_EQ(g.key.tonic, 7);
    EXPECT_GT(g.confidence, 0.0f);
    EXPECT_LE(g.confidence, 1.0f);

    // Phrase-final notes are those followed by a gap of at least a quarter second.
    auto phrased = take({62, 65, 69, 62, 65, 69, 62}, 0.5, 0.3);
    const KeyEstimate d = estimateKey(phrased, kRate);
    EXPECT_EQ(d.key, (KeyScale{2, ScaleType::Minor}));
}

TEST(KeyEstimation, HistogramFunctionsDoNotAllocate) {
    Hist h({0, 2, 4, 5, 7, 9, 11});
    test::AllocationCounter counter;
    const KeyEstimate e = estimateKeyFromHistogram(h.h);
    const float s = keyScore(h.h, e.key);
    const std::uint16_t m = ambiguousNotes(h.h, 0.35f);
    const bool lt = singsLeadingTone(h.h, e.key);
    EXPECT_EQ(counter.count(), 0u);
    EXPECT_EQ(s, e.score);
    EXPECT_EQ(m, 0);
    EXPECT_TRUE(lt);
}

} // namespace
} // namespace quillmora
