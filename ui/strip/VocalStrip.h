#pragma once
// The glass band under the stage: LEARN VOCAL and CLEAR on the left, and on the right what the processor is
// doing with the vocal - the live waveform and pitch while it listens, a banner while it learns, the typed
// words, an invitation, or the learned vocal with its playhead and the finished choir to drag out.
//
// Message thread only. The strip reads the processor's atomics directly and paints from the copies that
// `update` takes once per editor tick, so a paint never waits on the processor's lock.

#include "app/processor/PluginProcessor.h"
#include "engine/EngineDebug.h"
#include "harmony/ChoirArrangement.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace quillmora::ui {

class VocalStrip : public juce::Component {
public:
    explicit VocalStrip(QuillmoraProcessor& processor);
    ~VocalStrip() override;

    void mouseMove(const juce::MouseEvent& event) override;
    void mouseExit(const juce::MouseEvent& event) override;
    void mouseDrag(const juce::MouseEvent& event) override;
    void mouseUp(const juce::MouseEvent& event) override;
    void paint(juce::Graphics& g) override;
    void resized() override;

    // --- What the editor calls ---------------------------------------------------------------------------
    // Once per editor tick: takes this tick's engine snapshot, advances the animation counter, copies the
    // processor's overview and note display (with the steps of the rehearsal take), sets both buttons and the
    // drag-out state, and repaints the content area only when something it shows changed.
    // `exportKeyNow` is the key of everything an export depends on as the settings stand now; the exported
    // files are offered only while it equals the key they were made with.
    void update(const EngineDebug& fresh, std::uint64_t exportKeyNow);
    // Once per display frame (or per tick when frames stop): when the engine's playhead or playing flag moved,
    // repaints the old and the new playhead band. Returns whether it moved.
    bool followPlayhead(const EngineDebug& fresh);
    // Once per display frame, after `followPlayhead`: grows the live waveform and pitch trace.
    void captureFrame(const EngineDebug& fresh);
    // The band the playhead covers now; empty while nothing plays or the vocal is being learned.
    juce::Rectangle<int> playheadArea() const;
    // Whether a studio render runs: the editor then repaints `contentArea` every 30 ms for the shimmer.
    bool isRendering() const { return rendering; }
    void repaintContent();

    // The button actions, also reachable without a click.
    void learn();
    void clear();

    // How a drag of files out of the window starts; replaceable so that a test can see the drag begin where
    // no drop target exists. The callback must be called when the drag ends.
    using ExternalDrag = std::function<void(const juce::StringArray& files, std::function<void()> ended)>;
    ExternalDrag externalDrag;

    // Where the learned vocal sits in the host's song (0 none, 1 needed, 2 aligned, 3 not found) and the host
    // position where it starts.
    void setAlignment(int state, std::int64_t start);

    // --- State, in declaration order -------------------------------------------------------------------------
    QuillmoraProcessor& processor;
    juce::TextButton learnButton{ "LEARN VOCAL" };
    juce::TextButton clearButton{ "CLEAR" };
    juce::StringArray dragFiles;
    juce::String dragLabel;
    float dragProgress = -1.0f;
    bool dragReady = false;
    bool hovering = false;
    bool dragging = false;
    bool rendering = false;
    float renderedTo = 0.0f;
    float renderedSpanStart = 0.0f, renderedSpanEnd = 0.0f;
    juce::Point<float> mousePos;
    EngineDebug debug;
    QuillmoraProcessor::VocalOverview overview;
    QuillmoraProcessor::NoteDisplay notes;
    std::vector<ArrangementStep> noteSteps;  // the arrangement steps of the rehearsal take `notes` belongs to
    std::vector<float> livePeaks;
    std::vector<std::pair<float, float>> pitchTrace;
    int consumedSamples = 0;
    int lastCaptureCount = 0;
    bool capturing = false;
    int frameCounter = 0;
    juce::Rectangle<int> contentArea;
    int alignState = 0;
    std::int64_t alignedStart = 0;
    juce::String typedWords;  // the syllables of typed lyrics, copied with the overview

    // The header line of the state shown now.
    juce::String headerText() const;

private:
    // The sample rate the capture is measured in: the host's, or the prepared rate before the host set one.
    double captureRate() const;
    void paintListening(juce::Graphics& g, juce::Rectangle<float> header, juce::Rectangle<float> body);
    void paintLearning(juce::Graphics& g, juce::Rectangle<float> header, juce::Rectangle<float> body);
    void paintLearned(juce::Graphics& g, juce::Rectangle<float> header, juce::Rectangle<float> body);
    void paintDragBox(juce::Graphics& g);
    void setRecordStyle(bool on);

    // Everything `update` copies that a paint shows; a repaint follows only when it changes.
    struct Shown {
        juce::String header, label, words;
        float progress = -1.0f, renderedTo = 0.0f, spanStart = 0.0f, spanEnd = 0.0f;
        bool ready = false, rendering = false;
        std::vector<float> peaks;
        double sampleRate = 0.0;
        std::int64_t length = 0;
        bool operator==(const Shown&) const = default;
    };
    Shown shown() const;
    Shown lastShown;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(VocalStrip)
};

}  // namespace quillmora::ui
