#pragma once

// A sandbox for processor tests: JUCE's message manager, a temporary HOME with its own XDG folders, no
// QUILLMORA_* switches, and small bank folders on disk. A processor built inside it sees only what the test
// puts there.

#include "app/processor/PluginProcessor.h"
#include "app/processor/ProductFolders.h"
#include "wav/Wav.h"
#include "tests/support/BankTestUtil.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace quillmora::test {

inline constexpr const char* kProcessorSwitches[] = {"QUILLMORA_STATUS_FILE", "QUILLMORA_AUTOLOAD_DEMO",
                                                     "QUILLMORA_AUTOLOAD_FILE", "QUILLMORA_AUTOLOAD_BANK"};

class ProcessorSandbox : public ::testing::Test {
protected:
    void SetUp() override {
        savedHome_ = valueOf("HOME");
        ::setenv("HOME", home.str().c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home.path() / ".local/share").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home.path() / ".cache").c_str(), 1);
        for (const char* name : kProcessorSwitches)
            ::unsetenv(name);
    }
    void TearDown() override {
        for (const char* name : kProcessorSwitches)
            ::unsetenv(name);
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("XDG_CACHE_HOME");
        if (!savedHome_.empty())
            ::setenv("HOME", savedHome_.c_str(), 1);
    }

    static std::string valueOf(const char* name) {
        const char* v = std::getenv(name);
        return v != nullptr ? std::string(v) : std::string();
    }

    // A folder in the Banks folder holding a one-singer bank.json named `name`.
    std::string bankInBanksFolder(const std::string& folder, const std::string& name = "Case") {
        const juce::File f = banksFolder().getChildFile(juce::String(folder));
        f.createDirectory();
        writeSmallBank(f.getFullPathName().toStdString(), name);
        return f.getFullPathName().toStdString();
    }

    static void writeSmallBank(const std::string& folder, const std::string& name, int units = 1) {
        writeWavMono(joined(folder, "aa.wav"), sungVowel(Phoneme::AA, 220.0, 0.05, 48000.0), 48000.0);
        std::string records;
        for (int i = 0; i < units; ++i)
            records += std::string(i > 0 ? "," : "") + R"({"file": "aa.wav", "pitchHz": 220, "phoneme": "AA"})";
        writeBytes(joined(folder, "bank.json"), R"({"format": "quillmora-bank-1", "name": ")" + name +
                                                    R"(", "singers": [{"section": "soprano", "units": [)" +
                                                    records + "]}]}");
    }

    // Polls `done` on this thread, giving the message loop no time (the processor needs none), until it holds
    // or `seconds` pass.
    static bool waitFor(const std::function<bool()>& done, double seconds = 20.0) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    static bool idle(const QuillmoraProcessor& p) { return !p.bankLoading.load(); }

    juce::ScopedJuceInitialiser_GUI juce_;
    TempFolder home;

private:
    std::string savedHome_;
};

} // namespace quillmora::test
