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
//
// Steps are written to <folder>/step.txt as "<n> <action> <arguments>" (replaced whole, through a temporary file);
// the driver writes n to <folder>/ack.txt when it has done step n. Message thread only.

#include "app/processor/PluginProcessor.h"
#include "params/ChoirPresets.h"
#include "params/Morph.h"
#include "params/ParamTable.h"
#include "ui/Palette.h"
#include "ui/PluginEditor.h"
#include "ui/Theme.h"
#include "ui/editor/EditorLayout.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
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
            processor.setParam("mode", static_cast<float>(choice::kMidiMode));
            processor.setParam("people", 48.0f);
            processor.engine.prepare(kRate, kBlock);
        }
        startTimer(100);
    }

    ~Host() override {
        stopTimer();
        if (window != nullptr) window->clearContentComponent();
        window.reset();
        editor.reset();
    }

    bool ok = false;

private:
    void timerCallback() override {
        if (juce::Time::getMillisecondCounterHiRes() - started > 30000.0) {
            finish(false, "timed out at stage " + juce::String(stage));
            return;
        }
        if (mode == "shots") runBlocks();
        if (acked() < seq) return;  // the driver has not done the last step yet
        if (mode == "shots")
            shots();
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
            if (processor.currentPreset.load() != target) break;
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
        while (rendered + kBlock <= wanted) {
            const MidiEvent chord[] = { { 0, MidiEvent::NoteOn, 48, 100 }, { 0, MidiEvent::NoteOn, 55, 100 },
                                        { 0, MidiEvent::NoteOn, 64, 100 }, { 0, MidiEvent::NoteOn, 72, 100 } };
            const bool first = rendered == 0;
            processor.engine.process(nullptr, nullptr, nullptr, kBlock, params, first ? chord : nullptr,
                                     first ? 4 : 0, TransportInfo{});
            rendered += kBlock;
        }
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

    void request(const juce::String& action) {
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
    int target = 0, presetBefore = 0;
    juce::String group, name, keyStateOpen;
};

}  // namespace

int main(int argc, char** argv) {
    const juce::String mode = argc == 3 ? juce::String(argv[1]) : juce::String();
    if (mode != "shots" && mode != "click" && mode != "close") {
        std::fprintf(stderr, "usage: %s shots|click|close <folder>\n", argv[0]);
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
