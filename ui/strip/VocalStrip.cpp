/*
 * Paints the vocal strip and runs its learn and clear buttons and the drag-out of the rendered
 * files. On each tick update copies the processor's state into members, and the painting and mouse
 * code work mostly from those copies. While learnState is 1, captureFrame condenses the capture
 * buffer into livePeaks and pitchTrace, which the listening and learning views draw. A learnState
 * of 0 is idle and 2 or more means the take is being learned; learn moves it from 0 to 1 and from
 * 1 to 2. Shared processor data is touched under stateLock, while counters and states are read as
 * atomics.
 */
#include "ui/strip/VocalStrip.h"

#include "params/EngineParams.h"
#include "ui/Palette.h"
#include "ui/Theme.h"
#include "ui/strip/StripRules.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace quillmora::ui {

namespace {

// The top byte is alpha, about 60 percent, so what lies behind the strip shows through.
const juce::Colour kWell { 0x9a050608u };
const juce::Colour kAccent = colour::gold;
const juce::Colour kText = colour::text;
const juce::Colour kDim = colour::dim;

// One entry of livePeaks covers this many samples; peakColumns in StripRules.cpp places the
// entries by its own copy of the number.
constexpr int kPeakBlock = 512;

// The cast selects JUCE's overload taking 0 to 255 and not the float one taking 0 to 1.
juce::Colour withAlphaByte(juce::Colour c, int alpha) { return c.withAlpha(static_cast<juce::uint8>(alpha)); }

}  // namespace

VocalStrip::VocalStrip(QuillmoraProcessor& owner) : processor(owner) {
    learnButton.getProperties().set("accent", true);
    if (owner.capturesUntimed())
        learnButton.setTooltip(juce::String("Press, then sing or play your vocal into the audio input: ") +
                               "Pellavine" + " listens to it and learns it (melody, words, phrasing). Press again "
                               "when the vocal ends.");
    else
        learnButton.setTooltip(juce::String("Press, then play your song in the DAW: ") + "Pellavine" +
                               " listens to the vocal and learns it (melody, words, phrasing). It is learned when "
                               "you stop.");
    learnButton.onClick = [this] { learn(); };
    clearButton.setTooltip("Forget the learned vocal (and its choir).");
    clearButton.onClick = [this] { clear(); };
    addAndMakeVisible(learnButton);
    addAndMakeVisible(clearButton);
    // The false tells the receiving program that it may not move the files, so the exported
    // originals stay in place. The callback is passed on because mouseDrag relies on it to learn
    // that the drag has ended.
    externalDrag = [this](const juce::StringArray& files, std::function<void()> ended) {
        juce::DragAndDropContainer::performExternalDragDropOfFiles(files, false, this, std::move(ended));
    };
}

VocalStrip::~VocalStrip() = default;

void VocalStrip::resized() {
    const StripLayout layout = stripLayout(getWidth(), getHeight());
    learnButton.setBounds(layout.learn);
    clearButton.setBounds(layout.clear);
    contentArea = layout.content;
}

// Falls back from the host's rate to the processor's stored one and then to 48000, so callers can
// divide by the result without a zero check.
double VocalStrip::captureRate() const {
    const double host = processor.getSampleRate();
    if (host > 0.0) return host;
    return processor.sampleRate > 0.0 ? processor.sampleRate : 48000.0;
}

// Asks for no repaint itself: when the header text changes as a result, the next update notices it
// through shown().
void VocalStrip::setAlignment(int state, std::int64_t start) {
    alignState = state;
    alignedStart = start;
}

// The cases stand in the same order as those in paint, which draws this text with a colour and
// body of its own choosing. A state added to one needs adding to the other.
juce::String VocalStrip::headerText() const {
    const int learnState = processor.learnState.load();
    if (learnState == 1) {
        const int count = processor.captureLength.load();
        if (processor.capturesUntimed()) return untimedListeningHeader(count / captureRate());
        return count == 0 ? waitingHeader() : listeningHeader(count / captureRate());
    }
    // The text changes with frameCounter every fourth tick, and that change alone is enough to
    // make update repaint the strip while learning.
    if (processor.analysing.load() || learnState >= 2) return learningHeader(frameCounter);
    if (overview.typed) return typedWordsHeader();
    if (!(overview.seconds > 0.0)) return emptyHeader();
    return learnedHeader(overview.seconds, alignState, alignedStart, processor.sampleRate);
}

// --- Painting ---------------------------------------------------------------------------------------------------

void VocalStrip::paint(juce::Graphics& g) {
    const auto area = contentArea.toFloat();
    g.setColour(kWell);
    g.fillRoundedRectangle(area, 12.0f);
    g.setColour(withAlphaByte(juce::Colours::white, 0x0d));
    // Moving the rectangle in by half a pixel keeps the one-pixel outline inside the well and on
    // whole pixels.
    g.drawRoundedRectangle({ area.getX() + 0.5f, area.getY() + 0.5f, std::max(0.0f, area.getWidth() - 1.0f),
                             std::max(0.0f, area.getHeight() - 1.0f) },
                           12.0f, 1.0f);

    Theme* theme = Theme::get();
    const ContentRows rows = contentRows(area);
    const juce::String header = headerText();
    // This font is meant for the header, so each branch has to draw the header before it sets a
    // font for its body text.
    g.setFont(theme->caps(10.0f));

    const int learnState = processor.learnState.load();
    if (learnState == 1) {
        g.setColour(colour::ember);
        g.drawText(header, rows.header, juce::Justification::centredLeft, true);
        if (processor.captureLength.load() > 0) paintListening(g, rows.header, rows.body);
    } else if (processor.analysing.load() || learnState >= 2) {
        g.setColour(kAccent);
        g.drawText(header, rows.header, juce::Justification::centredLeft, true);
        paintLearning(g, rows.header, rows.body);
    } else if (overview.typed) {
        g.setColour(kAccent);
        g.drawText(header, rows.header, juce::Justification::centredLeft, true);
        g.setColour(kText);
        g.setFont(theme->font(17.0f, 1));
        g.drawFittedText(typedWords, rows.body.toNearestInt(), juce::Justification::centredLeft, 2);
    } else if (!(overview.seconds > 0.0)) {
        g.setColour(withAlphaByte(kAccent, 0xd9));
        g.drawText(header, rows.header, juce::Justification::centredLeft, true);
        g.setColour(withAlphaByte(kText, 0x9e));
        g.setFont(theme->font(13.0f, 0));
        g.drawFittedText(emptyInvitation(), rows.body.toNearestInt(), juce::Justification::centredLeft, 3);
    } else {
        g.setColour(kAccent);
        g.drawText(header, rows.header, juce::Justification::centredLeft, true);
        paintLearned(g, rows.header, rows.body);
    }
}

void VocalStrip::paintListening(juce::Graphics& g, juce::Rectangle<float> header, juce::Rectangle<float> body) {
    const double rate = captureRate();
    const double captured = processor.captureLength.load() / rate;
    const float width = header.getWidth();
    // One column per pixel of width, and at least one so that bins is never empty.
    const int columns = std::max(1, static_cast<int>(width));
    const std::vector<float> bins = peakColumns(livePeaks, rate, captured, columns);
    const float mid = body.getCentreY();
    // Whole-pixel positions keep the one-pixel bars from being smeared over two columns.
    const float left = std::trunc(header.getX());
    g.setColour(withAlphaByte(kText, 0x73));
    for (int i = 0; i < columns; ++i) {
        const float v = bins[static_cast<std::size_t>(i)];
        // Skips the columns peakColumns left at -1. Silence has a peak of 0 and is still drawn, as
        // a line one pixel high.
        if (!(v >= 0.0f)) continue;
        // Half the bar's height. The gain of 2.5 makes a peak of 0.4 reach the limit of 45 percent
        // of the body; in a body 62 high, a peak of 0.2 gives 13.95 on each side of the middle.
        const float h = std::max(0.5f, std::min(1.0f, 2.5f * v) * 0.45f * body.getHeight());
        g.fillRect(juce::Rectangle<float>(left + static_cast<float>(i), mid - h, 1.0f, 2.0f * h));
    }

    // The same window as in peakColumns, so bars and pitch line share one time axis. It grows with
    // the take, which is why the path is rebuilt on each paint.
    const double window = liveWindowSeconds(captured);
    juce::Path trace;
    float previousTime = 0.0f, lastX = 0.0f;
    bool first = true;
    for (const auto& [time, note] : pitchTrace) {
        const float x = static_cast<float>(time / window) * width + header.getX();
        const float y = pitchRowY(note, body);
        // captureFrame adds no point while there is no clear pitch, so a hole of more than 0.07
        // seconds begins a new stroke instead of bridging the silence.
        if (first || time - previousTime > 0.07f) {
            trace.startNewSubPath(x, y);
            lastX = x;
        } else if (x - lastX >= 0.75f) {
            trace.lineTo(x, y);
            lastX = x;
        }
        // Updated for skipped points too: the gap test compares neighbouring points, not drawn
        // ones, or a dense stretch could be split by mistake.
        previousTime = time;
        first = false;
    }
    g.setColour(kAccent);
    g.strokePath(trace, juce::PathStrokeType(2.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
}

// Spreads the whole take over the full width, without the headroom of the live window and without
// its gain of 2.5.
void VocalStrip::paintLearning(juce::Graphics& g, juce::Rectangle<float> header, juce::Rectangle<float> body) {
    const std::size_t m = livePeaks.size();
    const float mid = body.getCentreY();
    g.setColour(withAlphaByte(kText, 0x38));
    for (std::size_t k = 0; k < m; ++k) {
        const float h = std::min(1.0f, livePeaks[k]) * 0.45f * body.getHeight();
        if (!(h > 0.0f)) continue;
        // When there are more peaks than pixels several bars fall on the same column, and their
        // translucent colour builds up there.
        const float x = std::trunc(static_cast<float>(k) / static_cast<float>(m) * header.getWidth() + header.getX());
        g.fillRect(juce::Rectangle<float>(x, mid - h, 1.0f, 2.0f * h));
    }
}

void VocalStrip::paintLearned(juce::Graphics& g, juce::Rectangle<float> header, juce::Rectangle<float> body) {
    Theme* theme = Theme::get();
    // Once the files can be dragged, the label in the header row gives way to the box that follows
    // the mouse.
    if (!dragReady && dragLabel.isNotEmpty()) {
        g.setColour(kDim);
        g.setFont(theme->caps(9.5f));
        g.drawText(dragLabel, header, juce::Justification::centredRight, true);
    }

    const float width = header.getWidth();
    if (!overview.peaks.empty()) {
        const std::size_t n = overview.peaks.size();
        const float half = 0.5f * body.getHeight();
        const float mid = body.getY() + half;
        const float column = width / static_cast<float>(n);
        // Bars fill 70 percent of their column and leave the rest as a gap, until columns get so
        // narrow that the one-pixel minimum takes over.
        const float barWidth = std::max(1.0f, 0.7f * column);
        juce::ColourGradient fill(kAccent.darker(0.45f), 0.0f, mid - half, kAccent.darker(0.45f), 0.0f, mid + half,
                                  false);
        fill.addColour(0.5, kAccent.brighter(0.25f));
        const double ms = juce::Time::getMillisecondCounterHiRes();
        const double cycle = ms / 2400.0;
        // Runs from -0.15 to 1.15 every 2.4 seconds. The glow reaches 0.12 to either side, so it
        // enters and leaves beyond the ends and does not jump at the wrap.
        const float sweep = static_cast<float>(1.3 * (cycle - std::floor(cycle)) - 0.15);
        for (std::size_t i = 0; i < n; ++i) {
            const float peak = overview.peaks[i];
            const float h = std::max(0.6f, std::min(1.0f, 2.5f * peak) * half);
            // The centre of the bar as a fraction of the vocal, the same scale as renderedTo and
            // the span limits.
            const float f = (static_cast<float>(i) + 0.5f) / static_cast<float>(n);
            // Audio can be ready in two places, from the start up to renderedTo and inside the
            // separate span; a bar in either one gets the finished look.
            const bool unrendered =
                rendering && f > renderedTo && !(f >= renderedSpanStart && f <= renderedSpanEnd);
            if (unrendered) {
                // Falls from 1 at the sweep to 0 at a distance of 0.12, then is squared for a soft
                // edge: at 0.06, q is 0.5 and the alpha 0.265.
                const float q = std::max(0.0f, 1.0f - std::abs(f - sweep) / 0.12f);
                g.setColour(kAccent.withAlpha(0.16f + 0.42f * q * q));
            } else {
                g.setGradientFill(fill);
            }
            g.fillRect(juce::Rectangle<float>(static_cast<float>(i) * column + header.getX(), mid - h, barWidth,
                                              2.0f * h));
        }
    }

    if (debug.timelineActive != 0 && notes.sampleRate > 0.0) {
        const double fraction = std::trunc(notes.sampleRate * debug.timelineSeconds) /
                                static_cast<double>(std::max<std::int64_t>(1, notes.length));
        const double position = fraction * width + header.getX();
        // Keeps the float and pixel arithmetic within range, and a NaN position fails the test as
        // well.
        if (std::abs(position) < 1.0e6) {
            const auto px = static_cast<float>(position);
            g.setColour(withAlphaByte(juce::Colours::white, 0x2e));
            // The glow is 5 pixels wide, from 2 left of the position. playheadBand is sized for
            // it, so a wider glow would leave traces behind as the playhead moves.
            g.fillRect(juce::Rectangle<float>(px - 2.0f, body.getY(), 5.0f, body.getHeight()));
            g.setColour(withAlphaByte(juce::Colours::white, 0xd9));
            g.fillRect(juce::Rectangle<float>(std::trunc(px), body.getY(), 1.0f, body.getHeight()));
        }
    }

    // While the system drag runs the box is left out.
    if (hovering && !dragging) paintDragBox(g);
}

void VocalStrip::paintDragBox(juce::Graphics& g) {
    Theme* theme = Theme::get();
    const juce::String label = dragReady ? juce::String("DRAG CHOIR") : dragLabel;
    if (label.isEmpty()) return;
    const juce::Font font = theme->caps(10.5f);
    // Measured with the same font that draws the label; another font here would cut the text or
    // leave it off balance.
    const auto box = dragBox(mousePos, font.getStringWidthFloat(label), dragReady, contentArea);
    g.setFont(font);
    if (dragReady) {
        const auto area = contentArea.toFloat();
        g.setColour(withAlphaByte(kAccent, 0x14));
        g.fillRoundedRectangle(area, 12.0f);
        g.setColour(withAlphaByte(kAccent, 0x59));
        g.drawRoundedRectangle(area.reduced(0.5f), 12.0f, 1.0f);
        g.setColour(kAccent);
        g.fillRoundedRectangle(box, 12.0f);
        g.setColour(withAlphaByte(colour::ink, 0x99));
        const float cy = box.getCentreY();
        // Three grip bars, each 2 high and 4 apart, spanning cy - 5 to cy + 5 and so centred on
        // the box.
        for (const float top : { cy - 5.0f, cy - 1.0f, cy + 3.0f })
            g.fillRoundedRectangle({ box.getX() + 13.0f, top, 12.0f, 2.0f }, 1.0f);
        g.setColour(colour::ink);
        // The text starts 7 pixels after the grip, which ends at 25, and keeps 12 free on the
        // right. dragBox allows 46 beyond the label, so 2 pixels are spare.
        g.drawText(label, juce::Rectangle<float>(box.getX() + 32.0f, box.getY(), std::max(0.0f, box.getWidth() - 44.0f),
                                                 box.getHeight()),
                   juce::Justification::centred, true);
        return;
    }
    theme->glassPanel(g, box, 12.0f, 1.0f);
    // A negative progress means there is nothing to measure, so no bar is drawn.
    if (dragProgress >= 0.0f) {
        // The clip holds the bar inside the rounded corners, and it ends with this scope so that
        // the label is drawn unclipped.
        juce::Graphics::ScopedSaveState saved(g);
        juce::Path outline;
        outline.addRoundedRectangle(box, 12.0f);
        g.reduceClipRegion(outline);
        g.setColour(withAlphaByte(kAccent, 0x38));
        g.fillRect(box.withWidth(box.getWidth() * std::clamp(dragProgress, 0.0f, 1.0f)));
    }
    g.setColour(withAlphaByte(kText, 0xcc));
    g.drawText(label, box, juce::Justification::centred, true);
}

// --- What the editor drives ---------------------------------------------------------------------------------------

juce::Rectangle<int> VocalStrip::playheadArea() const {
    // Returns an empty area in states where paintLearned does not draw the playhead, so
    // followPlayhead then repaints nothing.
    if (debug.timelineActive == 0 || !(notes.sampleRate > 0.0) || processor.learnState.load() != 0 ||
        processor.analysing.load())
        return {};
    const double fraction =
        debug.timelineSeconds * notes.sampleRate / static_cast<double>(std::max<std::int64_t>(1, notes.length));
    return playheadBand(contentArea, fraction);
}

// Returns whether the playhead changed. Moves under 0.1 milliseconds are ignored, but starting or
// stopping counts even at the same time position.
bool VocalStrip::followPlayhead(const EngineDebug& fresh) {
    const bool playing = fresh.timelineActive != 0;
    if (playing == (debug.timelineActive != 0) && std::abs(fresh.timelineSeconds - debug.timelineSeconds) < 1.0e-4)
        return false;
    // The order matters: playheadArea reads debug, so this call marks the band being left and the
    // one after the copy marks the band being entered. With only the second, the old line would
    // stay on screen.
    repaint(playheadArea().getIntersection(getLocalBounds()));
    debug.timelineActive = fresh.timelineActive;
    debug.timelineSeconds = fresh.timelineSeconds;
    repaint(playheadArea().getIntersection(getLocalBounds()));
    return true;
}

void VocalStrip::captureFrame(const EngineDebug& fresh) {
    // Leaving the listening state only drops the flag. The peaks are kept, because paintLearning
    // still draws them.
    if (processor.learnState.load() != 1) {
        capturing = false;
        return;
    }
    // The first frame of a new listening spell starts from nothing.
    if (!capturing) {
        livePeaks.clear();
        pitchTrace.clear();
        consumedSamples = 0;
        lastCaptureCount = 0;
    }
    capturing = true;

    // The count never passes the buffer in a sound processor; reading stops at the buffer's end regardless.
    const auto& buffer = processor.captureBuffer;
    const int captured = std::clamp(processor.captureLength.load(), 0, static_cast<int>(buffer.size()));
    // A count that went backwards means the capture began again, so peaks and pitches from before
    // it no longer fit the buffer.
    if (captured < consumedSamples) {
        livePeaks.clear();
        pitchTrace.clear();
        consumedSamples = 0;
    }
    // Takes whole blocks only and leaves the remainder for a later frame: 1300 samples give two
    // peaks and 276 wait.
    while (captured >= consumedSamples + kPeakBlock) {
        float peak = 0.0f;
        for (int i = consumedSamples; i < consumedSamples + kPeakBlock; ++i)
            peak = std::max(peak, std::abs(buffer[static_cast<std::size_t>(i)]));
        livePeaks.push_back(peak);
        consumedSamples += kPeakBlock;
    }
    // Adds a point only when new samples have arrived, so a stalled capture does not pile up
    // points at one moment. The lower limit on the pitch also keeps zero away from the logarithm.
    if (lastCaptureCount < captured && fresh.leadF0 > 50.0f && fresh.leadClarity > 0.5f) {
        const double seconds = captured / captureRate();
        // Hertz to MIDI note, twelve per octave around 440 as 69: 220 gives 57.
        const float note = 12.0f * std::log2(fresh.leadF0 / 440.0f) + 69.0f;
        pitchTrace.emplace_back(static_cast<float>(seconds), note);
    }
    if (captured != lastCaptureCount) repaint(contentArea);
    lastCaptureCount = captured;
}

void VocalStrip::repaintContent() { repaint(contentArea.getIntersection(getLocalBounds())); }

void VocalStrip::setRecordStyle(bool on) {
    // update calls this on every tick, so an unchanged state returns before the button is
    // repainted. A missing property counts as a change, which makes the first call set it.
    auto& properties = learnButton.getProperties();
    if (properties.contains("record") && static_cast<bool>(properties["record"]) == on) return;
    properties.set("record", on);
    learnButton.repaint();
}

// Collects the values that decide how the content looks, for update to compare with the previous
// set. A newly painted value has to be added here, and to the comparison, or changing it will not
// cause a repaint. Hovering, live peaks and the playhead's position are left out because their own
// handlers ask for repaints.
VocalStrip::Shown VocalStrip::shown() const {
    Shown now;
    now.header = headerText();
    now.label = dragLabel;
    now.words = typedWords;
    now.progress = dragProgress;
    now.renderedTo = renderedTo;
    now.spanStart = renderedSpanStart;
    now.spanEnd = renderedSpanEnd;
    now.ready = dragReady;
    now.rendering = rendering;
    now.peaks = overview.peaks;
    now.sampleRate = notes.sampleRate;
    now.length = notes.length;
    return now;
}

void VocalStrip::update(const EngineDebug& fresh, std::uint64_t exportKeyNow) {
    // The content is no longer repainted on every tick, so a playhead that moved since the last display frame
    // repaints its bands here before the copy hides the move from the next frame.
    followPlayhead(fresh);
    debug = fresh;
    ++frameCounter;
    const int learnState = processor.learnState.load();
    const bool analysing = processor.analysing.load();

    {
        // The syllables are read inside the lock because clear resets the timeline under the same
        // one; outside it the pointer could go away in the middle of the loop.
        const std::lock_guard<std::recursive_mutex> lock(processor.stateLock);
        overview = processor.vocalOverview;
        juce::StringArray syllables;
        if (overview.typed && processor.timeline != nullptr)
            for (const auto& syllable : processor.timeline->syllables)
                syllables.add(juce::String::fromUTF8(syllable.text.c_str()));
        typedWords = syllables.joinIntoString("  .  ");
    }
    const std::atomic<float>* takeValue = processor.parameters.getRawParameterValue("take");
    // takeIndex limits the value to 0..3 before it serves as an index into takeSteps below.
    const int take = takeIndex(takeValue != nullptr ? takeValue->load() : 0.0f);
    {
        const std::lock_guard<std::recursive_mutex> lock(processor.stateLock);
        notes = processor.noteDisplay;
        noteSteps = processor.takeSteps[static_cast<std::size_t>(take)];
    }

    const bool busy = analysing || learnState >= 2;
    const int captured = processor.captureLength.load();
    learnButton.setButtonText(learnCaption(learnState, captured, analysing, overview.seconds, overview.typed,
                                           processor.capturesUntimed()));
    // Stays enabled while listening even if an analysis is running, since that press is what stops
    // the take.
    learnButton.setEnabled(!busy || learnState == 1);
    setRecordStyle(learnState == 1);

    DragInputs in;
    in.exportState = processor.exportState.load();
    in.studioState = processor.studioState.load();
    juce::StringArray files;
    // The list is fetched only after an export has finished; otherwise files stays empty and
    // filesFound is false.
    if (in.exportState == 2) {
        const std::lock_guard<std::recursive_mutex> lock(processor.stateLock);
        files = fullChoirFiles(processor.exportFiles);
    }
    // The caller works out the key for the present settings; a different stored key marks the
    // export as out of date, and dragState then withholds the drag.
    in.exportCurrent = processor.exportedKey.load() == exportKeyNow;
    in.filesFound = !files.isEmpty();
    in.busy = busy;
    in.learnState = learnState;
    in.renderedTo = processor.studioReadyFraction.load();
    in.spanStart = processor.studioRangeFrom.load();
    in.spanEnd = processor.studioRangeTo.load();
    in.exportProgress = processor.exportProgress.load();
    in.cacheCurrent = processor.engine.cacheMatches.load();
    const DragState state = dragState(in);
    dragReady = state.ready;
    // May hold paths although dragReady is false, for instance when the export is stale, so
    // mouseDrag tests the flag as well.
    dragFiles = files;
    dragProgress = state.progress;
    rendering = state.rendering;
    renderedTo = in.renderedTo;
    renderedSpanStart = in.spanStart;
    renderedSpanEnd = in.spanEnd;
    dragLabel = state.label;

    clearButton.setEnabled(overview.seconds > 0.0 && learnState != 1);

    // An idle strip is not repainted: only a change in what it shows asks for a paint.
    Shown now = shown();
    // Has to come after the assignments above, because shown() reads those members; earlier, each
    // change would reach the screen a tick late.
    if (!(now == lastShown)) {
        lastShown = std::move(now);
        repaintContent();
    }
}

// --- Actions ------------------------------------------------------------------------------------------------------

void VocalStrip::learn() {
    auto& p = processor;
    // A press while listening means stop. The exchange succeeds only if the state is still 1, so a
    // take that something else has just ended is not queued for analysis a second time.
    if (p.learnState.load() == 1) {
        int listening = 1;
        if (p.learnState.compare_exchange_strong(listening, 2)) p.queueJob(kJobAnalyseCapture);
        return;
    }
    if (p.analysing.load() || p.learnState.load() > 1) return;

    EngineParams params;
    p.snapshotParams(params);
    // Listening does not begin with the step source selected: source and mode are switched first,
    // and then the current variation is applied again.
    if (params.source == choice::kStep) {
        p.snapshotParams(params);
        if (params.source == choice::kStep) {
            p.setParam("source", static_cast<float>(choice::kLiveInput));
            p.setParam("mode", static_cast<float>(choice::kArrangeMode));
            p.applyVariation(p.currentVariation.load());
        }
    }

    livePeaks.clear();
    pitchTrace.clear();
    consumedSamples = 0;
    // With no buffer there is nowhere to record, so the state stays idle and the previous vocal's
    // render is not forgotten.
    if (p.captureBuffer.empty()) return;

    p.forgetRender();
    // The alignment belonged to the previous vocal. alignedStart can stay as it is, because the
    // header reads it only in state 2.
    alignState = 0;
    // The restart flag and the zero length are stored before the state becomes 1. The other way
    // round, a thread that saw the listening state could still read the length of the previous
    // take.
    p.captureRestart.store(true);
    p.captureLength.store(0);
    p.learnState.store(1);
    if (p.capturesUntimed())
        p.setStatus("LEARN VOCAL: sing or play the vocal into the audio input, then press STOP.");
    else
        p.setStatus("LEARN VOCAL: play the song in your DAW. The vocal is learned when you stop (or press STOP).");
}

void VocalStrip::clear() {
    auto& p = processor;
    {
        // Everything describing the vocal goes in one locked step, so update copies either the
        // whole old vocal or none of it.
        const std::lock_guard<std::recursive_mutex> lock(p.stateLock);
        p.timeline.reset();
        p.performanceReady = false;
        p.performanceSummary.clear();
        p.noteDisplay = {};
        p.vocalFile.clear();
        p.vocalOverview = {};
        p.studioVocalSamples.clear();
        p.studioVocalTrim = 0;
        p.performance.reset();
    }
    // The engine is told to drop its performance and phrase cache between the two locked blocks:
    // the lock is not held during the calls, and the renders are released only afterwards.
    p.engine.setPerformance(nullptr);
    p.engine.setPhraseCache(nullptr);
    {
        const std::lock_guard<std::recursive_mutex> lock(p.stateLock);
        p.currentRender.reset();
        p.keptRenders.clear();
        p.exportFiles.clear();
    }
    p.exportState.store(0);
    p.studioState.store(0);
    // Publishes an empty set of audio to take the place of the previous one.
    p.playerSwap.publish(std::make_unique<QuillmoraProcessor::PlayerAudio>());
    alignState = 0;
    alignedStart = 0;
    p.setStatus("The learned vocal is cleared.");
    // No repaint is asked for here. The next update copies the emptied overview and finds that the
    // header has changed.
    livePeaks.clear();
    pitchTrace.clear();
}

// --- Mouse and drag-out ------------------------------------------------------------------------------------------

void VocalStrip::mouseMove(const juce::MouseEvent& event) {
    mousePos = event.position;
    // The box appears only over a vocal learned from audio while nothing is being captured or
    // learned; typed words are excluded.
    const bool eligible = contentArea.toFloat().contains(mousePos) && overview.seconds > 0.0 && !overview.typed &&
                          processor.learnState.load() == 0 && !processor.analysing.load();
    if (eligible) {
        hovering = true;
        // Repainted on every move, because the box follows the mouse.
        repaint(contentArea);
        setMouseCursor(dragReady ? juce::MouseCursor::DraggingHandCursor : juce::MouseCursor::NormalCursor);
        return;
    }
    // Repaints once on leaving, to take the box away.
    if (hovering) {
        hovering = false;
        repaintContent();
    }
    setMouseCursor(juce::MouseCursor::NormalCursor);
}

void VocalStrip::mouseExit(const juce::MouseEvent&) {
    // Without a box on screen there is nothing to remove, so no repaint is spent.
    if (!hovering) return;
    hovering = false;
    repaintContent();
}

void VocalStrip::mouseDrag(const juce::MouseEvent& event) {
    // Drag events keep coming during one gesture, and the flag stops them from starting a second
    // system drag.
    if (!hovering || !dragReady || dragging) return;
    const int distance = juce::roundToInt(event.mouseDownPosition.getDistanceFrom(event.position));
    // Under 4 pixels, after rounding, the movement still counts as a click.
    if (distance < 4 || dragFiles.isEmpty()) return;
    // Set before the drag starts: if the end callback ran inside the call, setting it afterwards
    // would leave the flag stuck at true.
    dragging = true;
    processor.exportFolderKept.exchange(true);
    // The callback may arrive after the strip has been destroyed; the safe pointer is null by then
    // and the callback does nothing.
    juce::Component::SafePointer<VocalStrip> self(this);
    externalDrag(dragFiles, [self] {
        if (self != nullptr) self->dragging = false;
    });
}

// A release that reaches the strip clears the flag without waiting for the callback.
void VocalStrip::mouseUp(const juce::MouseEvent&) { dragging = false; }

}  // namespace quillmora::ui
