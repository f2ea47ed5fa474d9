#pragma once

// The desktop application: JUCE's standalone plug-in wrapper around the processor and its editor. The
// application object owns the settings file and the main window; the window owns the plug-in holder, which
// owns the audio and MIDI devices and the processor. Everything here runs on the message thread.

#include "app/processor/ProgressReport.h"
#include "ui/FrameLook.h"

#include <juce_audio_plugin_client/juce_audio_plugin_client.h>
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

#include <memory>

namespace quillmora {

class QuillmoraStandaloneApp final : public juce::JUCEApplication, private juce::Timer {
public:
    // Sets the settings file's storage options; opens no file.
    QuillmoraStandaloneApp();
    ~QuillmoraStandaloneApp() override;

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override;
    // Builds the holder (processor, device from the saved setup, saved state, MIDI inputs) and shows the window.
    void initialise(const juce::String& commandLine) override;
    // Destroys the window (and with it the devices and the processor), then saves the settings.
    void shutdown() override;
    void anotherInstanceStarted(const juce::String& commandLine) override;
    // Saves the processor's state, then quits, or first dismisses open modal windows and asks again 100 ms later.
    void systemRequestedQuit() override;

    // The settings file's storage options: "Tarnwell Pellavine.settings" in the user's settings folder.
    static juce::PropertiesFile::Options settingsOptions();

private:
    // Where no audio device could be opened the application still runs; it says so on the status line and on
    // standard error. True when a device is open.
    bool reportMissingDevice();
    QuillmoraProcessor* processor() const;

    // With QUILLMORA_PROGRESS set, the main job's steps go to standard output as they happen; with
    // QUILLMORA_QUIT_WHEN_EXPORTED set as well (or alone), the application quits once the stems are written
    // (exit code 0) or when the job fails or cannot start (exit code 1, with the reason).
    void startReport(bool deviceOpen);
    void timerCallback() override;
    // Quits as a quit request does, with that exit code.
    void finish(int exitCode);

    juce::ApplicationProperties appProperties;
    // The default look while the application runs: JUCE's own, through whose contexts the main window's views
    // can find the window's pixels (the stage paints large frames in bands straight into them).
    ui::FrameLook frameLook;
    std::unique_ptr<juce::StandaloneFilterWindow> mainWindow;
    std::unique_ptr<ProgressReport> report;
    bool reportProgress = false, quitWhenExported = false;
};

} // namespace quillmora
