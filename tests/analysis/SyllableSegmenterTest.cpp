/*
 * Drives the syllable segmenter with hand-made feature frames and checks which phonemes it
 * reports, when they start and how confident it is. Frame builders make voiced, silent and noisy
 * frames, Feeder passes them on one at a time with a running frame number, and EventSink collects
 * the phoneme events. Most tests compare the sequence as a string such as "AA SIL B AA", then
 * check start times as frame number times hop. The segmenter carries state from frame to frame, so
 * each scenario starts with a new Feeder and usually some silence.
 */
#include "analysis/SyllableSegmenter.h"
#include "analysis/VocalAnalyzer.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quillmora;

namespace {

// 192 samples at 250 frames per second means 48000 samples per second and 4 ms per frame, which is
// how the frame counts below turn into milliseconds.
constexpr int kHop = 192;
constexpr float kFrameRate = 250.0f;

class EventSink final : public AnalyzerSink {
public:
    std::vector<PhonemeEvent> events;
    void onFrame(std::int64_t, const ArticFrame&) override {}
    void onPhoneme(const PhonemeEvent& e) override { events.push_back(e); }
    void onNote(std::int64_t, int, bool, float) override {}
    void onPhrase(std::int64_t, bool) override {}

    // Joins the phoneme names in the order they were reported, with single spaces, so that one
    // comparison covers the number, kind and order of events.
    std::string names() const {
        std::string s;
        for (const auto& e : events)
            s += (s.empty() ? "" : " ") + std::string(phonemeInfo(e.phoneme).name);
        return s;
    }
};

// A clean voiced frame: rms follows from the level as an amplitude, so -20 dB gives 0.1, and the
// band powers are 1% of its square to agree with the ratios. The default formants are those the
// tests see reported as AA.
FrameFeatures voicedFrame(float levelDb, float f1 = 700.0f, float f2 = 1100.0f, float f3 = 2400.0f) {
    FrameFeatures f;
    f.levelDb = levelDb;
    f.rms = std::pow(10.0f, levelDb / 20.0f);
    f.voiced = 1;
    f.f0 = 200.0f;
    f.clarity = 0.95f;
    f.hfRatio = 0.01f;
    f.midRatio = 0.01f;
    f.hfPower = f.midPower = 0.01f * f.rms * f.rms;
    f.f1 = f1;
    f.f2 = f2;
    f.f3 = f3;
    return f;
}

FrameFeatures silentFrame() {
    FrameFeatures f;
    f.levelDb = -90.0f;
    return f;
}

// Here the level is turned into power first, so -30 dB gives 0.001, and each band power is its
// ratio times that. riseDb is set by the caller and not worked out from earlier frames, so a test
// can choose level and jump independently.
FrameFeatures noiseFrame(float levelDb, float hfRatio, float midRatio, float riseDb = 0.0f) {
    FrameFeatures f;
    f.levelDb = levelDb;
    const float power = std::pow(10.0f, levelDb / 10.0f);
    f.rms = std::sqrt(power);
    f.hfRatio = hfRatio;
    f.midRatio = midRatio;
    f.hfPower = hfRatio * power;
    f.midPower = midRatio * power;
    f.riseDb = riseDb;
    return f;
}

// A segmenter at 250 frames per second fed frame by frame; the level tracker is held at a peak of -10 dB
// and a floor of -80 dB, so the gate sits at -55 dB.
struct Feeder {
    SyllableSegmenter seg;
    ExpressionAnalyzer ex;
    EventSink sink;
    int frame = 0;
    // Starts high, as if a long silence came before frame 0.
    int belowGate = 100000;

    Feeder() {
        seg.prepare(kFrameRate, kHop);
        ex.prepare(kFrameRate);
        // Set after prepare so that these are the values in force. Nothing here feeds frames to
        // the analyzer, so the gate stays put whatever levels a test uses.
        ex.peakDb = -10.0f;
        ex.floorDb = -80.0f;
    }

    // Feeds the same frame count times and returns the phoneme after the last one. The count of
    // frames under the gate is updated before each call, so it includes the current frame.
    // Afterwards frame is the index of the next frame to feed, which tests save to know where a
    // segment will begin.
    Phoneme feed(const FrameFeatures& f, int count = 1) {
        Phoneme p = seg.lastPhoneme;
        for (int i = 0; i < count; ++i) {
            belowGate = f.levelDb < ex.gateDb() ? belowGate + 1 : 0;
            p = seg.process(frame++, f, ex, belowGate, sink);
        }
        return p;
    }

    // A settled vowel from frame `frame` on.
    void vowel(int count, float levelDb = -20.0f) { feed(voicedFrame(levelDb), count); }
};

} // namespace

TEST(SyllableSegmenter, ClassesFollowLevelVoicingAndNoise) {
    Feeder t;
    EXPECT_EQ(t.seg.classify(silentFrame(), t.ex), SegmentClass::Silence);
    EXPECT_EQ(t.seg.classify(voicedFrame(-56.0f), t.ex), SegmentClass::Silence); // under the gate
    EXPECT_EQ(t.seg.classify(voicedFrame(-20.0f), t.ex), SegmentClass::Vowel);
    FrameFeatures buzz = voicedFrame(-20.0f);
    buzz.hfRatio = 0.35f;
    EXPECT_EQ(t.seg.classify(buzz, t.ex), SegmentClass::VoicedFricative);
    EXPECT_EQ(t.seg.classify(noiseFrame(-30.0f, 0.4f, 0.2f), t.ex), SegmentClass::StrongNoise);
    EXPECT_EQ(t.seg.classify(noiseFrame(-30.0f, 0.2f, 0.1f), t.ex), SegmentClass::WeakNoise);
    // Quiet voicing well under a known vowel level is a nasal murmur, but only without noise.
    EXPECT_EQ(t.seg.classify(voicedFrame(-34.0f), t.ex), SegmentClass::Vowel);
    // The same -34 dB frame now lies 14 dB under the vowel level. Before this the level was still
    // at its start value of -100 dB, which no voiced frame here falls below.
    t.seg.vowelLevel = -20.0f;
    EXPECT_EQ(t.seg.classify(voicedFrame(-34.0f), t.ex), SegmentClass::Nasal);
    FrameFeatures noisyMurmur = voicedFrame(-34.0f);
    noisyMurmur.midRatio = 0.05f;
    EXPECT_EQ(t.seg.classify(noisyMurmur, t.ex), SegmentClass::Vowel);
}

TEST(SyllableSegmenter, SegmentsNeedTwoFramesAndSilenceThreeDatedToTheirFirstFrame) {
    Feeder t;
    // The segmenter starts in silence, so opening silence reports no event.
    t.feed(silentFrame(), 5);
    t.feed(voicedFrame(-20.0f));   // a single odd frame
    t.feed(silentFrame(), 3);
    EXPECT_TRUE(t.sink.events.empty());

    EXPECT_EQ(t.feed(voicedFrame(-20.0f)), Phoneme::SIL); // frame 9: candidate only
    const Phoneme p = t.feed(voicedFrame(-20.0f));       // frame 10: committed
    ASSERT_EQ(t.sink.events.size(), 1u);
    const PhonemeEvent& v = t.sink.events[0];
    EXPECT_EQ(v.phoneme, Phoneme::AA);
    EXPECT_EQ(p, Phoneme::AA);
    // The event is sent on frame 10 but dated to frame 9, so its start is 9 * 192 = 1728. The end
    // of the vowel is not known yet, hence the zero length.
    EXPECT_EQ(v.start, 9 * kHop);
    EXPECT_EQ(v.index, 0);
    EXPECT_EQ(v.length, 0);
    EXPECT_EQ(v.phonemeClass, PhonemeClass::Vowel);
    EXPECT_EQ(v.role, SyllableRole::None);
    EXPECT_EQ(v.syllable, -1);
    EXPECT_EQ(v.phrase, -1);
    EXPECT_FLOAT_EQ(v.confidence, 0.5f);
    EXPECT_NEAR(v.strength, 2.0f / 3.0f, 1e-6f); // 20 of the 30 dB under the peak
    EXPECT_FLOAT_EQ(v.f1, 700.0f);

    t.vowel(20);
    t.feed(silentFrame(), 2); // two silent frames keep the vowel
    // One voiced frame cancels the pending silence, so the next silence has to collect its three
    // frames from the beginning.
    t.vowel(1);
    EXPECT_EQ(t.sink.events.size(), 1u);
    t.feed(silentFrame(), 3);
    ASSERT_EQ(t.sink.events.size(), 2u);
    EXPECT_EQ(t.sink.events[1].phoneme, Phoneme::SIL);
    // The three silent frames are 34 to 36 and t.frame is then 37, so the silence starts at frame
    // 34, sample 6528.
    EXPECT_EQ(t.sink.events[1].start, static_cast<std::int64_t>(t.frame - 3) * kHop);
    EXPECT_FLOAT_EQ(t.sink.events[1].confidence, 1.0f);
    EXPECT_FLOAT_EQ(t.sink.events[1].strength, 0.0f);
    EXPECT_EQ(t.seg.lastEvent, 1);
}

TEST(SyllableSegmenter, ShortClosureAfterVoicingWithASharpRiseIsAVoicedStop) {
    struct Case {
        int gapFrames;
        float rise;
        bool voicedBefore;
        float f2;
        const char* expected;
    };
    // F2 at the onset picks the stop: 1000 Hz gives B, 1500 Hz G and 2000 Hz D. It also turns the
    // following vowel from AA to AE in the last two cases.
    const Case cases[] = {
        {10, 20.0f, true, 1000.0f, "AA SIL B AA"},
        {10, 20.0f, true, 2000.0f, "AA SIL D AE"},
        {10, 20.0f, true, 1500.0f, "AA SIL G AE"},
        {4, 20.0f, true, 1000.0f, "AA SIL B AA"},  // 16 ms, the shortest closure
        {35, 20.0f, true, 1000.0f, "AA SIL B AA"}, // 140 ms, the longest
        {36, 20.0f, true, 1000.0f, "AA SIL AA"},
        {10, 14.0f, true, 1000.0f, "AA SIL AA"},   // rise not above 14 dB
        {10, 20.0f, false, 1000.0f, "P F SIL AA"}, // the silence followed noise
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        Feeder t;
        t.feed(silentFrame(), 60);
        // The noise lead-in jumps out of a long silence, so it begins as P and changes to F once
        // it has lasted 60 ms. That is why the last case expects two events before the closure.
        if (c.voicedBefore)
            t.vowel(30);
        else
            t.feed(noiseFrame(-30.0f, 0.2f, 0.1f, 20.0f), 30);
        t.feed(silentFrame(), c.gapFrames);
        const int h = t.frame;
        FrameFeatures onset = voicedFrame(-20.0f, 700.0f, c.f2);
        onset.riseDb = c.rise;
        t.feed(onset, 2);
        EXPECT_EQ(t.sink.names(), c.expected);
        const auto& ev = t.sink.events;
        // The name check does not end the test on failure, so the size is tested before indexing.
        // The class check passes over the case whose four events hold no voiced stop.
        if (ev.size() == 4 && ev[2].phonemeClass == PhonemeClass::VoicedStop) {
            EXPECT_EQ(ev[2].start, static_cast<std::int64_t>(h) * kHop);
            // Two onset frames report both events at once. The vowel is dated 12 ms after the
            // stop, which is later than the last frame fed: with h = 100 the stop starts at frame
            // 100, the vowel at 103, and the last frame was 101.
            EXPECT_EQ(ev[3].start, static_cast<std::int64_t>(h + 3) * kHop);
            EXPECT_FLOAT_EQ(ev[2].confidence, 0.4f);
        }
    }
}

TEST(SyllableSegmenter, OnsetsFromSilenceAreStopsOrBreath) {
    struct Case {
        FrameFeatures first;
        int silenceFrames;
        const char* expected;
    };
    // Strong noise needs a larger jump than weak noise to count as a stop: 16 dB still gives S or
    // SH, while weak noise at 15 dB already gives T, K or P.
    const Case cases[] = {
        {noiseFrame(-25.0f, 0.5f, 0.2f, 20.0f), 60, "T"},  // strong, hiss over the mid band
        {noiseFrame(-25.0f, 0.2f, 0.4f, 20.0f), 60, "K"},
        {noiseFrame(-25.0f, 0.5f, 0.2f, 16.0f), 60, "S"},  // no jump: a sibilant
        {noiseFrame(-25.0f, 0.2f, 0.4f, 16.0f), 60, "SH"},
        {noiseFrame(-25.0f, 0.35f, 0.1f, 15.0f), 60, "T"}, // weak noise after a jump above 14 dB
        {noiseFrame(-25.0f, 0.2f, 0.25f, 15.0f), 60, "K"},
        {noiseFrame(-25.0f, 0.1f, 0.1f, 15.0f), 60, "P"},
        {noiseFrame(-40.0f, 0.1f, 0.1f, 5.0f), 60, "BREATH"}, // quiet, low hiss after 0.24 s of silence
        {noiseFrame(-40.0f, 0.1f, 0.05f, 5.0f), 20, "HH"},   // the same after only 80 ms
        {noiseFrame(-40.0f, 0.2f, 0.05f, 5.0f), 20, "F"},
        {noiseFrame(-25.0f, 0.1f, 0.1f, 5.0f), 60, "HH"},    // too loud for a breath
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        Feeder t;
        t.feed(silentFrame(), c.silenceFrames);
        // Two frames are just enough to commit a segment, so one event is expected, before any
        // release can follow.
        t.feed(c.first, 2);
        EXPECT_EQ(t.sink.names(), c.expected);
        ASSERT_FALSE(t.sink.events.empty());
        EXPECT_EQ(t.sink.events[0].start, static_cast<std::int64_t>(c.silenceFrames) * kHop);
    }
}

TEST(SyllableSegmenter, StopsGetAFricativeReleaseSixtyMillisecondsIntoTheNoiseButAffricatesDoNot) {
    Feeder t;
    t.feed(silentFrame(), 60);
    t.feed(noiseFrame(-25.0f, 0.5f, 0.2f, 20.0f), 40);
    ASSERT_EQ(t.sink.names(), "T S");
    // 15 frames of 4 ms are the 60 ms, so S starts at frame 75.
    EXPECT_EQ(t.sink.events[1].start, static_cast<std::int64_t>(60 + 15) * kHop);
    EXPECT_FLOAT_EQ(t.sink.events[1].confidence, 0.4f);

    Feeder w;
    w.feed(silentFrame(), 60);
    w.feed(noiseFrame(-25.0f, 0.1f, 0.1f, 15.0f), 40);
    EXPECT_EQ(w.sink.names(), "P HH");

    // A short closure after a vowel into noise whose mid band outweighs the hiss is CH.
    Feeder c;
    c.feed(silentFrame(), 60);
    c.vowel(30);
    c.feed(silentFrame(), 10);
    // The same band balance after a long silence is SH in the table above. Here the 40 ms closure
    // after voicing makes it CH, and although the noise goes on for 160 ms no release is added.
    c.feed(noiseFrame(-25.0f, 0.2f, 0.4f, 10.0f), 40);
    EXPECT_EQ(c.sink.names(), "AA SIL CH");
}

TEST(SyllableSegmenter, NasalsAndVoicedFricativesFromTheirFeatures) {
    Feeder t;
    t.feed(silentFrame(), 10);
    // The vowel has to come first, because a nasal is recognised by how far it lies under the
    // vowel level. F2 then separates M at 1000 Hz from N at 1600 Hz.
    t.vowel(40);
    t.feed(voicedFrame(-34.0f, 300.0f, 1000.0f), 10); // murmur 14 dB under the vowel
    t.vowel(30);
    t.feed(voicedFrame(-34.0f, 300.0f, 1600.0f), 10);
    t.vowel(30);
    FrameFeatures z = voicedFrame(-25.0f);
    z.hfRatio = 0.4f;
    z.midRatio = 0.1f;
    z.hfPower = 4.0f * z.midPower;
    t.feed(z, 10);
    t.vowel(30);
    FrameFeatures zh = z;
    // The ratios stay as they were, so the frame is still a voiced fricative. Only the band powers
    // differ, and equal powers turn Z into ZH.
    zh.hfPower = z.midPower;
    t.feed(zh, 10);
    EXPECT_EQ(t.sink.names(), "AA M AA N AA Z AA ZH");
}

TEST(SyllableSegmenter, LevelDipInsideAVowelThatRisesAgainIsAConsonant) {
    struct Case {
        float dipDb;
        float f1, f2, f3;
        const char* consonant; // nullptr: no dip
    };
    // Level and formants decide together. F3 at 1800 instead of 2500 Hz turns L into R, and a 4 dB
    // dip counts only when the formants move away from the vowel's 700 and 1100 Hz.
    const Case cases[] = {
        {8.0f, 500.0f, 1400.0f, 2500.0f, "L"},
        {8.0f, 500.0f, 1400.0f, 1800.0f, "R"},
        {8.0f, 350.0f, 800.0f, 2200.0f, "W"},
        {8.0f, 300.0f, 2100.0f, 2900.0f, "Y"},
        {11.5f, 300.0f, 1000.0f, 2400.0f, "M"}, // deep and clean: a nasal
        {11.5f, 300.0f, 1500.0f, 2400.0f, "N"},
        {4.0f, 500.0f, 1400.0f, 2500.0f, "L"},  // shallow, but the formants moved
        {4.0f, 700.0f, 1100.0f, 2400.0f, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.consonant ? c.consonant : "none");
        Feeder t;
        t.feed(silentFrame(), 5);
        // 380 ms of steady vowel gives the segmenter a settled level and formants to measure the
        // dip against.
        t.vowel(95);
        const int dipStart = t.frame;
        t.feed(voicedFrame(-20.0f - c.dipDb, c.f1, c.f2, c.f3), 10);
        FrameFeatures back = voicedFrame(-20.0f);
        back.riseDb = 5.0f;
        const int riseAt = t.frame;
        t.feed(back, 3);
        t.vowel(20);
        if (!c.consonant) {
            EXPECT_EQ(t.sink.names(), "AA");
            continue;
        }
        // Stops the test on a mismatch, so the indexing below is sure to find three events.
        ASSERT_EQ(t.sink.names(), std::string("AA ") + c.consonant + " AA");
        // The consonant is reported only once the level rises again, yet it is dated back to the
        // start of the dip: frame 100 here, with the vowel resuming at frame 110.
        EXPECT_EQ(t.sink.events[1].start, static_cast<std::int64_t>(dipStart) * kHop);
        EXPECT_FLOAT_EQ(t.sink.events[1].confidence, 0.3f);
        EXPECT_FLOAT_EQ(t.sink.events[1].f2, c.f2);
        EXPECT_EQ(t.sink.events[2].start, static_cast<std::int64_t>(riseAt) * kHop); // the second rising frame - 1
    }
}

TEST(SyllableSegmenter, DipsAreIgnoredEarlyInTheVowelAndDroppedWhenTheyDoNotRiseWithinAQuarterSecond) {
    Feeder early;
    early.feed(silentFrame(), 5);
    early.vowel(8); // inside the vowel's first 50 ms
    // These frames cover 32 to 44 ms of the vowel. Both the level drop and the formants match the
    // case that gives L later in a vowel.
    early.feed(voicedFrame(-28.0f, 500.0f, 1400.0f), 3);
    FrameFeatures back = voicedFrame(-20.0f);
    back.riseDb = 5.0f;
    early.feed(back, 3);
    EXPECT_EQ(early.sink.names(), "AA");

    Feeder late;
    late.feed(silentFrame(), 5);
    late.vowel(95);
    late.feed(voicedFrame(-28.0f, 500.0f, 1400.0f), 70); // 280 ms
    // The same rise that closes a dip in the previous test reports nothing here, because the dip
    // was already given up.
    late.feed(back, 3);
    late.vowel(20);
    EXPECT_EQ(late.sink.names(), "AA");
    EXPECT_FALSE(late.seg.inDip);
}

TEST(SyllableSegmenter, ResetRestoresTheStartStateAndProcessingAllocatesNothing) {
    Feeder t;
    // Room for the events is set aside beforehand, so growth of the sink's vector is not counted
    // against the segmenter. Feeder has also run prepare by now, outside the counted block.
    t.sink.events.reserve(64);
    {
        test::AllocationCounter counter;
        t.feed(silentFrame(), 60);
        t.vowel(40);
        t.feed(silentFrame(), 10);
        t.feed(noiseFrame(-25.0f, 0.5f, 0.2f, 20.0f), 30);
        EXPECT_EQ(counter.count(), 0u);
    }
    // Makes sure there is something for reset to clear.
    EXPECT_GT(t.seg.eventCount, 0u);
    t.seg.reset();
    EXPECT_EQ(t.seg.state, SegmentClass::Silence);
    EXPECT_EQ(t.seg.eventCount, 0u);
    EXPECT_EQ(t.seg.lastEvent, -1);
    EXPECT_EQ(t.seg.lastPhoneme, Phoneme::SIL);
    // A large gap keeps the first onset from looking like the end of a short closure.
    EXPECT_EQ(t.seg.gapFrames, 100000);
    EXPECT_FLOAT_EQ(t.seg.vowelLevel, -100.0f);
    EXPECT_FLOAT_EQ(t.seg.reference[0], 500.0f);
    EXPECT_FLOAT_EQ(t.seg.reference[1], 1500.0f);
    // Frame rate and hop come from prepare and survive reset, so the segmenter can be used again
    // without preparing it anew.
    EXPECT_EQ(t.seg.frameRate, kFrameRate);
    EXPECT_EQ(t.seg.hop, kHop);
}
