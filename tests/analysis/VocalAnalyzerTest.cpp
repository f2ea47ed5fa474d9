/*
 * Runs rendered sung phrases through VocalAnalyzer and checks the frames, phonemes, notes and
 * phrase marks it hands to an AnalyzerSink. prepare sets the rate-dependent sizes, process takes
 * audio in blocks and calls the sink, and reset starts a new take. RecordingSink turns each
 * callback into a Report so that whole runs can be compared exactly, while CountingSink only
 * counts and leaves the allocation checks undisturbed. Expected times and pitches come from the
 * segment list that the audio was rendered from.
 */
#include "analysis/VocalAnalyzer.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/SungPhrase.h"
#include "tests/support/TrackerSignals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace quillmora;

namespace {

// Every report of the analyser, in arrival order.
struct Report {
    // The order of these names is not the order of arrival within a frame; the ordering test ranks
    // the kinds itself.
    enum class Kind { Frame, Phoneme, Note, Phrase };
    Kind kind = Kind::Frame;
    std::int64_t at = 0; // frame index or sample
    int note = 0;
    // Continuation for a note; for a phrase, true at its start and false at its end.
    bool flag = false;
    float velocity = 0.0f;
    ArticFrame frame;
    PhonemeEvent event;
    // Fields that a kind does not use keep their defaults and so compare equal. Floats compare
    // exactly, and a NaN in one makes a report unequal even to its own copy, so a leaked NaN fails
    // the run comparisons.
    bool operator==(const Report&) const = default;
};

// Keeps all callbacks in one list, so the order across kinds survives; of and frames pick out one
// kind in that same order. The list allocates as it grows, which rules this sink out inside an
// AllocationCounter check.
class RecordingSink final : public AnalyzerSink {
public:
    std::vector<Report> reports;
    void onFrame(std::int64_t index, const ArticFrame& f) override {
        Report r;
        r.kind = Report::Kind::Frame;
        r.at = index;
        r.frame = f;
        reports.push_back(r);
    }
    void onPhoneme(const PhonemeEvent& e) override {
        Report r;
        r.kind = Report::Kind::Phoneme;
        // The time is the event's own start, not the moment of the call.
        r.at = e.start;
        r.event = e;
        reports.push_back(r);
    }
    // Tests that want onsets keep only the reports with a note of 0 or above.
    void onNote(std::int64_t sample, int note, bool continuation, float velocity) override {
        Report r;
        r.kind = Report::Kind::Note;
        r.at = sample;
        r.note = note;
        r.flag = continuation;
        r.velocity = velocity;
        reports.push_back(r);
    }
    void onPhrase(std::int64_t sample, bool starts) override {
        Report r;
        r.kind = Report::Kind::Phrase;
        r.at = sample;
        r.flag = starts;
        reports.push_back(r);
    }

    // Position k in the result is frame index k only if the recording covers one take from its
    // first frame, which the tests below rely on.
    std::vector<ArticFrame> frames() const {
        std::vector<ArticFrame> out;
        for (const auto& r : reports)
            if (r.kind == Report::Kind::Frame)
                out.push_back(r.frame);
        return out;
    }
    std::vector<Report> of(Report::Kind kind) const {
        std::vector<Report> out;
        for (const auto& r : reports)
            if (r.kind == kind)
                out.push_back(r);
        return out;
    }
};

// Counts without allocating, for the audio-thread checks.
class CountingSink final : public AnalyzerSink {
public:
    std::int64_t frames = 0, phonemes = 0, notes = 0, phrases = 0;
    void onFrame(std::int64_t, const ArticFrame&) override { ++frames; }
    void onPhoneme(const PhonemeEvent&) override { ++phonemes; }
    void onNote(std::int64_t, int, bool, float) override { ++notes; }
    void onPhrase(std::int64_t, bool) override { ++phrases; }
};

using test::silence;
using test::sung;

std::vector<test::SungSegment> phrase() {
    return {silence(0.25), sung(Phoneme::AA, 55, 0.4), test::hiss(0.07), sung(Phoneme::IY, 57, 0.35),
            silence(0.05), sung(Phoneme::OW, 59, 0.35), sung(Phoneme::OW, 60, 0.3, true), silence(0.3)};
}

// Uses a fresh analyser per call, so two runs differ only by their arguments. The last block is
// cut to what remains, and no silence is fed after it to push out further frames.
RecordingSink analyse(const std::vector<float>& audio, double rate, int block) {
    VocalAnalyzer a;
    a.prepare(rate);
    RecordingSink sink;
    for (std::size_t pos = 0; pos < audio.size(); pos += static_cast<std::size_t>(block)) {
        const auto n = std::min<std::size_t>(static_cast<std::size_t>(block), audio.size() - pos);
        a.process(audio.data() + pos, static_cast<int>(n), sink);
    }
    return sink;
}

// Truncates to the frame holding that time: 0.45 s at 48 kHz with a hop of 192 gives 112.5, so
// frame 112.
int frameOf(double seconds, double rate, int hop) { return static_cast<int>(seconds * rate / hop); }

} // namespace

TEST(VocalAnalyzer, RateDependentValues) {
    struct Case {
        double rate;
        int hop, decimation, order;
    };
    // The hop is 4 ms in whole samples: 176.4 becomes 176 at 44.1 kHz. Decimation brings the
    // higher rates down to 14.7 or 16 kHz. The 2 kHz case shows the lower limit of the hop, since
    // 4 ms would be 8 samples and 16 are expected.
    for (const Case c : {Case{44100.0, 176, 3, 17}, Case{48000.0, 192, 3, 18}, Case{96000.0, 384, 6, 18},
                         Case{16000.0, 64, 1, 18}, Case{2000.0, 16, 1, 10}}) {
        SCOPED_TRACE(c.rate);
        VocalAnalyzer a;
        a.prepare(c.rate);
        EXPECT_TRUE(a.prepared());
        EXPECT_EQ(a.hop(), c.hop);
        EXPECT_EQ(a.decimation(), c.decimation);
        EXPECT_DOUBLE_EQ(a.decimatedRate(), c.rate / c.decimation);
        EXPECT_EQ(a.formants().order(), c.order);
        EXPECT_EQ(a.flushLength(), static_cast<int>(std::lround(0.09 * c.rate)));
        EXPECT_FLOAT_EQ(a.frameRate(), static_cast<float>(c.rate / c.hop));
        // Truncated, not rounded: 250 frames per second give 62.5, hence the 62 frames that the
        // phrase test counts on.
        EXPECT_EQ(a.phraseEndFrames(), static_cast<int>(0.25f * a.frameRate()));
        EXPECT_EQ(a.pitch().window(), static_cast<int>(std::lround(0.04 * a.decimatedRate())));
        EXPECT_FLOAT_EQ(a.speakerScale(), 1.08f);
    }
}

TEST(VocalAnalyzer, UnusableRatesLeaveItDisabled) {
    // Zero, negative, NaN and absurdly high rates are refused alike. hop() still returns 192 then,
    // so only prepared() tells whether the analyser is ready, and process must send no frames.
    for (double rate : {0.0, -48000.0, std::numeric_limits<double>::quiet_NaN(), 1e12}) {
        VocalAnalyzer a;
        a.prepare(rate);
        EXPECT_FALSE(a.prepared());
        EXPECT_EQ(a.hop(), 192);
        const std::vector<float> audio(48000, 0.5f);
        CountingSink sink;
        a.process(audio.data(), static_cast<int>(audio.size()), sink);
        EXPECT_EQ(sink.frames, 0);
    }
}

TEST(VocalAnalyzer, SameReportsWhateverTheBlockSize) {
    for (double rate : {44100.0, 48000.0}) {
        SCOPED_TRACE(rate);
        const auto audio = test::renderPhrase(phrase(), rate);
        const RecordingSink reference = analyse(audio, rate, 4096);

        // The reference itself is well formed: one frame per hop, in order, and something of every kind.
        const int hop = static_cast<int>(std::lround(0.004 * rate));
        const auto frames = reference.of(Report::Kind::Frame);
        // The first frame needs five hops, so n whole hops give n - 4 frames; a leftover part of a
        // hop gives none.
        ASSERT_EQ(frames.size(), audio.size() / static_cast<std::size_t>(hop) - 4);
        for (std::size_t k = 0; k < frames.size(); ++k)
            ASSERT_EQ(frames[k].at, static_cast<std::int64_t>(k));
        EXPECT_GE(reference.of(Report::Kind::Phoneme).size(), 4u);
        EXPECT_GE(reference.of(Report::Kind::Note).size(), 4u);
        EXPECT_GE(reference.of(Report::Kind::Phrase).size(), 2u);

        // Covers single samples, sizes that straddle hop borders, the exact hop of each rate (176
        // and 192) and one sample less than the reference block. Values and order must match
        // exactly, so no decision may depend on where a block ends.
        for (int block : {1, 2, 3, 17, 128, 176, 192, 256, 1000, 4095}) {
            SCOPED_TRACE(block);
            const RecordingSink other = analyse(audio, rate, block);
            ASSERT_EQ(other.reports.size(), reference.reports.size());
            EXPECT_TRUE(other.reports == reference.reports);
        }
    }
}

TEST(VocalAnalyzer, ProcessingAllocatesNothingAfterPrepare) {
    for (double rate : {44100.0, 48000.0}) {
        const auto audio = test::renderPhrase(phrase(), rate);
        VocalAnalyzer a;
        a.prepare(rate);
        CountingSink sink;
        test::AllocationCounter counter;
        // Both rounds and the reset after each are counted, so reset must not allocate either. The
        // counts checked afterwards prove that phonemes and notes were really detected; without
        // them a zero would say little about those paths.
        for (int round = 0; round < 2; ++round) {
            for (std::size_t pos = 0; pos + 256 <= audio.size(); pos += 256)
                a.process(audio.data() + pos, 256, sink);
            a.reset();
        }
        EXPECT_EQ(counter.count(), 0u);
        EXPECT_GT(sink.frames, 0);
        EXPECT_GT(sink.phonemes, 0);
        EXPECT_GT(sink.notes, 0);
    }
}

TEST(VocalAnalyzer, FramesStartAfterFiveHopsAndReportsComeInOrder) {
    const double rate = 48000.0;
    const auto audio = test::renderPhrase(phrase(), rate);
    VocalAnalyzer a;
    a.prepare(rate);
    RecordingSink sink;
    // 959 samples are one short of five hops, and the single sample that follows completes frame
    // 0. The audio is still in its opening silence, so that frame is the only report.
    a.process(audio.data(), 5 * 192 - 1, sink);
    EXPECT_TRUE(sink.reports.empty());
    a.process(audio.data() + 5 * 192 - 1, 1, sink);
    ASSERT_EQ(sink.reports.size(), 1u);
    EXPECT_EQ(sink.reports[0].at, 0);

    a.reset();
    sink.reports.clear();
    a.process(audio.data(), static_cast<int>(audio.size()), sink);
    // Within a frame: phrase, phonemes, at most one note, then the frame itself.
    int rank = 0, notesInFrame = 0;
    // rank holds the kind last seen in the current frame. Equal ranks pass, so several phonemes
    // may follow each other, but a phoneme after a note would be 1 after 2 and fail. The frame
    // report closes the group and sets both counters back.
    for (const Report& r : sink.reports) {
        const int order = r.kind == Report::Kind::Phrase ? 0 : r.kind == Report::Kind::Phoneme ? 1
                          : r.kind == Report::Kind::Note                                      ? 2
                                                                                              : 3;
        ASSERT_GE(order, rank);
        if (r.kind == Report::Kind::Note) {
            ASSERT_LE(++notesInFrame, 1);
        }
        rank = order;
        if (r.kind == Report::Kind::Frame) {
            rank = 0;
            notesInFrame = 0;
        }
    }
}

TEST(VocalAnalyzer, FramesDescribeTheVoice) {
    const double rate = 48000.0;
    const auto segments = phrase();
    const auto audio = test::renderPhrase(segments, rate);
    const RecordingSink sink = analyse(audio, rate, 256);
    const auto frames = sink.frames();
    const int hop = 192;

    // The middle of the first vowel: G3, clear, loud, AA.
    const int mid = frameOf(test::segmentStart(segments, 1) + 0.2, rate, hop);
    const ArticFrame& v = frames[static_cast<std::size_t>(mid)];
    EXPECT_NEAR(test::centsBetween(v.f0, 196.0), 0.0, 10.0);
    EXPECT_GT(v.clarity, 0.9f);
    EXPECT_GT(v.loudness, 0.8f);
    EXPECT_EQ(v.note, 55);
    // Named live at the vowel's first frames, while the smoothed formants are still settling.
    EXPECT_EQ(phonemeInfo(v.phoneme).phonemeClass, PhonemeClass::Vowel);
    EXPECT_GE(v.event, 0);
    EXPECT_GT(v.f1, 500.0f); // AA: an open vowel with a low F2
    EXPECT_LT(v.f2, 1300.0f);
    EXPECT_EQ(v.vowelTract[0], 0);
    EXPECT_NEAR(v.vowelWeight[0] + v.vowelWeight[1] + v.vowelWeight[2], 1.0f, 1e-5f);
    EXPECT_NEAR(v.cents, 0.0f, 10.0f);

    // The hiss: unvoiced, no note, formants held from the vowel, the high band dominant.
    const int h = frameOf(test::segmentStart(segments, 2) + 0.035, rate, hop);
    // The middle of the hiss lies 35 ms from either vowel, so a 40 ms pitch window around it, 20
    // ms to each side, still fits inside the hiss.
    const ArticFrame& s = frames[static_cast<std::size_t>(h)];
    EXPECT_EQ(s.f0, 0.0f);
    EXPECT_EQ(s.clarity, 0.0f);
    EXPECT_GT(s.sBand, s.shBand);
    // Formants are measured in voiced frames only; unvoiced ones hold the last values.
    for (std::size_t k = 1; k < frames.size(); ++k) {
        // A voiced frame may change the formants; an unvoiced one must equal its predecessor
        // exactly and so, link by link, the last voiced frame.
        if (frames[k].f0 > 0.0f)
            continue;
        ASSERT_EQ(frames[k].f1, frames[k - 1].f1);
        ASSERT_EQ(frames[k].f2, frames[k - 1].f2);
        ASSERT_EQ(frames[k].f3, frames[k - 1].f3);
    }

    // The opening silence.
    const ArticFrame& quiet = frames[10];
    // Frame 10 is 40 ms in, well inside the 0.25 s of silence. For both note and event, -1 means
    // none.
    EXPECT_EQ(quiet.f0, 0.0f);
    EXPECT_EQ(quiet.loudness, 0.0f);
    EXPECT_EQ(quiet.note, -1);
    EXPECT_EQ(quiet.phoneme, Phoneme::SIL);
    EXPECT_EQ(quiet.event, -1);
}

TEST(VocalAnalyzer, NotesAndPhonemesOfAPhrase) {
    for (double rate : {44100.0, 48000.0}) {
        SCOPED_TRACE(rate);
        const auto segments = phrase();
        const auto audio = test::renderPhrase(segments, rate);
        const RecordingSink sink = analyse(audio, rate, 128);
        const int hop = static_cast<int>(std::lround(0.004 * rate));

        std::vector<Report> ons;
        for (const Report& r : sink.of(Report::Kind::Note))
            if (r.note >= 0)
                ons.push_back(r);
        ASSERT_EQ(ons.size(), 4u);
        const int expected[] = {55, 57, 59, 60};
        // Leaves out segment 2, the hiss, and segment 4, the short silence, which start no note.
        const std::size_t segmentOf[] = {1, 3, 5, 6};
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(ons[i].note, expected[i]);
            const double onset = test::segmentStart(segments, segmentOf[i]) * rate;
            // Four hops are 16 ms: at 48 kHz the first note may lie up to 768 samples from 12000.
            EXPECT_NEAR(static_cast<double>(ons[i].at), onset, 4.0 * hop);
            EXPECT_GE(ons[i].velocity, 0.0f);
            EXPECT_LE(ons[i].velocity, 1.0f);
        }
        EXPECT_FALSE(ons[0].flag);
        EXPECT_TRUE(ons[3].flag); // the legato step sings on without a break

        // The first event is a vowel at its onset; a hiss is found between the first two vowels.
        const auto events = sink.of(Report::Kind::Phoneme);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events[0].event.phonemeClass, PhonemeClass::Vowel);
        EXPECT_NEAR(static_cast<double>(events[0].at), test::segmentStart(segments, 1) * rate, 3.0 * hop);
        bool hissFound = false;
        for (const Report& e : events)
            hissFound |= e.event.phonemeClass == PhonemeClass::Sibilant;
        EXPECT_TRUE(hissFound);
        // Indices count up from 0 in order of arrival, with no gaps or repeats.
        for (std::size_t i = 0; i < events.size(); ++i)
            EXPECT_EQ(events[i].event.index, static_cast<int>(i));
    }
}

TEST(VocalAnalyzer, PhrasesStartAtTheGateAndEndAfterAQuarterSecondBelowIt) {
    const double rate = 48000.0;
    const int hop = 192;
    // A short drop (0.1 s) keeps the phrase; the final silence ends it exactly 62 frames in.
    const std::vector<test::SungSegment> segments = {silence(0.2), sung(Phoneme::AA, 55, 0.4), silence(0.1),
                                                     sung(Phoneme::AA, 57, 0.4), silence(0.6)};
    const auto audio = test::renderPhrase(segments, rate);
    const RecordingSink sink = analyse(audio, rate, 512);
    const auto phrases = sink.of(Report::Kind::Phrase);
    // Two reports mean one phrase: had the drop of 25 frames ended it, a second start and end
    // would follow.
    ASSERT_EQ(phrases.size(), 2u);
    EXPECT_TRUE(phrases[0].flag);
    EXPECT_FALSE(phrases[1].flag);
    EXPECT_NEAR(static_cast<double>(phrases[0].at), 0.2 * rate, 3.0 * hop);

    // Find the first frame of the last below-gate run: the phrase ends 61 frames after it.
    const auto frames = sink.frames();
    std::size_t lastLoud = 0;
    // Later loud frames overwrite earlier ones, which leaves the end of the second note and not
    // the drop between the notes.
    for (std::size_t k = 0; k < frames.size(); ++k)
        if (frames[k].loudness > 0.0f)
            lastLoud = k;
    // The first quiet frame is lastLoud + 1, and the phrase ends 61 frames after that. With a last
    // loud frame of 275 the end would be 337 * 192 = 64704 samples.
    const std::int64_t expectedEnd = static_cast<std::int64_t>(lastLoud + 62) * hop;
    // Loudness is 0 below the gate, so the end lies 62 frames after the last frame above it (give or take the
    // frame whose loudness rounds to 0 right at the gate).
    EXPECT_NEAR(static_cast<double>(phrases[1].at), static_cast<double>(expectedEnd), 1.0 * hop);
    EXPECT_EQ(phrases[1].at % hop, 0);
}

TEST(VocalAnalyzer, NonFiniteSamplesCountAsSilenceAndLoudOnesAreClamped) {
    const double rate = 48000.0;
    auto clean = test::renderPhrase(phrase(), rate);
    auto damaged = clean;
    // Both copies change at the same places: zero in one, NaN and infinity by turns in the other
    // (1000 / 997 is 1, which is odd, so NaN comes first). Steps of 997 land on shifting positions
    // within the hops. Equal reports show that a non-finite sample acts exactly like 0.
    for (std::size_t i = 1000; i < clean.size(); i += 997) {
        clean[i] = 0.0f;
        damaged[i] = (i / 997) % 2 ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
    }
    EXPECT_TRUE(analyse(clean, rate, 256).reports == analyse(damaged, rate, 256).reports);

    // After the gain a sample of 0.5 becomes 500 and is held at 8, while 0.005 becomes 5 and
    // passes unchanged. The copy clamped beforehand must give the same reports.
    std::vector<float> loud(clean.size()), clamped(clean.size());
    for (std::size_t i = 0; i < clean.size(); ++i) {
        loud[i] = clean[i] * 1000.0f;
        clamped[i] = std::clamp(loud[i], -8.0f, 8.0f);
    }
    EXPECT_TRUE(analyse(loud, rate, 256).reports == analyse(clamped, rate, 256).reports);
}

TEST(VocalAnalyzer, TuningFollowsADetunedSingerWithoutFlippingSides) {
    const double rate = 48000.0;
    // 48 cents is the hard case: the pitch lies 2 cents from the midpoint between 55 and 56 and
    // could also be read as 56 with a tuning of -52.
    for (double detune : {30.0, -25.0, 48.0}) {
        SCOPED_TRACE(detune);
        const auto audio = test::renderPhrase(
            {silence(0.1), sung(Phoneme::AA, 55 + detune / 100.0, 2.5), silence(0.3)}, rate);
        VocalAnalyzer a;
        a.prepare(rate);
        RecordingSink sink;
        // Watch the estimate through the note: once settled it never jumps to the other side.
        float settled = 0.0f;
        for (std::size_t pos = 0; pos + 960 <= audio.size(); pos += 960) {
            a.process(audio.data() + pos, 960, sink);
            // The note sounds from 0.1 to 2.6 s, so the checks begin 0.9 s into it and stop before
            // it ends. A flip to the other side would be 100 cents off, against a tolerance of 6.
            if (pos > static_cast<std::size_t>(1.0 * rate) && pos < static_cast<std::size_t>(2.5 * rate)) {
                EXPECT_NEAR(a.tuningCents(), detune, 6.0);
                settled = a.tuningCents();
            }
        }
        EXPECT_NEAR(settled, detune, 6.0);
        // The note is the one sung, and its deviation is measured from the tuning-corrected pitch.
        const auto notes = sink.of(Report::Kind::Note);
        ASSERT_FALSE(notes.empty());
        EXPECT_EQ(notes[0].note, 55);
        const auto frames = sink.frames();
        const ArticFrame& f = frames[static_cast<std::size_t>(frameOf(2.0, rate, 192))];
        // The frame carries tuning in hundredths of a cent: 30 cents appear as 3000, give or take
        // 7 cents.
        EXPECT_NEAR(f.tuning, 100.0 * detune, 700.0);
        EXPECT_NEAR(f.cents, 0.0f, 8.0f);
    }
}

TEST(VocalAnalyzer, SpeakerScaleIsLearnedWithinBoundsOrFixedFromOutside) {
    const double rate = 48000.0;
    // Three seconds of one vowel are about 750 frames, enough for the scale to leave its starting
    // value of 1.08.
    const auto audio = test::renderPhrase({silence(0.1), sung(Phoneme::AA, 50, 3.0), silence(0.2)}, rate);
    VocalAnalyzer a;
    a.prepare(rate);
    CountingSink sink;
    a.process(audio.data(), static_cast<int>(audio.size()), sink);
    const float learned = a.speakerScale();
    EXPECT_GE(learned, 0.88f);
    EXPECT_LE(learned, 1.32f);
    EXPECT_NE(learned, 1.08f); // the synthetic voice has the reference F3, a scale near 1
    // Beside the running estimate, the plain mean of ln F3 over every frame that measured it: AA's 2440 Hz.
    EXPECT_GT(a.measuredF3Frames(), 500);
    // 0.06 in the logarithm is about 6 %, so the mean may lie between roughly 2300 and 2590 Hz.
    EXPECT_NEAR(a.meanLogF3(), std::log(2440.0), 0.06);

    a.setFixedScale(1.2f);
    EXPECT_FLOAT_EQ(a.speakerScale(), learned); // taken at the next reset
    // Puts the pending scale in force and clears the F3 count and mean.
    a.reset();
    EXPECT_FLOAT_EQ(a.speakerScale(), 1.2f);
    EXPECT_EQ(a.measuredF3Frames(), 0);
    EXPECT_EQ(a.meanLogF3(), 0.0);
    a.process(audio.data(), static_cast<int>(audio.size()), sink);
    EXPECT_FLOAT_EQ(a.speakerScale(), 1.2f);
    EXPECT_EQ(a.measuredF3Frames(), 0); // nothing is learned under a fixed scale
    // prepare keeps the fixed scale and applies it at once, with no reset needed.
    a.prepare(rate);
    EXPECT_FLOAT_EQ(a.fixedScale(), 1.2f);
    EXPECT_FLOAT_EQ(a.speakerScale(), 1.2f);

    // Zero gives up the fixed scale. The reset then returns to the starting value of 1.08, not to
    // the scale learned earlier.
    a.setFixedScale(0.0f);
    a.reset();
    EXPECT_FLOAT_EQ(a.speakerScale(), 1.08f);
}
