// The CHOIR box's menu: the user's saved choirs, the offered presets in their groups, and the key.

#include "app/processor/UserChoirs.h"
#include "params/ChoirPresets.h"
#include "ui/Palette.h"
#include "ui/PluginEditor.h"
#include "ui/editor/UserChoirFile.h"

#include <algorithm>
#include <mutex>

namespace quillmora::ui {

namespace {

// The "key" parameter runs one higher than the index here, because 0 means AUTO: 3 is D, at index
// 2.
constexpr const char* kKeyNames[12] = { "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B" };

// An id the processor does not know reads as 0, which the menu shows as AUTO or major.
float rawValue(const QuillmoraProcessor& processor, const char* id) {
    const std::atomic<float>* raw = processor.parameters.getRawParameterValue(id);
    return raw != nullptr ? raw->load() : 0.0f;
}

// The returned string is built before the lock is released, so callers can use it without holding
// the lock.
juce::String detectedKey(const QuillmoraProcessor& processor) {
    const std::lock_guard<std::recursive_mutex> lock(processor.stateLock);
    return processor.vocalOverview.detail;
}

juce::PopupMenu::Item keyItem(int id, const juce::String& text, bool current) {
    juce::PopupMenu::Item item(text);
    item.itemID = id;
    if (current) item.colour = colour::gold;  // the current key is shown in gold, not ticked
    return item;
}

}  // namespace

// Joins everything the key part of the menu depends on. The editor's timer compares it with
// `builtKeyState` and refills the menu when they differ.
juce::String QuillmoraEditor::keyMenuState() const {
    return detectedKey(processor) + "|" + juce::String(rawValue(processor, "key")) + "|" +
           juce::String(rawValue(processor, "scale"));
}

// Saved choirs are numbered from `kUserChoirIdBase` by their place in `userChoirNames`, presets by
// index plus 1. A saved name that the last fill did not list falls back to the current preset's
// id.
int QuillmoraEditor::choirMenuId() const {
    juce::String name;
    {
        const std::lock_guard<std::recursive_mutex> lock(processor.stateLock);
        name = processor.userChoirName;
    }
    // An empty name means the current choir is a preset, even if some file carries an empty name.
    const int listed = name.isEmpty() ? -1 : userChoirNames.indexOf(name, false);
    if (listed >= 0) return kUserChoirIdBase + listed;
    return processor.currentPreset.load() + 1;
}

void QuillmoraEditor::fillChoirMenu() {
    choirBox.clear(juce::dontSendNotification);

    // Ids are positions in this list, so it must be complete and sorted before an item is
    // numbered. Names match by exact case: "Alto" and "alto" get an entry each, two files named
    // "Alto" share one.
    userChoirNames.clear();
    for (const auto& entry : userChoirFiles()) userChoirNames.addIfNotAlreadyThere(entry.first, false);
    userChoirNames.sortNatural();

    auto* root = choirBox.getRootMenu();
    if (!userChoirNames.isEmpty()) {
        juce::PopupMenu mine;
        for (int i = 0; i < userChoirNames.size(); ++i) mine.addItem(kUserChoirIdBase + i, userChoirNames[i]);
        root->addSubMenu("MY CHOIRS", mine);
    }

    // Consecutive lineup entries of one group share a sub-menu; entries without a group are not offered.
    juce::String group;
    juce::PopupMenu pending;
    const auto flush = [&] {
        if (group.isNotEmpty()) root->addSubMenu(group, pending);
        pending = juce::PopupMenu();
    };
    for (const int p : presetTable().lineup) {
        const ChoirPreset& entry = preset(p);
        const juce::String label = juce::String::fromUTF8(entry.group.c_str());
        if (label != group) {
            flush();
            group = label;
        }
        // A combo box keeps id 0 for "nothing selected", hence the plus 1, which `choirChosen`
        // takes off again.
        pending.addItem(p + 1, juce::String::fromUTF8(entry.name.c_str()));
    }
    // The loop closes a group only when the next one starts, so the last one is closed here.
    flush();

    // Taken before the values below are read: a change in between leaves this state outdated, so
    // the timer refills the menu instead of missing it.
    builtKeyState = keyMenuState();
    const int key = juce::roundToInt(rawValue(processor, "key"));
    const int scale = juce::roundToInt(rawValue(processor, "scale"));
    const juce::String detected = detectedKey(processor);

    juce::PopupMenu keyMenu;
    keyMenu.addItem(keyItem(kKeyAutoId,
                            detected.isNotEmpty() ? "AUTO - your vocal is in " + detected
                                                  : juce::String("AUTO - the key of your vocal"),
                            key <= 0));
    juce::PopupMenu major, minor;
    // Major and minor ids alternate after `kKeyAutoId`: D, with k = 2, gets offsets 5 and 6.
    for (int k = 0; k < 12; ++k) {
        major.addItem(keyItem(kKeyAutoId + 1 + 2 * k, juce::String(kKeyNames[k]) + " MAJOR",
                              k == key - 1 && scale != 1));
        minor.addItem(keyItem(kKeyAutoId + 2 + 2 * k, juce::String(kKeyNames[k]) + " MINOR",
                              k == key - 1 && scale == 1));
    }
    keyMenu.addSubMenu("MAJOR", major, true, nullptr, key > 0 && scale != 1);
    keyMenu.addSubMenu("MINOR", minor, true, nullptr, key > 0 && scale == 1);

    root->addSeparator();
    juce::String title;
    if (key <= 0)
        title = "KEY: AUTO" + (detected.isNotEmpty() ? " (" + detected + ")" : juce::String());
    else
        title = "KEY: " + juce::String(kKeyNames[std::min(key - 1, 11)]) + (scale == 1 ? " MINOR" : " MAJOR");
    root->addSubMenu(title, keyMenu);

    showChoir(choirMenuId());
}

// The id is read back rather than copied, because the box reports 0 for an id it has no item for;
// storing the request would then look like a pending pick.
void QuillmoraEditor::showChoir(int id) {
    choirBox.setSelectedId(id, juce::dontSendNotification);
    choirBoxShownId = choirBox.getSelectedId();
}

bool QuillmoraEditor::choirPickPending() const { return choirBox.getSelectedId() != choirBoxShownId; }

void QuillmoraEditor::choirChosen(int id) {
    if (id >= kKeyAutoId && id <= kKeyIdLast) {
        if (id == kKeyAutoId) {
            processor.setParam("key", 0.0f);  // the scale stays as it is
        } else {
            // Undoes the numbering of the fill: D minor, offset 6, gives j = 5, so scale 5 % 2 = 1
            // and key 5 / 2 + 1 = 3.
            const int j = id - (kKeyAutoId + 1);
            processor.setParam("scale", static_cast<float>(j % 2));
            processor.setParam("key", static_cast<float>(j / 2 + 1));
        }
        fillChoirMenu();  // also puts the selection back on the current choir
    } else if (id >= kUserChoirIdBase) {
        const int i = id - kUserChoirIdBase;
        if (i < userChoirNames.size()) loadUserChoir(processor, userChoirNames[i]);
    } else if (id >= 1) {
        processor.applyPreset(id - 1);
    }
}

}  // namespace quillmora::ui
