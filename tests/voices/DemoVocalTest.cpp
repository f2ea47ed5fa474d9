/*
 * Renders short demo vocals and checks the audio against the timeline returned with it. In the
 * main test a pitch tracker listens to the samples, and the median pitch inside each timeline note
 * must match the note asked for in the spec. Other tests compare repeated renders, walk the
 * articulation frames beside the notes, and lay notes on a lyric timeline without rendering audio.
 * The last ones feed silent lyrics and unusable numbers, which must give silence or an empty
 * result.
 */
#include "voices/DemoVocal.h"

#include "analysis/PitchTracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillmora {
namespace {

// An empty buffer gives 0. A NaN sample is passed over, because std::max keeps its first argument
// when the comparison is false, so finiteness needs its own check.
float peakOf(const std::vector<float>& audio) {
    float peak = 0.0f;
    for (const float s : audio)
        peak = std::max(peak, std::fabs(s));
    return peak;
}

// Median of the tracked pitch (cents relative to `midi`) over the central part of [start, start + length).
bool medianCents(const std::vector<float>& hz, double rate, std::int64_t start, std::int32_t length, int midi,
                 float& cents) {
    // The pitch near a note's edges is left out. A note of 24000 samples starting at 0 is judged
    // on roughly samples 7200 to 20400, which at 48 kHz is about 28 tracker frames.
    const double from = static_cast<double>(start) + 0.3 * length;
    const double to = static_cast<double>(start) + 0.85 * length;
    std::vector<float> values;
    for (std::size_t k = 0; k < hz.size(); ++k) {
        const double at = static_cast<double>(k) * 0.01 * rate; // 100 frames per second
        // Frames with no pitch hold 0 or less and would break the logarithm. A4 is MIDI 69, or
        // 6900 cents, so 440 Hz gives 0 against note 69 and 100 against note 68.
        if (at >= from && at <= to && hz[k] > 0.0f)
            values.push_back(1200.0f * std::log2(hz[k] / 440.0f) + 6900.0f - 100.0f * static_cast<float>(midi));
    }
    // Too few voiced frames is a failure, and `cents` is then left as it was. The check also keeps
    // the median from reading an empty vector.
    if (values.size() < 3)
        return false;
    // Only the middle element has to be in place, so a full sort is not needed. With an even count
    // this picks the upper of the two middle values.
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    cents = values[values.size() / 2];
    return true;
}

class DemoAtRate : public ::testing::TestWithParam<double> {};

TEST_P(DemoAtRate, SingsTheSongsNotesAtHalfScale) {
    const double rate = GetParam();
    const DemoVocalSpec spec = demoWeWillRiseAgain();
    const DemoVocal demo = renderDemoVocal(spec, rate);

    ASSERT_GT(demo.timeline.totalSamples, 0);
    ASSERT_EQ(demo.audio.size(), static_cast<std::size_t>(demo.timeline.totalSamples));
    EXPECT_NEAR(peakOf(demo.audio), 0.5f, 1e-6f);
    // The hop is 4 ms rounded to whole samples: 176 at 44.1 kHz, 192 at 48 kHz and 384 at 96 kHz.
    // The floor of 16 does not come into play at these rates.
    EXPECT_EQ(demo.timeline.hop, std::max(16, static_cast<int>(std::lround(0.004 * rate))));
    for (const float s : demo.audio)
        ASSERT_TRUE(std::isfinite(s));

    // The notes are the ten groups in order, melismas tied.
    std::vector<int> expected;
    std::vector<std::uint8_t> tied;
    for (const auto& group : spec.notes)
        for (std::size_t i = 0; i < group.size(); ++i) {
            expected.push_back(group[i]);
            tied.push_back(i > 0 ? 1 : 0);
        }
    // The sizes are asserted, not just expected, because the loop below indexes the notes by
    // position in `expected`.
    ASSERT_EQ(demo.timeline.syllables.size(), spec.notes.size());
    ASSERT_EQ(demo.timeline.notes.size(), expected.size());

    std::vector<float> hz, clarity;
    trackPitch(demo.audio, rate, hz, clarity);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const LeadNote& n = demo.timeline.notes[i];
        EXPECT_EQ(n.note, expected[i]) << "note " << i;
        EXPECT_EQ(n.continuation, tied[i]) << "note " << i;
        float cents = 0.0f;
        ASSERT_TRUE(medianCents(hz, rate, n.start, n.length, expected[i], cents)) << "note " << i << " unvoiced";
        // 50 cents is half a semitone, so within this limit the expected note is still the nearest
        // one.
        EXPECT_LT(std::fabs(cents), 50.0f) << "note " << i << " (MIDI " << expected[i] << ") at " << rate;
    }

    // Only whole blocks are rendered.
    const std::int64_t block = rate > 60000.0 ? 64 : 32;
    // Integer division rounds down to the last whole block. A total of 1000 with blocks of 32
    // gives 992, so samples 992 to 999 must be exactly zero; an exact multiple leaves nothing to
    // check.
    for (std::int64_t i = demo.timeline.totalSamples / block * block; i < demo.timeline.totalSamples; ++i)
        ASSERT_EQ(demo.audio[static_cast<std::size_t>(i)], 0.0f);
}

// 96 kHz is the rate that takes the 64-sample block branch.
INSTANTIATE_TEST_SUITE_P(Rates, DemoAtRate, ::testing::Values(44100.0, 48000.0, 96000.0));

TEST(DemoVocal, RepeatsExactly) {
    const DemoVocal a = renderDemoVocal(demoWeWillRiseAgain(), 44100.0);
    const DemoVocal b = renderDemoVocal(demoWeWillRiseAgain(), 44100.0);
    // Without this, two empty texts would count as a match.
    EXPECT_FALSE(a.timeline.toText().empty());
    EXPECT_EQ(a.timeline.toText(), b.timeline.toText());
    EXPECT_EQ(a.audio, b.audio);
}

TEST(DemoVocal, VoicedFramesCarryTheNoteInForce) {
    const DemoVocal demo = renderDemoVocal(demoWeWillRiseAgain(), 48000.0);
    const PhonemeTimeline& tl = demo.timeline;
    std::size_t note = 0;
    for (std::size_t k = 0; k < tl.frames.size(); ++k) {
        const std::int64_t at = static_cast<std::int64_t>(k) * tl.hop;
        // Moves to the last note that has started by this frame. The index never goes back, so
        // notes must be ordered by start; before the first start, note 0 counts as the one in
        // force.
        while (note + 1 < tl.notes.size() && tl.notes[note + 1].start <= at)
            ++note;
        const ArticFrame& f = tl.frames[k];
        if (f.clarity <= 0.0f)
            continue;
        ASSERT_EQ(f.note, tl.notes[note].note) << "frame " << k;
        // The frame holds the plain equal-tempered pitch to within 0.001 Hz, about 261.626 Hz for
        // note 60, with no vibrato or glide mixed in.
        ASSERT_NEAR(f.f0, 440.0 * std::exp2((tl.notes[note].note - 69) / 12.0), 1e-3) << "frame " << k;
    }
}

TEST(DemoVocal, DefaultSpec) {
    const DemoVocalSpec spec;
    EXPECT_EQ(spec.lyrics, "we will rise again");
    EXPECT_EQ(spec.notes, (std::vector<std::vector<std::int32_t>>{{60}, {62}, {64}, {62}, {60}}));
    EXPECT_DOUBLE_EQ(spec.syllableSeconds, 0.55);
    EXPECT_EQ(spec.section, 2);
    EXPECT_FLOAT_EQ(spec.vibrato, 0.45f);
    EXPECT_FLOAT_EQ(spec.power, 0.55f);
    EXPECT_EQ(spec.seed, 54176u);

    const DemoVocalSpec song = demoWeWillRiseAgain();
    EXPECT_EQ(song.lyrics, "we will rise again, we will rise again");
    EXPECT_DOUBLE_EQ(song.syllableSeconds, 0.6);
    EXPECT_EQ(song.section, spec.section);
    EXPECT_EQ(song.seed, spec.seed);
}

TEST(DemoNotes, ExtraSyllablesRepeatTheLastNoteAndMelismasSplitTheNucleus) {
    PhonemeTimeline tl = PhonemeTimeline::fromLyrics("la la la", 48000.0, 0.5, 60);
    ASSERT_EQ(tl.syllables.size(), 3u);
    // Two groups for three syllables cover a melisma, an empty group and a missing group at once,
    // giving 2 + 1 + 1 notes.
    layDemoNotes(tl, {{62, 65}, {}});
    ASSERT_EQ(tl.notes.size(), 4u);

    // "la": L is voiced, so the first note starts on it; the nucleus splits in two equal parts.
    const Syllable& first = tl.syllables[0];
    ASSERT_EQ(first.onset.size(), 1u);
    // The division drops a remainder, which falls to the second note: a nucleus of 101 samples
    // splits into 50 and 51.
    const std::int32_t part = first.nucleus.length / 2;
    EXPECT_EQ(tl.notes[0].start, first.onset[0].start);
    EXPECT_EQ(tl.notes[0].start + tl.notes[0].length, first.nucleus.start + part);
    EXPECT_EQ(tl.notes[0].note, 62);
    EXPECT_EQ(tl.notes[0].continuation, 0);
    EXPECT_EQ(tl.notes[1].start, first.nucleus.start + part);
    EXPECT_EQ(tl.notes[1].start + tl.notes[1].length, first.nucleus.start + first.nucleus.length);
    EXPECT_EQ(tl.notes[1].note, 65);
    EXPECT_EQ(tl.notes[1].continuation, 1);

    // An empty group and a missing one sing the note last used.
    for (std::size_t i = 2; i < 4; ++i) {
        // The first syllable took two notes, so from here on note i belongs to syllable i - 1.
        const Syllable& s = tl.syllables[i - 1];
        EXPECT_EQ(tl.notes[i].note, 65);
        EXPECT_EQ(tl.notes[i].continuation, 0);
        EXPECT_EQ(tl.notes[i].start, s.onset[0].start);
        EXPECT_EQ(tl.notes[i].start + tl.notes[i].length, s.nucleus.start + s.nucleus.length);
    }
    for (const LeadNote& n : tl.notes) {
        EXPECT_FLOAT_EQ(n.velocity, 0.8f);
        EXPECT_EQ(n.syllable, -1);
        EXPECT_FLOAT_EQ(n.cents, 0.0f);
    }
}

TEST(DemoNotes, VoicedCodaExtendsTheNoteAndTheFirstSyllableStartsAt60) {
    // "sun": S is unvoiced (the note starts on the vowel), N is voiced (the note runs through it).
    PhonemeTimeline tl = PhonemeTimeline::fromLyrics("sun", 48000.0, 0.5, 60);
    ASSERT_EQ(tl.syllables.size(), 1u);
    const Syllable& s = tl.syllables[0];
    ASSERT_EQ(s.coda.size(), 1u);
    // With no groups at all there is no earlier note to repeat, so the starting value of 60 is
    // sung.
    layDemoNotes(tl, {});
    ASSERT_EQ(tl.notes.size(), 1u);
    EXPECT_EQ(tl.notes[0].note, 60);
    EXPECT_EQ(tl.notes[0].start, s.nucleus.start);
    EXPECT_EQ(tl.notes[0].start + tl.notes[0].length, s.coda[0].start + s.coda[0].length);
}

TEST(DemoVocal, SilentLyricsGiveUnscaledSilence) {
    DemoVocalSpec spec;
    // Punctuation alone takes up time but yields no notes. Scaling to the 0.5 peak must be skipped
    // here, since the peak to divide by is 0.
    spec.lyrics = ", ,";
    const DemoVocal demo = renderDemoVocal(spec, 48000.0);
    ASSERT_GT(demo.timeline.totalSamples, 0);
    ASSERT_EQ(demo.audio.size(), static_cast<std::size_t>(demo.timeline.totalSamples));
    EXPECT_TRUE(demo.timeline.notes.empty());
    EXPECT_EQ(peakOf(demo.audio), 0.0f);
}

TEST(DemoVocal, UnusableRatesAndSyllableLengthsGiveNothing) {
    // NaN makes ordinary comparisons false, so a test such as rate <= 0 does not catch it. The
    // huge value checks the upper end.
    for (const double rate : {0.0, -48000.0, std::nan(""), 1e9}) {
        const DemoVocal demo = renderDemoVocal(demoWeWillRiseAgain(), rate);
        EXPECT_TRUE(demo.audio.empty()) << rate;
        EXPECT_EQ(demo.timeline.totalSamples, 0) << rate;
    }
    for (const double seconds : {0.0, -1.0, std::nan(""), 1e12}) {
        DemoVocalSpec spec = demoWeWillRiseAgain();
        spec.syllableSeconds = seconds;
        EXPECT_TRUE(renderDemoVocal(spec, 48000.0).audio.empty()) << seconds;
    }
}

} // namespace
} // namespace quillmora
