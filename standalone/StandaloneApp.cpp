#include "standalone/StandaloneApp.h"

#include "app/processor/PluginProcessor.h"
#include "studio/StudioRender.h"
#include "ui/PluginEditor.h"

#include <iostream>

namespace quillmora {

namespace {

constexpr const char* kApplicationName = "Tarnwell Pellavine";
constexpr const char* kNoDeviceText =
    "No audio device is open. Choose one under Options, Audio/MIDI Settings.";
constexpr int kReportMs = 200;

bool switchedOn(const char* name) { return juce::SystemStats::getEnvironmentVariable(name, {}).isNotEmpty(); }

// The line that tells a user without a display how to run without one.
juce::String noDisplayText() {
    const juce::String display = juce::SystemStats::getEnvironmentVariable("DISPLAY", {});
    return juce::String(kApplicationName) + ": no display to open the window on (" +
           (display.isEmpty() ? juce::String("DISPLAY is not set") : "cannot open the display " + display) +
           "). Run `bash scripts/run.sh` (or `bash scripts/run.sh --headless`) to run without one.";
}

void say(const juce::String& line) { std::cout << line << std::endl; }

} // namespace

juce::PropertiesFile::Options QuillmoraStandaloneApp::settingsOptions() {
    juce::PropertiesFile::Options options;
    options.applicationName = kApplicationName;
    options.filenameSuffix = ".settings";
    options.folderName = "";
    options.osxLibrarySubFolder = "Application Support";
    options.commonToAllUsers = false;
    options.ignoreCaseOfKeyNames = false;
    options.doNotSave = false;
    options.millisecondsBeforeSaving = 3000;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.processLock = nullptr;
    return options;
}

QuillmoraStandaloneApp::QuillmoraStandaloneApp() { appProperties.setStorageParameters(settingsOptions()); }

QuillmoraStandaloneApp::~QuillmoraStandaloneApp() = default;

const juce::String QuillmoraStandaloneApp::getApplicationName() { return kApplicationName; }
const juce::String QuillmoraStandaloneApp::getApplicationVersion() { return "1.0.0"; }
bool QuillmoraStandaloneApp::moreThanOneInstanceAllowed() { return true; }
void QuillmoraStandaloneApp::anotherInstanceStarted(const juce::String&) {}

void QuillmoraStandaloneApp::initialise(const juce::String&) {
    studio::keepLargeBlocksMapped();
    // JUCE's window reads the primary display as it is made; without one it would crash. Nothing is opened
    // before this point, so quitting here leaves no settings file behind.
    if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr) {
        std::cerr << noDisplayText() << std::endl;
        setApplicationReturnValue(1);
        quit();
        return;
    }
    juce::LookAndFeel::setDefaultLookAndFeel(&frameLook);
    // Before the wrapper makes the processor and asks it for its editor.
    ui::registerQuillmoraEditor();
    const juce::String title = getApplicationName();
    const juce::Colour colour =
        juce::LookAndFeel::getDefaultLookAndFeel().findColour(juce::ResizableWindow::backgroundColourId);
    // The user's settings, with the computer-wide file of the same name as their fallback; the holder does
    // not own them.
    juce::PropertySet* settings = appProperties.getUserSettings();

    mainWindow = std::make_unique<juce::StandaloneFilterWindow>(title, colour, settings, false, juce::String(),
                                                                nullptr,
                                                                juce::Array<juce::StandalonePluginHolder::PluginInOuts>(),
                                                                true);
    mainWindow->setVisible(true);
    quitWhenExported = switchedOn("QUILLMORA_QUIT_WHEN_EXPORTED");
    reportProgress = quitWhenExported || switchedOn("QUILLMORA_PROGRESS");
    const bool deviceOpen = reportMissingDevice();
    startReport(deviceOpen);
}

QuillmoraProcessor* QuillmoraStandaloneApp::processor() const {
    return mainWindow != nullptr ? dynamic_cast<QuillmoraProcessor*>(mainWindow->getAudioProcessor()) : nullptr;
}

void QuillmoraStandaloneApp::startReport(bool deviceOpen) {
    if (!reportProgress)
        return;
    QuillmoraProcessor* p = processor();
    if (p == nullptr)
        return;
    report = std::make_unique<ProgressReport>(*p);
    if (!quitWhenExported) {
        startTimer(kReportMs);
        return;
    }
    // Without a device the choir never plays, so the export that waits for it would never come.
    if (!deviceOpen) {
        say("Failed: " + juce::String(kNoDeviceText));
        finish(1);
        return;
    }
    if (!report->hasWork()) {
        say("Failed: there is no vocal to learn (QUILLMORA_AUTOLOAD_FILE names no audio file to read, and "
            "QUILLMORA_AUTOLOAD_DEMO is not set).");
        finish(1);
        return;
    }
    startTimer(kReportMs);
}

void QuillmoraStandaloneApp::timerCallback() {
    if (report == nullptr)
        return;
    for (const juce::String& line : report->poll(juce::Time::getMillisecondCounterHiRes()))
        say(line);
    if (!quitWhenExported || report->outcome() == ProgressReport::Outcome::running)
        return;
    finish(report->outcome() == ProgressReport::Outcome::exported ? 0 : 1);
}

void QuillmoraStandaloneApp::finish(int exitCode) {
    stopTimer();
    setApplicationReturnValue(exitCode);
    // As a quit request: the state is saved and open dialogs are dismissed first.
    juce::MessageManager::callAsync([] {
        if (auto* app = juce::JUCEApplicationBase::getInstance())
            app->systemRequestedQuit();
    });
}

bool QuillmoraStandaloneApp::reportMissingDevice() {
    if (mainWindow->getDeviceManager().getCurrentAudioDevice() != nullptr)
        return true;
    juce::Logger::writeToLog(juce::String(kApplicationName) + ": " + kNoDeviceText);
    if (auto* p = processor()) {
        p->setStatus(kNoDeviceText);
        p->statusDirty.store(true);
    }
    return false;
}

void QuillmoraStandaloneApp::shutdown() {
    stopTimer();
    report = nullptr;
    mainWindow = nullptr;
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
    appProperties.saveIfNeeded();
}

void QuillmoraStandaloneApp::systemRequestedQuit() {
    if (mainWindow != nullptr)
        mainWindow->pluginHolder->savePluginState();

    if (juce::ModalComponentManager::getInstance()->cancelAllModalComponents()) {
        juce::Timer::callAfterDelay(100, [] {
            if (auto* app = juce::JUCEApplicationBase::getInstance())
                app->systemRequestedQuit();
        });
        return;
    }
    quit();
}

} // namespace quillmora

// The plug-in factory the wrapper calls for its processor.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new quillmora::QuillmoraProcessor(); }

// The application object JUCE's entry point creates (the wrapper's own is switched off).
START_JUCE_APPLICATION(quillmora::QuillmoraStandaloneApp)
