/*
 * Checks the path from audio to a finished timeline in two ways. The TimelineAnalysis tests render
 * sung phrases or load a recording, run them through analyzeToTimeline or through feed and finish,
 * and compare the resulting frames, events, notes, syllables and phrases with what was sung. The
 * TimelineCleanup tests skip the audio: they fill a blank timeline by hand, run one
 * analysis_cleanup stage on it in place and look at the result. Their sample positions assume 48
 * kHz and a hop of 192, so changing blank changes what the durations mean.
 */
#include "analysis/TimelineAnalysis.h"
#include "analysis/VocalAnalyzer.h"
#include "wav/Wav.h"
#include "tests/support/SungPhrase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

using namespace quillmora;
using test::silence;
using test::sung;

namespace {

// Five known notes: three attacked, one legato step, and after a phrase break a note with vibrato.
std::vector<test::SungSegment> take() {
    auto vibrato = sung(Phoneme::AA, 62, 0.7);
    vibrato.vibratoHz = 5.5;
    vibrato.vibratoCents = 60.0;
    // The order matters: the notes sit at segments 1, 3, 5, 6 and 8, and the table of expected
    // notes refers to them by these numbers. A segment inserted here shifts them.
    return {silence(0.3),  sung(Phoneme::AA, 55, 0.45), test::hiss(0.08),
            sung(Phoneme::IY, 57, 0.45), silence(0.06), sung(Phoneme::UW, 59, 0.4),
            sung(Phoneme::UW, 60, 0.4, true), silence(0.45), vibrato, silence(0.3)};
}

// The samples a timeline covers beyond the audio handed in: 0.35 s plus the analyzer's own flush
// length. That length is read after prepare, from an analyzer set to the same rate, so the
// expected totals follow the analyzer instead of a fixed number.
std::int64_t tailOf(double rate) {
    VocalAnalyzer a;
    a.prepare(rate);
    return static_cast<std::int64_t>(0.35 * rate) + a.flushLength();
}

// An empty timeline at 48 kHz with default frames over `seconds`.
PhonemeTimeline blank(double seconds) {
    PhonemeTimeline t;
    t.sampleRate = 48000.0;
    t.hop = 192;
    // The frame count is the plain quotient, so 1.0 s gives 48000 / 192 = 250 frames and 1.6 s
    // gives 400. Tests then write just the frame fields their stage needs.
    t.totalSamples = static_cast<std::int64_t>(seconds * 48000.0);
    t.frames.assign(static_cast<std::size_t>(t.totalSamples / t.hop), ArticFrame{});
    return t;
}

PhonemeEvent event(Phoneme p, std::int64_t start) {
    PhonemeEvent e;
    e.phoneme = p;
    e.phonemeClass = phonemeInfo(p).phonemeClass;
    e.start = start;
    return e;
}

LeadNote note(int midi, std::int64_t start, std::int32_t length, bool continuation = false) {
    LeadNote n;
    n.note = midi;
    n.start = start;
    n.length = length;
    n.velocity = 0.7f;
    n.continuation = continuation ? 1 : 0;
    return n;
}

std::string names(const PhonemeTimeline& t) {
    std::string s;
    for (const auto& e : t.events)
        s += (s.empty() ? "" : " ") + std::string(phonemeInfo(e.phoneme).name);
    return s;
}

float hzOf(double midi) { return static_cast<float>(440.0 * std::exp2((midi - 69.0) / 12.0)); }

} // namespace

TEST(TimelineAnalysis, FindsTheNotesAndSyllablesOfASungTake) {
    for (double rate : {44100.0, 48000.0}) {
        SCOPED_TRACE(rate);
        const auto segments = take();
        const auto audio = test::renderPhrase(segments, rate);
        const PhonemeTimeline t = analyzeToTimeline(audio.data(), static_cast<int>(audio.size()), rate);
        // A hop is 4 ms rounded to whole samples: 176.4 becomes 176 at 44.1 kHz, and 48 kHz gives
        // exactly 192.
        const int hop = static_cast<int>(std::lround(0.004 * rate));

        EXPECT_EQ(t.sampleRate, rate);
        EXPECT_EQ(t.hop, hop);
        EXPECT_EQ(t.totalSamples, static_cast<std::int64_t>(audio.size()) + tailOf(rate));
        EXPECT_EQ(t.frames.size(), static_cast<std::size_t>(t.totalSamples / hop - 4));

        struct Expected {
            int midi;
            std::size_t segment;
            bool continuation;
        };
        const Expected expected[] = {{55, 1, false}, {57, 3, false}, {59, 5, false}, {60, 6, true}, {62, 8, false}};
        ASSERT_EQ(t.notes.size(), 5u);
        for (std::size_t i = 0; i < 5; ++i) {
            SCOPED_TRACE(i);
            const LeadNote& n = t.notes[i];
            EXPECT_EQ(n.note, expected[i].midi);
            EXPECT_NEAR(n.note + n.cents / 100.0, expected[i].midi, 0.5);
            // A legato step is heard once the glide has passed through the 40 ms pitch window.
            const double hops = expected[i].continuation ? 5.0 : 3.0;
            // With a hop of 4 ms the start may be off by 12 ms for an attacked note and by 20 ms
            // for the legato one.
            EXPECT_NEAR(static_cast<double>(n.start), test::segmentStart(segments, expected[i].segment) * rate,
                        hops * hop);
            const double seconds = segments[expected[i].segment].seconds;
            EXPECT_NEAR(n.length / rate, seconds, 0.06);
            EXPECT_EQ(n.continuation, expected[i].continuation ? 1 : 0);
            EXPECT_GT(n.velocity, 0.5f);
            EXPECT_LE(n.velocity, 1.0f);
        }
        for (std::size_t i = 0; i < 4; ++i)
            EXPECT_EQ(t.notes[i].vibratoRate, 0.0f);
        EXPECT_NEAR(t.notes[4].vibratoRate, 5.5f, 0.5f);
        EXPECT_GT(t.notes[4].vibratoDepth, 10.0f);

        // One syllable per sung vowel (the legato step shares its syllable), two phrases around the break.
        ASSERT_EQ(t.syllables.size(), 4u);
        ASSERT_EQ(t.phrases.size(), 2u);
        // The 0.06 s silence before the third syllable does not end the phrase; only the 0.45 s
        // one does, which leaves 3 + 1 syllables.
        EXPECT_EQ(t.phrases[0].syllableCount, 3);
        EXPECT_EQ(t.phrases[1].syllableCount, 1);
        for (const Syllable& s : t.syllables) {
            const PhonemeClass c = phonemeInfo(s.nucleus.phoneme).phonemeClass;
            EXPECT_TRUE(c == PhonemeClass::Vowel || c == PhonemeClass::Diphthong);
        }
        EXPECT_EQ(t.syllables[1].nucleus.phoneme, Phoneme::IY);
        EXPECT_EQ(t.syllables[2].nucleus.phoneme, Phoneme::UW);
        // Notes 2 and 3 (59 and 60) are sung on one UW, so both belong to syllable 2 and five
        // notes make four syllables.
        EXPECT_EQ(t.syllables[2].noteCount, 2);
        EXPECT_EQ(t.notes[3].syllable, 2);
        // The hiss opens the second syllable.
        bool hissOpensSecond = false;
        for (const ConsonantSegment& c : t.syllables[1].onset)
            hissOpensSecond |= phonemeInfo(c.phoneme).phonemeClass == PhonemeClass::Sibilant;
        EXPECT_TRUE(hissOpensSecond);

        // Events start with a silence at 0, stay in order, and the frames point at them.
        ASSERT_FALSE(t.events.empty());
        EXPECT_EQ(t.events[0].phoneme, Phoneme::SIL);
        EXPECT_EQ(t.events[0].start, 0);
        for (std::size_t i = 1; i < t.events.size(); ++i)
            EXPECT_LT(t.events[i - 1].start, t.events[i].start);
        for (const ArticFrame& f : t.frames) {
            // Both bounds are asserted first because the third check uses the link as an index; a
            // failed assertion leaves the test before that read.
            ASSERT_GE(f.event, 0);
            ASSERT_LT(f.event, static_cast<int>(t.events.size()));
            ASSERT_EQ(f.phoneme, t.events[static_cast<std::size_t>(f.event)].phoneme);
        }
    }
}

TEST(TimelineAnalysis, TheSpeakerScaleIsJudgedFromTheWholeTake) {
    // Every vowel sung with the reference tracts themselves (a speaker of scale 1), the low-F3 vowels last,
    // so that a scale judged from the last second alone would shrink and lift every formant.
    const double rate = 48000.0;
    const Phoneme order[] = {Phoneme::IY, Phoneme::IH, Phoneme::EH, Phoneme::AE, Phoneme::AA, Phoneme::AH,
                             Phoneme::AO, Phoneme::OW, Phoneme::UH, Phoneme::UW, Phoneme::ER};
    // One silence, then vowel and silence in turn, so vowels have odd indices and the next index
    // is the silence that starts where the vowel ends. The measuring loop depends on both.
    std::vector<test::SungSegment> segments{silence(0.2)};
    for (const Phoneme p : order) {
        segments.push_back(sung(p, 48, 0.5));
        segments.push_back(silence(0.2));
    }
    const auto audio = test::renderPhrase(segments, rate);
    const PhonemeTimeline t = analyzeToTimeline(audio.data(), static_cast<int>(audio.size()), rate);

    std::vector<float> ratios;
    for (std::size_t s = 1; s < segments.size(); s += 2) {
        const ReferenceTract& ref = referenceTract(phonemeInfo(segments[s].vowel).tract);
        // Leaves out 100 ms at the start of the vowel and 50 ms at its end. The first vowel runs
        // from 0.2 to 0.7 s, so frames from about 75 up to 162 are used.
        const auto from = static_cast<std::size_t>((test::segmentStart(segments, s) + 0.1) * rate) / 192;
        const auto to = static_cast<std::size_t>((test::segmentStart(segments, s + 1) - 0.05) * rate) / 192;
        for (std::size_t k = from; k < to && k < t.frames.size(); ++k)
            if (t.frames[k].f0 > 0.0f) {
                ratios.push_back(t.frames[k].f1 / ref.f1);
                ratios.push_back(t.frames[k].f2 / ref.f2);
            }
    }
    // Eleven vowels of about 87 frames with two ratios each can give about 1900 values; a much
    // smaller count would mean that many sung frames were heard as unvoiced.
    ASSERT_GT(ratios.size(), 1000u);
    std::nth_element(ratios.begin(), ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2), ratios.end());
    EXPECT_NEAR(ratios[ratios.size() / 2], 1.0f, 0.03f);
}

TEST(TimelineAnalysis, AnEmptyTakeGivesTheTailFramesAndOneSilence) {
    const double rate = 48000.0;
    const float none = 0.0f;
    for (int length : {0, -5}) {
        const PhonemeTimeline t = analyzeToTimeline(&none, length, rate);
        EXPECT_EQ(t.totalSamples, tailOf(rate));
        EXPECT_EQ(t.frames.size(), static_cast<std::size_t>(t.totalSamples / 192 - 4));
        ASSERT_EQ(t.events.size(), 1u);
        EXPECT_EQ(t.events[0].phoneme, Phoneme::SIL);
        EXPECT_EQ(t.events[0].start, 0);
        EXPECT_EQ(t.events[0].index, 0);
        EXPECT_EQ(t.events[0].confidence, 1.0f);
        EXPECT_EQ(t.events[0].length, t.totalSamples);
        EXPECT_TRUE(t.notes.empty());
        EXPECT_TRUE(t.syllables.empty());
        EXPECT_TRUE(t.phrases.empty());
        for (const ArticFrame& f : t.frames) {
            ASSERT_EQ(f.f0, 0.0f);
            ASSERT_EQ(f.event, 0);
        }
    }
    EXPECT_EQ(analyzeToTimeline(nullptr, 1000, rate).events.size(), 1u);
}

TEST(TimelineAnalysis, AnUnusableRateGivesAnEmptyTimelineWithoutFailing) {
    const std::vector<float> audio(5000, 0.25f);
    // NaN is in the list because it compares false with every bound, so a check that only asks
    // whether the rate is below a minimum would let it pass.
    for (double rate : {0.0, std::numeric_limits<double>::quiet_NaN(), 1e15}) {
        const PhonemeTimeline t = analyzeToTimeline(audio.data(), static_cast<int>(audio.size()), rate);
        EXPECT_TRUE(t.frames.empty());
        EXPECT_EQ(t.totalSamples, 5000);
        ASSERT_EQ(t.events.size(), 1u);
        EXPECT_TRUE(t.notes.empty());
    }
}

TEST(TimelineAnalysis, FeedingWhileRecordingGivesTheSameResultAsOneShot) {
    const double rate = 44100.0;
    const auto audio = test::renderPhrase(take(), rate);
    const int length = static_cast<int>(audio.size());
    const PhonemeTimeline once = analyzeToTimeline(audio.data(), length, rate);

    TimelineAnalysis live(rate);
    EXPECT_EQ(live.sampleRate(), rate);
    EXPECT_EQ(live.feed(audio.data(), 4095), 0); // less than one whole block waits
    EXPECT_EQ(live.fed(), 0);
    // The buffer passed to feed is the whole recording so far, not just the new part, and the
    // return value is the total taken. The first lengths are below the 4095 offered earlier, which
    // does no harm as nothing had been taken yet.
    for (int grown = 1000; grown < length; grown += 1000) {
        const int fed = live.feed(audio.data(), grown);
        // Together these three checks say that the amount taken is the largest multiple of kBlock
        // not above the grown length. What is left over waits for a later call or for finish.
        ASSERT_EQ(fed % TimelineAnalysis::kBlock, 0);
        ASSERT_LE(fed, grown);
        ASSERT_GT(fed + TimelineAnalysis::kBlock, grown);
    }
    // The whole recording is passed again; blocks already fed must not be analysed twice, or the
    // result would differ from the one-shot run.
    const PhonemeTimeline finished = live.finish(audio.data(), length);
    EXPECT_EQ(finished.toText(), once.toText());
    EXPECT_TRUE(finished.frames == once.frames);

    // Analysing the same take again gives the same text to the byte.
    EXPECT_EQ(analyzeToTimeline(audio.data(), length, rate).toText(), once.toText());
}

TEST(TimelineAnalysis, AShortTakeIsAnalysedByFinishAlone) {
    const double rate = 48000.0;
    const auto audio = test::renderPhrase({silence(0.01), sung(Phoneme::AA, 55, 0.06)}, rate);
    // 0.07 s at 48 kHz is about 3360 samples. The check guards the premise that feed has too
    // little for a block and finish must do all the work.
    ASSERT_LT(audio.size(), 4096u);
    TimelineAnalysis analysis(rate);
    EXPECT_EQ(analysis.feed(audio.data(), static_cast<int>(audio.size())), 0);
    const PhonemeTimeline t = analysis.finish(audio.data(), static_cast<int>(audio.size()));
    EXPECT_EQ(t.totalSamples, static_cast<std::int64_t>(audio.size()) + tailOf(rate));
    EXPECT_FALSE(t.frames.empty());
}

TEST(TimelineAnalysis, ARecordedFileAnalysesIntoATimeline) {
    WavData wav;
    ASSERT_TRUE(readWav("/usr/share/sounds/alsa/Front_Center.wav", wav));
    ASSERT_FALSE(wav.channels.empty());
    // Mixes to mono by averaging: dividing by the channel count before adding keeps the sum within
    // the range of the channels. The first channel sets the length, so the others have to be at
    // least as long.
    std::vector<float> mono(wav.channels[0].size(), 0.0f);
    for (const auto& channel : wav.channels)
        for (std::size_t i = 0; i < mono.size(); ++i)
            mono[i] += channel[i] / static_cast<float>(wav.channels.size());
    ASSERT_FALSE(mono.empty());

    const PhonemeTimeline t = analyzeToTimeline(mono.data(), static_cast<int>(mono.size()), wav.sampleRate);
    EXPECT_EQ(t.sampleRate, wav.sampleRate);
    EXPECT_FALSE(t.frames.empty());
    EXPECT_GT(t.events.size(), 1u);
    EXPECT_FALSE(t.syllables.empty());
    for (std::size_t i = 0; i < t.events.size(); ++i)
        EXPECT_EQ(t.events[static_cast<std::size_t>(i)].index, static_cast<int>(i));
    PhonemeTimeline restored;
    ASSERT_TRUE(restored.fromText(t.toText()));
    EXPECT_EQ(restored.events.size(), t.events.size());
}

// The clean-up stages, each on a hand-made timeline at 48 kHz (hop 192, 70 ms = 3360 samples).

TEST(TimelineCleanup, ShortNotesAndGraceNotesGiveTheirTimeToTheNextNote) {
    // Two removals are covered. A note under 70 ms goes, and a 100 ms note goes too when the next
    // one continues it a semitone higher. If the next note follows directly, it takes over the
    // start and the continuation flag of the removed one.
    struct Case {
        const char* what;
        std::vector<LeadNote> in, out;
    };
    // In the first row 62 lasts 2400 samples, under 3360, so 64 moves from 12000 back to 9600,
    // grows to 12000 samples and inherits the continuation. In the second, 62 ends at 12000 and 64
    // starts 3360 later, so 62 goes but 64 stays put. The merge also swallows a gap of 100
    // samples: 9700 + 9600 = 19300. When a short last note goes, the note before it is not
    // stretched.
    const Case cases[] = {
        {"a 50 ms note between two notes goes to the next",
         {note(60, 0, 9600), note(62, 9600, 2400, true), note(64, 12000, 9600)},
         {note(60, 0, 9600), note(64, 9600, 12000, true)}},
        {"a short note before a gap of 70 ms keeps its time",
         {note(60, 0, 9600), note(62, 9600, 2400), note(64, 15360, 9600)},
         {note(60, 0, 9600), note(64, 15360, 9600)}},
        {"a 100 ms grace note sliding a semitone up",
         {note(59, 0, 4800), note(60, 4800, 19200, true)},
         {note(60, 0, 24000)}},
        {"a 100 ms note before an attacked note stays",
         {note(59, 0, 4800), note(60, 4800, 19200)},
         {note(59, 0, 4800), note(60, 4800, 19200)}},
        {"a 100 ms note a tone away stays",
         {note(58, 0, 4800), note(60, 4800, 19200, true)},
         {note(58, 0, 4800), note(60, 4800, 19200, true)}},
        {"a continuation on the same note merges",
         {note(60, 0, 9600), note(60, 9700, 9600, true)},
         {note(60, 0, 19300)}},
        {"the same note attacked again stays apart",
         {note(60, 0, 9600), note(60, 9700, 9600)},
         {note(60, 0, 9600), note(60, 9700, 9600)}},
        {"a short last note disappears", {note(60, 0, 9600), note(62, 9600, 2000, true)}, {note(60, 0, 9600)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PhonemeTimeline t = blank(1.0);
        t.notes = c.in;
        analysis_cleanup::dropShortNotes(t);
        EXPECT_EQ(t.notes, c.out);
    }
}

TEST(TimelineCleanup, VibratoSplitIntoAlternatingShortNotesBecomesOneNote) {
    PhonemeTimeline t = blank(1.6);
    // 5.5 Hz vibrato of 0.8 semitone around 60.2 from 0.1 s to 1.3 s, which the note tracker heard as
    // 60, 61, 60, 61, ... every 90 ms.
    for (std::size_t k = 0; k < t.frames.size(); ++k) {
        const double s = static_cast<double>(k) * 192.0 / 48000.0;
        if (s >= 0.1 && s < 1.3)
            t.frames[k].f0 = hzOf(60.2 + 0.8 * std::sin(2.0 * 3.14159265358979 * 5.5 * s));
    }
    for (int i = 0; i < 13; ++i)
        t.notes.push_back(note(i % 2 ? 61 : 60, 4800 + i * 4320, 4320, i > 0));
    // Differs from the 0.7 of the other pieces, so the velocity check below shows that the merged
    // note takes it from the first one.
    t.notes[0].velocity = 0.6f;
    analysis_cleanup::resegmentVibrato(t);
    ASSERT_EQ(t.notes.size(), 1u);
    const LeadNote& n = t.notes[0];
    EXPECT_EQ(n.note, 60);
    // A centre of 60.2 is note 60 plus 20 cents. The tolerance is wide because 1.17 s of vibrato
    // is about 6.4 cycles, and the unfinished one shifts the mean.
    EXPECT_NEAR(n.cents, 20.0f, 15.0f);
    EXPECT_EQ(n.start, 4800 / 192 * 192);
    // Both ends lie on the frame grid, rounded down: 4800 is exactly frame 25, but 60960 / 192 =
    // 317.5 becomes frame 317, sample 60864.
    EXPECT_EQ(n.start + n.length, (4800 + 13 * 4320) / 192 * 192);
    EXPECT_EQ(n.velocity, 0.6f);
    EXPECT_EQ(n.continuation, 0);

    // A real trill of long notes is left alone, and so is a run without alternation.
    PhonemeTimeline trill = blank(1.6);
    for (int i = 0; i < 6; ++i)
        trill.notes.push_back(note(i % 2 ? 62 : 60, i * 9600, 9600, i > 0));
    const auto before = trill.notes;
    analysis_cleanup::resegmentVibrato(trill);
    EXPECT_EQ(trill.notes, before);

    PhonemeTimeline scale = blank(1.6);
    for (int i = 0; i < 6; ++i)
        scale.notes.push_back(note(60 + i, i * 4320, 4320, i > 0));
    const auto steps = scale.notes;
    analysis_cleanup::resegmentVibrato(scale);
    EXPECT_EQ(scale.notes, steps);
}

TEST(TimelineCleanup, EventsAreOrderedOpenedBySilenceAndDeduplicated) {
    PhonemeTimeline t = blank(1.0);
    // The list is out of order, with S and T both at 500. The later entry of the two survives, so
    // T and not S appears in the result.
    t.events = {event(Phoneme::AA, 1000), event(Phoneme::S, 500), event(Phoneme::T, 500), event(Phoneme::IY, 3000)};
    analysis_cleanup::orderEvents(t);
    EXPECT_EQ(names(t), "SIL T AA IY");
    for (std::size_t i = 0; i < t.events.size(); ++i)
        EXPECT_EQ(t.events[i].index, static_cast<int>(i));
    EXPECT_EQ(t.events[0].start, 0);
    EXPECT_EQ(t.events[0].confidence, 1.0f);
    EXPECT_EQ(t.events[1].length, 500);
    EXPECT_EQ(t.syllables.size(), 2u);

    PhonemeTimeline atZero = blank(1.0);
    atZero.events = {event(Phoneme::AA, 0), event(Phoneme::M, 4000)};
    analysis_cleanup::orderEvents(atZero);
    EXPECT_EQ(names(atZero), "AA M");
}

// The neighbours decide first. After silence, at the start of the take or between vowels, a short
// fricative turns into a stop: S to T, F to P, SH to K, Z to D, ZH to G. One that follows a vowel
// and comes before silence stays, and so does one longer than 50 ms.
TEST(TimelineCleanup, ShortFricativesBecomeStopsWhereTheContextSaysSo) {
    // Length also decides voicing: between vowels an F of 1920 samples gives P, but one of 1200,
    // 25 ms, gives B. Tiny neighbours are joined into the first of them: three of 480 samples make
    // one F of 1440, which stays because silence follows.
    struct Case {
        const char* what;
        std::vector<PhonemeEvent> in;
        const char* out;
    };
    // At 48 kHz: at most 50 ms (2400 samples) is short, under 30 ms (1440) tiny.
    const Case cases[] = {
        {"40 ms S after silence", {event(Phoneme::SIL, 0), event(Phoneme::S, 4800), event(Phoneme::AA, 6720)},
         "SIL T AA"},
        {"40 ms F between vowels", {event(Phoneme::AA, 0), event(Phoneme::F, 9600), event(Phoneme::AA, 11520)},
         "AA P AA"},
        {"25 ms F between vowels", {event(Phoneme::AA, 0), event(Phoneme::F, 9600), event(Phoneme::AA, 10800)},
         "AA B AA"},
        {"40 ms S after a vowel before silence",
         {event(Phoneme::AA, 0), event(Phoneme::S, 9600), event(Phoneme::SIL, 11520)}, "AA S SIL"},
        {"60 ms S after silence", {event(Phoneme::SIL, 0), event(Phoneme::S, 4800), event(Phoneme::AA, 7680)},
         "SIL S AA"},
        {"short Z after silence", {event(Phoneme::SIL, 0), event(Phoneme::Z, 4800), event(Phoneme::AA, 6720)},
         "SIL D AA"},
        {"short SH after silence", {event(Phoneme::SIL, 0), event(Phoneme::SH, 4800), event(Phoneme::AA, 6720)},
         "SIL K AA"},
        {"short ZH between vowels", {event(Phoneme::AA, 0), event(Phoneme::ZH, 9600), event(Phoneme::AA, 11520)},
         "AA G AA"},
        {"a short fricative opening the take", {event(Phoneme::S, 0), event(Phoneme::AA, 1920)}, "T AA"},
        {"two tiny fricatives merge",
         {event(Phoneme::AA, 0), event(Phoneme::F, 9600), event(Phoneme::S, 10560), event(Phoneme::SIL, 11520)},
         "AA F SIL"},
        {"three tiny fricatives gather into the first",
         {event(Phoneme::AA, 0), event(Phoneme::F, 9600), event(Phoneme::S, 10080), event(Phoneme::SH, 10560),
          event(Phoneme::SIL, 11040)},
         "AA F SIL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PhonemeTimeline t = blank(1.0);
        t.events = c.in;
        t.rebuildStructure();
        analysis_cleanup::stopsFromShortFricatives(t);
        EXPECT_EQ(names(t), c.out);
        for (const PhonemeEvent& e : t.events)
            EXPECT_EQ(e.phonemeClass, phonemeInfo(e.phoneme).phonemeClass);
    }
}

// A nasal under 30 ms between silence and a vowel is dropped, and the vowel takes over its start:
// IY moves from 5760 to 4800. The limit is exclusive, as 1392 samples, 29 ms, go and 1440, 30 ms,
// stay. With another neighbour, or nothing after it, the nasal stays.
TEST(TimelineCleanup, AShortNasalBetweenSilenceAndAVowelIsTheVowelsSoftOnset) {
    struct Case {
        const char* what;
        std::vector<PhonemeEvent> in;
        const char* out;
        std::int64_t vowelStart; // of the first vowel
    };
    // At 48 kHz under 30 ms is under 1440 samples.
    const Case cases[] = {
        {"20 ms N after silence", {event(Phoneme::SIL, 0), event(Phoneme::N, 4800), event(Phoneme::IY, 5760)},
         "SIL IY", 4800},
        {"29 ms M after silence", {event(Phoneme::SIL, 0), event(Phoneme::M, 4800), event(Phoneme::AA, 6192)},
         "SIL AA", 4800},
        {"30 ms N after silence", {event(Phoneme::SIL, 0), event(Phoneme::N, 4800), event(Phoneme::IY, 6240)},
         "SIL N IY", 6240},
        {"a nasal after a vowel", {event(Phoneme::AA, 0), event(Phoneme::N, 4800), event(Phoneme::IY, 5760)},
         "AA N IY", 0},
        {"a nasal before a consonant",
         {event(Phoneme::SIL, 0), event(Phoneme::N, 4800), event(Phoneme::L, 5760), event(Phoneme::IY, 7680)},
         "SIL N L IY", 7680},
        {"a nasal closing the take", {event(Phoneme::AA, 0), event(Phoneme::SIL, 4800), event(Phoneme::N, 9600)},
         "AA SIL N", 0},
        {"each phrase's onset", {event(Phoneme::SIL, 0), event(Phoneme::M, 960), event(Phoneme::AA, 1920),
                                 event(Phoneme::SIL, 19200), event(Phoneme::N, 28800), event(Phoneme::IY, 29760)},
         "SIL AA SIL IY", 960},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PhonemeTimeline t = blank(1.0);
        t.events = c.in;
        t.rebuildStructure();
        analysis_cleanup::vowelsFromSoftOnsets(t);
        EXPECT_EQ(names(t), c.out);
        for (std::size_t i = 0; i < t.events.size(); ++i) {
            EXPECT_EQ(t.events[i].index, static_cast<int>(i));
            // The events must still join without gaps, which fails if a nasal is removed but the
            // vowel's length does not grow with its earlier start.
            if (i + 1 < t.events.size()) {
                EXPECT_EQ(t.events[i].start + t.events[i].length, t.events[i + 1].start);
            }
        }
        const auto vowel = std::find_if(t.events.begin(), t.events.end(), [](const PhonemeEvent& e) {
            return e.phonemeClass == PhonemeClass::Vowel;
        });
        ASSERT_NE(vowel, t.events.end());
        EXPECT_EQ(vowel->start, c.vowelStart);
    }
}

TEST(TimelineCleanup, VowelsAreNamedFromTheirWholeDurationAndLongSlidesBecomeDiphthongs) {
    struct Case {
        int from, to;       // vowel tracts of the first and second half
        double seconds;     // length of the vowel
        float lateLoudness; // loudness of the second half
        Phoneme expected;
    };
    // The 200 ms slides from 0 to 7 and the like become diphthongs, but 100 ms is too short, so
    // the louder half names the vowel: tract 7 at 0.9 against 0.5 gives IY, tract 0 at 0.5 against
    // 0.1 gives AA. From 6 to 0 is long enough but yields no diphthong, so the louder first half
    // gives IH.
    const Case cases[] = {
        {0, 7, 0.2, 0.5f, Phoneme::AY}, {0, 7, 0.1, 0.9f, Phoneme::IY}, {0, 7, 0.1, 0.1f, Phoneme::AA},
        {1, 10, 0.2, 0.5f, Phoneme::AW}, {4, 6, 0.2, 0.5f, Phoneme::EY}, {3, 7, 0.2, 0.5f, Phoneme::OY},
        {8, 6, 0.2, 0.5f, Phoneme::OY}, {6, 0, 0.2, 0.3f, Phoneme::IH}, {2, 2, 0.3, 0.5f, Phoneme::AH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(phonemeInfo(c.expected).name);
        PhonemeTimeline t = blank(1.0);
        const auto length = static_cast<std::int64_t>(c.seconds * 48000.0);
        t.events = {event(Phoneme::AH, 0), event(Phoneme::SIL, length)};
        t.rebuildStructure();
        const auto n = static_cast<std::size_t>(length / 192);
        for (std::size_t k = 0; k < n; ++k) {
            ArticFrame& f = t.frames[k];
            const bool late = k >= n / 2;
            const auto tract = static_cast<std::uint8_t>(late ? c.to : c.from);
            f.vowelTract = {tract, 2, 2};
            f.vowelWeight = {1.0f, 0.0f, 0.0f};
            f.loudness = late ? c.lateLoudness : 0.5f;
            f.f1 = late ? 300.0f : 700.0f;
        }
        analysis_cleanup::relabelVowels(t);
        EXPECT_EQ(t.events[0].phoneme, c.expected);
        EXPECT_EQ(t.events[0].phonemeClass, phonemeInfo(c.expected).phonemeClass);
        // Fits a plain mean over the vowel. With 25 frames, 12 at 700 Hz and 13 at 300 Hz give
        // 492; weighting by loudness would give about 436 in the second row and fail.
        EXPECT_NEAR(t.events[0].f1, 500.0f, 10.0f);
        EXPECT_GT(t.events[0].confidence, 0.0f);
        EXPECT_LE(t.events[0].confidence, 1.0f);
        EXPECT_EQ(t.events[1].phoneme, Phoneme::SIL);
        EXPECT_EQ(t.syllables.size(), 1u);
    }
}

TEST(TimelineCleanup, NotesGetTheirMeanPitchLoudnessAndVibrato) {
    PhonemeTimeline t = blank(1.0);
    t.notes = {note(60, 0, 19200), note(62, 19200, 19200)};
    for (std::size_t k = 0; k < 200; ++k) {
        ArticFrame& f = t.frames[k];
        const bool first = k < 100;
        if (k % 5 == 4)
            continue; // unvoiced frames do not count
        f.f0 = hzOf(first ? 60.1 : 61.8);
        f.loudness = first ? 0.5f : 0.25f;
        // Vibrato in most of the first note, in a tenth of the second.
        if ((first && k % 2 == 0) || (!first && k % 10 == 0)) {
            // Of each ten frames eight are voiced. In the first note four of those have vibrato
            // (0, 2, 6 and 8), in the second only one.
            f.vibratoRate = 5.5f;
            f.vibratoDepth = 20.0f;
        }
    }
    analysis_cleanup::measureNotes(t);
    EXPECT_NEAR(t.notes[0].cents, 10.0f, 0.1f);
    EXPECT_NEAR(t.notes[0].velocity, 0.5f, 1e-5f);
    // The mean is taken over the frames that have vibrato; over all voiced frames it would be 2.75
    // Hz. In the second note one voiced frame in eight is too few, and the result is exactly zero.
    EXPECT_NEAR(t.notes[0].vibratoRate, 5.5f, 1e-5f);
    EXPECT_NEAR(t.notes[0].vibratoDepth, 20.0f, 1e-4f);
    EXPECT_NEAR(t.notes[1].cents, -20.0f, 0.1f);
    EXPECT_NEAR(t.notes[1].velocity, 0.25f, 1e-5f);
    EXPECT_EQ(t.notes[1].vibratoRate, 0.0f);
    EXPECT_EQ(t.notes[1].vibratoDepth, 0.0f);

    // A note without voiced frames keeps its values.
    PhonemeTimeline quiet = blank(1.0);
    quiet.notes = {note(60, 0, 9600)};
    analysis_cleanup::measureNotes(quiet);
    EXPECT_EQ(quiet.notes[0], note(60, 0, 9600));
}

TEST(TimelineCleanup, ANoteOpenAtTheEndClosesAtTheTakesEnd) {
    PhonemeTimeline t = blank(1.0);
    // Length 0 stands for a note that is still open. It starts at 40000 and the take ends at
    // 48000, so it gets 8000 samples.
    t.notes = {note(60, 0, 9600), note(62, 40000, 0, true)};
    analysis_cleanup::closeLastNote(t);
    EXPECT_EQ(t.notes[1].length, 48000 - 40000);
    // A note that starts right at the end has nothing left to cover, and its length is raised to 1
    // rather than staying 0.
    t.notes = {note(62, 48000, 0)};
    analysis_cleanup::closeLastNote(t);
    EXPECT_EQ(t.notes[0].length, 1);
}
