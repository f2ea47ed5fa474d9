// The vocal strip's rules on their own: layout, time format, header lines, waveform columns, pitch rows, the
// playhead band, the drag-out box, and the tables the editor's timer sets the strip and the status button by.

#include "ui/strip/StripRules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace quillmora;
using namespace quillmora::ui;

namespace {

using R = juce::Rectangle<int>;
using RF = juce::Rectangle<float>;

TEST(StripLayout, DesignSizeAndCrampedSizes) {
    struct Case {
        int w, h;
        R learn, clear, content;
    };
    // The inner area is the strip less 16 pixels at the sides and 12 at top and bottom. At 1148 by
    // 120 the buttons take 172 of its width, an 18 pixel gap follows, and the content gets 1148 -
    // 32 - 172 - 18 = 926. The gaps give way too: at height 70 the usable 46 leave 2 below the
    // learn button, so the 10 pixel gap shrinks to 2 and the clear button sits at 58 with no
    // height.
    const Case cases[] = {
        { 1148, 120, { 16, 12, 172, 44 }, { 16, 66, 172, 28 }, { 206, 12, 926, 96 } },
        // Narrow: the buttons take all the inner width, the content none.
        { 150, 120, { 16, 12, 118, 44 }, { 16, 66, 118, 28 }, { 134, 12, 0, 96 } },
        // Short: the learn button takes the usable height first, the clear button what is left.
        { 1148, 70, { 16, 12, 172, 44 }, { 16, 58, 172, 0 }, { 206, 12, 926, 46 } },
        // Too small for anything: nothing gets a negative size.
        { 10, 10, { 16, 12, 0, 0 }, { 16, 12, 0, 0 }, { 16, 12, 0, 0 } },
    };
    for (const auto& c : cases) {
        const auto layout = stripLayout(c.w, c.h);
        EXPECT_EQ(layout.learn, c.learn) << c.w << "x" << c.h;
        EXPECT_EQ(layout.clear, c.clear) << c.w << "x" << c.h;
        EXPECT_EQ(layout.content, c.content) << c.w << "x" << c.h;
    }
}

TEST(StripLayout, HeaderAndBodyRowsAtDesignSize) {
    // The rows are inset 14 pixels at the sides and 8 at top and bottom. The header takes 16
    // pixels, 2 are left free, and the body gets the rest: 108 - 8 - 38 = 62.
    const auto rows = contentRows(RF(206, 12, 926, 96));
    EXPECT_EQ(rows.header, RF(220, 20, 898, 16));
    EXPECT_EQ(rows.body, RF(220, 38, 898, 62));
    // The side insets need 28 pixels and only 10 exist, so the width stops at 0 instead of going
    // negative. Of the height, 20 - 16 = 4 remain; the header takes them and the body is left
    // empty at y 12.
    const auto tiny = contentRows(RF(0, 0, 10, 20));
    EXPECT_EQ(tiny.header, RF(14, 8, 0, 4));
    EXPECT_EQ(tiny.body, RF(14, 12, 0, 0));
}

TEST(StripText, TimeFormat) {
    // Seconds are cut, not rounded, so 59.999 stays 0:59 and does not jump to the next minute
    // early. Minutes run on past 59 with no hours field. Negative, NaN and infinite times read
    // 0:00, so no bad duration reaches the integer split into minutes and seconds.
    const std::pair<double, const char*> cases[] = {
        { 75.9, "1:15" }, { 600.0, "10:00" }, { 5.0, "0:05" }, { 0.0, "0:00" }, { 59.999, "0:59" },
        { 3600.0, "60:00" }, { -3.0, "0:00" }, { std::nan(""), "0:00" },
        { std::numeric_limits<double>::infinity(), "0:00" },
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(timeText(seconds), juce::String(text)) << seconds;
}

TEST(StripText, Headers) {
    EXPECT_EQ(waitingHeader(), "WAITING FOR PLAY  -  press play in your DAW and let the vocal play");
    EXPECT_EQ(listeningHeader(75.9), "LISTENING  1:15  -  learned when you stop the DAW (or press STOP)");
    EXPECT_EQ(untimedListeningHeader(0.0), "LISTENING  0:00  -  sing or play into the audio input, then press STOP");
    EXPECT_EQ(untimedListeningHeader(75.9), "LISTENING  1:15  -  sing or play into the audio input, then press STOP");
    EXPECT_EQ(emptyHeader(), "YOUR VOCAL");
    // Just the start of this text is pinned; the wording after the bracket can change without
    // failing the test.
    EXPECT_TRUE(typedWordsHeader().startsWith("TYPED WORDS  -  play chords (a MIDI keyboard"));
    EXPECT_EQ(emptyInvitation(), "Press LEARN VOCAL and play your song. Pellavine learns the vocal's melody, words "
                                 "and phrasing and renders the choir for it.");
}

TEST(StripText, LearningDotsChangeEveryFourthTick) {
    const char* dots[] = { "", ".", "..", "..." };
    // Twenty ticks cover the whole cycle of 16 and its wrap: counters 0 to 3 show no dots, 12 to
    // 15 show three, and 16 to 19 show none again.
    for (int counter = 0; counter < 20; ++counter)
        EXPECT_EQ(learningHeader(counter),
                  "LEARNING THE VOCAL" + juce::String(dots[(counter / 4) % 4]) + "  (melody, words, phrasing, key)")
            << counter;
}

TEST(StripText, LearnedHeaderByAlignment) {
    EXPECT_EQ(learnedHeader(75.9, 0, 0, 48000), "YOUR VOCAL  1:15");
    EXPECT_EQ(learnedHeader(75.9, 1, 0, 48000), "YOUR VOCAL  1:15   -   PLAY YOUR SONG: IT IS PLACED WHERE IT SITS");
    // The third argument is a start in samples and the fourth the rate that turns it into time:
    // 96000 / 48000 = 2 s, shown as 0:02. Alignments 0, 1 and 3 give texts without a start time.
    EXPECT_EQ(learnedHeader(75.9, 2, 96000, 48000), "YOUR VOCAL  1:15   -   STARTS AT 0:02 IN YOUR SONG");
    EXPECT_EQ(learnedHeader(75.9, 3, 0, 48000),
              "YOUR VOCAL  1:15   -   NOT FOUND IN THIS TRACK: PLAYS FROM THE SONG'S START");
    // No stored rate counts as one sample per second rather than a division by zero.
    EXPECT_EQ(learnedHeader(5, 2, 90, 0), "YOUR VOCAL  0:05   -   STARTS AT 1:30 IN YOUR SONG");
}

TEST(StripWaveform, BlocksLandOnTheirColumnsAndPastTheWindowAreDropped) {
    // 10 s window (nothing captured past 8.7 s), 48 kHz, 898 columns.
    std::vector<float> peaks(1000, 0.0f);
    // A repeating ramp from 0 to 0.006 gives neighbouring blocks different peaks, so a block put
    // on the wrong column can be noticed.
    for (std::size_t k = 0; k < peaks.size(); ++k) peaks[k] = 0.001f * static_cast<float>(k % 7);
    const auto columns = peakColumns(peaks, 48000.0, 5.0, 898);
    // This has to stop the test on failure, because the lines below index up to column 897.
    ASSERT_EQ(columns.size(), 898u);
    // A block holds 512 samples and covers about 0.958 of a column, so some columns receive two
    // blocks. The larger peak wins there, which is why the check is "at least" and not "equal".
    // Block 500, for example, starts at 5.333 s and lands on column 478.
    for (int k : { 0, 1, 93, 500, 937 }) {
        const auto column = static_cast<std::size_t>(k * 512.0 / 48000.0 / 10.0 * 898.0);
        EXPECT_GE(columns[column], peaks[static_cast<std::size_t>(k)]) << k;
    }
    // Block 937 (9.994 s) alone lands on the last column; block 938 starts at 10.005 s, outside the window.
    EXPECT_EQ(columns[897], peaks[937]);
    std::vector<float> late(939, 0.0f);
    // Its column would work out as 898, one past the last index, so the block has to be dropped
    // before anything is written. The peak of 1 stands out against the silent blocks if it is
    // folded into a column after all.
    late[938] = 1.0f;
    const auto lateColumns = peakColumns(late, 48000.0, 5.0, 898);
    for (float v : lateColumns) EXPECT_LT(v, 1.0f);
}

TEST(StripWaveform, ColumnKeepsItsLargestPeakAndWindowGrowsWithTheCapture) {
    // Blocks 0 and 1 share column 0 at 898 columns over 10 s.
    const auto columns = peakColumns({ 0.2f, 0.7f, 0.1f }, 48000.0, 1.0, 898);
    // Block 1 starts at 0.958 of a column and still truncates to 0, where its 0.7 beats the 0.2 of
    // block 0. Block 2 falls on column 1.
    EXPECT_EQ(columns[0], 0.7f);
    // The window is the captured time plus 3 seconds, but at least 10: 1 + 3 is raised to 10,
    // while 20 + 3 = 23 stands.
    EXPECT_DOUBLE_EQ(liveWindowSeconds(1.0), 10.0);
    EXPECT_DOUBLE_EQ(liveWindowSeconds(20.0), 23.0);
    // Without a rate nothing is placed.
    for (float v : peakColumns({ 1.0f }, 0.0, 1.0, 4)) EXPECT_EQ(v, -1.0f);
}

TEST(StripWaveform, PitchRowsClampToNotes36To84) {
    const RF body(220, 38, 898, 62);
    EXPECT_FLOAT_EQ(pitchRowY(30.0f, body), 100.0f);
    EXPECT_FLOAT_EQ(pitchRowY(36.0f, body), 100.0f);
    // Rows run linearly from the body's bottom at 100 for note 36 to its top at 38 for note 84.
    // Note 60 is 24 of 48 semitones up, so it sits at 100 - 31 = 69.
    EXPECT_FLOAT_EQ(pitchRowY(60.0f, body), 69.0f);
    EXPECT_FLOAT_EQ(pitchRowY(84.0f, body), 38.0f);
    EXPECT_FLOAT_EQ(pitchRowY(100.0f, body), 38.0f);
}

TEST(StripPlayhead, BandCoversTheLineAndItsGlow) {
    const R content(206, 12, 926, 96);
    // The band takes the content area and works out the body row itself, the same 220 to 1118 that
    // contentRows gives. It starts 4 pixels left of the line and is 9 wide, with one spare pixel
    // above and below the 62 pixel body.
    EXPECT_EQ(playheadBand(content, 0.0), R(216, 37, 9, 64));
    EXPECT_EQ(playheadBand(content, 1.0), R(1114, 37, 9, 64));
    // The painted glow runs from px - 2 to px + 3 and the body from y 38 to 100.
    const double px = 0.37 * 898 + 220;
    // A fractional position checks the rounding: the line is at 552.26, so its glow runs from
    // 550.26 to 555.26 and the band must reach from 550 to 556 in whole pixels.
    const auto band = playheadBand(content, 0.37);
    EXPECT_LE(band.getX(), std::floor(px - 2));
    EXPECT_GE(band.getRight(), std::ceil(px + 3));
    EXPECT_LE(band.getY(), 38);
    EXPECT_GE(band.getBottom(), 100);
    // A NaN position gives an empty rectangle, so no meaningless coordinate is converted to a
    // pixel.
    EXPECT_TRUE(playheadBand(content, std::nan("")).isEmpty());
}

TEST(StripDragBox, FollowsTheMouseAndStaysSixPixelsInside) {
    const R content(206, 12, 926, 96);
    // In the middle: centred on the mouse, 32 above it.
    EXPECT_EQ(dragBox({ 600, 80 }, 70.2f, true, content), RF(600 - 58.5f, 48, 117, 24));
    // The flag accounts for 18 pixels of width, 117 with it and 99 without. Both widths are whole
    // numbers although the label measures 70.2.
    EXPECT_EQ(dragBox({ 600, 80 }, 70.2f, false, content).getWidth(), 99.0f);
    // Near the right edge and the top.
    const auto right = dragBox({ 1130, 14 }, 70.0f, true, content);
    EXPECT_FLOAT_EQ(right.getRight(), 1132.0f - 6.0f);
    // The mouse at y 14 would put the box at -18, so it is held at the content's top plus the
    // margin, 12 + 6 = 18.
    EXPECT_FLOAT_EQ(right.getY(), 18.0f);
    // A label wider than the area shrinks the box to the area.
    const auto wide = dragBox({ 600, 80 }, 5000.0f, false, content);
    // The area inside the margins starts at 206 + 6 = 212 and is 926 - 12 = 914 wide.
    EXPECT_EQ(wide, RF(212, wide.getY(), 914, 24));
    // The height gives way like the width: a 20 pixel area less two margins leaves 8 of the usual
    // 24.
    const auto squat = dragBox({ 600, 80 }, 10.0f, false, R(0, 0, 100, 20));
    EXPECT_EQ(squat.getHeight(), 8.0f);
}

TEST(StripTables, LearnCaption) {
    struct Case {
        int learnState, count;
        bool analysing;
        double seconds;
        bool typed;
        const char* text;
    };
    // The rows fix an order of precedence. Learn state 1 comes first, even while analysing, and
    // the count picks waiting or listening. States 2 and 3 or a running analysis come next. After
    // that a vocal of zero or NaN length, or typed words, offers a first learn, and a real length
    // offers learning again.
    const Case cases[] = {
        { 1, 0, false, 0, false, "WAITING  -  STOP" },   { 1, 1, false, 0, false, "LISTENING  -  STOP" },
        { 1, 5, true, 9, false, "LISTENING  -  STOP" },  { 2, 0, false, 9, false, "LEARNING..." },
        { 3, 0, false, 9, false, "LEARNING..." },        { 0, 0, true, 9, false, "LEARNING..." },
        { 0, 0, false, 0, false, "LEARN VOCAL" },        { 0, 0, false, 9, true, "LEARN VOCAL" },
        { 0, 0, false, std::nan(""), false, "LEARN VOCAL" }, { 0, 0, false, 9, false, "LEARN AGAIN" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(learnCaption(c.learnState, c.count, c.analysing, c.seconds, c.typed), juce::String(c.text))
            << c.learnState << " " << c.count << " " << c.analysing << " " << c.seconds << " " << c.typed;
    // A take captured untimed listens from the press: it never reads as waiting, and nothing else changes.
    for (const auto& c : cases) {
        const bool waiting = juce::String(c.text) == "WAITING  -  STOP";
        EXPECT_EQ(learnCaption(c.learnState, c.count, c.analysing, c.seconds, c.typed, true),
                  juce::String(waiting ? "LISTENING  -  STOP" : c.text))
            << c.learnState << " " << c.count << " " << c.analysing << " " << c.seconds << " " << c.typed;
    }
}

TEST(StripTables, LastFullChoirWinsAndOtherStemsAreNeverOffered) {
    using F = QuillmoraProcessor::ExportFile;
    // Two full choirs with different folders show which one is taken: the later entry in the list,
    // even though another stem follows it.
    const std::vector<F> files = { { "Full Choir", juce::File("/tmp/a/Full Choir.wav") },
                                   { "Soprano", juce::File("/tmp/a/Soprano.wav") },
                                   { "Full Choir", juce::File("/tmp/b/Full Choir.wav") },
                                   { "Bass", juce::File("/tmp/a/Bass.wav") } };
    EXPECT_EQ(fullChoirFiles(files), juce::StringArray("/tmp/b/Full Choir.wav"));
    EXPECT_TRUE(fullChoirFiles({ { "Soprano", juce::File("/tmp/a/Soprano.wav") } }).isEmpty());
    EXPECT_TRUE(fullChoirFiles({}).isEmpty());
}

TEST(StripTables, TakeIsClampedToTheFourTakes) {
    // The value is cut towards zero and held within 0 to 3. The limit has to apply before the
    // conversion, since turning 1e30 or NaN into an int is undefined in C++.
    const std::pair<float, int> cases[] = { { -1.0f, 0 }, { -0.5f, 0 }, { 0.0f, 0 }, { 0.9f, 0 }, { 1.0f, 1 },
                                            { 2.99f, 2 }, { 3.0f, 3 },  { 7.0f, 3 }, { 1.0e30f, 3 },
                                            { std::nanf(""), 0 } };
    for (const auto& [raw, take] : cases) EXPECT_EQ(takeIndex(raw), take) << raw;
}

TEST(StripTables, DragLabel) {
    struct Case {
        const char* name;
        DragInputs in;
        bool ready, rendering;
        float progress;
        const char* label;
    };
    // The export progress is 0.4 in every case built here, so the rows that expect -1 also prove
    // that this value is passed on only while an export runs.
    auto make = [](int exportState, int studioState, bool current, bool found) {
        DragInputs in;
        in.exportState = exportState;
        in.studioState = studioState;
        in.exportCurrent = current;
        in.filesFound = found;
        in.cacheCurrent = true;
        in.exportProgress = 0.4f;
        return in;
    };
    DragInputs streaming = make(0, 1, false, false);
    streaming.renderedTo = 0.2f;
    // A rendered stretch from 0.3 to 0.5 is enough to invite playing, even though renderedTo is
    // left at its default.
    DragInputs span = make(0, 1, false, false);
    span.spanStart = 0.3f;
    span.spanEnd = 0.5f;
    // At 0.01 too little is rendered to invite playing, while 0.2 in the streaming case is enough.
    DragInputs barely = make(0, 1, false, false);
    barely.renderedTo = 0.01f;
    // This and the busy case copy the streaming one, so the learn state or the busy flag alone
    // must take away both the invitation to play and the rendering flag.
    DragInputs listening = streaming;
    listening.learnState = 1;
    DragInputs busy = streaming;
    busy.busy = true;
    // A finished render whose cache is out of date counts as still rendering; with a current cache
    // the same states would read as waiting to export.
    DragInputs stale = make(0, 2, false, false);
    stale.cacheCurrent = false;
    const Case cases[] = {
        { "ready", make(2, 2, true, true), true, false, -1.0f, "" },
        { "old key", make(2, 2, false, true), false, false, -1.0f, "PREPARING THE CHOIR..." },
        { "no full choir", make(2, 2, true, false), false, false, -1.0f, "PREPARING THE CHOIR..." },
        { "exporting", make(1, 2, false, false), false, false, 0.4f, "PREPARING THE CHOIR TO DRAG" },
        { "render failed", make(0, 3, false, false), false, false, -1.0f, "THE CHOIR COULD NOT RENDER" },
        { "streaming", streaming, false, true, -1.0f, "PRESS PLAY  -  HEAR IT AS IT RENDERS" },
        { "playable span", span, false, true, -1.0f, "PRESS PLAY  -  HEAR IT AS IT RENDERS" },
        { "barely started", barely, false, true, -1.0f, "RENDERING THE CHOIR" },
        { "listening", listening, false, false, -1.0f, "RENDERING THE CHOIR" },
        { "learning", busy, false, false, -1.0f, "RENDERING THE CHOIR" },
        { "never rendered", make(0, 0, false, false), false, false, -1.0f, "RENDERING THE CHOIR" },
        { "render not current", stale, false, false, -1.0f, "RENDERING THE CHOIR" },
        { "export failed", make(3, 2, false, false), false, false, -1.0f, "THE CHOIR'S FILE COULD NOT BE MADE" },
        { "waiting to export", make(0, 2, false, false), false, false, -1.0f, "PREPARING THE CHOIR..." },
    };
    for (const auto& c : cases) {
        const auto out = dragState(c.in);
        EXPECT_EQ(out.ready, c.ready) << c.name;
        EXPECT_EQ(out.rendering, c.rendering) << c.name;
        EXPECT_EQ(out.progress, c.progress) << c.name;
        EXPECT_EQ(out.label, juce::String(c.label)) << c.name;
    }
}

TEST(StripTables, StatusButtonText) {
    struct Case {
        int learnState;
        bool analysing, learned;
        int studio;
        bool cache;
        const char* text;
    };
    // Learning or analysing outranks everything, even a finished render. Without a learned vocal
    // the studio state does not matter. After that come studio state 3, then 1, and state 2 reads
    // as ready only with a current cache.
    const Case cases[] = {
        { 1, false, true, 2, true, "LEARNING" },      { 2, false, false, 0, false, "LEARNING" },
        { 3, false, true, 2, true, "LEARNING" },      { 0, true, true, 2, true, "LEARNING" },
        { 0, false, false, 2, true, "LEARN A VOCAL" }, { 0, false, true, 3, true, "RENDER AGAIN" },
        { 0, false, true, 1, true, "RENDERING THE CHOIR" }, { 0, false, true, 2, true, "CHOIR READY" },
        { 0, false, true, 2, false, "RENDERING" },    { 0, false, true, 0, false, "RENDERING" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(statusText(c.learnState, c.analysing, c.learned, c.studio, c.cache), juce::String(c.text))
            << c.learnState << c.analysing << c.learned << c.studio << c.cache;
}

TEST(StripProgress, CatchesUpRestartsAndCreepsBelowTheCeiling) {
    // A new render starts from 0 and catches up by a fifth of the gap.
    EXPECT_FLOAT_EQ(smoothProgress(0.7f, 0.5f, false), 0.1f);
    // The third argument says the render was already showing, so the step starts from the
    // displayed 0.1: 0.1 + 0.4 / 5 = 0.18.
    EXPECT_FLOAT_EQ(smoothProgress(0.1f, 0.5f, true), 0.18f);
    // 0.5 then 0.2: more than 0.25 below what is shown, so the display restarts.
    float d = 0.0f;
    for (int i = 0; i < 60; ++i) d = smoothProgress(d, 0.5f, true);
    EXPECT_GT(d, 0.49f);
    // The restart counts from 0, so the result is a fifth of 0.2, or 0.04, and not a slow slide
    // down from about 0.5.
    EXPECT_FLOAT_EQ(smoothProgress(d, 0.2f, true), 0.2f * 0.2f);
    // Stuck at p: each tick takes 1.36 % of the gap to p + 0.1.
    const float stuck = 0.495f;
    // A fifth of the remaining gap would add just 0.001 here. The creep adds about 0.00143, so the
    // bar keeps moving while the reported value stands still.
    const float next = smoothProgress(stuck, 0.5f, true);
    EXPECT_NEAR(next - stuck, (0.6f - stuck) * 0.0015f / 0.11f, 1e-6);
    d = 0.0f;
    // With 1.0 reported the creep would aim at 1.1, so the cap at 0.99 is what stops it, however
    // many ticks pass.
    for (int i = 0; i < 5000; ++i) d = smoothProgress(d, 1.0f, true);
    EXPECT_LE(d, 0.99f);
    EXPECT_GT(d, 0.98f);
    EXPECT_LE(smoothProgress(0.985f, 1.0f, true), 0.99f);
    // A reported NaN leaves the display where it was.
    EXPECT_FLOAT_EQ(smoothProgress(0.4f, std::nanf(""), true), 0.4f);
}

}  // namespace
