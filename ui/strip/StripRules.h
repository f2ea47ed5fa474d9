#pragma once
// The vocal strip's arithmetic and texts, free of components so that each rule can be checked on its own: the
// layout, the time format, the header lines, the live waveform's columns, the pitch rows, the playhead band,
// the drag-out box, and the tables by which the editor's timer sets the strip's buttons, its drag-out state and
// the status button.

#include "app/processor/PluginProcessor.h"

#include <juce_graphics/juce_graphics.h>

#include <cstdint>
#include <vector>

namespace quillmora::ui {

// Where the strip's children and content go inside a strip of the given size.
struct StripLayout {
    juce::Rectangle<int> learn, clear, content;
};
StripLayout stripLayout(int width, int height);

// The header row and the body row inside the content area.
struct ContentRows {
    juce::Rectangle<float> header, body;
};
ContentRows contentRows(juce::Rectangle<float> content);

// "m:ss"; anything not a finite, non-negative number of seconds shows as 0:00.
juce::String timeText(double seconds);

juce::String waitingHeader();
juce::String listeningHeader(double capturedSeconds);
// While a take is captured untimed from the press (the standalone application, which has no transport to
// wait for), from its first sample on.
juce::String untimedListeningHeader(double capturedSeconds);
// Zero to three dots, one more every fourth timer tick.
juce::String learningHeader(int frameCounter);
juce::String typedWordsHeader();
juce::String emptyHeader();
juce::String emptyInvitation();
// The learned vocal's length with its alignment (0 none, 1 needed, 2 aligned, 3 not found).
juce::String learnedHeader(double seconds, int alignState, std::int64_t alignedStart, double storedRate);

// The live waveform re-binned into `columns` columns: the largest peak of each column, -1 where none landed.
std::vector<float> peakColumns(const std::vector<float>& livePeaks, double sampleRate, double capturedSeconds,
                               int columns);
// The seconds the live waveform's width stands for.
double liveWindowSeconds(double capturedSeconds);
// The vertical position of a MIDI note in the body, clamped to notes 36..84.
float pitchRowY(float note, juce::Rectangle<float> body);

// The band the playhead covers in a content area, for a playhead at `fraction` of the vocal.
juce::Rectangle<int> playheadBand(juce::Rectangle<int> content, double fraction);

// The drag-out box for a label of the given width, centred above the mouse and kept 6 pixels inside the
// content area (shrunk when the area is smaller).
juce::Rectangle<float> dragBox(juce::Point<float> mouse, float labelWidth, bool ready, juce::Rectangle<int> content);

// The caption of the LEARN button; an untimed take listens from the press, so it never reads as waiting.
juce::String learnCaption(int learnState, int captureCount, bool analysing, double seconds, bool typedWords,
                          bool untimed = false);

// The paths offered for dragging: the last export entry called "Full Choir", alone.
juce::StringArray fullChoirFiles(const std::vector<QuillmoraProcessor::ExportFile>& files);

// The rehearsal take a raw "take" value selects: toward zero, then 0..3.
int takeIndex(float raw);

// What the timer knows when it sets the strip's drag-out state.
struct DragInputs {
    int exportState = 0;
    int studioState = 0;
    bool exportCurrent = false;  // the exported files were made for the current settings
    bool filesFound = false;     // a full-choir stem is among them
    bool busy = false;           // learning is under way
    int learnState = 0;
    float renderedTo = 0.0f, spanStart = 0.0f, spanEnd = 0.0f;
    float exportProgress = 0.0f;
    bool cacheCurrent = false;  // the engine plays a phrase cache made for what it plays now
};
struct DragState {
    bool ready = false;
    bool rendering = false;
    float progress = -1.0f;
    juce::String label;
};
DragState dragState(const DragInputs& in);

// The text of the status button.
juce::String statusText(int learnState, bool analysing, bool vocalLearned, int studioState, bool cacheCurrent);
// One tick of the render progress shown on the status button: `displayed` moves toward the reported
// `progress`, restarting from 0 for a new render, and never reaches 1.
float smoothProgress(float displayed, float progress, bool shown);

}  // namespace quillmora::ui
