/*
 * Asks for a name and hands it, trimmed, to the `onSave` callback. Return and the confirm button
 * both end in `commit`, while Escape and the cancel button only hide the panel. Each edit
 * re-evaluates whether the confirm button is enabled, so a blank name cannot be confirmed.
 */
#include "ui/editor/SaveChoirPanel.h"

#include "ui/Palette.h"
#include "ui/Theme.h"
#include "ui/editor/EditorLayout.h"

#include <algorithm>

namespace quillmora::ui {

SaveChoirPanel::SaveChoirPanel() {
    nameField.setMultiLine(false);
    nameField.setFont(Theme::get()->font(16.0f, 1));
    nameField.setIndents(12, 9);
    // The `true` hands the filter to the text field, which deletes it; the empty character set
    // leaves only the length limited.
    nameField.setInputFilter(new juce::TextEditor::LengthAndCharacterRestriction(kMaxNameLength, {}), true);
    nameField.onReturnKey = [this] { commit(); };
    nameField.onEscapeKey = [this] { setVisible(false); };
    nameField.onTextChange = [this] { updateConfirm(); };

    confirmButton.getProperties().set("accent", true);
    confirmButton.onClick = [this] { commit(); };
    cancelButton.onClick = [this] { setVisible(false); };

    addAndMakeVisible(nameField);
    addAndMakeVisible(confirmButton);
    addAndMakeVisible(cancelButton);
    updateConfirm();
    setVisible(false);
}

SaveChoirPanel::~SaveChoirPanel() = default;

void SaveChoirPanel::setProposedName(const juce::String& name) {
    // Set without notification, `onTextChange` does not run, so the button has to be updated by
    // hand.
    nameField.setText(name, juce::dontSendNotification);
    updateConfirm();
}

void SaveChoirPanel::commit() {
    const juce::String name = nameField.getText().trim();
    // Return gets here even while the confirm button is disabled, so blank names are turned away
    // again.
    if (name.isEmpty()) return;
    // Hidden before the callback runs, so a callback that shows the panel again is not undone.
    setVisible(false);
    if (onSave) onSave(name);
}

void SaveChoirPanel::updateConfirm() { confirmButton.setEnabled(nameField.getText().trim().isNotEmpty()); }

void SaveChoirPanel::paint(juce::Graphics& g) {
    auto* theme = Theme::get();
    const auto bounds = getLocalBounds().toFloat();
    const int w = getWidth();
    g.setColour(colour::ink.withAlpha(static_cast<juce::uint8>(0xe0)));
    g.fillRoundedRectangle(bounds, 16.0f);
    theme->glassPanel(g, bounds, 16.0f, 1.0f);

    g.setColour(kAccent);
    g.setFont(theme->caps(12.0f));
    g.drawText("SAVE THIS CHOIR", juce::Rectangle<int>(24, 20, std::max(0, w - 48), 16),
               juce::Justification::centredLeft, true);

    g.setColour(kText.withAlpha(static_cast<juce::uint8>(0x9e)));
    g.setFont(theme->font(12.5f, 0));
    g.drawFittedText("Its settings and where everyone stands, kept in the CHOIR menu under MY CHOIRS. A choir of "
                     "the same name is replaced.",
                     juce::Rectangle<int>(24, 42, std::max(0, w - 48), 34), juce::Justification::topLeft, 2);
}

void SaveChoirPanel::resized() {
    const int w = getWidth();
    const int h = getHeight();
    nameField.setBounds(24, 84, std::max(0, w - 48), 38);

    // The bottom row fills from the right inside a margin of 24: SAVE, a gap, CANCEL.
    const int y = h - 54;
    // Each width is taken from what is left, so a narrow panel shrinks CANCEL first and no width
    // goes negative. At 460 wide, 412 remain: SAVE starts at 326 and CANCEL at 206, both 110 wide.
    int remaining = std::max(0, w - 48);
    int right = w - 24;
    const int confirmWidth = std::min(remaining, 110);
    confirmButton.setBounds(right - confirmWidth, y, confirmWidth, 32);
    remaining -= confirmWidth;
    right -= confirmWidth;
    const int gap = std::min(remaining, 10);
    remaining -= gap;
    right -= gap;
    const int cancelWidth = std::min(remaining, 110);
    cancelButton.setBounds(right - cancelWidth, y, cancelWidth, 32);
}

}  // namespace quillmora::ui
