#include "harmony/SidechainChordDetector.h"

#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace quillmora {
namespace {

using Q = ChordQuality;
constexpr int kHop = 4096;

// Sums sines on MIDI notes; keeps its phase across calls so chords join without clicks.
struct ChordSignal {
    double rate = 48000.0;
    long long t = 0;

    void fill(std::vector<float>& out, const std::vector<int>& notes, float amp) {
        for (float& s : out) {
            double v = 0.0;
            for (int m : notes) {
                const double f = 440.0 * std::pow(2.0, (m - 69) / 12.0);
                v += amp * std::sin(2.0 * std::numbers::pi * f * static_cast<double>(t) / rate);
            }
            s = static_cast<float>(v);
            ++t;
        }
    }
};

const std::vector<int> kC = {48, 60, 64, 67, 72, 76};
const std::vector<int> kG = {55, 59, 62, 67, 71, 74};
const std::vector<int> kD = {50, 62, 66, 69, 74, 78};
const std::vector<int> kFSharp = {54, 61, 66, 70, 73, 78};

struct Detector : ::testing::Test {
    ChromaChordDetector d;
    ChordSignal sig;
    std::vector<float> block = std::vector<float>(kHop);

    void SetUp() override { d.prepare(48000.0); }

    // One analysis worth of a chord (or silence for an empty list).
    void hop(const std::vector<int>& notes, float amp = 0.1f) {
        sig.fill(block, notes, amp);
        d.process(block.data(), kHop);
    }
    void hops(const std::vector<int>& notes, int n) {
        for (int i = 0; i < n; ++i)
            hop(notes);
    }
};

TEST_F(Detector, FirstChordIsTakenAtOnceAndSteadies) {
    EXPECT_TRUE(d.chord.sameAs(Chord{0, Q::Major, -1}));
    EXPECT_EQ(d.confidence, 0.0f);
    hop(kG);
    // The default chord has no confidence to defend, so G is reported at the first analysis.
    EXPECT_TRUE(d.chord.sameAs(Chord{7, Q::Major, -1}));
    const float first = d.confidence;
    EXPECT_GT(first, 0.0f);
    EXPECT_EQ(d.chord.confidence, d.confidence);
    hops(kG, 5);
    EXPECT_TRUE(d.chord.sameAs(Chord{7, Q::Major, -1}));
    EXPECT_GT(d.confidence, 0.9f);
    EXPECT_GT(d.confidence, first);
    EXPECT_NEAR(d.level, 0.1f * std::sqrt(6.0f / 2.0f), 0.01f);
    for (float c : d.chroma) {
        EXPECT_GE(c, 0.0f);
        EXPECT_LE(c, 1.0f);
    }
}

TEST_F(Detector, ChordChangeIsConfirmedByASecondAnalysis) {
    hops(kG, 6);
    const float held = d.confidence;
    ASSERT_GT(held, 0.9f);

    hop(kC); // the frame still holds half of the G
    EXPECT_TRUE(d.chord.sameAs(Chord{7, Q::Major, -1}));
    hop(kC); // first analysis that finds C: a candidate, and the held chord loses 15 %
    EXPECT_TRUE(d.chord.sameAs(Chord{7, Q::Major, -1}));
    EXPECT_TRUE(d.candidate.sameAs(Chord{0, Q::Major, -1}));
    EXPECT_EQ(d.candidateCount, 1);
    const float beforeSwitch = d.confidence;
    EXPECT_LT(beforeSwitch, held);
    hop(kC); // second in a row: switch
    EXPECT_TRUE(d.chord.sameAs(Chord{0, Q::Major, -1}));
    EXPECT_EQ(d.chord.bass, -1);
    EXPECT_EQ(d.candidateCount, 0);
    EXPECT_GT(d.confidence, 0.5f);
    EXPECT_EQ(d.chord.confidence, d.confidence);
}

TEST_F(Detector, OneHopGlitchIsIgnored) {
    hops(kC, 8);
    // A loud F# major for one hop, centred on one analysis frame (so the frames before and after barely
    // hear it): feed half hops to place it.
    std::vector<float> half(kHop / 2);
    sig.fill(half, kC, 0.1f);
    d.process(half.data(), kHop / 2);
    const float held = d.confidence;
    ASSERT_GT(held, 0.9f);
    sig.fill(half, kFSharp, 0.4f);
    d.process(half.data(), kHop / 2); // analysis: still C (the glitch is at the frame's edge)
    sig.fill(half, kFSharp, 0.4f);
    d.process(half.data(), kHop / 2);
    sig.fill(half, kC, 0.1f);
    d.process(half.data(), kHop / 2); // analysis with the glitch in the middle
    EXPECT_TRUE(d.chord.sameAs(Chord{0, Q::Major, -1}));
    EXPECT_FALSE(d.candidate.sameAs(Chord{0, Q::Major, -1}));
    EXPECT_EQ(d.candidateCount, 1);
    const float glitched = d.confidence;
    EXPECT_LT(glitched, held);
    EXPECT_GT(glitched, 0.8f * held); // one 0.85 decay at most on top of the slight dip before
    for (int i = 0; i < 4; ++i) {
        sig.fill(half, kC, 0.1f);
        d.process(half.data(), kHop / 2);
        EXPECT_TRUE(d.chord.sameAs(Chord{0, Q::Major, -1}));
    }
    EXPECT_EQ(d.candidateCount, 0);
    hops(kC, 4);
    EXPECT_GT(d.confidence, glitched);
}

TEST_F(Detector, SilenceFadesTheHeldChord) {
    hops(kC, 6);
    hop({}); // the frame still holds half of the chord
    float previous = d.confidence;
    const std::array<float, 12> bass = d.bassChroma;
    const float chordConfidence = d.chord.confidence;
    for (int i = 0; i < 6; ++i) {
        hop({});
        EXPECT_LT(d.level, 0.0001f);
        EXPECT_FLOAT_EQ(d.confidence, previous * 0.5f);
        EXPECT_TRUE(d.chord.sameAs(Chord{0, Q::Major, -1}));
        previous = d.confidence;
    }
    EXPECT_EQ(d.bassChroma, bass);                  // the bass chroma is left alone
    EXPECT_EQ(d.chord.confidence, chordConfidence); // and so is the chord's own copy
    for (float c : d.chroma)
        EXPECT_LT(c, 0.2f);
    // The faded chord gives way to the next one at the first analysis that finds it.
    hop(kD);
    EXPECT_TRUE(d.chord.sameAs(Chord{2, Q::Major, -1}));
}

TEST_F(Detector, LowNotesFavourChordsRootedOnThem) {
    // C E G A in the fifth octave reads as A minor seven; the same notes over a low C read as C major,
    // over a low A as A minor seven.
    struct Case {
        int bassNote; // -1 none
        Chord expected;
    };
    const Case cases[] = {{-1, Chord{9, Q::Min7, -1}}, {48, Chord{0, Q::Major, -1}}, {45, Chord{9, Q::Min7, -1}}};
    for (const Case& c : cases) {
        d.reset();
        std::vector<int> notes = {72, 76, 79, 81};
        if (c.bassNote >= 0)
            notes.push_back(c.bassNote);
        hops(notes, 4);
        EXPECT_TRUE(d.chord.sameAs(c.expected)) << c.bassNote << ": " << d.chord.name();
        if (c.bassNote >= 0) {
            EXPECT_GT(d.bassChroma[static_cast<std::size_t>(pitchClass(c.bassNote))], 0.9f);
        }
    }
}

TEST_F(Detector, ResetKeepsChordsAndClearsTheRest) {
    hops(kG, 4);
    d.reset();
    EXPECT_TRUE(d.chord.sameAs(Chord{7, Q::Major, -1}));
    EXPECT_EQ(d.confidence, 0.0f);
    EXPECT_EQ(d.level, 0.0f);
    EXPECT_EQ(d.writePos, 0);
    EXPECT_EQ(d.sinceAnalysis, 0);
    EXPECT_EQ(d.candidateCount, 0);
    for (std::size_t p = 0; p < 12; ++p) {
        EXPECT_EQ(d.chroma[p], 0.0f);
        EXPECT_EQ(d.bassChroma[p], 0.0f);
    }
    for (float s : d.ring)
        ASSERT_EQ(s, 0.0f);
}

TEST(ChromaChordDetector, WorksAcrossRatesAndOddBlocks) {
    for (double rate : {8000.0, 22050.0, 44100.0, 96000.0, 192000.0, 1.0e6, 0.0, -5.0}) {
        ChromaChordDetector d;
        d.prepare(rate);
        ChordSignal sig;
        sig.rate = d.sampleRate;
        std::vector<float> block(777);
        for (int i = 0; i < 60; ++i) {
            sig.fill(block, kD, 0.1f);
            d.process(block.data(), static_cast<int>(block.size()));
        }
        EXPECT_EQ(d.chord.bass, -1);
        if (d.sampleRate <= 96000.0) {
            EXPECT_TRUE(d.chord.sameAs(Chord{2, Q::Major, -1})) << rate << " " << d.chord.name();
        }
    }
    // Unprepared or empty input is ignored.
    ChromaChordDetector cold;
    float x[4] = {1, 1, 1, 1};
    cold.process(x, 4);
    cold.analyse();
    cold.prepare(48000.0);
    cold.process(nullptr, 100);
    cold.process(x, 0);
    EXPECT_EQ(cold.writePos, 0);
}

TEST(ChromaChordDetector, ProcessDoesNotAllocate) {
    ChromaChordDetector d;
    d.prepare(48000.0);
    ChordSignal sig;
    std::vector<float> block(512);
    std::vector<std::vector<float>> blocks;
    for (int i = 0; i < 64; ++i) {
        sig.fill(block, i < 32 ? kC : kG, i % 9 == 0 ? 0.0f : 0.1f);
        blocks.push_back(block);
    }
    test::AllocationCounter counter;
    for (const auto& b : blocks)
        d.process(b.data(), static_cast<int>(b.size()));
    d.reset();
    d.analyse();
    EXPECT_EQ(counter.count(), 0u);
}

} // namespace
} // namespace quillmora
