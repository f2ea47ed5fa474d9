// The vocal strip alone in a real window over a real processor, driven through a whole learning: idle, the
// LEARN VOCAL click and the wait for play, listening to a sung vocal, learning it, the learned vocal while its
// choir renders and exports, and the finished choir offered to drag. A 66 ms timer stands in for the editor's
// and feeds the strip as the editor does; the processor's worker is stood in by setting its state as the
// learning, render and export flows leave it. Each state is written as a PNG into the folder given, and every
// check that fails is printed and makes the exit code 1.

#include "app/processor/PluginProcessor.h"
#include "ui/Palette.h"
#include "ui/QuillmoraLook.h"
#include "ui/Theme.h"
#include "ui/strip/StripRules.h"
#include "ui/strip/VocalStrip.h"
#include "wav/Wav.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

using namespace quillmora;
using namespace quillmora::ui;

namespace {

constexpr double kRate = 48000.0;
const juce::Rectangle<int> kStripPlace { 16, 15, 1148, 120 };

bool failed = false;

void check(bool ok, const char* what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    if (!ok) failed = true;
}

// The strip, counting its paints so that the run can see an idle strip left alone.
class CountingStrip : public VocalStrip {
public:
    using VocalStrip::VocalStrip;
    void paint(juce::Graphics& g) override {
        ++paints;
        VocalStrip::paint(g);
    }
    int paints = 0;
};

// The window's content: the strip on its glass, over the window's ink.
class Content : public juce::Component {
public:
    explicit Content(QuillmoraProcessor& processor) : strip(processor) {
        addAndMakeVisible(strip);
        setSize(1180, 150);
    }
    void paint(juce::Graphics& g) override {
        g.fillAll(colour::ink);
        Theme::get()->glassPanel(g, kStripPlace.toFloat(), 18.0f, 1.0f);
    }
    void resized() override { strip.setBounds(kStripPlace); }

    CountingStrip strip;
};

class StripWindow : public juce::DocumentWindow {
public:
    explicit StripWindow(QuillmoraProcessor& processor)
        : juce::DocumentWindow("Vocal strip", colour::ink, 0), content(new Content(processor)) {
        setUsingNativeTitleBar(false);
        setTitleBarHeight(0);
        setContentNonOwned(content.get(), true);
        setTopLeftPosition(0, 0);
        setVisible(true);
    }
    std::unique_ptr<Content> content;
};

// A sung line: a melody of sustained notes with vibrato and a few harmonics, a breath between phrases.
struct Singer {
    double phase = 0.0;
    std::int64_t sample = 0;
    static constexpr int kNotes[] = { 57, 60, 62, 64, 62, 60, 59, 57, 64, 65, 64, 62 };

    float midiAt(std::int64_t n) const {
        const double t = static_cast<double>(n) / kRate;
        const int index = static_cast<int>(t / 0.55) % 12;
        return static_cast<float>(kNotes[index]) + 0.25f * static_cast<float>(std::sin(2.0 * M_PI * 5.5 * t));
    }
    bool voicedAt(std::int64_t n) const {
        const double t = std::fmod(static_cast<double>(n) / kRate, 3.3);
        return t < 3.0;
    }
    float next() {
        const float note = midiAt(sample);
        const double f0 = 440.0 * std::pow(2.0, (note - 69.0) / 12.0);
        phase += f0 / kRate;
        const double t = std::fmod(static_cast<double>(sample) / kRate, 0.55);
        const double swell = std::min(1.0, t / 0.05) * (0.55 + 0.45 * std::sin(M_PI * t / 0.55));
        const double level = voicedAt(sample) ? 0.11 * swell : 0.0;
        double s = 0.0;
        for (int h = 1; h <= 5; ++h) s += std::sin(2.0 * M_PI * phase * h) / h;
        ++sample;
        return static_cast<float>(level * s);
    }
};

// What the run does, one step per editor tick.
class Run : public juce::Timer {
public:
    Run(QuillmoraProcessor& p, StripWindow& w, juce::File out) : processor(p), window(w), folder(std::move(out)) {}

    void start() { startTimer(66); }

    void timerCallback() override {
        auto& strip = window.content->strip;
        // Display frames come several to a tick; here eight, each with 30 ms of song, so that the take runs a
        // little faster than real time while each frame's pitch stays as close to the last as on a display.
        for (int frame = 0; frame < 8; ++frame) {
            if (singing) sing(0.03);
            strip.followPlayhead(debug);
            strip.captureFrame(debug);
        }
        strip.update(debug, exportKey);
        if (strip.isRendering()) strip.repaintContent();
        ++tick;
        if (tick == wakeAt) {
            wakeAt = -1;
            if (step < static_cast<int>(steps.size())) steps[static_cast<std::size_t>(step++)]();
        }
    }

    // The next step: runs `action`, then lets `ticks` ticks pass before the step after it.
    void after(int ticks, std::function<void()> action) {
        steps.push_back([this, ticks, action = std::move(action)] {
            action();
            wakeAt = tick + ticks;
        });
    }

    void begin() { wakeAt = tick + 3; }

    // The audio thread's part while listening: appends the singer's next samples and the lead analysis.
    void sing(double seconds) {
        auto& buffer = processor.captureBuffer;
        const int count = processor.captureLength.load();
        const int todo = std::min(static_cast<int>(seconds * kRate), static_cast<int>(buffer.size()) - count);
        for (int i = 0; i < todo; ++i) buffer[static_cast<std::size_t>(count + i)] = singer.next();
        processor.captureLength.store(count + todo);
        const bool voiced = singer.voicedAt(singer.sample - 1);
        debug.leadF0 = voiced ? static_cast<float>(440.0 * std::pow(2.0, (singer.midiAt(singer.sample) - 69.0) / 12.0))
                              : 0.0f;
        debug.leadClarity = voiced ? 0.9f : 0.1f;
    }

    void shoot(const char* name) {
        const auto image = window.content->createComponentSnapshot(window.content->getLocalBounds(), true, 1.0f);
        const auto big = window.content->createComponentSnapshot(window.content->getLocalBounds(), true, 2.0f);
        bool ok = true;
        for (const auto& [file, picture] : { std::pair { folder.getChildFile(juce::String(name) + ".png"), image },
                                             std::pair { folder.getChildFile(juce::String(name) + "@2x.png"), big } }) {
            file.deleteFile();
            juce::FileOutputStream stream(file);
            juce::PNGImageFormat png;
            ok &= stream.openedOk() && png.writeImageToStream(picture, stream);
        }
        std::printf("wrote %s\n", name);
        check(ok, "screenshot written");
    }

    QuillmoraProcessor& processor;
    StripWindow& window;
    juce::File folder;
    EngineDebug debug;
    std::uint64_t exportKey = 0;
    Singer singer;
    bool singing = false;
    int tick = 0, wakeAt = -1, step = 0;
    std::vector<std::function<void()>> steps;
};

// The learned vocal's overview as the learning flow makes it: the peak of each of `bins` equal spans.
std::vector<float> overviewPeaks(const std::vector<float>& samples, int length, int bins) {
    std::vector<float> peaks(static_cast<std::size_t>(bins), 0.0f);
    for (int i = 0; i < length; ++i) {
        auto& peak = peaks[static_cast<std::size_t>(static_cast<std::int64_t>(i) * bins / length)];
        peak = std::max(peak, std::abs(samples[static_cast<std::size_t>(i)]));
    }
    return peaks;
}

// With no window manager running, the window-manager atoms JUCE looks up without creating them do not exist, and
// it then sets a property named by atom 0 on its windows, which the server refuses. Creating the atoms on a
// connection of our own first (kept open, so the server keeps them) lets the window open.
::Display* internWindowManagerAtoms() {
    ::Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return nullptr;
    const char* names[] = { "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING", "WM_CHANGE_STATE",
                            "WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN",
                            "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_ABOVE" };
    for (const char* name : names) XInternAtom(display, name, False);
    XSync(display, False);
    return display;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const juce::File folder(juce::File::getCurrentWorkingDirectory().getChildFile(argv[1]));
    folder.createDirectory();
    // The processor keeps its files under HOME: give it one of its own.
    const juce::File home = folder.getChildFile("home");
    home.deleteRecursively();
    home.createDirectory();
    ::setenv("HOME", home.getFullPathName().toRawUTF8(), 1);
    ::setenv("XDG_DATA_HOME", home.getChildFile(".local/share").getFullPathName().toRawUTF8(), 1);
    ::setenv("XDG_CACHE_HOME", home.getChildFile(".cache").getFullPathName().toRawUTF8(), 1);

    if (std::getenv("DISPLAY") == nullptr) {
        std::printf("FAILED: no X display for the window\n");
        return 1;
    }
    ::Display* atoms = internWindowManagerAtoms();
    juce::ScopedJuceInitialiser_GUI juceInit;
    {
        QuillmoraLook look;
        look.setColour(juce::TextButton::buttonColourId, juce::Colours::white.withAlpha(static_cast<juce::uint8>(0x0f)));
        look.setColour(juce::TextButton::buttonOnColourId, colour::gold);
        look.setColour(juce::TextButton::textColourOffId, colour::text);
        look.setColour(juce::TextButton::textColourOnId, juce::Colour(0xff17130cu));
        juce::LookAndFeel::setDefaultLookAndFeel(&look);
        Theme::windowOpened();
        {
            QuillmoraProcessor processor;
            // The strip's states are driven by hand here: the processor's own worker would learn the take at once.
            processor.signalThreadShouldExit();
            processor.jobEvent.signal();
            processor.waitForThreadToExit(-1);
            processor.setRateAndBufferSizeDetails(kRate, 512);
            processor.prepareToPlay(kRate, 512);
            StripWindow window(processor);
            auto& strip = window.content->strip;
            Run run(processor, window, folder);
            juce::StringArray dragged;
            juce::File fullChoir;
            int paintsBefore = 0;

            run.after(3, [&] {
                check(strip.headerText() == "YOUR VOCAL", "idle: the invitation");
                check(strip.learnButton.getButtonText() == "LEARN VOCAL", "idle: LEARN VOCAL");
                check(!strip.clearButton.isEnabled(), "idle: CLEAR disabled");
                run.shoot("01_idle");
                // The audio side prepared its capture buffer.
                processor.captureBuffer.assign(static_cast<std::size_t>(60 * kRate), 0.0f);
                strip.learnButton.triggerClick();
            });
            run.after(30, [&] {
                check(processor.learnState.load() == 1, "click: listening");
                check(strip.learnButton.getButtonText() == "WAITING  -  STOP", "click: WAITING  -  STOP");
                check(strip.headerText() == waitingHeader(), "click: waiting for play");
                run.shoot("02_waiting");
                run.singing = true;
            });
            run.after(3, [&] {
                run.singing = false;
                check(strip.learnButton.getButtonText() == "LISTENING  -  STOP", "singing: LISTENING  -  STOP");
                check(strip.headerText().startsWith("LISTENING  0:"), "singing: the listening header");
                check(strip.livePeaks.size() > 500, "singing: live peaks");
                check(strip.pitchTrace.size() > 10, "singing: pitch points");
                run.shoot("03_listening");
                strip.learnButton.triggerClick();
            });
            run.after(3, [&] {
                check(processor.learnState.load() == 2, "second click: analysis requested");
                check(strip.learnButton.getButtonText() == "LEARNING...", "second click: LEARNING...");
                check(!strip.learnButton.isEnabled(), "second click: LEARN disabled");
                check(strip.headerText().startsWith("LEARNING THE VOCAL"), "second click: learning header");
                // The worker takes the job.
                processor.analysing.store(true);
                processor.learnState.store(0);
            });
            run.after(3, [&] { run.shoot("04_learning"); });
            run.after(3, [&] {
                // The worker learned the take and the studio render starts streaming.
                const int length = processor.captureLength.load();
                {
                    const std::lock_guard<std::recursive_mutex> lock(processor.stateLock);
                    processor.vocalOverview.peaks = overviewPeaks(processor.captureBuffer, length, 320);
                    processor.vocalOverview.seconds = length / kRate;
                    processor.noteDisplay.sampleRate = kRate;
                    processor.noteDisplay.length = length;
                }
                processor.analysing.store(false);
                processor.studioState.store(1);
                processor.studioReadyFraction.store(0.3f);
                processor.studioRangeFrom.store(0.55f);
                processor.studioRangeTo.store(0.68f);
                run.debug.timelineActive = 1;
                run.debug.timelineSeconds = 2.2;
            });
            run.after(3, [&] {
                check(strip.headerText() == "YOUR VOCAL  0:07", "learned: its length");
                check(strip.learnButton.getButtonText() == "LEARN AGAIN", "learned: LEARN AGAIN");
                check(strip.clearButton.isEnabled(), "learned: CLEAR enabled");
                check(strip.isRendering(), "learned: rendering");
                check(strip.dragLabel == "PRESS PLAY  -  HEAR IT AS IT RENDERS", "learned: hear it as it renders");
                check(!strip.playheadArea().isEmpty(), "learned: the playhead shows");
                run.shoot("05_learned_rendering");
                // The render is done; the export runs.
                processor.studioState.store(2);
                processor.engine.cacheMatches.store(true);
                processor.exportState.store(1);
                processor.exportProgress.store(0.45f);
                run.debug.timelineSeconds = 4.1;
                strip.mouseMove(juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), { 640, 60 }, {},
                                                 0, 0, 0, 0, 0, &strip, &strip, juce::Time::getCurrentTime(),
                                                 { 640, 60 }, juce::Time::getCurrentTime(), 0, false));
            });
            run.after(3, [&] {
                check(strip.hovering, "export: hovering shows the box");
                check(strip.dragLabel == "PREPARING THE CHOIR TO DRAG", "export: preparing the choir to drag");
                check(std::abs(strip.dragProgress - 0.45f) < 1e-6f, "export: its progress");
                run.shoot("06_export_progress");
                // The export wrote its stems.
                const juce::File stems = home.getChildFile("stems");
                stems.createDirectory();
                std::vector<quillmora::QuillmoraProcessor::ExportFile> files;
                for (const char* name : { "Full Choir", "Soprano", "Bass" }) {
                    const juce::File file = stems.getChildFile(juce::String(name) + ".wav");
                    writeWavMono(file.getFullPathName().toStdString(), std::vector<float>(4800, 0.1f), kRate);
                    files.push_back({ name, file });
                }
                fullChoir = files[0].file;
                {
                    const std::lock_guard<std::recursive_mutex> lock(processor.stateLock);
                    processor.exportFiles = files;
                }
                processor.exportedKey.store(0x51);
                run.exportKey = 0x51;
                processor.exportState.store(2);
                run.debug.timelineActive = 0;
            });
            run.after(6, [&] {
                check(strip.dragReady, "exported: ready to drag");
                check(strip.dragFiles == juce::StringArray(fullChoir.getFullPathName()), "exported: the full choir");
                run.shoot("07_drag_ready");
                paintsBefore = strip.paints;
            });
            run.after(3, [&] {
                check(strip.paints == paintsBefore, "idle ticks: no repaint");
                std::printf("paints over six idle ticks: %d\n", strip.paints - paintsBefore);
                strip.externalDrag = [&](const juce::StringArray& files, std::function<void()> ended) {
                    dragged = files;
                    ended();
                };
                const juce::Point<float> down(640, 60);
                auto event = [&](juce::Point<float> at) {
                    return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), at, {}, 0, 0, 0, 0, 0,
                                            &strip, &strip, juce::Time::getCurrentTime(), down,
                                            juce::Time::getCurrentTime(), 1, true);
                };
                strip.mouseDrag(event({ 642, 61 }));
                check(dragged.isEmpty(), "drag: two pixels do not start it");
                strip.mouseDrag(event({ 652, 64 }));
                check(dragged == juce::StringArray(fullChoir.getFullPathName()), "drag: starts with the full choir");
                check(processor.exportFolderKept.load(), "drag: the export folder is kept");
                strip.mouseUp(event({ 652, 64 }));
                strip.clearButton.triggerClick();
            });
            run.after(3, [&] {
                check(strip.headerText() == "YOUR VOCAL", "clear: nothing learned");
                check(!strip.dragReady && strip.dragFiles.isEmpty(), "clear: nothing to drag");
                check(processor.status() == "The learned vocal is cleared.", "clear: its status");
                run.shoot("08_cleared");
                // Typed lyrics stand in for a sung vocal.
                const std::lock_guard<std::recursive_mutex> lock(processor.stateLock);
                processor.timeline = std::make_unique<PhonemeTimeline>(
                    PhonemeTimeline::fromLyrics("amazing grace how sweet the sound", kRate, 0.5, 0));
                processor.vocalOverview.typed = true;
                processor.vocalOverview.seconds = 6.0;
            });
            run.after(1, [&] {
                check(strip.headerText() == typedWordsHeader(), "typed words: their header");
                check(strip.typedWords.isNotEmpty(), "typed words: the syllables");
                check(strip.learnButton.getButtonText() == "LEARN VOCAL", "typed words: LEARN VOCAL");
                run.shoot("09_typed_words");
                juce::MessageManager::getInstance()->stopDispatchLoop();
            });

            run.begin();
            run.start();
            juce::MessageManager::getInstance()->runDispatchLoop();
            run.stopTimer();
            check(run.step == static_cast<int>(run.steps.size()), "every step ran");
        }
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
        Theme::windowClosed();
    }
    if (atoms != nullptr) XCloseDisplay(atoms);
    return failed ? 1 : 0;
}
