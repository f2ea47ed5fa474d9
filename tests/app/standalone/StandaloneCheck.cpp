// The helper of tests/app/standalone_test.sh, which runs the standalone application for real:
//   state FILE [varied]            the processor's saved state (a fresh one, or one with a seed and a parameter
//                                  of its own) written to FILE
//   seed-settings SETTINGS STATE MUTE [DEVICE-TYPE]
//                                  a settings file holding STATE (none for "-") as "filterState", the input-mute switch and,
//                                  as if the user had chosen it, the first device of DEVICE-TYPE at 48 kHz
//   check-settings SETTINGS [STATE] [DEVICE-TYPE]
//                                  "filterState" is there and decodes to a block that the processor gives back
//                                  unchanged after restoring it (and that keeps STATE's seed); the saved device
//                                  setup names DEVICE-TYPE
//   lag WAV SAMPLES                the clicks of channel 0 (what went into the application) come out on
//                                  channel 1 (what came out of it) SAMPLES later, give or take 2
//   stems FOLDER FRAMES            every WAV in FOLDER is a 48 kHz stereo stem of exactly FRAMES frames with
//                                  sound in it, and the "Full Choir" stem is one of them and clearly audible
//   demo-vocal FILE RATE           the demo vocal, sung at RATE Hz, written to FILE as a mono WAV; prints its
//                                  length and the length of its sung span (the part a learned take keeps)
//   span WAV                       prints the length in samples of the sung span of the WAV's first channel
//   feed WAV PORT...               plays the WAV's first channel once into the JACK ports named (at the
//                                  server's rate, which must be the file's), as a singer into the
//                                  application's input, and ends when it has all been played
//   atoms                          makes the window-manager atoms exist on the display, as a window manager
//                                  would: JUCE looks them up without creating them, and on a bare virtual
//                                  display (started with -noreset, so that they last) they are missing
//   close WINDOW-ID                asks the window to close as a window manager's close button does
//                                  (WM_DELETE_WINDOW)
// Exit status 0 when all is well; otherwise 1 with the reason on standard error.

#include "app/processor/PluginProcessor.h"
#include "studio/LeadSpan.h"
#include "voices/DemoVocal.h"
#include "wav/Wav.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xlib.h>
#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using quillmora::QuillmoraProcessor;

int fail(const juce::String& why) {
    std::cerr << "standalone check: " << why << std::endl;
    return 1;
}

juce::PropertiesFile::Options xmlOptions() {
    juce::PropertiesFile::Options options;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.millisecondsBeforeSaving = -1;
    return options;
}

juce::MemoryBlock stateOf(QuillmoraProcessor& p) {
    juce::MemoryBlock block;
    p.getStateInformation(block);
    return block;
}

int writeState(const juce::File& file, bool varied) {
    const juce::ScopedJuceInitialiser_GUI juce;
    auto p = std::make_unique<QuillmoraProcessor>();
    if (varied) {
        p->seed.store(0x1234567);
        p->setParam("choirlevel", -7.0f);
    }
    const juce::MemoryBlock block = stateOf(*p);
    // An empty state is an empty file (replaceWithData deletes the file for no data).
    const bool written = block.getSize() > 0 ? file.replaceWithData(block.getData(), block.getSize())
                                             : file.deleteFile() && file.create().wasOk();
    if (!written)
        return fail("cannot write " + file.getFullPathName());
    std::cout << "state of " << block.getSize() << " bytes" << std::endl;
    return 0;
}

// The device setup the wrapper saves once the user has chosen a device: the first device of that type.
std::unique_ptr<juce::XmlElement> chosenDevice(const juce::String& type) {
    juce::AudioDeviceManager devices;
    juce::OwnedArray<juce::AudioIODeviceType> types;
    devices.createAudioDeviceTypes(types);
    for (auto* t : types) {
        if (t->getTypeName() != type)
            continue;
        t->scanForDevices();
        const juce::StringArray outputs = t->getDeviceNames(false);
        const juce::StringArray inputs = t->getDeviceNames(true);
        if (outputs.isEmpty())
            return nullptr;
        auto setup = std::make_unique<juce::XmlElement>("DEVICESETUP");
        setup->setAttribute("deviceType", type);
        setup->setAttribute("audioOutputDeviceName", outputs[0]);
        setup->setAttribute("audioInputDeviceName", inputs.isEmpty() ? juce::String() : inputs[0]);
        setup->setAttribute("audioDeviceRate", 48000.0);
        setup->setAttribute("audioDeviceBufferSize", 512);
        return setup;
    }
    return nullptr;
}

int seedSettings(const juce::File& settingsFile, const juce::File& stateFile, bool mute, const juce::String& type) {
    settingsFile.getParentDirectory().createDirectory();
    juce::PropertiesFile settings(settingsFile, xmlOptions());
    if (stateFile.getFileName() != "-") {
        juce::MemoryBlock state;
        if (!stateFile.loadFileAsData(state))
            return fail("cannot read " + stateFile.getFullPathName());
        settings.setValue("filterState", state.toBase64Encoding());
    }
    settings.setValue("shouldMuteInput", mute);
    if (type.isNotEmpty()) {
        const juce::ScopedJuceInitialiser_GUI juce;
        const auto setup = chosenDevice(type);
        if (setup == nullptr)
            return fail("no " + type + " device to choose");
        settings.setValue("audioSetup", setup.get());
    }
    return settings.save() ? 0 : fail("cannot write " + settingsFile.getFullPathName());
}

juce::String seedOf(const juce::MemoryBlock& block) {
    if (block.getSize() == 0)
        return {};
    const auto xml = juce::AudioProcessor::getXmlFromBinary(block.getData(), static_cast<int>(block.getSize()));
    return xml != nullptr ? xml->getStringAttribute("seed") : juce::String();
}

int checkSettings(const juce::File& settingsFile, const juce::String& statePath, const juce::String& deviceType) {
    if (!settingsFile.existsAsFile())
        return fail("no settings file at " + settingsFile.getFullPathName());
    const juce::ScopedJuceInitialiser_GUI juce;
    juce::PropertiesFile settings(settingsFile, xmlOptions());
    if (!settings.containsKey("filterState"))
        return fail("the settings file has no filterState");
    juce::MemoryBlock saved;
    if (!saved.fromBase64Encoding(settings.getValue("filterState")))
        return fail("filterState does not decode");

    // The block is what getStateInformation gives: a processor that restores it gives it back unchanged.
    {
        auto p = std::make_unique<QuillmoraProcessor>();
        if (saved.getSize() > 0)
            p->setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
        if (stateOf(*p) != saved)
            return fail("filterState (" + juce::String(saved.getSize()) +
                        " bytes) is not the block the restored processor gives");
    }
    if (statePath.isNotEmpty()) {
        juce::MemoryBlock seeded;
        if (!juce::File(statePath).loadFileAsData(seeded))
            return fail("cannot read " + statePath);
        if (seeded.getSize() > 0 && saved.getSize() == 0)
            return fail("the restored state was saved empty");
        if (seedOf(seeded) != seedOf(saved))
            return fail("the saved seed " + seedOf(saved) + " is not the restored one " + seedOf(seeded));
    }
    if (deviceType.isNotEmpty()) {
        const auto setup = settings.getXmlValue("audioSetup");
        if (setup == nullptr)
            return fail("the settings file has no audioSetup");
        if (setup->getStringAttribute("deviceType") != deviceType)
            return fail("audioSetup names the device type \"" + setup->getStringAttribute("deviceType") + "\"");
        std::cout << "audioSetup: " << setup->toString(juce::XmlElement::TextFormat().singleLine()) << std::endl;
    }
    std::cout << "filterState: " << saved.getSize() << " bytes, restored unchanged" << std::endl;
    return 0;
}

// Sample indices at which a click starts: the signal rises above the threshold after at least 1000 samples
// below it (the recording's start counts as loud, so a click already sounding then is not taken for one).
std::vector<std::int64_t> clicks(const std::vector<float>& x, float threshold) {
    std::vector<std::int64_t> out;
    std::int64_t lastLoud = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (std::fabs(x[i]) <= threshold)
            continue;
        const auto at = static_cast<std::int64_t>(i);
        if (at - lastLoud > 1000)
            out.push_back(at);
        lastLoud = at;
    }
    return out;
}

int lag(const std::string& path, long expected) {
    quillmora::WavData wav;
    if (!quillmora::readWav(path, wav) || wav.channels.size() < 2)
        return fail("cannot read two channels from " + juce::String(path));
    float peak = 0.0f;
    for (const float x : wav.channels[0])
        peak = std::max(peak, std::fabs(x));
    if (peak < 0.01f)
        return fail("nothing went in");
    const auto in = clicks(wav.channels[0], 0.1f * peak);
    const auto out = clicks(wav.channels[1], 0.1f * peak);
    int matched = 0;
    for (const std::int64_t click : in) {
        const auto later = std::lower_bound(out.begin(), out.end(), click);
        if (later == out.end())
            break; // still inside the application at the end of the recording
        const std::int64_t delay = *later - click;
        std::cout << "click at " << click << " came out " << delay << " samples later" << std::endl;
        if (std::llabs(delay - expected) > 2)
            return fail("a click came out " + juce::String(delay) + " samples late, not " + juce::String(expected));
        ++matched;
    }
    return matched >= 3 ? 0 : fail("only " + juce::String(matched) + " clicks came through");
}

int stems(const juce::File& folder, long frames) {
    const auto files = folder.findChildFiles(juce::File::findFiles, false, "*.wav");
    bool fullChoir = false;
    for (const juce::File& file : files) {
        quillmora::WavData wav;
        const juce::String name = file.getFileName();
        if (!quillmora::readWav(file.getFullPathName().toStdString(), wav))
            return fail("cannot read " + file.getFullPathName());
        const long length = wav.channels.empty() ? 0 : static_cast<long>(wav.channels[0].size());
        if (wav.channels.size() != 2 || wav.sampleRate != 48000.0 || length != frames)
            return fail(name + " holds " + juce::String(static_cast<int>(wav.channels.size())) + " channels of " +
                        juce::String(length) + " frames at " + juce::String(wav.sampleRate) + " Hz, not 2 of " +
                        juce::String(frames) + " at 48000 Hz");
        double sum = 0.0;
        float peak = 0.0f;
        for (const auto& channel : wav.channels)
            for (const float x : channel) {
                sum += static_cast<double>(x) * x;
                peak = std::max(peak, std::fabs(x));
            }
        const double rmsDb = 10.0 * std::log10(sum / (2.0 * static_cast<double>(std::max(1L, length))) + 1e-30);
        std::cout << name << ": peak " << peak << ", RMS " << rmsDb << " dBFS" << std::endl;
        if (!(peak > 1e-4f) || !(peak <= 1.0f))
            return fail(name + " is silent or clips (peak " + juce::String(peak) + ")");
        if (name.endsWith(" - Full Choir.wav")) {
            fullChoir = true;
            if (rmsDb < -40.0)
                return fail(name + " is hardly audible (" + juce::String(rmsDb, 1) + " dBFS RMS)");
        }
    }
    if (files.size() < 2 || !fullChoir)
        return fail("no Full Choir stem among the " + juce::String(files.size()) + " files of " +
                    folder.getFullPathName());
    return 0;
}

std::int64_t spanLength(const std::vector<float>& samples, double rate) {
    std::int64_t offset = 0;
    return static_cast<std::int64_t>(
        quillmora::studio::spanOfLead(samples.data(), static_cast<std::int64_t>(samples.size()), rate, offset).size());
}

int demoVocal(const std::string& path, double rate) {
    const quillmora::DemoVocal demo = quillmora::renderDemoVocal(quillmora::demoWeWillRiseAgain(), rate);
    if (demo.audio.empty() || !quillmora::writeWavMono(path, demo.audio, rate))
        return fail("cannot write the demo vocal to " + juce::String(path));
    std::cout << "demo vocal: " << demo.audio.size() << " samples, sung span " << spanLength(demo.audio, rate)
              << " samples at " << rate << " Hz" << std::endl;
    return 0;
}

int span(const std::string& path) {
    quillmora::WavData wav;
    if (!quillmora::readWav(path, wav) || wav.channels.empty())
        return fail("cannot read " + juce::String(path));
    std::cout << spanLength(wav.channels[0], wav.sampleRate) << std::endl;
    return 0;
}

// The JACK client that plays one signal once; the process callback only copies and counts.
struct Feed {
    std::vector<float> samples;
    std::atomic<std::size_t> played{0};
    jack_port_t* port = nullptr;
};

int feedProcess(jack_nframes_t frames, void* arg) {
    auto& feed = *static_cast<Feed*>(arg);
    auto* out = static_cast<float*>(jack_port_get_buffer(feed.port, frames));
    const std::size_t at = feed.played.load();
    for (jack_nframes_t i = 0; i < frames; ++i)
        out[i] = at + i < feed.samples.size() ? feed.samples[at + i] : 0.0f;
    feed.played.store(std::min(feed.samples.size(), at + frames));
    return 0;
}

int feed(const std::string& path, const std::vector<std::string>& ports) {
    Feed f;
    quillmora::WavData wav;
    if (!quillmora::readWav(path, wav) || wav.channels.empty() || wav.channels[0].empty())
        return fail("cannot read " + juce::String(path));
    jack_status_t status{};
    jack_client_t* client = jack_client_open("quillmora-feed", JackNoStartServer, &status);
    if (client == nullptr)
        return fail("no JACK server to feed");
    const auto close = [client](int code) {
        jack_client_close(client);
        return code;
    };
    if (std::fabs(static_cast<double>(jack_get_sample_rate(client)) - wav.sampleRate) > 0.5)
        return close(fail("the server runs at " + juce::String(jack_get_sample_rate(client)) + " Hz, the file at " +
                          juce::String(wav.sampleRate) + " Hz"));
    // Held back until the client is active: the callback starts at the first sample.
    std::vector<float> samples = std::move(wav.channels[0]);
    f.played.store(samples.size());
    f.samples = std::move(samples);
    f.port = jack_port_register(client, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    if (f.port == nullptr || jack_set_process_callback(client, feedProcess, &f) != 0 || jack_activate(client) != 0)
        return close(fail("cannot start the JACK client"));
    for (const std::string& to : ports)
        if (jack_connect(client, jack_port_name(f.port), to.c_str()) != 0)
            return close(fail("cannot connect to " + juce::String(to)));
    f.played.store(0);
    const auto started = std::chrono::steady_clock::now();
    const double seconds = static_cast<double>(f.samples.size()) / wav.sampleRate;
    while (f.played.load() < f.samples.size()) {
        if (std::chrono::steady_clock::now() - started > std::chrono::duration<double>(seconds * 3.0 + 10.0))
            return close(fail("the JACK server stopped playing the file"));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One more period of silence so that the last samples have left the output.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::cout << "fed " << f.samples.size() << " samples (" << seconds << " s)" << std::endl;
    return close(0);
}

int internAtoms() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return fail("no X display");
    for (const char* name : {"WM_PROTOCOLS", "WM_DELETE_WINDOW", "WM_TAKE_FOCUS", "_NET_WM_PING", "_NET_WM_PID",
                             "WM_STATE", "WM_CHANGE_STATE"})
        XInternAtom(display, name, False);
    XSync(display, False);
    XCloseDisplay(display);
    return 0;
}

int closeWindow(const char* id) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return fail("no X display");
    const auto window = static_cast<Window>(std::strtoul(id, nullptr, 0));
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const Status sent = XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
    XCloseDisplay(display);
    return sent != 0 ? 0 : fail("the close request was not sent");
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "state" && argc >= 3)
        return writeState(juce::File(argv[2]), argc >= 4 && std::string(argv[3]) == "varied");
    if (command == "seed-settings" && (argc == 5 || argc == 6))
        return seedSettings(juce::File(argv[2]), juce::File(argv[3]), std::string(argv[4]) == "1",
                            argc == 6 ? juce::String(argv[5]) : juce::String());
    if (command == "check-settings" && argc >= 3)
        return checkSettings(juce::File(argv[2]), argc >= 4 ? juce::String(argv[3]) : juce::String(),
                             argc >= 5 ? juce::String(argv[4]) : juce::String());
    if (command == "lag" && argc == 4)
        return lag(argv[2], std::strtol(argv[3], nullptr, 10));
    if (command == "stems" && argc == 4)
        return stems(juce::File(argv[2]), std::strtol(argv[3], nullptr, 10));
    if (command == "demo-vocal" && argc == 4)
        return demoVocal(argv[2], std::strtod(argv[3], nullptr));
    if (command == "span" && argc == 3)
        return span(argv[2]);
    if (command == "feed" && argc >= 4)
        return feed(argv[2], std::vector<std::string>(argv + 3, argv + argc));
    if (command == "atoms" && argc == 2)
        return internAtoms();
    if (command == "close" && argc == 3)
        return closeWindow(argv[2]);
    return fail("usage: state FILE [varied] | seed-settings SETTINGS STATE MUTE [TYPE] | "
                "check-settings SETTINGS [STATE] [DEVICE-TYPE] | lag WAV SAMPLES | stems FOLDER FRAMES | "
                "demo-vocal FILE RATE | span WAV | feed WAV PORT... | atoms | close WINDOW-ID");
}
