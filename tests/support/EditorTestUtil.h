#pragma once

// A processor with its editor window inside the processor sandbox (temporary HOME and XDG folders), for tests of
// the window's controls, menus and user choirs. The window is not put on the screen.

#include "tests/support/ProcessorTestUtil.h"

#include "app/processor/UserChoirs.h"
#include "ui/PluginEditor.h"

#include <memory>
#include <string>

namespace quillmora::test {

// The window's unit tests never need an X server, and must not reach one another program runs: JUCE falls back to
// display :0 when DISPLAY is unset, so it is pointed at a display that cannot exist before anything starts.
inline const bool kNoDisplay = [] {
    ::setenv("DISPLAY", ":65535", 1);
    return true;
}();

class EditorSandbox : public ProcessorSandbox {
protected:
    void SetUp() override {
        ProcessorSandbox::SetUp();
        processor = std::make_unique<QuillmoraProcessor>();
    }
    void TearDown() override {
        editor.reset();
        processor.reset();
        ProcessorSandbox::TearDown();
    }

    ui::QuillmoraEditor& open() {
        editor = std::make_unique<ui::QuillmoraEditor>(*processor);
        return *editor;
    }

    float raw(const char* id) const { return processor->parameters.getRawParameterValue(id)->load(); }

    // A file in the user-choir folder, written as given.
    juce::File writeChoirFile(const juce::String& fileName, const std::string& text) const {
        const juce::File f = userChoirFolder().getChildFile(fileName);
        f.getParentDirectory().createDirectory();
        f.replaceWithText(juce::String::fromUTF8(text.c_str()), false, false, nullptr);
        return f;
    }

    juce::String userChoirName() const {
        const std::lock_guard<std::recursive_mutex> lock(processor->stateLock);
        return processor->userChoirName;
    }
    juce::String statusText() const {
        const std::lock_guard<std::recursive_mutex> lock(processor->stateLock);
        return processor->statusText;
    }

    std::unique_ptr<QuillmoraProcessor> processor;
    std::unique_ptr<ui::QuillmoraEditor> editor;
};

} // namespace quillmora::test
