// A real window holding only the stage view over a real processor, for checks driven from outside with X
// events. The host stands in for the audio device and for the editor's frame callback: a timer runs engine
// blocks in step with the clock (the development bank, 48 singers, holding a chord from MIDI) and refreshes
// the view with the engine's snapshot.
//
// The protocol with the driving script, through files in the folder given as the argument:
//   1. once the choir sings and the view has settled, the host writes "ready.txt": the window's screen
//      rectangle and three screen points, on a front-row soprano (to drag), an alto (to hover) and a tenor (to
//      double-click, which mutes the tenors);
//   2. the script acts; after a Ctrl-click on the alto it creates "ctrl-clicked" and waits for the host's
//      "ctrl-checked" (the host notes whether the altos were selected and no menu opened); at the end it
//      creates "done";
//   3. the host runs further engine blocks, checks that the soprano's stored offset and its place in the
//      engine's snapshot moved together and that the tenors are muted, writes "result.txt", a scale-2 snapshot
//      of the view "stage_scale2.png", and quits with 0 when every check held.
//
// With a second argument of 2 the desktop is scaled by 2 (the window covers twice as many pixels each way) and
// the host only shows the singing stage: "ready.txt" gives the window's rectangle and the alto's point in screen
// pixels, the script takes its screenshots and creates "done", and the host checks that the window painted the
// stage at scale 2 in bands.

#include "app/processor/PluginProcessor.h"
#include "tests/support/HeldChordHost.h"
#include "ui/Palette.h"
#include "ui/QuillmoraLook.h"
#include "ui/Theme.h"
#include "ui/stage/StageView.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

using namespace quillmora;

namespace {

constexpr double kRate = 48000.0;
constexpr int kBlock = 512;

class Host : public juce::Timer {
public:
    Host(QuillmoraProcessor& p, juce::File folder, float desktopScale)
        : processor(p), out(std::move(folder)), scale(desktopScale), view(p) {
        juce::Desktop::getInstance().setGlobalScaleFactor(scale);
        processor.setParam("people", 48.0f);
        processor.engine.prepare(kRate, kBlock);

        window = std::make_unique<juce::DocumentWindow>("Quillmora stage", ui::colour::ink, 0);
        window->setLookAndFeel(&look);
        window->setUsingNativeTitleBar(false);
        window->setTitleBarHeight(0);
        view.setSize(1180, 632);
        window->setContentNonOwned(&view, true);
        window->setTopLeftPosition(20, 20);
        window->setVisible(true);
        started = juce::Time::getMillisecondCounterHiRes();
        lastFrame = started;
        startTimer(16);
    }
    ~Host() override {
        stopTimer();
        window->setLookAndFeel(nullptr);
    }

    int exitCode = 1;

private:
    double seconds() const { return (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0; }

    void runBlocks() {
        EngineParams params;
        processor.snapshotParams(params);
        const auto wanted = static_cast<std::int64_t>(seconds() * kRate);
        test::runHeldChordBlocks(processor.engine, params, rendered, wanted, kBlock);
    }

    // A point on a singer of the section that nothing nearer covers (nor the lead or the listener), in screen
    // coordinates, trying the singers nearest the audience first.
    bool pointOn(int section, juce::Point<int>& screen, int& singer) {
        std::vector<int> order;
        for (int i = section * 24; i < section * 24 + 24; ++i)
            if (view.active(i)) order.push_back(i);
        std::sort(order.begin(), order.end(), [this](int a, int b) { return view.position(a).y < view.position(b).y; });
        const auto* theme = ui::Theme::get();
        for (int candidate : order) {
            const auto r = view.figureBounds(candidate);
            for (float v = 0.6f; v < 0.95f; v += 0.02f)
                for (float u = 0.3f; u < 0.71f; u += 0.05f) {
                    if (!theme->singerOutlineAt(u, v)) continue;
                    const juce::Point<float> p{ r.getX() + u * r.getWidth(), r.getY() + v * r.getHeight() };
                    if (!view.getLocalBounds().toFloat().reduced(4.0f).contains(p)) continue;
                    bool clear = !view.leadContains(p) && !view.onYou(p, false) &&
                                 !view.leadTagBox().expanded(2.0f).contains(p);
                    for (int j = 0; j < 96 && clear; ++j)
                        if (j != candidate && view.active(j) && view.figureContains(j, p) &&
                            view.position(j).y <= view.position(candidate).y)
                            clear = false;
                    if (!clear) continue;
                    screen = view.localPointToGlobal(p.roundToInt());
                    singer = candidate;
                    return true;
                }
        }
        return false;
    }

    void timerCallback() override {
        runBlocks();
        EngineDebug d;
        processor.engine.getDebug(d);
        const double now = juce::Time::getMillisecondCounterHiRes();
        view.refresh(d, static_cast<float>((now - lastFrame) / 1000.0));
        lastFrame = now;

        if (phase == 0 && seconds() > 3.0) {
            int active = 0, lit = 0;
            for (const auto& s : d.singers) {
                active += s.seatActive;
                lit += s.singerLevel > 0.01f ? 1 : 0;
            }
            juce::Point<int> drag, hover, mute;
            int hoverSinger = -1, muteSinger = -1;
            if (!pointOn(0, drag, dragged) || !pointOn(1, hover, hoverSinger) || !pointOn(2, mute, muteSinger)) {
                finish(juce::String("no free point on a soprano, alto and tenor; active ") + juce::String(active) +
                           ", singing " + juce::String(lit) + "\n",
                       false);
                return;
            }
            offsetBefore = processor.singerOffsets[static_cast<std::size_t>(dragged)];
            engineBefore = { d.singers[static_cast<std::size_t>(dragged)].x, d.singers[static_cast<std::size_t>(dragged)].y };
            // In screen pixels, which the desktop scale multiplies.
            const auto w = (view.getScreenBounds().toFloat() * scale).toNearestInt();
            const auto px = [this](juce::Point<int> p) { return (p.toFloat() * scale).roundToInt(); };
            drag = px(drag);
            hover = px(hover);
            mute = px(mute);
            juce::String text;
            text << "window " << w.getX() << " " << w.getY() << " " << w.getWidth() << " " << w.getHeight() << "\n"
                 << "drag " << drag.x << " " << drag.y << "\n"
                 << "hover " << hover.x << " " << hover.y << "\n"
                 << "mute " << mute.x << " " << mute.y << "\n"
                 << "active " << active << "\nlit " << lit << "\n";
            bandedAtReady = view.bandedFrames;
            out.getChildFile("ready.txt.part").replaceWithText(text);
            out.getChildFile("ready.txt.part").moveFileTo(out.getChildFile("ready.txt"));
            std::printf("%s", text.toRawUTF8());
            std::fflush(stdout);
            phase = 1;
        } else if (phase == 1 && scale != 1.0f) {
            if (out.getChildFile("done").exists()) checkScaled();
        } else if (phase == 1 && !ctrlChecked && out.getChildFile("ctrl-clicked").exists()) {
            // Ctrl is the Command key here: a Ctrl-click toggles the section rather than opening the menu. The
            // click may still be on its way on a busy machine, so the host gives it two seconds.
            if (ctrlSeenAt < 0.0) ctrlSeenAt = seconds();
            altosSelectedByCtrl = true;
            for (int i = 24; i < 48; ++i)
                if (view.active(i) && !view.selection[static_cast<std::size_t>(i)]) altosSelectedByCtrl = false;
            if (altosSelectedByCtrl || seconds() > ctrlSeenAt + 2.0) {
                menuOpenedByCtrl = juce::PopupMenu::dismissAllActiveMenus();
                ctrlChecked = true;
                out.getChildFile("ctrl-checked").create();
            }
        } else if (phase == 1 && out.getChildFile("done").exists()) {
            doneAt = seconds();
            phase = 2;
        } else if (phase == 2 && seconds() > doneAt + 0.5) {
            check(d);
        } else if (seconds() > 120.0) {
            finish("the driving script never finished", false);
        }
    }

    void check(const EngineDebug& d) {
        const auto u = static_cast<std::size_t>(dragged);
        const auto offset = processor.singerOffsets[u];
        const float dox = offset.first - offsetBefore.first, doy = offset.second - offsetBefore.second;
        const float dex = d.singers[u].x - engineBefore.x, dey = d.singers[u].y - engineBefore.y;
        juce::String text;
        text << "singer " << dragged << "\noffset moved " << dox << " " << doy << "\nengine moved " << dex << " " << dey
             << "\ntenors muted " << (view.paramOn("t_mute") ? 1 : 0) << "\nctrl-click selected the altos "
             << (altosSelectedByCtrl ? 1 : 0) << "\nctrl-click opened a menu " << (menuOpenedByCtrl ? 1 : 0) << "\n";
        bool ok = true;
        if (std::hypot(dox, doy) < 0.3f) {
            text << "FAIL: the drag did not change the stored offset\n";
            ok = false;
        }
        // At stage size 0.5 the engine places a singer at its laid-out seat plus the offset.
        if (std::fabs(dex - dox) > 0.05f || std::fabs(dey - doy) > 0.05f) {
            text << "FAIL: the engine's snapshot does not follow the offset\n";
            ok = false;
        }
        if (!ctrlChecked || !altosSelectedByCtrl || menuOpenedByCtrl) {
            text << "FAIL: a Ctrl-click did not toggle the altos' selection without a menu\n";
            ok = false;
        }
        if (!view.paramOn("t_mute")) {
            text << "FAIL: the double-click did not mute the tenors\n";
            ok = false;
        }
        // At scale 2 over the window's ink, as the editor shows it (the stage's bottom fades to transparency).
        juce::Image shot(juce::Image::ARGB, view.getWidth() * 2, view.getHeight() * 2, true);
        {
            juce::Graphics g(shot);
            g.fillAll(ui::colour::ink);
            g.addTransform(juce::AffineTransform::scale(2.0f));
            view.paintEntireComponent(g, true);
        }
        juce::PNGImageFormat png;
        if (auto stream = out.getChildFile("stage_scale2.png").createOutputStream()) {
            stream->setPosition(0);
            stream->truncate();
            png.writeImageToStream(shot, *stream);
        }
        finish(text, ok);
    }

    // The window painted the singing stage at the desktop's scale, in bands, while the script looked at it.
    void checkScaled() {
        const int banded = view.bandedFrames - bandedAtReady;
        juce::String text;
        text << "desktop scale " << scale << "\nstage painted at scale " << view.paintScale << "\nframes painted in bands "
             << banded << "\n";
        bool ok = true;
        if (view.paintScale != scale) {
            text << "FAIL: the stage was not painted at the desktop's scale\n";
            ok = false;
        }
        if (banded < 10) {
            text << "FAIL: the window did not paint the large stage in bands\n";
            ok = false;
        }
        finish(text, ok);
    }

    void finish(const juce::String& text, bool ok) {
        out.getChildFile("result.txt").replaceWithText(text);
        std::printf("%s%s\n", text.toRawUTF8(), ok ? "PASS" : "FAIL");
        std::fflush(stdout);
        exitCode = ok ? 0 : 1;
        stopTimer();
        juce::MessageManager::getInstance()->stopDispatchLoop();
    }

    QuillmoraProcessor& processor;
    juce::File out;
    float scale = 1.0f;
    int bandedAtReady = 0;
    ui::QuillmoraLook look;
    ui::StageView view;
    std::unique_ptr<juce::DocumentWindow> window;
    double started = 0.0, lastFrame = 0.0, doneAt = 0.0;
    std::int64_t rendered = 0;
    int phase = 0;
    bool ctrlChecked = false, altosSelectedByCtrl = false, menuOpenedByCtrl = false;
    double ctrlSeenAt = -1.0;
    int dragged = -1;
    std::pair<float, float> offsetBefore{};
    juce::Point<float> engineBefore{};
};

// With no window manager running, the window-manager atoms JUCE looks up without creating them do not exist and
// it names a property by atom 0, which the server refuses. Creating them first on a connection of our own (kept
// open, so the server keeps them) lets the window open.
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

}  // namespace

int main(int argc, char** argv) {
    const float scale = argc == 3 ? juce::String(argv[2]).getFloatValue() : 1.0f;
    if (argc < 2 || argc > 3 || !(scale == 1.0f || scale == 2.0f)) {
        std::fprintf(stderr, "usage: %s <folder> [1|2]\n", argv[0]);
        return 2;
    }
    ::Display* atoms = std::getenv("DISPLAY") != nullptr ? internWindowManagerAtoms() : nullptr;
    int code = 1;
    {
        juce::ScopedJuceInitialiser_GUI gui;
        const juce::File folder = juce::File::getCurrentWorkingDirectory().getChildFile(argv[1]);
        folder.createDirectory();
        auto processor = std::make_unique<QuillmoraProcessor>();
        {
            Host host(*processor, folder, scale);
            juce::MessageManager::getInstance()->runDispatchLoop();
            code = host.exitCode;
        }
        processor.reset();
        ui::Theme::release();
    }
    if (atoms != nullptr) XCloseDisplay(atoms);
    return code;
}
