/*
 * Runs the plug-in's processor and editor as a desktop program inside JUCE's standalone window.
 * Startup sets the look and registers the editor, then builds the window, whose holder creates the
 * processor through the factory below and sets up the audio device; a missing device is reported
 * through the processor's status. Quitting stores the plug-in state first, and shutdown takes the
 * window down before it writes the settings file.
 */
#include "app/standalone/StandaloneApp.h"

#include "app/processor/PluginProcessor.h"
#include "ui/PluginEditor.h"

namespace quillmora {

namespace {

constexpr const char* kApplicationName = "Tarnwell Pellavine";
constexpr const char* kNoDeviceText =
    "No audio device is open. Choose one under Options, Audio/MIDI Settings.";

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
    // A change can wait up to three seconds before it reaches the disk, so shutdown() flushes what
    // is still pending.
    options.millisecondsBeforeSaving = 3000;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.processLock = nullptr;
    return options;
}

// Must come before the first getUserSettings() call, which needs these options to find the file.
QuillmoraStandaloneApp::QuillmoraStandaloneApp() { appProperties.setStorageParameters(settingsOptions()); }

QuillmoraStandaloneApp::~QuillmoraStandaloneApp() = default;

const juce::String QuillmoraStandaloneApp::getApplicationName() { return kApplicationName; }
const juce::String QuillmoraStandaloneApp::getApplicationVersion() { return "1.0.0"; }
bool QuillmoraStandaloneApp::moreThanOneInstanceAllowed() { return true; }
void QuillmoraStandaloneApp::anotherInstanceStarted(const juce::String&) {}

void QuillmoraStandaloneApp::initialise(const juce::String&) {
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
    reportMissingDevice();
}

void QuillmoraStandaloneApp::reportMissingDevice() {
    if (mainWindow->getDeviceManager().getCurrentAudioDevice() != nullptr)
        return;
    juce::Logger::writeToLog(juce::String(kApplicationName) + ": " + kNoDeviceText);
    if (auto* processor = dynamic_cast<QuillmoraProcessor*>(mainWindow->getAudioProcessor())) {
        processor->setStatus(kNoDeviceText);
        // Raised after the text is in place, so whoever reacts to the flag does not find the old
        // message.
        processor->statusDirty.store(true);
    }
}

void QuillmoraStandaloneApp::shutdown() {
    // The window goes first, since its components still draw with frameLook and its holder stores
    // the device state in the settings. The default look is cleared because frameLook dies with
    // this object, and saving comes last so that it includes what the window stored.
    mainWindow = nullptr;
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
    appProperties.saveIfNeeded();
}

void QuillmoraStandaloneApp::systemRequestedQuit() {
    if (mainWindow != nullptr)
        mainWindow->pluginHolder->savePluginState();

    // Modal windows need a turn of the message loop to close, so the quit is tried again 100 ms
    // later; the plug-in state is then saved once more.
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
