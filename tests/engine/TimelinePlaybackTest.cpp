#include "engine/OfflineRender.h"

#include "harmony/CapturedPerformance.h"

#include "tests/support/EngineBlockTestUtil.h"
#include "tests/support/PitchNear.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quillmora {
namespace {
using namespace test;

constexpr double kRate = 48000.0;

std::unique_ptr<CapturedPerformance> fourChords() {
    PerformanceBuildOptions options;
    options.chordText = "C F G C";
    options.secondsPerChord = 1.0;
    options.divisi = DivisiMode::Off;
    return buildPerformanceFromLyrics("we will rise again", kRate, options);
}

EngineParams capturedParams() {
    EngineParams p = choirOnlyParams();
    p.source = 1; // CAPTURED
    p.mode = 1;   // ARRANGE
    p.divisi = 0;
    return p;
}

OfflineJob capturedJob(double seconds, bool playing) {
    OfflineJob job;
    job.params = capturedParams();
    job.duration = seconds;
    job.blockLength = 256;
    job.transportPlaying = playing ? 1 : 0;
    job.stems = true;
    return job;
}

using test::pitchNear;

// The note the choir sings for an arranged note while the key is left to the performance: a note whose pitch
// class the performance is unsure of moves to the nearest of a + 1, a - 1, a + 2, a - 2 that lies in the key,
// outside the doubtful set and not at a clash with the lead; failing that to the lead's pitch class.
int arrangedNoteAsSung(int a, const KeyScale& key, std::uint16_t doubtful, int lead) {
    const auto pc = [](int x) { return ((x % 12) + 12) % 12; };
    const auto isDoubtful = [&](int x) { return ((doubtful >> pc(x)) & 1u) != 0; };
    if (!isDoubtful(a))
        return a;
    for (const int d : {1, -1, 2, -2}) {
        const int c = a + d;
        const int above = pc(c - lead);
        const bool clash = lead >= 0 && (above == 1 || above == 2 || above == 6 || above == 10 || above == 11);
        if (!isDoubtful(c) && key.contains(c) && !clash)
            return c;
    }
    if (lead < 0)
        return a;
    int d = pc(lead - a);
    if (d >= 7)
        d -= 12;
    return a + d;
}

// Distance in semitones from `measured` to the nearest note of the pitch class of `note`.
double pitchClassError(double measured, int note) {
    const double d = std::fmod(measured - note, 12.0);
    const double r = d < 0.0 ? d + 12.0 : d;
    return std::min(r, 12.0 - r);
}

TEST(TimelinePlaybackTest, TypedPerformanceSingsOnTheSectionBusesOnItsArrangedNotes) {
    // With a key given, the sections sing the take's own notes; with the key left to the performance, its
    // doubtful pitch classes are moved to safe neighbours first. Either way measured on the buses against the
    // arrangement, not against what the engine reports.
    for (const bool keyGiven : {true, false}) {
        SCOPED_TRACE(keyGiven ? "key given" : "key automatic");
        auto engine = preparedEngine(kRate, 256);
        auto built = fourChords();
        const CapturedPerformance perf = *built;
        engine->setPerformance(std::move(built));
        engine->phoneLogOn = true;
        engine->phoneLog.reserve(65536);
        OfflineJob job = capturedJob(4.5, true);
        if (keyGiven) {
            job.params.key = perf.key.tonic;
            job.params.scale = static_cast<std::uint8_t>(perf.key.scale);
        }
        const OfflineResult out = renderOffline(*engine, job);

        for (int c = 0; c < 10; ++c) {
            const auto& ch = out.channels[static_cast<std::size_t>(c)];
            EXPECT_TRUE(allFinite(ch)) << c;
            EXPECT_LT(peakOf(ch), 1.0) << c;
        }
        const ChoirArrangement& take = perf.takes.takes[0];
        ASSERT_FALSE(take.steps.empty());
        int measured = 0;
        for (const ArrangementStep& step : take.steps) {
            // The middle of every step long enough to measure.
            const auto from = static_cast<std::size_t>(step.start + (step.end - step.start) / 4);
            const auto to = static_cast<std::size_t>(step.start + 3 * (step.end - step.start) / 4);
            if (to - from < 4800 || to > out.channels[2].size())
                continue;
            for (int s = 0; s < 4; ++s) {
                const auto u = static_cast<std::size_t>(s);
                if (step.sectionNotes.count[u] != 1)
                    continue;
                const int arranged = step.sectionNotes.notes[u][0];
                const int expected =
                    keyGiven ? arranged : arrangedNoteAsSung(arranged, perf.key, perf.ambiguous, step.melody);
                const auto& bus = out.channels[static_cast<std::size_t>(2 + 2 * s)];
                EXPECT_GT(rms(bus, from, to), 1e-4) << "section " << s << " at " << step.start;
                const double heard = pitchNear(bus, from, to, expected);
                EXPECT_LT(pitchClassError(heard, expected), 0.5)
                    << "section " << s << " at " << step.start << ": arranged " << arranged << ", expected "
                    << expected << ", heard " << heard;
                ++measured;
            }
        }
        EXPECT_GE(measured, 8);

        // Every word reaches the choir at its timeline time plus the lead delay: each singer is a little early
        // or late on purpose, the choir as a whole (the median singer) on time.
        ASSERT_FALSE(engine->phoneLog.empty());
        std::vector<std::vector<double>> late(perf.timeline.events.size());
        for (const auto& entry : engine->phoneLog)
            if (entry.eventIndex >= 0 && entry.eventIndex < static_cast<int>(late.size()))
                late[static_cast<std::size_t>(entry.eventIndex)].push_back(
                    static_cast<double>(entry.time - engine->leadDelay -
                                        perf.timeline.events[static_cast<std::size_t>(entry.eventIndex)].start) /
                    kRate);
        int words = 0;
        for (std::size_t e = 0; e < late.size(); ++e) {
            auto& l = late[e];
            if (l.empty() || perf.timeline.events[e].phoneme == Phoneme::SIL)
                continue;
            std::nth_element(l.begin(), l.begin() + static_cast<std::ptrdiff_t>(l.size() / 2), l.end());
            EXPECT_LT(std::fabs(l[l.size() / 2]), 0.020) << "event " << e;
            ++words;
        }
        EXPECT_GE(words, 8);
    }
}

TEST(TimelinePlaybackTest, StoppedTransportLeavesTheSectionBusesSilent) {
    auto engine = preparedEngine(kRate, 256);
    engine->setPerformance(fourChords());
    const OfflineResult out = renderOffline(*engine, capturedJob(2.0, false));
    for (int c = 2; c < 10; ++c)
        EXPECT_TRUE(allZero(out.channels[static_cast<std::size_t>(c)])) << c;
    EXPECT_FALSE(engine->timelinePlaying);
}

// Runs blocks of 256 samples at host positions from `at`, each block `step` samples after the previous.
void runBlocks(ChoirEngine& e, const EngineParams& p, std::int64_t& at, int blocks, bool playing = true) {
    std::vector<float> silence(256, 0.0f);
    TransportInfo t;
    t.positionValid = playing;
    t.playing = playing;
    for (int b = 0; b < blocks; ++b) {
        t.samplePosition = at;
        e.process(silence.data(), nullptr, nullptr, 256, p, nullptr, 0, t);
        at += 256;
    }
}

TEST(TimelinePlaybackTest, SmallJumpsAreFollowedAndLargerOnesRelocate) {
    auto engine = preparedEngine(kRate, 256);
    engine->setPerformance(fourChords());
    const EngineParams p = capturedParams();
    std::int64_t at = 0;
    runBlocks(*engine, p, at, 40);
    ASSERT_TRUE(engine->timelinePlaying);
    const int hop = engine->performance->timeline.hop;

    // Exactly two hops ahead: followed, the position carries on from where it was.
    double before = engine->timelinePos;
    at += 2 * hop;
    runBlocks(*engine, p, at, 1);
    EXPECT_NEAR(engine->timelinePos, before + 256.0, 1e-9);

    // One sample more: relocated to the host position.
    before = engine->timelinePos;
    at += 2 * hop + 1;
    runBlocks(*engine, p, at, 1);
    EXPECT_GT(engine->timelinePos, before + 256.0 + 2 * hop);
    EXPECT_TRUE(engine->timelinePlaying);

    // A jump back to the start relocates every cursor.
    at = 0;
    runBlocks(*engine, p, at, 1);
    EXPECT_LE(engine->eventCursor, 2);
    EXPECT_LE(engine->stepCursor, 1);
    EXPECT_EQ(engine->timelineChordChanges, 0);

    // Stopping ends the playback.
    runBlocks(*engine, p, at, 2, false);
    EXPECT_FALSE(engine->timelinePlaying);
}

TEST(TimelinePlaybackTest, RelocatingMidTakeCountsTheChordChangesBeforeIt) {
    auto built = fourChords();
    const CapturedPerformance perf = *built;
    auto engine = preparedEngine(kRate, 256);
    engine->setPerformance(std::move(built));
    const EngineParams p = capturedParams();
    std::int64_t at = static_cast<std::int64_t>(2.5 * kRate);
    runBlocks(*engine, p, at, 1);
    const auto& steps = perf.takes.takes[0].steps;
    int expected = 0;
    std::size_t k = 0;
    for (; k < steps.size() && static_cast<double>(steps[k].start) < 2.5 * kRate; ++k)
        if (k >= 1 && steps[k].chordChange != 0 && steps[k].passing == 0)
            ++expected;
    // Steps inside the first block are counted as they are played.
    for (; k < steps.size() && static_cast<double>(steps[k].start) < 2.5 * kRate + 256; ++k)
        if (steps[k].chordChange != 0 && steps[k].passing == 0)
            ++expected;
    EXPECT_EQ(engine->timelineChordChanges, expected);
    EXPECT_GT(expected, 0);
}

TEST(TimelinePlaybackTest, WithAnswersOnTheChoirTakesOnlyTheAnswersNotes) {
    PerformanceBuildOptions options;
    options.chordText = "C F G C";
    options.secondsPerChord = 1.0;
    auto built = buildPerformanceFromLyrics("we will rise again\nand sing once more", kRate, options);
    const CapturedPerformance perf = *built;
    ASSERT_FALSE(perf.answers.empty());
    const CapturedPerformance::Answer& a = perf.answers.front();
    const double answerStart = static_cast<double>(a.start + a.delay) / kRate;
    const double answerEnd = static_cast<double>(a.end + a.delay) / kRate;

    auto engine = preparedEngine(kRate, 256);
    engine->setPerformance(std::move(built));
    OfflineJob job = capturedJob(answerEnd + 0.5, true);
    job.params.mode = 0; // FOLLOW
    job.params.answer = true;
    job.params.answertime = 0; // RIGHT AFTER: the performance's own answer delays
    struct Seen {
        double t;
        int notes;
        float lag;
    };
    std::vector<Seen> seen;
    ChoirEngine* e = engine.get();
    job.blockHook = [&seen, e](double t, EngineParams&) {
        seen.push_back({t, e->sectionNotes.count[0] + e->sectionNotes.count[3], e->performers[0].answerDelay});
    };
    renderOffline(*engine, job);

    int inside = 0;
    for (const Seen& s : seen) {
        // The lead's own notes are never given to the choir; the answer's notes are, with the lead lag.
        if (s.t < answerStart - 0.05) {
            EXPECT_EQ(s.notes, 0) << s.t;
        }
        if (s.t > answerStart + 0.2 && s.t < answerEnd - 0.05) {
            EXPECT_GT(s.notes, 0) << s.t;
            EXPECT_EQ(s.lag, static_cast<float>(a.delay)) << s.t;
            ++inside;
        }
        if (s.t > answerEnd + 0.4) {
            EXPECT_EQ(s.notes, 0) << s.t;
            EXPECT_EQ(s.lag, 0.0f) << s.t;
        }
    }
    EXPECT_GT(inside, 10);
}

TEST(TimelinePlaybackTest, LeadInBreathOnlyBeforeAPhraseWellAhead) {
    struct Case {
        double phraseAhead; // seconds from the relocation to the first phrase
        bool breath;
    };
    for (const Case c : {Case{0.4, false}, Case{2.0, true}}) {
        auto built = fourChords();
        const std::int64_t phraseStart = built->timeline.phrases.front().start;
        auto engine = preparedEngine(kRate, 256);
        engine->setPerformance(std::move(built));
        const EngineParams p = capturedParams();
        // Host positions before the performance's start relocate to a timeline position ahead of the phrase.
        std::int64_t at = phraseStart - static_cast<std::int64_t>(c.phraseAhead * kRate);
        const std::int32_t before = engine->breathCount;
        runBlocks(*engine, p, at, 1);
        ASSERT_TRUE(engine->timelinePlaying);
        EXPECT_EQ(engine->breathCount > before, c.breath) << c.phraseAhead;
        EXPECT_FALSE(engine->breathAhead);
    }
}

TEST(TimelinePlaybackTest, EveryPhraseIsHeardFromItsFirstVowelOnTime) {
    PerformanceBuildOptions options;
    options.chordText = "C F G C";
    options.secondsPerChord = 1.0;
    auto built = buildPerformanceFromLyrics("we will rise again\nand sing once more", kRate, options);
    const CapturedPerformance perf = *built;
    ASSERT_EQ(perf.timeline.phrases.size(), 2u);
    auto engine = preparedEngine(kRate, 256);
    engine->setPerformance(std::move(built));
    const OfflineResult out =
        renderOffline(*engine, capturedJob(static_cast<double>(perf.timeline.phrases.back().end) / kRate + 0.3, true));

    // The four section buses together, in 2.5 ms windows.
    const auto level = [&out](std::size_t at) {
        double sum = 0.0;
        for (int s = 0; s < 4; ++s)
            sum += rms(out.channels[static_cast<std::size_t>(2 + 2 * s)], at, at + 120);
        return sum;
    };
    for (const LyricPhrase& phrase : perf.timeline.phrases) {
        std::int64_t vowel = -1;
        for (const PhonemeEvent& e : perf.timeline.events) {
            const PhonemeClass c = phonemeInfo(e.phoneme).phonemeClass;
            if (e.start >= phrase.start && (c == PhonemeClass::Vowel || c == PhonemeClass::Diphthong)) {
                vowel = e.start;
                break;
            }
        }
        ASSERT_GE(vowel, 0);
        const auto v = static_cast<std::size_t>(vowel);
        const auto ms = [](double x) { return static_cast<std::size_t>(x * 0.001 * kRate); };
        const double steady = level(v + ms(150));
        ASSERT_GT(steady, 1e-3) << "the phrase at " << phrase.start << " is sung";
        // Audible (above a twentieth of the sung level) from within 20 ms of the vowel's time, not before.
        std::size_t onset = v - ms(100);
        while (onset < v + ms(100) && level(onset) < 0.05 * steady)
            onset += ms(1);
        EXPECT_GE(static_cast<double>(onset) + 60.0, static_cast<double>(v) - ms(20)) << phrase.start;
        EXPECT_LE(static_cast<double>(onset) + 60.0, static_cast<double>(v) + ms(20)) << phrase.start;
    }
}

} // namespace
} // namespace quillmora
