// The editor in a real window on an X display, for the checks that need the X server's own pixels and events.
// The program opens the processor's window through the registered editor factory and then asks a driver script,
// step by step, to photograph the screen or to move and click the pointer (with xwd and xdotool), so that every
// click reaches the window as a user's would. It watches what each step did and exits 0 when all went as expected.
//
//   shots <folder>  with the engine singing a held chord, check that the stage shows the engine's singers by
//                   display frames, and photograph the window at 1180 x 780 and again at 885 x 585
//   click <folder>  open the CHOIR menu, rest on a group, photograph the open menus, detect a key while they are
//                   open (the menu must not change), click one of the group's presets, and check that the preset
//                   was applied and the menu then took the detected key
//   close <folder>  close the window while the CHOIR menu is open, then click where the menu was
//   learn <folder>  as a host would: an audio thread of the program's own runs the processor block by block in
//                   real time under a transport that first stands and then plays, singing the demo vocal into
//                   the input; LEARN VOCAL is clicked, the vocal is sung, STOP is clicked, and the window is
//                   photographed waiting, listening, learning, learned, rendering, preparing the file and with
//                   the finished choir under the pointer, which is then dragged out (the STUDIO voices must be
//                   installed in the home it runs in)
//
// Steps are written to <folder>/step.txt as "<n> <action> <arguments>" (replaced whole, through a temporary file);
// the driver writes n to <folder>/ack.txt when it has done step n. Message thread only.

#include "app/processor/PluginProcessor.h"
#include "params/ChoirPresets.h"
#include "voices/DemoVocal.h"
#include "params/Morph.h"
#include "tests/support/HeldChordHost.h"
#include "params/ParamTable.h"
#include "ui/Palette.h"
#include "ui/PluginEditor.h"
#include "ui/Theme.h"
#include "ui/editor/EditorLayout.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

using namespace quillmora;

namespace {

// With no window manager running, the window-manager atoms JUCE looks up without creating them do not exist;
// creating them first on a connection of our own (kept open) lets every window of the program open.
::Display* internWindowManagerAtoms() {
    ::Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return nullptr;
    const char* names[] = { "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING", "WM_CHANGE_STATE",
                            "WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN",
                            "_NET_WM_WINDOW_TYPE_COMBO", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_STATE_SKIP_TASKBAR",
                            "_NET_WM_STATE_ABOVE" };
    for (const char* name : names) XInternAtom(display, name, False);
    XSync(display, False);
    return display;
}

struct MenuItem {
    juce::String title;
    juce::Rectangle<int> screen;
};

// The items of every open popup menu: they open inside the editor's content, as children it did not add itself,
// and name themselves through their accessibility handlers.
void collectItems(juce::Component& c, std::vector<MenuItem>& out) {
    if (auto* handler = c.getAccessibilityHandler())
        if (handler->getRole() == juce::AccessibilityRole::menuItem && c.isShowing())
            out.push_back({ handler->getTitle(), c.getScreenBounds() });
    for (auto* child : c.getChildren()) collectItems(*child, out);
}

std::vector<MenuItem> openMenuItems(ui::QuillmoraEditor& editor) {
    std::vector<MenuItem> items;
    for (auto* child : editor.contentComponent.getChildren()) {
        const bool own = child == &editor.stageView || child == &editor.choirBox || child == &editor.statusButton ||
                         child == &editor.muteButton || child == &editor.soloButton ||
                         child == &editor.saveButton || child == &editor.savePanel || child == &editor.vocalStrip;
        if (!own) collectItems(*child, items);
    }
    return items;
}

const MenuItem* findItem(const std::vector<MenuItem>& items, const juce::String& title) {
    for (const auto& item : items)
        if (item.title == title) return &item;
    return nullptr;
}

// The host's transport as the audio thread sees it: the time in samples and whether it plays, at 120 bpm in 4/4.
// Read and written on the audio thread only.
class Transport : public juce::AudioPlayHead {
public:
    juce::Optional<PositionInfo> getPosition() const override {
        PositionInfo info;
        info.setTimeInSamples(time);
        info.setIsPlaying(playing);
        info.setBpm(120.0);
        info.setPpqPosition(static_cast<double>(time) / rate * 2.0);
        info.setTimeSignature(juce::AudioPlayHead::TimeSignature{});
        return info;
    }
    static constexpr double rate = 48000.0;
    std::int64_t time = 0;
    bool playing = false;
};

// Counts the presses any component of the program receives, blocked or not.
struct PressCounter : juce::MouseListener {
    void mouseDown(const juce::MouseEvent&) override { ++presses; }
    int presses = 0;
};

class Host : private juce::Timer {
public:
    Host(juce::String modeIn, juce::File folderIn) : mode(std::move(modeIn)), folder(std::move(folderIn)) {
        ui::registerQuillmoraEditor();
        editor.reset(dynamic_cast<ui::QuillmoraEditor*>(processor.createEditorIfNeeded()));
        if (editor == nullptr) {
            finish(false, "the registered factory did not make the editor");
            return;
        }
        window = std::make_unique<juce::DocumentWindow>("Pellavine", ui::colour::ink, 0, true);
        window->setUsingNativeTitleBar(false);
        window->setContentNonOwned(editor.get(), true);
        window->setTopLeftPosition(0, 0);
        window->setVisible(true);
        window->toFront(true);
        started = juce::Time::getMillisecondCounterHiRes();
        if (mode == "shots") {
            // The choir on the stage: the engine sings a held chord, fed block by block as time passes.
            processor.setParam("people", 48.0f);
            processor.engine.prepare(kRate, kBlock);
        }
        if (mode == "learn") startLearning();
        juce::Desktop::getInstance().addGlobalMouseListener(&pressCounter);
        startTimer(100);
    }

    ~Host() override {
        stopTimer();
        juce::Desktop::getInstance().removeGlobalMouseListener(&pressCounter);
        // The held jobs go on, the audio thread stops, and only then do the editor and the processor go.
        hold->analysisGo.signal();
        hold->renderGo.signal();
        hold->exportGo.signal();
        stopAudio.store(true);
        if (audioThread.joinable()) audioThread.join();
        processor.setPlayHead(nullptr);
        if (window != nullptr) window->clearContentComponent();
        window.reset();
        editor.reset();
    }

    bool ok = false;

private:
    void timerCallback() override {
        // Generous: the pointer steps keep time only as well as a loaded CI machine lets them.
        const double limit = mode == "learn" ? 240000.0 : 90000.0;
        if (juce::Time::getMillisecondCounterHiRes() - started > limit) {
            finish(false, "timed out at stage " + juce::String(stage) + " (" +
                              (mode == "learn" ? learnSummary() : menuSummary()) + ")");
            return;
        }
        if (mode == "shots") runBlocks();
        if (acked() < seq) return;  // the driver has not done the last step yet
        if (repeatLostClick()) return;
        if (mode == "shots")
            shots();
        else if (mode == "learn")
            learning();
        else if (mode == "close")
            closeWithMenuOpen();
        else
            clicks();
    }

    void shots() {
        const auto bounds = editor->getScreenBounds();
        switch (stage) {
        case 0:
            if (!editor->isShowing() || stillWaiting(800)) break;  // let the first frames settle
            if (editor->getWidth() != 1180 || editor->getHeight() != 780) {
                finish(false, "the window opened at " + editor->getBounds().toString());
                return;
            }
            if (!stageFollowsEngine()) return;
            request("shoot " + area(bounds) + " editor-1180x780.png");
            next();
            break;
        case 1:
            editor->setSize(885, 585);
            next();
            break;
        case 2:
            if (stillWaiting(600)) break;  // past the resize settling, at full quality
            if (editor->getWidth() != 885 || editor->getHeight() != 585 ||
                std::abs(editor->contentComponent.getTransform().mat00 - 0.75f) > 1e-6f) {
                finish(false, "the resized window is " + editor->getBounds().toString());
                return;
            }
            request("shoot " + area(bounds) + " editor-885x585.png");
            next();
            break;
        default:
            finish(true, "both photographs taken");
        }
    }

    void clicks() {
        const auto items = openMenuItems(*editor);
        switch (stage) {
        case 0: {
            if (!editor->isShowing() || stillWaiting(800)) break;
            // The target: a preset of the lineup other than the current one, in a group of its own sub-menu.
            for (const int p : presetTable().lineup)
                if (p != processor.currentPreset.load()) {
                    target = p;
                    break;
                }
            group = juce::String::fromUTF8(preset(target).group.c_str());
            name = juce::String::fromUTF8(preset(target).name.c_str());
            std::printf("target: preset %d \"%s\" in \"%s\"\n", target, name.toRawUTF8(), group.toRawUTF8());
            request("click " + centre(editor->choirBox.getScreenBounds()));
            next();
            break;
        }
        case 1:
            if (const auto* item = findItem(items, group)) {
                request("move " + centre(item->screen));
                next();
            } else if (items.empty()) {
                repeatLostClick(true);
            }
            break;
        case 2:
            // The open menu with its sub-menu, to be looked at.
            if (findItem(items, name) != nullptr && !stillWaiting(300)) {
                request("shoot " + area(editor->getScreenBounds()) + " choir-menu.png");
                // A key is detected while the menu is open: the menu must stay as it is until it closes.
                keyStateOpen = editor->builtKeyState;
                const std::lock_guard<std::recursive_mutex> lock(processor.stateLock);
                processor.vocalOverview.detail = "E MINOR";
                next();
            }
            break;
        case 3:
            if (stillWaiting(300)) break;  // several timer ticks with the menu open
            if (editor->builtKeyState != keyStateOpen) {
                finish(false, "the menu was built again while it was open");
                return;
            }
            if (const auto* item = findItem(items, name)) {
                request("click " + centre(item->screen));
                next();
            }
            break;
        default: {
            if (processor.currentPreset.load() != target) {
                if (editor->choirBox.isPopupActive() && findItem(items, name) != nullptr) repeatLostClick(true);
                break;
            }
            // Every parameter a preset sets now holds the preset's value.
            for (const ParamSpec& row : paramTable()) {
                if (row.id == "morph" || row.id == "leadx" || row.id == "leady") continue;
                const float want = row.get(preset(target).params);
                auto* parameter = processor.parameters.getParameter(juce::String(row.id));
                const float have = processor.parameters.getRawParameterValue(juce::String(row.id))->load();
                const float tolerance = 1e-4f * (parameter->getNormalisableRange().end -
                                                 parameter->getNormalisableRange().start);
                if (!isSessionParam(row.id) && std::abs(have - want) > tolerance) {
                    finish(false, "parameter " + juce::String(row.id) + " is " + juce::String(have) + ", not " +
                                      juce::String(want));
                    return;
                }
            }
            if (editor->choirBox.getSelectedId() != target + 1 || editor->choirBox.isPopupActive()) break;
            if (!editor->builtKeyState.startsWith("E MINOR")) break;  // the menu catches up once it has closed
            finish(true, "the click applied " + name + " and the menu took the detected key after it closed");
        }
        }
    }

    static constexpr double kRate = 48000.0;
    static constexpr int kBlock = 512;

    void runBlocks() {
        const auto wanted =
            static_cast<std::int64_t>((juce::Time::getMillisecondCounterHiRes() - started) / 1000.0 * kRate);
        EngineParams params;
        processor.snapshotParams(params);
        test::runHeldChordBlocks(processor.engine, params, rendered, wanted, kBlock);
    }

    // The stage shows the singers the engine has on stage, brought there by display frames.
    bool stageFollowsEngine() {
        EngineDebug d;
        processor.engine.getDebug(d);
        int engineSingers = 0, shown = 0;
        for (int i = 0; i < EngineDebug::kSingers; ++i) {
            engineSingers += d.singers[static_cast<std::size_t>(i)].seatActive != 0 ? 1 : 0;
            shown += editor->stageView.active(i) ? 1 : 0;
        }
        if (editor->lastVblank <= 0.0) {
            finish(false, "no display frame reached the window");
            return false;
        }
        if (engineSingers == 0 || shown != engineSingers) {
            finish(false, "the stage shows " + juce::String(shown) + " singers, the engine has " +
                              juce::String(engineSingers));
            return false;
        }
        std::printf("the stage shows the engine's %d singers\n", shown);
        return true;
    }

    // Whether less than `ms` has passed since the current stage began.
    bool stillWaiting(double ms) {
        const double now = juce::Time::getMillisecondCounterHiRes();
        if (stageStart == 0.0) stageStart = now;
        return now - stageStart < ms;
    }
    void next() {
        ++stage;
        stageStart = 0.0;
    }

    // --- learn: the whole road of a sung vocal through the window ------------------------------------------

    void startLearning() {
        demo = renderDemoVocal(demoWeWillRiseAgain(), kRate).audio;
        std::printf("the demo vocal lasts %.2f s\n", static_cast<double>(demo.size()) / kRate);
        // The analysis and the export are held at their start until the window has been photographed in the
        // state they leave it in meanwhile, so that neither can slip past its photograph on a fast machine; the
        // render, which takes a second here, is held once it has sung, before the processor takes its result.
        // The worker may still call in while the host goes, so what it touches is shared with it.
        {
            const std::lock_guard<std::recursive_mutex> lock(processor.jobLock);
            processor.jobStarting = [hold = hold](int code) {
                if (code == kJobAnalyseCapture && hold->analysis.exchange(false)) {
                    hold->job.store(code);
                    hold->analysisGo.wait(120000);
                    hold->job.store(0);
                }
                if (code == kJobExport && hold->exportJob.exchange(false)) {
                    hold->job.store(code);
                    hold->exportGo.wait(120000);
                    hold->job.store(0);
                }
            };
            processor.studioRenderSeam = [hold = hold](const studio::StudioVoices& voices, const studio::StudioJob& job,
                                                       std::unique_ptr<CapturedPerformance> performance,
                                                       std::shared_ptr<const SingerSourceBank> bank,
                                                       studio::StudioProgress* progress) {
                studio::StudioResult result =
                    studio::renderStudio(voices, job, std::move(performance), std::move(bank), progress);
                if (hold->render.exchange(false)) {
                    hold->job.store(kJobStudioRender);
                    hold->renderGo.wait(120000);
                    hold->job.store(0);
                }
                return result;
            };
        }
        // Under Xvfb nothing takes a drop, so the drag's start is recorded, and it ends once the button is up.
        editor->vocalStrip.externalDrag = [this](const juce::StringArray& files, std::function<void()> ended) {
            draggedFiles = files;
            ++drags;
            dragEnded = std::move(ended);
        };
        processor.setPlayHead(&transport);
        processor.prepareToPlay(kRate, kBlock);
        channels = std::max(processor.getTotalNumInputChannels(), processor.getTotalNumOutputChannels());
        audioThread = std::thread([this] { runAudio(); });
    }

    // The audio thread: one block every 512 samples' time, as a device would call, with the transport standing
    // until the window asks it to play. While it plays the demo vocal is sung into both input channels; once
    // the vocal is learned the transport loops over the song so that the playhead runs through it.
    void runAudio() {
        juce::AudioBuffer<float> buffer(channels, kBlock);
        juce::MidiBuffer midi;
        const auto begin = std::chrono::steady_clock::now();
        std::int64_t blocks = 0;
        std::int64_t sung = 0;
        while (!stopAudio.load()) {
            std::this_thread::sleep_until(begin + std::chrono::microseconds(blocks * kBlock * 1000000 / 48000));
            ++blocks;
            if (rewind.exchange(false)) transport.time = 0;
            transport.playing = play.load();
            const std::int64_t loop = loopEnd.load();
            if (loop > 0 && transport.time >= loop) transport.time = 0;
            buffer.clear();
            if (transport.playing && singing.load()) {
                const auto left = static_cast<std::int64_t>(demo.size()) - sung;
                const int n = static_cast<int>(std::clamp<std::int64_t>(left, 0, kBlock));
                for (int c = 0; c < std::min(2, channels); ++c)
                    if (n > 0) buffer.copyFrom(c, 0, demo.data() + sung, n);
                sung += n;
            }
            processor.processBlock(buffer, midi);
            if (transport.playing) transport.time += kBlock;
        }
    }

    QuillmoraProcessor::VocalOverview overviewNow() {
        const std::lock_guard<std::recursive_mutex> lock(processor.stateLock);
        return processor.vocalOverview;
    }

    juce::String learnSummary() {
        if (mode != "learn" || editor == nullptr) return {};
        const auto& strip = editor->vocalStrip;
        return "learnState " + juce::String(processor.learnState.load()) + ", captured " +
               juce::String(processor.captureLength.load()) + ", studio " +
               juce::String(processor.studioState.load()) + ", export " +
               juce::String(processor.exportState.load()) + ", button \"" + strip.learnButton.getButtonText() +
               "\", header \"" + strip.headerText() + "\", label \"" + strip.dragLabel + "\", status \"" +
               editor->statusButton.getButtonText() + "\", line \"" + processor.status() + "\"";
    }

    // What the menu steps wait for, as they stand.
    juce::String menuSummary() {
        if (editor == nullptr) return {};
        juce::StringArray shown;
        for (const auto& item : openMenuItems(*editor)) shown.add(item.title + " " + item.screen.toString());
        return "preset " + juce::String(processor.currentPreset.load()) + " of target " + juce::String(target) +
               ", selected id " + juce::String(editor->choirBox.getSelectedId()) + ", popup " +
               (editor->choirBox.isPopupActive() ? "active" : "closed") + ", key state \"" + editor->builtKeyState +
               "\", open items [" + shown.joinIntoString("; ") + "]";
    }

    void shoot(const char* file) {
        std::printf("shown: %s\n", learnSummary().toRawUTF8());
        request("shoot " + area(editor->getScreenBounds()) + " " + file);
    }

    void learning() {
        auto& strip = editor->vocalStrip;
        const juce::String button = strip.learnButton.getButtonText();
        const juce::String header = strip.headerText();
        const double captured = processor.captureLength.load() / kRate;
        switch (stage) {
        case 0:
            // The window is up with the transport standing; the studio voices were asked for by the editor.
            if (!editor->isShowing() || stillWaiting(800)) break;
            if (button != "LEARN VOCAL" || !header.startsWith("YOUR VOCAL")) {
                finish(false, "the idle strip shows " + learnSummary());
                return;
            }
            request("click " + centre(strip.learnButton.getScreenBounds()));
            next();
            break;
        case 1:
            // Listening, with the transport still standing: nothing captured yet.
            if (processor.learnState.load() != 1 || button != "WAITING  -  STOP" || stillWaiting(400)) break;
            if (!header.startsWith("WAITING FOR PLAY  -  press play in your DAW") || processor.captureLength.load() != 0 ||
                !static_cast<bool>(strip.learnButton.getProperties()["record"])) {
                finish(false, "waiting, the strip shows " + learnSummary());
                return;
            }
            shoot("learn-1-waiting.png");
            next();
            break;
        case 2:
            // The transport plays and the vocal is sung into the input.
            if (stillWaiting(300)) break;
            singing.store(true);
            play.store(true);
            next();
            break;
        case 3:
            // Listening: the live waveform has grown from what was captured.
            if (captured < 3.0 || stillWaiting(200)) break;
            if (button != "LISTENING  -  STOP" || !header.startsWith("LISTENING  0:0") ||
                !header.endsWith("  -  learned when you stop the DAW (or press STOP)") || strip.livePeaks.size() < 200) {
                finish(false, "listening, the strip shows " + learnSummary() + " with " +
                                  juce::String(static_cast<int>(strip.livePeaks.size())) + " live peaks");
                return;
            }
            std::printf("listening: %d live peaks, %d pitch points after %.2f s\n", static_cast<int>(strip.livePeaks.size()),
                        static_cast<int>(strip.pitchTrace.size()), captured);
            shoot("learn-2-listening.png");
            next();
            break;
        case 4:
            // The song is over (with half a second after it): STOP, while the transport still plays.
            if (captured < static_cast<double>(demo.size()) / kRate + 0.5) break;
            if (processor.learnState.load() != 1) {
                finish(false, "the take ended before STOP: " + learnSummary());
                return;
            }
            singing.store(false);
            request("click " + centre(strip.learnButton.getScreenBounds()));
            next();
            break;
        case 5:
            // Learning: the analysis has been asked for and is held at its start.
            if (hold->job.load() != kJobAnalyseCapture || button != "LEARNING..." || stillWaiting(400)) break;
            if (!header.startsWith("LEARNING THE VOCAL") || !header.endsWith("  (melody, words, phrasing, key)") ||
                editor->statusButton.getButtonText() != "LEARNING" || strip.learnButton.isEnabled()) {
                finish(false, "learning, the strip shows " + learnSummary());
                return;
            }
            shoot("learn-3-learning.png");
            next();
            break;
        case 6:
            hold->analysisGo.signal();
            next();
            break;
        case 7: {
            // Learned: the strip shows the vocal with its length, and the choir is on its way.
            const auto overview = overviewNow();
            if (processor.learnState.load() != 0 || processor.analysing.load() || overview.seconds <= 0.0 ||
                strip.overview.seconds != overview.seconds || stillWaiting(300))
                break;
            const double seconds = overview.seconds;
            const juce::String length = juce::String(static_cast<int>(seconds) / 60) + ":" +
                                        juce::String(static_cast<int>(seconds) % 60).paddedLeft('0', 2);
            std::printf("learned %.2f s of vocal, shown as %s\n", seconds, length.toRawUTF8());
            // The length is the learned performance's, which may run a little past the take it was sung in.
            if (seconds < 3.0 || seconds > captured + 2.0 ||
                !header.startsWith("YOUR VOCAL  " + length) || button != "LEARN AGAIN" || strip.overview.peaks.empty() ||
                (strip.dragLabel != "RENDERING THE CHOIR" && strip.dragLabel != "PRESS PLAY  -  HEAR IT AS IT RENDERS")) {
                finish(false, "learned, the strip shows " + learnSummary());
                return;
            }
            // From now on the transport loops over the learned song.
            loopEnd.store(static_cast<std::int64_t>((seconds + 1.0) * kRate));
            rewind.store(true);
            shoot("learn-4-learned.png");
            next();
            break;
        }
        case 8:
            // Rendering: the status button shows the render's progress and the strip its shimmer.
            if (processor.studioState.load() == 2 || processor.exportState.load() != 0) {
                finish(false, "the render ended before it was seen running: " + learnSummary());
                return;
            }
            // Two editor ticks after the progress first shows, so that it has been painted.
            if (processor.studioState.load() != 1 || hold->job.load() != kJobStudioRender ||
                !editor->statusButton.getProperties().contains("progress") || stillWaiting(150))
                break;
            if (editor->statusButton.getButtonText() != "RENDERING THE CHOIR" || !strip.isRendering()) {
                finish(false, "rendering, the window shows " + learnSummary());
                return;
            }
            std::printf("render progress shown: %.3f\n",
                        static_cast<double>(editor->statusButton.getProperties()["progress"]));
            shoot("learn-5-rendering.png");
            hold->renderGo.signal();
            next();
            break;
        case 9:
            // The render is done and playing; the export has been asked for and is held at its start.
            if (processor.studioState.load() == 3) {
                finish(false, "the render failed: " + learnSummary());
                return;
            }
            if (hold->job.load() != kJobExport || strip.dragLabel != "PREPARING THE CHOIR TO DRAG") break;
            // The pointer rests on the vocal, so that the drag-out box shows the export's progress too.
            request("move " + centre(strip.localAreaToGlobal(strip.contentArea)));
            next();
            break;
        case 10:
            if (!strip.hovering || stillWaiting(400)) break;
            if (strip.dragReady || editor->statusButton.getButtonText() != "CHOIR READY" || !editor->saveButton.isVisible()) {
                finish(false, "preparing the file, the window shows " + learnSummary());
                return;
            }
            shoot("learn-6-preparing.png");
            next();
            break;
        case 11:
            hold->exportGo.signal();
            next();
            break;
        case 12: {
            // The finished choir: one Full Choir stem offered, under the pointer.
            if (processor.exportState.load() == 3) {
                finish(false, "the export failed: " + learnSummary());
                return;
            }
            if (!strip.dragReady || stillWaiting(400)) break;
            const juce::File stem(strip.dragFiles[0]);
            if (strip.dragFiles.size() != 1 || !stem.getFileName().endsWith(" - Full Choir.wav") ||
                !stem.existsAsFile() || stem.getSize() < 100000 || strip.dragLabel.isNotEmpty()) {
                finish(false, "the choir offered to drag is " + strip.dragFiles.joinIntoString(", ") + "; " +
                                  learnSummary());
                return;
            }
            std::printf("offered to drag: %s (%lld bytes)\n", stem.getFullPathName().toRawUTF8(),
                        static_cast<long long>(stem.getSize()));
            // The pointer moves a little, so that the box follows it and shows the finished choir.
            const auto at = strip.localAreaToGlobal(strip.contentArea).getCentre();
            request("move " + juce::String(at.x + 40) + " " + juce::String(at.y + 10));
            next();
            break;
        }
        case 13:
            if (!strip.hovering || stillWaiting(400)) break;
            shoot("learn-7-choir-to-drag.png");
            next();
            break;
        case 14: {
            const auto from = strip.localAreaToGlobal(strip.contentArea).getCentre();
            request("drag " + juce::String(from.x) + " " + juce::String(from.y) + " " + juce::String(from.x + 60) +
                    " " + juce::String(from.y - 40));
            next();
            break;
        }
        default:
            if (drags == 0) {
                if (stillWaiting(3000)) break;
                finish(false, "the drag did not start");
                return;
            }
            if (draggedFiles != strip.dragFiles || drags != 1) {
                finish(false, "the drag started " + juce::String(drags) + " times and carried " +
                                  draggedFiles.joinIntoString(", "));
                return;
            }
            if (dragEnded) std::exchange(dragEnded, nullptr)();
            finish(true, "the sung vocal was learned, its choir rendered and exported, and the drag carried " +
                             draggedFiles[0]);
        }
    }

    // The window closes while its CHOIR menu is open; a click where the menu was must then reach nothing of it.
    void closeWithMenuOpen() {
        switch (stage) {
        case 0:
            if (!editor->isShowing() || stillWaiting(800)) break;
            presetBefore = processor.currentPreset.load();
            request("click " + centre(editor->choirBox.getScreenBounds()));
            next();
            break;
        case 1: {
            const auto items = openMenuItems(*editor);
            if (items.empty()) break;
            const auto where = items.front().screen;
            window->clearContentComponent();
            window.reset();
            editor.reset();
            request("click " + centre(where));
            next();
            break;
        }
        case 2:
            if (stillWaiting(1000)) break;  // menu timers and any late callbacks run meanwhile
            if (ui::Theme::openWindows() != 0 || processor.getActiveEditor() != nullptr) {
                finish(false, "the closed window is still counted");
                return;
            }
            if (processor.currentPreset.load() != presetBefore) {
                finish(false, "a menu of the closed window changed the choir");
                return;
            }
            finish(true, "the window closed with its menu open");
            break;
        default: break;
        }
    }

    static juce::String area(juce::Rectangle<int> r) {
        return juce::String(r.getX()) + " " + juce::String(r.getY()) + " " + juce::String(r.getWidth()) + " " +
               juce::String(r.getHeight());
    }
    static juce::String centre(juce::Rectangle<int> r) {
        return juce::String(r.getCentreX()) + " " + juce::String(r.getCentreY());
    }

    // On a loaded machine a synthetic click now and then never reaches the program, or reaches an open menu that
    // lets it pass. A click that no component received, or (`unheeded`) one the step waiting for it sees had no
    // effect, is made again after three seconds, a few times at most, so what the program does with a click that
    // arrives is still what is tested.
    bool repeatLostClick(bool unheeded = false) {
        if (lastClick.isEmpty() || editor == nullptr || (!unheeded && pressCounter.presses != pressesAtClick) ||
            juce::Time::getMillisecondCounterHiRes() - clickTime < 3000.0 || clickRepeats >= 3)
            return false;
        ++clickRepeats;
        std::printf("the click %s: clicking again\n", unheeded ? "had no effect" : "reached no component");
        request(juce::String(lastClick));
        return true;
    }

    void request(const juce::String& action) {
        lastClick = action.startsWith("click ") ? action : juce::String();
        pressesAtClick = pressCounter.presses;
        clickTime = juce::Time::getMillisecondCounterHiRes();
        ++seq;
        std::printf("step %d: %s\n", seq, action.toRawUTF8());
        std::fflush(stdout);
        const juce::File file = folder.getChildFile("step.txt");
        juce::TemporaryFile temp(file);
        temp.getFile().replaceWithText(juce::String(seq) + " " + action + "\n", false, false, "\n");
        temp.overwriteTargetFileWithTemporary();
    }

    int acked() const {
        const juce::File file = folder.getChildFile("ack.txt");
        return file.existsAsFile() ? file.loadFileAsString().trim().getIntValue() : 0;
    }

    void finish(bool success, const juce::String& why) {
        ok = success;
        std::printf("%s: %s\n", success ? "PASSED" : "FAILED", why.toRawUTF8());
        std::fflush(stdout);
        stopTimer();
        const juce::File file = folder.getChildFile("step.txt");
        juce::TemporaryFile temp(file);
        temp.getFile().replaceWithText(juce::String(seq + 1) + " done " + (success ? "0" : "1") + "\n", false, false, "\n");
        temp.overwriteTargetFileWithTemporary();
        juce::MessageManager::callAsync([] { juce::MessageManager::getInstance()->stopDispatchLoop(); });
    }

    juce::String mode;
    juce::File folder;
    QuillmoraProcessor processor;
    std::unique_ptr<ui::QuillmoraEditor> editor;
    std::unique_ptr<juce::DocumentWindow> window;
    double started = 0.0, stageStart = 0.0;
    std::int64_t rendered = 0;
    int stage = 0, seq = 0;
    PressCounter pressCounter;
    juce::String lastClick;
    int pressesAtClick = 0, clickRepeats = 0;
    double clickTime = 0.0;
    int target = 0, presetBefore = 0;
    juce::String group, name, keyStateOpen;

    // learn
    Transport transport;
    std::vector<float> demo;
    int channels = 2;
    std::thread audioThread;
    std::atomic<bool> stopAudio{false}, play{false}, singing{false}, rewind{false};
    std::atomic<std::int64_t> loopEnd{0};
    // Which of the held jobs are still to be held, the one held now, and their releases.
    struct Hold {
        std::atomic<bool> analysis{true}, render{true}, exportJob{true};
        std::atomic<int> job{0};
        juce::WaitableEvent analysisGo, renderGo, exportGo;
    };
    std::shared_ptr<Hold> hold = std::make_shared<Hold>();
    juce::StringArray draggedFiles;
    std::function<void()> dragEnded;
    int drags = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const juce::String mode = argc == 3 ? juce::String(argv[1]) : juce::String();
    if (mode != "shots" && mode != "click" && mode != "close" && mode != "learn") {
        std::fprintf(stderr, "usage: %s shots|click|close|learn <folder>\n", argv[0]);
        return 2;
    }
    if (std::getenv("DISPLAY") == nullptr) {
        std::fprintf(stderr, "no X display\n");
        return 2;
    }
    ::Display* atoms = internWindowManagerAtoms();
    bool ok = false;
    {
        juce::ScopedJuceInitialiser_GUI juceInit;
        const juce::File folder(juce::File::getCurrentWorkingDirectory().getChildFile(argv[2]));
        folder.createDirectory();
        {
            Host host(argv[1], folder);
            juce::MessageManager::getInstance()->runDispatchLoop();
            ok = host.ok;
        }
    }
    if (atoms != nullptr) XCloseDisplay(atoms);
    return ok ? 0 : 1;
}
