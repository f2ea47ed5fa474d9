/*
 * Works out the strip's rectangles, captions and small state decisions from plain arguments.
 * Nothing is kept between calls: smoothProgress, for one, gets its previous value back from the
 * caller. VocalStrip lays itself out with stripLayout, paints inside contentRows, and turns a
 * filled DragInputs into labels and flags through dragState. Several functions share geometry by
 * repeating the same numbers, so contentRows and playheadBand have to change together.
 */
#include "ui/strip/StripRules.h"

#include <algorithm>
#include <cmath>

namespace quillmora::ui {

namespace {

// Samples behind one live peak. It has to equal the constant of the same name in VocalStrip.cpp,
// where the peaks are made, or the waveform drifts away from the pitch trace.
constexpr int kPeakBlock = 512;

}  // namespace

// Each size is cut from what the previous ones left, so a tiny strip yields empty rectangles and
// not negative ones. At 600 by 120 the buttons are 172 wide, the content starts at x 206 and is
// 378 wide, and the second button sits at y 66 with height 28.
StripLayout stripLayout(int width, int height) {
    const int inner = std::max(0, width - 32);
    const int buttonWidth = std::min(inner, 172);
    const int usable = std::max(0, height - 24);
    const int learnHeight = std::min(usable, 44);
    // The first button takes its height before the gap and the second button do: at height 70,
    // usable is 46, leaving a gap of 2 and nothing for the second button.
    const int gap = std::min(usable - learnHeight, 10);
    const int spacing = std::min(inner - buttonWidth, 18);
    StripLayout layout;
    layout.learn = { 16, 12, buttonWidth, learnHeight };
    layout.clear = { 16, 12 + learnHeight + gap, buttonWidth, std::min(usable - learnHeight - gap, 28) };
    layout.content = { 16 + buttonWidth + spacing, 12, inner - buttonWidth - spacing, usable };
    return layout;
}

// Insets 14 at the sides and 8 above and below. A content height of 96 leaves 80: a header of 16,
// a gap of 2 and a body of 62.
ContentRows contentRows(juce::Rectangle<float> content) {
    const float x = content.getX(), y = content.getY();
    const float tw = std::max(0.0f, content.getWidth() - 28.0f);
    const float hh = std::max(0.0f, content.getHeight() - 16.0f);
    const float th = std::min(hh, 16.0f);
    const float gap = std::min(2.0f, hh - th);
    return { { x + 14.0f, y + 8.0f, tw, th }, { x + 14.0f, y + 8.0f + th + gap, tw, hh - th - gap } };
}

juce::String timeText(double seconds) {
    // A day of minutes is far beyond any vocal; the cap keeps the conversion defined for absurd inputs.
    if (!std::isfinite(seconds) || seconds < 0.0) seconds = 0.0;
    // Fractions are dropped, not rounded, and minutes never roll over into hours: 125.9 gives 2:05
    // and 3725 gives 62:05.
    const auto whole = static_cast<std::int64_t>(std::min(seconds, 1.0e12));
    const std::int64_t minutes = whole / 60;
    const std::int64_t rest = whole - 60 * minutes;
    return juce::String(minutes) + ":" + juce::String(rest).paddedLeft('0', 2);
}

juce::String waitingHeader() { return "WAITING FOR PLAY  -  press play in your DAW and let the vocal play"; }

juce::String listeningHeader(double capturedSeconds) {
    return "LISTENING  " + timeText(capturedSeconds) + "  -  learned when you stop the DAW (or press STOP)";
}

juce::String untimedListeningHeader(double capturedSeconds) {
    return "LISTENING  " + timeText(capturedSeconds) + "  -  sing or play into the audio input, then press STOP";
}

juce::String learningHeader(int frameCounter) {
    // The second remainder keeps the result in 0..3 for a negative counter too: -5 gives -1, then
    // 3.
    const int dots = ((frameCounter / 4) % 4 + 4) % 4;
    return "LEARNING THE VOCAL" + juce::String::repeatedString(".", dots) + "  (melody, words, phrasing, key)";
}

juce::String typedWordsHeader() {
    return "TYPED WORDS  -  play chords (a MIDI keyboard, or the keyboard in MORE > HARMONY & WORDS): each chord "
           "sings the next syllable";
}

juce::String emptyHeader() { return "YOUR VOCAL"; }

juce::String emptyInvitation() {
    return juce::String("Press LEARN VOCAL and play your song. ") + "Pellavine" +
           " learns the vocal's melody, words and phrasing and renders the choir for it.";
}

juce::String learnedHeader(double seconds, int alignState, std::int64_t alignedStart, double storedRate) {
    juce::String text = "YOUR VOCAL  " + timeText(seconds);
    switch (alignState) {
    case 1: text << "   -   PLAY YOUR SONG: IT IS PLACED WHERE IT SITS"; break;
    case 2:
        // The start is a sample position at storedRate, so 441000 at 44100 reads 0:10. The floor
        // of 1 prevents a division by zero.
        text << "   -   STARTS AT "
             << timeText(static_cast<double>(alignedStart) / std::max(1.0, storedRate)) << " IN YOUR SONG";
        break;
    case 3: text << "   -   NOT FOUND IN THIS TRACK: PLAYS FROM THE SONG'S START"; break;
    default: break;
    }
    return text;
}

// The width stands for 10 seconds until about 8.7 are captured, then keeps 15 percent of headroom:
// 20 seconds captured give a window of 23.
double liveWindowSeconds(double capturedSeconds) { return std::max(10.0, 1.15 * capturedSeconds); }

std::vector<float> peakColumns(const std::vector<float>& livePeaks, double sampleRate, double capturedSeconds,
                               int columns) {
    const int n = std::max(1, columns);
    std::vector<float> result(static_cast<std::size_t>(n), -1.0f);
    // Written as a negation so that a NaN rate is turned away as well.
    if (!(sampleRate > 0.0)) return result;
    const double window = liveWindowSeconds(capturedSeconds);
    for (std::size_t k = 0; k < livePeaks.size(); ++k) {
        // Block start in seconds, as a share of the window, times the columns: block 100 at 48000
        // with a 10 second window and 100 columns gives 10.67, so column 10.
        const double column = static_cast<double>(kPeakBlock) * static_cast<double>(k) / sampleRate / window * n;
        if (!(column < static_cast<double>(n))) continue;
        auto& slot = result[static_cast<std::size_t>(column)];
        // Slots start at -1, so a silent block still raises its column to 0 and stays distinct
        // from a column without data.
        slot = std::max(slot, livePeaks[k]);
    }
    return result;
}

float pitchRowY(float note, juce::Rectangle<float> body) {
    // Note 60 gives 0.5, the middle of the body. A non-finite note is put at the bottom, since
    // clamp would pass NaN through.
    const float row = std::isfinite(note) ? std::clamp((note - 36.0f) / 48.0f, 0.0f, 1.0f) : 0.0f;
    return body.getBottom() - row * body.getHeight();
}

juce::Rectangle<int> playheadBand(juce::Rectangle<int> content, double fraction) {
    if (!std::isfinite(fraction)) return {};
    // Repeats contentRows in whole pixels: c is the height inside the insets, d the header plus
    // its gap.
    const int c = std::max(0, content.getHeight() - 16);
    const int d = std::min(c, 18);
    const double top = content.getY() + 8 + d;
    const double px = fraction * std::max(0, content.getWidth() - 28) + content.getX() + 14;
    // Far outside the window the band is of no use, and the clamp keeps the integer conversion defined.
    const double clampedPx = std::clamp(px, -1.0e6, 1.0e6);
    // The painted glow runs from 2 pixels left of the position to 3 right of it; these margins and
    // the extra pixel below cover it after rounding. A position of 395 gives x 391 and width 9.
    const int x0 = static_cast<int>(std::floor(clampedPx - 3.0));
    const int y0 = static_cast<int>(std::floor(top));
    const int x1 = static_cast<int>(std::ceil(clampedPx + 4.0));
    const int y1 = static_cast<int>(std::ceil(top + c - d));
    return { x0 - 1, y0 - 1, std::max(0, x1 - x0 + 2), std::max(0, y1 - y0 + 2) };
}

juce::Rectangle<float> dragBox(juce::Point<float> mouse, float labelWidth, bool ready, juce::Rectangle<int> content) {
    const float width = std::ceil(labelWidth) + (ready ? 46.0f : 28.0f);
    const float height = 24.0f;
    const auto area = content.reduced(6).toFloat();
    // Shrinking to the area first keeps each clamp's upper bound from falling below its lower one.
    const float w = std::min(width, area.getWidth());
    const float h = std::min(height, area.getHeight());
    const float x = std::clamp(mouse.x - width / 2.0f, area.getX(), area.getRight() - w);
    // With a height of 24, the box ends 8 pixels above the mouse unless the top edge pushes it
    // down.
    const float y = std::clamp(mouse.y - 32.0f, area.getY(), area.getBottom() - h);
    return { x, y, w, h };
}

juce::String learnCaption(int learnState, int captureCount, bool analysing, double seconds, bool typedWords,
                          bool untimed) {
    // Listening is tested before analysing, so the caption offers STOP for as long as the state is
    // 1.
    if (learnState == 1) return captureCount == 0 && !untimed ? "WAITING  -  STOP" : "LISTENING  -  STOP";
    if (analysing || learnState >= 2) return "LEARNING...";
    if (!(seconds > 0.0) || typedWords) return "LEARN VOCAL";
    return "LEARN AGAIN";
}

juce::StringArray fullChoirFiles(const std::vector<QuillmoraProcessor::ExportFile>& files) {
    juce::StringArray paths;
    for (const auto& entry : files)
        if (entry.name == "Full Choir") paths = juce::StringArray(entry.file.getFullPathName());
    return paths;
}

int takeIndex(float raw) {
    // Both range tests come before the cast, which is undefined for NaN or huge values. NaN gives
    // 0, and 2.9 gives 2.
    if (!(raw > 0.0f)) return 0;
    if (raw >= 3.0f) return 3;
    return static_cast<int>(raw);
}

DragState dragState(const DragInputs& in) {
    DragState out;
    out.ready = in.exportState == 2 && in.exportCurrent && in.filesFound;
    out.rendering = !in.busy && in.studioState == 1 && in.learnState != 1;
    // The first match wins, so a running export hides a failed render. An export that is finished
    // but stale falls through to the render states. Progress stays at -1, meaning no bar, except
    // while exporting.
    if (out.ready) {
        out.label = {};
    } else if (in.exportState == 1) {
        out.label = "PREPARING THE CHOIR TO DRAG";
        out.progress = in.exportProgress;
    } else if (in.studioState == 3) {
        out.label = "THE CHOIR COULD NOT RENDER";
    } else if (out.rendering && (in.renderedTo > 0.01f || in.spanStart < in.spanEnd)) {
        // Offered once more than 1 percent is rendered or a non-empty span is ready.
        out.label = "PRESS PLAY  -  HEAR IT AS IT RENDERS";
    } else if (in.studioState != 2 || !in.cacheCurrent) {
        out.label = "RENDERING THE CHOIR";
    } else if (in.exportState == 3) {
        out.label = "THE CHOIR'S FILE COULD NOT BE MADE";
    } else {
        out.label = "PREPARING THE CHOIR...";
    }
    return out;
}

juce::String statusText(int learnState, bool analysing, bool vocalLearned, int studioState, bool cacheCurrent) {
    // Learning outranks whatever the previous vocal's render reports.
    if ((learnState >= 1 && learnState <= 3) || analysing) return "LEARNING";
    if (!vocalLearned) return "LEARN A VOCAL";
    if (studioState == 3) return "RENDER AGAIN";
    if (studioState == 1) return "RENDERING THE CHOIR";
    if (studioState == 2 && cacheCurrent) return "CHOIR READY";
    return "RENDERING";
}

float smoothProgress(float displayed, float progress, bool shown) {
    float d = displayed;
    // A fall of more than 0.25 is taken as a new render; a smaller one leaves the shown value
    // where it is.
    if (!shown || d > progress + 0.25f) d = 0.0f;
    if (progress - 0.01f > d)
        d += (progress - d) * 0.2f;
    else
        d += std::max(0.0f, progress + 0.1f - d) * 0.0015f / 0.11f;
    // Catching up on a reported 1 would otherwise pass the ceiling the creep keeps to.
    return std::min(d, 0.99f);
}

}  // namespace quillmora::ui
