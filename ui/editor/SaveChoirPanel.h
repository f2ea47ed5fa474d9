#pragma once
// The panel in which the user names the current choir before it is saved under MY CHOIRS: a name field, SAVE and
// CANCEL. The editor shows it with a proposed name and installs `onSave`, which writes the choir.
// Message thread only.

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace quillmora::ui {

class SaveChoirPanel final : public juce::Component {
public:
    static constexpr int kMaxNameLength = 60;

    SaveChoirPanel();
    ~SaveChoirPanel() override;

    void paint(juce::Graphics&) override;
    void resized() override;

    // Puts `name` into the field without a change notification and enables SAVE when it holds more than blanks.
    void setProposedName(const juce::String& name);
    // Hides the panel and hands the trimmed name to `onSave`; a name of blanks only is not committed.
    void commit();

    std::function<void(const juce::String&)> onSave;
    juce::TextEditor nameField;
    juce::TextButton confirmButton { "SAVE" };
    juce::TextButton cancelButton { "CANCEL" };

private:
    void updateConfirm();

    JUCE_DECLARE_NON_COPYABLE(SaveChoirPanel)
};

}  // namespace quillmora::ui
