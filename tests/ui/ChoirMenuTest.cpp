// The CHOIR box's menu: the user's choirs, the preset groups of the lineup and the KEY menu with its ids, titles,
// ticks and gold items; what choosing an item does; and which item the box shows for the current choir.

#include "tests/support/EditorTestUtil.h"

#include "params/ChoirPresets.h"
#include "ui/Palette.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace quillmora {
namespace {

using test::EditorSandbox;

// One menu item flattened to the properties these tests compare. It owns its text but not the
// submenu.
struct Entry {
    juce::String text;
    int id = 0;
    bool separator = false;
    bool ticked = false;
    bool gold = false;
    // Points into the menu the entry was read from, so it is good only until that menu is refilled
    // or destroyed; null for an item without a submenu.
    const juce::PopupMenu* subMenu = nullptr;
};

// Reads one level in display order, separators included. The false keeps the iterator out of
// submenus, so callers pass an entry's subMenu back in to go one level deeper.
std::vector<Entry> entries(const juce::PopupMenu& menu) {
    std::vector<Entry> out;
    for (juce::PopupMenu::MenuItemIterator it(menu, false); it.next();) {
        const auto& item = it.getItem();
        // Gold is an exact match with the palette colour; a slightly different shade would count
        // as not gold.
        out.push_back({ item.text, item.itemID, item.isSeparator, item.isTicked, item.colour == ui::colour::gold,
                        item.subMenu.get() });
    }
    return out;
}

// The name goes into the attribute unescaped, so it must not contain quotes, ampersands or angle
// brackets.
std::string choirXml(const std::string& name) {
    return "<?xml version=\"1.0\"?>\n<PELLAVINE_CHOIR name=\"" + name + "\" preset=\"2\"/>\n";
}

class ChoirMenu : public EditorSandbox {};

TEST_F(ChoirMenu, WithoutSavedChoirsTheGroupsOfTheLineupComeFirstThenTheKey) {
    auto& e = open();
    const auto root = entries(*e.choirBox.getRootMenu());
    const std::vector<juce::String> groups = { "POP & SOUL", "CHOIRS", "SACRED", "CINEMATIC", "CROWD" };
    // Two more than the groups: the separator at index 5 and the KEY entry at index 6.
    ASSERT_EQ(root.size(), groups.size() + 2);
    for (std::size_t i = 0; i < groups.size(); ++i) {
        EXPECT_EQ(root[i].text, groups[i]);
        EXPECT_NE(root[i].subMenu, nullptr);
    }
    EXPECT_TRUE(root[groups.size()].separator);
    EXPECT_TRUE(root.back().text.startsWith("KEY: "));

    // Every lineup entry is offered once, under its group, with its preset's id and name, in lineup order.
    std::vector<int> offered;
    for (std::size_t i = 0; i < groups.size(); ++i)
        for (const auto& item : entries(*root[i].subMenu)) {
            // Menu ids are the preset index plus one, because a ComboBox reserves id 0 for no
            // selection.
            offered.push_back(item.id - 1);
            EXPECT_EQ(item.text, juce::String::fromUTF8(preset(item.id - 1).name.c_str()));
            EXPECT_EQ(juce::String::fromUTF8(preset(item.id - 1).group.c_str()), groups[i]);
            EXPECT_FALSE(item.ticked);
        }
    // Comparing the whole sequence catches a missing, repeated or misplaced preset in one check.
    EXPECT_EQ(offered, presetTable().lineup);
    EXPECT_EQ(e.userChoirNames.size(), 0);
}

// Names decide the order, not file names. Natural order ignores case and compares digits as
// numbers, so "choir 9" precedes "Choir 10", which plain text order would reverse. Of the five
// files, the duplicate name and the foreign root tag add no entry.
TEST_F(ChoirMenu, SavedChoirsAreListedOnceInNaturalOrderUnderMyChoirs) {
    writeChoirFile("b.xml", choirXml("Choir 10"));
    writeChoirFile("a.xml", choirXml("choir 9"));
    writeChoirFile("c.xml", choirXml("Alto Night"));
    writeChoirFile("d.xml", choirXml("Alto Night"));  // the same name twice
    writeChoirFile("e.xml", "<OTHER name=\"Not a choir\"/>");
    auto& e = open();
    const auto root = entries(*e.choirBox.getRootMenu());
    ASSERT_FALSE(root.empty());
    EXPECT_EQ(root.front().text, "MY CHOIRS");
    ASSERT_NE(root.front().subMenu, nullptr);
    const auto mine = entries(*root.front().subMenu);
    ASSERT_EQ(mine.size(), 3u);
    const char* expected[] = { "Alto Night", "choir 9", "Choir 10" };
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(mine[static_cast<std::size_t>(i)].text, expected[i]);
        // The id is 10000 plus the position in the sorted list, the same index that finds the name
        // in userChoirNames, so the two must stay in step.
        EXPECT_EQ(mine[static_cast<std::size_t>(i)].id, 10000 + i);
        EXPECT_EQ(e.userChoirNames[i], expected[i]);
    }
    EXPECT_EQ(root[1].text, "POP & SOUL");
}

// Key 0 is AUTO and 1 to 12 are C to B. For a fixed key the gold id is 20001 + 2 * (key - 1) in
// major and 20002 + 2 * (key - 1) in minor: key 5 in major gives 20009, key 12 in minor 20024.
struct KeyCase {
    float key, scale;
    const char* detected;
    const char* title;
    const char* autoText;
    int goldId;  // the one gold item of the KEY menu
    bool majorTicked, minorTicked;
};

TEST_F(ChoirMenu, KeyMenuShowsTheKeyInItsTitleGoldItemAndTicks) {
    auto& e = open();
    const KeyCase cases[] = {
        { 0, 0, "", "KEY: AUTO", "AUTO - the key of your vocal", 20000, false, false },
        { 0, 1, "D MINOR", "KEY: AUTO (D MINOR)", "AUTO - your vocal is in D MINOR", 20000, false, false },
        { 2, 1, "", "KEY: C# MINOR", "AUTO - the key of your vocal", 20002 + 2, false, true },
        { 1, 0, "A MAJOR", "KEY: C MAJOR", "AUTO - your vocal is in A MAJOR", 20001, true, false },
        { 12, 1, "", "KEY: B MINOR", "AUTO - the key of your vocal", 20002 + 22, false, true },
        // Scales other than major and minor count as major.
        { 5, 3, "", "KEY: E MAJOR", "AUTO - the key of your vocal", 20001 + 8, true, false },
    };
    for (const auto& c : cases) {
        processor->setParam("key", c.key);
        processor->setParam("scale", c.scale);
        {
            // The detected key is shared state, so it is written under stateLock; the block
            // releases the lock before the menu is built.
            const std::lock_guard<std::recursive_mutex> lock(processor->stateLock);
            processor->vocalOverview.detail = c.detected;
        }
        e.fillChoirMenu();
        // The fill must record the state it was built for, since the editor's timer rebuilds the
        // menu when the two differ.
        EXPECT_EQ(e.builtKeyState, e.keyMenuState());
        // Read again after each fill, because entries from the previous round point into the
        // replaced menu.
        const auto root = entries(*e.choirBox.getRootMenu());
        const Entry& key = root.back();
        EXPECT_EQ(key.text, c.title);
        ASSERT_NE(key.subMenu, nullptr);
        const auto items = entries(*key.subMenu);
        ASSERT_EQ(items.size(), 3u);
        EXPECT_EQ(items[0].text, c.autoText);
        EXPECT_EQ(items[0].id, 20000);
        EXPECT_EQ(items[1].text, "MAJOR");
        EXPECT_EQ(items[2].text, "MINOR");
        EXPECT_EQ(items[1].ticked, c.majorTicked) << c.title;
        EXPECT_EQ(items[2].ticked, c.minorTicked) << c.title;
        EXPECT_FALSE(items[0].ticked);

        // Gathering the gold ids from AUTO and all 24 keys proves that the expected item is gold
        // and that no other is.
        std::set<int> gold;
        if (items[0].gold) gold.insert(items[0].id);
        for (int m = 1; m <= 2; ++m) {
            const auto keys = entries(*items[static_cast<std::size_t>(m)].subMenu);
            ASSERT_EQ(keys.size(), 12u);
            for (int k = 0; k < 12; ++k) {
                const Entry& item = keys[static_cast<std::size_t>(k)];
                // Major ids are odd and minor ids even: F#, with k = 6, is 20013 in major and
                // 20014 in minor.
                EXPECT_EQ(item.id, 20000 + m + 2 * k);
                const char* names[] = { "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B" };
                EXPECT_EQ(item.text, juce::String(names[k]) + (m == 1 ? " MAJOR" : " MINOR"));
                EXPECT_FALSE(item.ticked);
                if (item.gold) gold.insert(item.id);
            }
        }
        EXPECT_EQ(gold, std::set<int>{ c.goldId }) << c.title;
    }
}

TEST_F(ChoirMenu, KeyMenuStateJoinsDetectedKeyKeyAndScale) {
    auto& e = open();
    processor->setParam("key", 3);
    processor->setParam("scale", 1);
    {
        const std::lock_guard<std::recursive_mutex> lock(processor->stateLock);
        processor->vocalOverview.detail = "G MAJOR";
    }
    // The key and scale appear as raw parameter numbers, so a change in any of the three parts
    // changes the string.
    EXPECT_EQ(e.keyMenuState(), "G MAJOR|3|1");
}

TEST_F(ChoirMenu, ChoosingAKeyItemSetsKeyAndScaleAndPutsTheBoxBackOnTheChoir) {
    auto& e = open();
    const int current = presetTable().lineup.at(0);
    processor->applyPreset(current);
    e.fillChoirMenu();
    // Key ids decode by undoing the menu's formula: 20001 + 12 is major with k = 6, hence key 7.
    // AUTO runs with both scales to show that it keeps either one.
    const struct {
        int id;
        float scaleBefore;
        float key, scale;
    } cases[] = {
        { 20001 + 12, 1, 7, 0 },   // F# major
        { 20002 + 2, 0, 2, 1 },    // C# minor
        { 20001, 1, 1, 0 },        // C major
        { 20002 + 22, 0, 12, 1 },  // B minor
        { 20000, 1, 0, 1 },        // AUTO leaves the scale alone
        { 20000, 0, 0, 0 },
    };
    for (const auto& c : cases) {
        processor->setParam("scale", c.scaleBefore);
        // Key 4 is none of the expected results, so an item that wrote nothing would fail.
        processor->setParam("key", 4);
        // Through the box, as a click on the item does.
        e.choirBox.setSelectedId(c.id, juce::sendNotificationSync);
        EXPECT_FLOAT_EQ(raw("key"), c.key) << c.id;
        EXPECT_FLOAT_EQ(raw("scale"), c.scale) << c.id;
        EXPECT_EQ(e.choirBox.getSelectedId(), current + 1) << c.id;
        EXPECT_EQ(e.builtKeyState, e.keyMenuState());
    }
}

TEST_F(ChoirMenu, ChoosingAPresetAppliesIt) {
    auto& e = open();
    const auto& lineup = presetTable().lineup;
    // The preset must differ from the current one, as a ComboBox sends no change for the id it
    // already shows. The result is dereferenced unchecked, so the lineup has to hold such a
    // preset.
    const int p = *std::find_if(lineup.begin(), lineup.end(), [&](int q) { return q != processor->currentPreset.load(); });
    // An offset and a user choir name are planted first, so that the checks below can see the
    // preset clear them.
    processor->singerOffsets[7] = { 1.0f, 2.0f };
    {
        const std::lock_guard<std::recursive_mutex> lock(processor->stateLock);
        processor->userChoirName = "Somebody's";
    }
    e.choirBox.setSelectedId(p + 1, juce::sendNotificationSync);
    EXPECT_EQ(processor->currentPreset.load(), p);
    EXPECT_EQ(userChoirName(), "");
    EXPECT_EQ(processor->singerOffsets[7], std::make_pair(0.0f, 0.0f));
    EXPECT_EQ(e.choirBox.getText(), juce::String::fromUTF8(preset(p).name.c_str()));
}

TEST_F(ChoirMenu, UnknownIdsDoNothing) {
    auto& e = open();
    processor->applyPreset(2);
    const float key = raw("key");
    // These lie just outside the valid ranges: no choir is saved here, so 10003 names none, 19999
    // is one below AUTO and 20025 one above B minor.
    for (const int id : { 0, 10000 + 3, 19999, 20025, 30000 }) {
        e.choirChosen(id);
        EXPECT_EQ(processor->currentPreset.load(), 2) << id;
        EXPECT_FLOAT_EQ(raw("key"), key) << id;
    }
}

TEST_F(ChoirMenu, TheBoxShowsAListedUserChoirElseTheCurrentPreset) {
    writeChoirFile("mine.xml", choirXml("Mine"));
    auto& e = open();
    processor->applyPreset(presetTable().lineup.at(2));
    {
        const std::lock_guard<std::recursive_mutex> lock(processor->stateLock);
        processor->userChoirName = "Mine";
    }
    // "Mine" is the only saved choir, so its index is 0 and its id the base itself.
    EXPECT_EQ(e.choirMenuId(), 10000);
    {
        const std::lock_guard<std::recursive_mutex> lock(processor->stateLock);
        processor->userChoirName = "Gone";  // its file was removed
    }
    // A name missing from the list falls back to the preset's index plus one.
    EXPECT_EQ(e.choirMenuId(), presetTable().lineup.at(2) + 1);
}

TEST_F(ChoirMenu, APresetOutsideTheLineupSelectsNothingAndTheBoxSaysChoose) {
    const auto& lineup = presetTable().lineup;
    int outside = -1;
    for (int p = 0; p < numPresets() && outside < 0; ++p)
        if (std::find(lineup.begin(), lineup.end(), p) == lineup.end()) outside = p;
    // The test needs a preset that the lineup leaves out; -1 here means there is none, and
    // applying it would be meaningless.
    ASSERT_GE(outside, 0);
    // Applied before the window opens, so the box meets this preset when it is first filled.
    processor->applyPreset(outside);
    auto& e = open();
    EXPECT_EQ(e.choirBox.getSelectedId(), 0);
    EXPECT_EQ(e.choirBox.getText(), "");
    EXPECT_EQ(e.choirBox.getTextWhenNothingSelected(), "CHOOSE");
}

} // namespace
} // namespace quillmora
