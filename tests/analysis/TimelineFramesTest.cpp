/*
 * Checks how a PhonemeTimeline fills its frames from its events and notes.
 * synthesizeFramesFromEvents builds the frames anew, while refreshFramesFromEvents keeps the
 * existing ones and updates their phoneme and event link, plus the vowel colour where the event is
 * locked. The tests build events and notes by hand, set the hop, call one of the two and read
 * frames by index, where frame k stands at sample k times hop. The last two tests cover very long
 * takes and damaged sizes.
 */
#include "analysis/PhonemeTimeline.h"
#include "tests/support/TimelineTestUtil.h"

#include <gtest/gtest.h>

#include <limits>

using namespace quillmora;
using quillmora::testing::ev;
using quillmora::testing::noteAt;
using quillmora::testing::timelineOf;

namespace {

using P = Phoneme;

// Holds for a frame coloured by a single tract: the three slots name the same tract, the first has
// all the weight, and the formants are the reference values, compared exactly.
void expectTract(const ArticFrame& f, int tract) {
    const ReferenceTract& r = referenceTract(tract);
    const auto t = static_cast<std::uint8_t>(tract);
    EXPECT_EQ(f.vowelTract, (std::array<std::uint8_t, 3>{t, t, t}));
    EXPECT_EQ(f.vowelWeight, (std::array<float, 3>{1.0f, 0.0f, 0.0f}));
    EXPECT_EQ(f.f1, r.f1);
    EXPECT_EQ(f.f2, r.f2);
    EXPECT_EQ(f.f3, r.f3);
}

PhonemeTimeline withHop(PhonemeTimeline t, int hop) {
    t.hop = hop;
    return t;
}

} // namespace

TEST(TimelineFrames, CountFollowsLengthAndHop) {
    PhonemeTimeline t;
    t.totalSamples = 0;
    t.synthesizeFramesFromEvents();
    // The count is total / hop + 1, as there is a frame at sample 0 even for an empty take.
    // Further down, 1000 / 192 = 5 gives 6 frames, and 10 samples at a hop counted as 1 give 11.
    EXPECT_EQ(t.frames.size(), 1u);

    // Without events the frames stay default: no phoneme or event link is written.
    t.totalSamples = 1000;
    t.hop = 192;
    t.synthesizeFramesFromEvents();
    ASSERT_EQ(t.frames.size(), 6u);
    for (const ArticFrame& f : t.frames)
        EXPECT_EQ(f, ArticFrame{});

    // A hop below 2 counts as 1.
    t.hop = 0;
    t.totalSamples = 10;
    t.synthesizeFramesFromEvents();
    EXPECT_EQ(t.frames.size(), 11u);
}

TEST(TimelineFrames, VoicedUnvoicedAndSilentFrames) {
    // SIL, AA, S, Z, SH, CH, JH, BREATH, M at 100-sample steps; hop 100 puts one frame on each.
    PhonemeTimeline t = withHop(timelineOf({ev(P::SIL, 0), ev(P::AA, 100), ev(P::S, 200), ev(P::Z, 300),
                                            ev(P::SH, 400), ev(P::CH, 500), ev(P::JH, 600),
                                            ev(P::BREATH, 700), ev(P::M, 800)},
                                           800),
                                100);
    t.synthesizeFramesFromEvents();
    ASSERT_EQ(t.frames.size(), 9u);
    const std::vector<ArticFrame>& f = t.frames;

    // No notes: voiced frames sing MIDI 60.
    EXPECT_NEAR(f[1].f0, 261.6256f, 1e-3f);
    EXPECT_EQ(f[1].note, 60);
    EXPECT_EQ(f[1].clarity, 1.0f);
    EXPECT_EQ(f[1].loudness, 0.75f);
    EXPECT_EQ(f[1].rms, 0.2f);
    expectTract(f[1], 0);

    // Silence is unvoiced and quiet.
    EXPECT_EQ(f[0].f0, 0.0f);
    EXPECT_EQ(f[0].note, -1);
    EXPECT_EQ(f[0].clarity, 0.0f);
    EXPECT_EQ(f[0].loudness, 0.0f);
    EXPECT_EQ(f[0].rms, 0.0f);
    EXPECT_EQ(f[0].f1, 600.0f);

    // Unvoiced S: hiss band, default formants.
    EXPECT_EQ(f[2].f0, 0.0f);
    EXPECT_EQ(f[2].rms, 0.05f);
    EXPECT_EQ(f[2].loudness, 0.75f);
    EXPECT_EQ(f[2].sBand, 0.1f);
    EXPECT_EQ(f[2].shBand, 0.0f);
    EXPECT_EQ(f[2].f2, 1200.0f);

    // Voiced Z: voicing 0.35 gives rms 0.07, IH colour.
    EXPECT_EQ(f[3].sBand, 0.1f);
    // A voiced frame's rms is its voicing times 0.2, with voicing raised to at least 0.3: AA gives
    // 0.2, M at 0.5 gives 0.1, and JH at 0.2 gives 0.06. The unvoiced S and the breath get a fixed
    // 0.05.
    EXPECT_FLOAT_EQ(f[3].rms, 0.35f * 0.2f);
    expectTract(f[3], 6);
    EXPECT_EQ(f[4].shBand, 0.1f);
    EXPECT_EQ(f[5].shBand, 0.1f);
    EXPECT_EQ(f[5].sBand, 0.0f);
    // JH: no sibilance band, voicing 0.2 raised to the 0.3 floor.
    EXPECT_EQ(f[6].shBand, 0.0f);
    EXPECT_EQ(f[6].sBand, 0.0f);
    EXPECT_FLOAT_EQ(f[6].rms, 0.3f * 0.2f);
    // A breath is unvoiced but audible.
    EXPECT_EQ(f[7].rms, 0.05f);
    EXPECT_EQ(f[7].loudness, 0.75f);
    EXPECT_FLOAT_EQ(f[8].rms, 0.5f * 0.2f);
    expectTract(f[8], 15);

    for (std::size_t k = 0; k < f.size(); ++k) {
        EXPECT_EQ(f[k].event, static_cast<int>(k));
        EXPECT_EQ(f[k].phoneme, t.events[k].phoneme);
    }
}

TEST(TimelineFrames, EventsAndNotesInForceScanForward) {
    // Events start at 250 and 600; notes at 300 (62) and 700 (69); hop 100 over 1000 samples.
    PhonemeTimeline t = withHop(
        timelineOf({ev(P::AA, 250), ev(P::IY, 600)}, 1000, {noteAt(300, 300, 62), noteAt(700, 300, 69)}), 100);
    t.synthesizeFramesFromEvents();
    ASSERT_EQ(t.frames.size(), 11u);
    // An event or note takes over on the frame at its own start: sample 600 is frame 6 and sample
    // 700 is frame 7. The first of each also serves the frames before it. Note 62 ends at 600 but
    // still holds in frame 6, because it stays in force until the next one starts.
    const int eventAt[] = {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1};
    const int noteAtFrame[] = {62, 62, 62, 62, 62, 62, 62, 69, 69, 69, 69};
    for (int k = 0; k <= 10; ++k) {
        EXPECT_EQ(t.frames[static_cast<std::size_t>(k)].event, eventAt[k]) << k;
        EXPECT_EQ(t.frames[static_cast<std::size_t>(k)].note, noteAtFrame[k]) << k;
    }
    EXPECT_EQ(t.frames[0].phoneme, P::AA); // before the first event's start
    EXPECT_FLOAT_EQ(t.frames[10].f0, 440.0f);
    expectTract(t.frames[10], 7);
}

TEST(TimelineFrames, LockedDiphthongGlides) {
    PhonemeTimeline t = withHop(timelineOf({ev(P::AY, 0, true)}, 1000), 100);
    ASSERT_EQ(t.events[0].length, 1000);
    t.synthesizeFramesFromEvents();
    ASSERT_EQ(t.frames.size(), 11u);
    const ReferenceTract& a = referenceTract(0);
    const ReferenceTract& b = referenceTract(6); // IH
    for (int k = 0; k <= 5; ++k) {
        const ArticFrame& f = t.frames[static_cast<std::size_t>(k)];
        EXPECT_EQ(f.vowelWeight, (std::array<float, 3>{1.0f, 0.0f, 0.0f})) << k;
        // The target tract is already in the second slot during the hold, with weight 0; only the
        // weights and formants move later.
        EXPECT_EQ(f.vowelTract, (std::array<std::uint8_t, 3>{0, 6, 0}));
        EXPECT_EQ(f.f1, a.f1);
        EXPECT_EQ(f.f2, a.f2);
    }
    struct Expect {
        int frame;
        float u;
    };
    // The values fit a smoothstep x * x * (3 - 2x) that runs from 55 % to 95 % of the event. Frame
    // 7 is at 0.7, so x = 0.15 / 0.4 = 0.375 and u = 0.140625 * 2.25 = 0.31640625. Frame 10 lies
    // past the end of the ramp and is held at 1.
    for (const Expect& e : {Expect{7, 0.31640625f}, Expect{9, 0.95703125f}, Expect{10, 1.0f}}) {
        const ArticFrame& f = t.frames[static_cast<std::size_t>(e.frame)];
        EXPECT_NEAR(f.vowelWeight[1], e.u, 1e-6f) << e.frame;
        EXPECT_NEAR(f.vowelWeight[0], 1.0f - e.u, 1e-6f);
        EXPECT_EQ(f.vowelWeight[2], 0.0f);
        EXPECT_NEAR(f.f1, a.f1 + e.u * (b.f1 - a.f1), 1e-3f);
        EXPECT_NEAR(f.f2, a.f2 + e.u * (b.f2 - a.f2), 1e-3f);
        EXPECT_NEAR(f.f3, a.f3 + e.u * (b.f3 - a.f3), 1e-3f);
    }
    EXPECT_GT(t.frames[6].vowelWeight[1], 0.0f);
    EXPECT_LT(t.frames[6].vowelWeight[1], t.frames[7].vowelWeight[1]);
}

TEST(TimelineFrames, UnlockedOrZeroLengthDiphthongs) {
    // Not locked: synthesis colours it with the first tract and refreshing leaves the formants alone.
    PhonemeTimeline t = withHop(timelineOf({ev(P::AY, 0)}, 1000), 100);
    t.synthesizeFramesFromEvents();
    for (const ArticFrame& f : t.frames)
        expectTract(f, 0);
    for (ArticFrame& f : t.frames)
        f.f1 = 812.0f; // as if measured
    t.refreshFramesFromEvents();
    for (const ArticFrame& f : t.frames) {
        EXPECT_EQ(f.f1, 812.0f);
        EXPECT_EQ(f.phoneme, P::AY);
        EXPECT_EQ(f.event, 0);
    }

    // Locked but of length 0: a monophthong of its first tract.
    PhonemeTimeline z;
    // Put together by hand without rebuildStructure, so the event keeps its length of 0 and there
    // is no span over which a glide could be placed.
    z.hop = 100;
    z.totalSamples = 500;
    z.events = {ev(P::OY, 0, true)};
    z.frames.assign(6, ArticFrame{});
    z.refreshFramesFromEvents();
    for (const ArticFrame& f : z.frames)
        expectTract(f, 3);
}

TEST(TimelineFrames, RefreshRewritesOnlyLinksOfMeasuredFrames) {
    PhonemeTimeline t = withHop(timelineOf({ev(P::S, 0), ev(P::EH, 200, true), ev(P::N, 400)}, 600), 100);
    ArticFrame measured;
    measured.f0 = 180.0f;
    measured.f1 = 555.0f;
    measured.rms = 0.3f;
    t.frames.assign(7, measured);
    t.refreshFramesFromEvents();
    const int eventAt[] = {0, 0, 1, 1, 2, 2, 2};
    for (std::size_t k = 0; k < t.frames.size(); ++k) {
        const ArticFrame& f = t.frames[k];
        EXPECT_EQ(f.event, eventAt[k]);
        // Measured pitch and level survive in the locked vowel's frames as well; only its formants
        // and tract weights are replaced.
        EXPECT_EQ(f.f0, 180.0f);
        EXPECT_EQ(f.rms, 0.3f);
        if (eventAt[k] == 1)
            expectTract(f, 4); // locked vowel gets its typed colour
        else
            EXPECT_EQ(f.f1, 555.0f);
    }

    // Nothing to do without frames or without events.
    PhonemeTimeline empty;
    empty.refreshFramesFromEvents();
    EXPECT_TRUE(empty.frames.empty());
    empty.frames.assign(3, measured);
    empty.refreshFramesFromEvents();
    EXPECT_EQ(empty.frames[0], measured);
}

TEST(TimelineFrames, LongRealTakesAreServedInFull) {
    // Ten minutes at 384 kHz with the analysis hop of 4 ms.
    PhonemeTimeline t;
    t.sampleRate = 384000.0;
    t.hop = 1536;
    t.totalSamples = 384000LL * 600;
    t.events = {ev(P::SIL, 0), ev(P::AA, 384000LL * 300)};
    t.rebuildStructure();
    t.synthesizeFramesFromEvents();
    EXPECT_EQ(t.frames.size(), 150001u);
    EXPECT_EQ(t.frames.back().event, 1);
    // Two hours are accepted at both rates, and both come to 1800000 hops of 4 ms. The LL suffix
    // is needed because 384000 * 7200 = 2764800000 does not fit in a 32-bit int.
    EXPECT_TRUE(PhonemeTimeline::isServableHeader(384000.0, 1536, 384000LL * 7200));
    EXPECT_TRUE(PhonemeTimeline::isServableHeader(8000.0, 32, 8000LL * 7200));
}

TEST(TimelineFrames, DamagedSizesNeverAllocateWithoutBound) {
    struct Case {
        std::int32_t hop;
        std::int64_t total;
        std::size_t frames;
    };
    const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
    // A hop of 0 or below counts as 1, so the last row gives 1000000 + 1 frames, and a negative
    // total gives the single frame of an empty take. With a hop of 1, adding one frame to the
    // largest total would overflow, so those rows cover that edge as well as the cap.
    const Case cases[] = {
        {0, huge, static_cast<std::size_t>(PhonemeTimeline::kMaxFrames)},
        {-7, huge, static_cast<std::size_t>(PhonemeTimeline::kMaxFrames)},
        {192, huge, static_cast<std::size_t>(PhonemeTimeline::kMaxFrames)},
        {192, -1000000, 1},
        {-192, 1000000, 1000001},
    };
    for (const Case& c : cases) {
        PhonemeTimeline t;
        t.hop = c.hop;
        t.totalSamples = c.total;
        t.events = {ev(P::AA, 0)};
        t.synthesizeFramesFromEvents();
        EXPECT_EQ(t.frames.size(), c.frames) << c.hop << " " << c.total;
        // The header check is stricter than synthesis: it refuses the last two rows too, although
        // their frame counts stay below the cap.
        EXPECT_FALSE(PhonemeTimeline::isServableHeader(t.sampleRate, c.hop, c.total));
    }
}
