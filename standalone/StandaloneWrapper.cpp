// JUCE's standalone plug-in wrapper and the program entry, compiled with this application's plug-in settings
// (standalone/CMakeLists.txt). The entry registers the application factory that StandaloneApp.cpp defines and runs
// JUCE's application main.

#include <juce_audio_plugin_client/juce_audio_plugin_client_Standalone.cpp>
