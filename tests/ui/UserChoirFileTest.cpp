// Saving and loading the user's choirs: the save panel and its proposed names, the exact text of a saved choir,
// the way back from the file to the processor, names that only differ in characters a file name cannot hold, and
// damaged or hand-edited files, which may change the choir but never crash the window or put a NaN or an
// infinity into a parameter or a singer offset.

#include "tests/support/EditorTestUtil.h"

#include "params/ChoirPresets.h"
#include "params/Morph.h"
#include "params/ParamTable.h"
#include "ui/JuceCompat.h"
#include "ui/editor/UserChoirFile.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace quillmora {
namespace {

using test::EditorSandbox;

// Drives a real editor window and its processor against a folder of choir files. A test either
// saves through saveChoir or writes a file by hand, then loads it through the CHOIR menu or
// directly with loadUserChoir and checks the processor's preset, variation, seed, offsets and
// parameters. A choir is found by the name attribute inside its file, not by the file's name. Each
// test calls open() before it touches the processor, and files the window should meet while
// starting are written before that. A file added later needs fillChoirMenu before menuIdOf can
// find its name. The helpers build the expected XML by hand, so a change in the writer's layout
// shows up as a failed comparison.
class UserChoirFile : public EditorSandbox {
protected:
    // The PARAM lines a saved choir holds for the current parameters: every row a preset sets, and the lead's place.
    std::string paramLines() const {
        std::string out;
        for (const ParamSpec& row : paramTable()) {
            // leadx and leady are let through by name before isSessionParam is asked, so the
            // lead's place is expected in the file whatever that function says of them. Rows
            // follow the order of paramTable(), which makes the table's order part of the saved
            // text.
            if (row.id != "leadx" && row.id != "leady" && isSessionParam(row.id)) continue;
            // Each line opens with its own CRLF rather than ending in one, which is why document()
            // can put the list straight after the root's closing bracket.
            out += "\r\n  <PARAM id=\"" + row.id + "\" value=\"" +
                   ui::compat::serialiseDouble(static_cast<double>(raw(row.id.c_str()))).toStdString() + "\"/>";
        }
        return out;
    }
    // rootStart is the root tag without its closing bracket, since that is added here. The line
    // ends are CRLF on each platform, and the text is compared byte for byte.
    static std::string document(const std::string& rootStart, const std::string& params) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n" + rootStart + ">" + params +
               "\r\n</PELLAVINE_CHOIR>\r\n";
    }
    static std::string text(const juce::File& f) { return f.loadFileAsString().toStdString(); }

    // A preset of the lineup with more than one harmony variation.
    static int presetWithVariations() {
        // The lineup holds preset numbers, not presets, so each entry goes through preset() to
        // reach its variations.
        for (const int p : presetTable().lineup)
            if (preset(p).variations.size() > 1) return p;
        return presetTable().lineup.front();
    }

    // User choirs have menu ids from 10000 up, in list order: the second name is 10001. A name
    // that is not listed has index -1 and gives 9999, which is no user choir's id.
    int menuIdOf(const juce::String& name) const { return 10000 + editor->userChoirNames.indexOf(name); }

    // Every parameter finite and inside its range, every offset finite: what a damaged file must never break.
    void expectSoundState(const std::string& what) const {
        for (const ParamSpec& row : paramTable()) {
            auto* parameter = processor->parameters.getParameter(juce::String(row.id));
            const float v = raw(row.id.c_str());
            // Finiteness comes first because a NaN fails both range comparisons without saying
            // why. ASSERT leaves only this helper, not the test that called it, so a caller that
            // goes on afterwards has to ask HasFatalFailure itself.
            ASSERT_TRUE(std::isfinite(v)) << row.id << " after " << what;
            EXPECT_GE(v, parameter->getNormalisableRange().start) << row.id << " after " << what;
            EXPECT_LE(v, parameter->getNormalisableRange().end) << row.id << " after " << what;
        }
        // Offsets are only checked for being finite; no range is expected of them here.
        for (const auto& [x, y] : processor->singerOffsets) {
            ASSERT_TRUE(std::isfinite(x)) << what;
            ASSERT_TRUE(std::isfinite(y)) << what;
        }
    }
};

// The numbers fit together: SAVE ends at 326 + 110 = 436, the same right edge as the field at 24 +
// 412, and CANCEL ends at 316, ten pixels before SAVE. Moving one of them means moving the others.
TEST_F(UserChoirFile, SavePanelLaysOutItsFieldAndButtons) {
    auto& e = open();
    EXPECT_EQ(e.savePanel.nameField.getBounds(), juce::Rectangle<int>(24, 84, 412, 38));
    EXPECT_EQ(e.savePanel.confirmButton.getBounds(), juce::Rectangle<int>(326, 146, 110, 32));
    EXPECT_EQ(e.savePanel.cancelButton.getBounds(), juce::Rectangle<int>(206, 146, 110, 32));
    EXPECT_EQ(e.savePanel.confirmButton.getButtonText(), "SAVE");
    EXPECT_EQ(e.savePanel.cancelButton.getButtonText(), "CANCEL");
    EXPECT_TRUE(ui::prop(e.savePanel.confirmButton, "accent"));
    EXPECT_FALSE(e.savePanel.nameField.isMultiLine());
    EXPECT_EQ(e.savePanel.nameField.getLeftIndent(), 12);
    EXPECT_EQ(e.savePanel.nameField.getTopIndent(), 9);
}

TEST_F(UserChoirFile, SavePanelProposesAFreeNameForAPreset) {
    auto& e = open();
    const int p = presetTable().lineup.front();
    processor->applyPreset(p);
    // The preset's name is UTF-8 in a std::string, so it is converted explicitly; plain
    // construction of a juce::String from bytes expects ASCII.
    const juce::String base = "MY " + juce::String::fromUTF8(preset(p).name.c_str());

    e.openSavePanel();
    EXPECT_TRUE(e.savePanel.isVisible());
    EXPECT_EQ(e.savePanel.nameField.getText(), base);
    EXPECT_TRUE(e.savePanel.confirmButton.isEnabled());

    e.savePanel.setVisible(false);
    // The list is set in memory with no files behind it, because the proposal is checked against
    // userChoirNames. With the plain name and " 2" both taken, the next free one is " 3".
    e.userChoirNames = { base, base + " 2" };
    e.openSavePanel();
    EXPECT_EQ(e.savePanel.nameField.getText(), base + " 3");

    // A loaded user choir proposes its own name, so confirming replaces it.
    {
        // The name is shared state guarded by stateLock. The inner scope gives the lock back
        // before the panel is opened.
        const std::lock_guard<std::recursive_mutex> lock(processor->stateLock);
        processor->userChoirName = "Evening Hymn";
    }
    e.openSavePanel();
    EXPECT_EQ(e.savePanel.nameField.getText(), "Evening Hymn");
}

TEST_F(UserChoirFile, SavePanelCommitsOnlyATrimmedNameOfAtMostSixtyCharacters) {
    auto& e = open();
    auto& panel = e.savePanel;
    std::vector<juce::String> saved;
    // Replacing the callback keeps this test off the disk: a commit only adds to the vector, so
    // its size counts the commits.
    panel.onSave = [&](const juce::String& name) { saved.push_back(name); };

    panel.setProposedName("   ");
    EXPECT_FALSE(panel.confirmButton.isEnabled());
    panel.setVisible(true);
    // Calling commit() directly goes round the disabled button, as the Return key can, so the
    // blank check has to be in commit() too. A refused name also leaves the panel open for another
    // try.
    panel.commit();  // Return with blanks only
    EXPECT_TRUE(saved.empty());
    EXPECT_TRUE(panel.isVisible());

    panel.nameField.clear();
    // insertTextAtCaret passes through the field's input limit the way typing does, so 61
    // characters show that the limit cuts the text at 60.
    panel.nameField.insertTextAtCaret(juce::String::repeatedString("x", 61));
    EXPECT_EQ(panel.nameField.getText().length(), 60);  // the 61st character is refused
    panel.nameField.onTextChange();                       // the field reports its change asynchronously
    EXPECT_TRUE(panel.confirmButton.isEnabled());        // typing enables SAVE

    // The blanks are removed on commit, so the callback receives the bare name.
    panel.setProposedName("  Evening Hymn  ");
    panel.confirmButton.onClick();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0], "Evening Hymn");
    EXPECT_FALSE(panel.isVisible());

    panel.setVisible(true);
    // CANCEL closes the panel without calling onSave, so the count stays at the one earlier save.
    panel.cancelButton.onClick();
    EXPECT_FALSE(panel.isVisible());
    EXPECT_EQ(saved.size(), 1u);
}

TEST_F(UserChoirFile, SavedChoirIsExactlyThisTextAndLoadsBack) {
    auto& e = open();
    const int p = presetWithVariations();
    processor->applyPreset(p);
    // The variation comes after the preset it belongs to, and its number is read back from the
    // processor so that the expected text uses what is really in force.
    processor->applyVariation(1);
    const int variation = processor->currentVariation.load();
    // The processor keeps the seed unsigned while the file shows it signed, so -42 is stored
    // through a cast and must appear as "-42", not as a number near 2^64.
    processor->seed.store(static_cast<std::uint64_t>(std::int64_t{ -42 }));
    processor->singerOffsets[3] = { 1.5f, -2.25f };
    // 95 is the last of the 96 singers. 0.1f has no exact binary form and would print as
    // 0.10000000149 if simply widened to double, so the "0.1" expected below fixes the short form,
    // which must still read back to the same float.
    processor->singerOffsets[95] = { 0.1f, 4.0f };
    processor->setParam("leadx", 1.25f);
    processor->setParam("leady", -0.5f);
    processor->setParam("stagesize", 0.75f);
    processor->setParam("drylevel", -6.0f);  // a session parameter: not kept
    // Both the expected lines and the raw values are taken before saving, while the parameters
    // still hold what the file should contain.
    const std::string params = paramLines();
    std::vector<float> savedValues;
    for (const ParamSpec& row : paramTable()) savedValues.push_back(raw(row.id.c_str()));

    e.saveChoir("  Evening Hymn ");
    const juce::File file = userChoirFolder().getChildFile("Evening Hymn.xml");
    ASSERT_TRUE(file.existsAsFile());
    // Only singers with an offset other than zero are listed, each as index:x:y; with a closing
    // semicolon. With one-digit preset and variation numbers, the attributes before singerOffsets
    // take 20 + 11 + 14 + 11 = 56 characters, so the line does not wrap yet.
    const std::string expected =
        document("<PELLAVINE_CHOIR name=\"Evening Hymn\" preset=\"" + std::to_string(p) + "\" variation=\"" +
                     std::to_string(variation) + "\" seed=\"-42\" singerOffsets=\"3:1.5:-2.25;95:0.1:4;\"",
                 params);
    EXPECT_EQ(text(file), expected);
    EXPECT_NE(params.find("<PARAM id=\"leadx\" value=\"1.25\"/>"), std::string::npos);
    EXPECT_NE(params.find("<PARAM id=\"stagesize\" value=\"0.75\"/>"), std::string::npos);
    EXPECT_EQ(params.find("\"drylevel\""), std::string::npos);
    EXPECT_EQ(params.find("\"mode\""), std::string::npos);

    EXPECT_EQ(userChoirName(), "Evening Hymn");
    EXPECT_EQ(statusText(), "Saved in MY CHOIRS: Evening Hymn");
    // The menu lists the new choir and the box shows it.
    ASSERT_EQ(e.userChoirNames, juce::StringArray("Evening Hymn"));
    // The only user choir has index 0 and therefore id 10000.
    EXPECT_EQ(e.choirBox.getSelectedId(), 10000);

    // Another choir meanwhile, then the saved one from the menu.
    processor->applyPreset(p == 0 ? 1 : 0);
    // Seed and dry level get values that differ from the saved ones. The seed must come back from
    // the file, while the dry level must keep this new value.
    processor->seed.store(7);
    processor->setParam("drylevel", -12.0f);
    // This step is needed: a ComboBox reports a change only when the selection differs, and after
    // the save it already showed the user choir. The synchronous notification then runs the load
    // before the checks below.
    e.fillChoirMenu();  // the box shows the preset again
    e.choirBox.setSelectedId(menuIdOf("Evening Hymn"), juce::sendNotificationSync);
    EXPECT_EQ(processor->currentPreset.load(), p);
    EXPECT_EQ(processor->currentVariation.load(), variation);
    EXPECT_EQ(static_cast<std::int64_t>(processor->seed.load()), -42);
    // All 96 singers are checked, so a load that only wrote the listed ones and left others
    // displaced would fail.
    for (int i = 0; i < 96; ++i) {
        const auto expectedOffset = i == 3    ? std::make_pair(1.5f, -2.25f)
                                    : i == 95 ? std::make_pair(0.1f, 4.0f)
                                              : std::make_pair(0.0f, 0.0f);
        EXPECT_EQ(processor->singerOffsets[static_cast<std::size_t>(i)], expectedOffset) << i;
    }
    std::size_t i = 0;
    for (const ParamSpec& row : paramTable()) {
        if (row.id != "leadx" && row.id != "leady" && isSessionParam(row.id)) {
            // savedValues has an entry for session rows too, so a skipped row must still advance
            // the index or each later row would be compared with its neighbour's value.
            ++i;
            continue;
        }
        EXPECT_FLOAT_EQ(raw(row.id.c_str()), savedValues[i++]) << row.id;
    }
    EXPECT_FLOAT_EQ(raw("drylevel"), -12.0f);  // session parameters stay as they are
    EXPECT_EQ(userChoirName(), "Evening Hymn");
    EXPECT_EQ(statusText(), "Choir: Evening Hymn (MY CHOIRS)");
    // Saved again unchanged, it is the same text.
    e.saveChoir("Evening Hymn");
    // Saving what was just loaded must give identical bytes, so no number may drift between
    // writing and reading.
    EXPECT_EQ(text(file), expected);
}

// JUCE breaks before an attribute once those already on the line exceed 60 characters, not
// counting the tag name. The smallest seed has 20 characters, so with one-digit preset and
// variation numbers the line holds 15 + 11 + 14 + 28 = 68 and singerOffsets moves down.
TEST_F(UserChoirFile, LongAttributeLinesWrapAfterSixtyCharacters) {
    auto& e = open();
    const int p = presetTable().lineup.front();
    processor->applyPreset(p);
    const int variation = processor->currentVariation.load();
    processor->seed.store(static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::min()));
    e.saveChoir("Harbour");
    const std::string expected =
        document("<PELLAVINE_CHOIR name=\"Harbour\" preset=\"" + std::to_string(p) + "\" variation=\"" +
                     std::to_string(variation) + "\" seed=\"-9223372036854775808\"\r\n" + std::string(16, ' ') +
                     " singerOffsets=\"\"",
                 paramLines());
    EXPECT_EQ(text(userChoirFolder().getChildFile("Harbour.xml")), expected);
}

TEST_F(UserChoirFile, EverySigned64BitSeedSurvivesWritingAndReading) {
    auto& e = open();
    // The two limits and -1 are the cases where a detour through an unsigned or narrower type
    // would show: -1 has all 64 bits set and would print as 18446744073709551615.
    const std::int64_t seeds[] = { -42, 0, 1, std::numeric_limits<std::int64_t>::min(),
                                   std::numeric_limits<std::int64_t>::max(), -1, 0x5b9f3e26 };
    for (const std::int64_t s : seeds) {
        processor->seed.store(static_cast<std::uint64_t>(s));
        e.saveChoir("Seeded");
        // 99 is not among the seeds, so a load that left the seed alone would be noticed.
        processor->seed.store(99);
        ASSERT_TRUE(ui::loadUserChoir(*processor, "Seeded"));
        EXPECT_EQ(static_cast<std::int64_t>(processor->seed.load()), s);
    }
}

// The slash is dropped to make AB.xml, while the menu shows the name attribute, which keeps it.
TEST_F(UserChoirFile, IllegalCharactersLeaveTheFileNameButStayInTheName) {
    auto& e = open();
    e.saveChoir("A/B");
    EXPECT_TRUE(userChoirFolder().getChildFile("AB.xml").existsAsFile());
    EXPECT_EQ(e.userChoirNames, juce::StringArray("A/B"));
    EXPECT_NE(text(userChoirFolder().getChildFile("AB.xml")).find("name=\"A/B\""), std::string::npos);
}

// "A/B" and "AB" share a legal file name; the second save must not replace the first choir.
TEST_F(UserChoirFile, ANameWhoseFileNameIsTakenByAnotherChoirGetsAFreeFile) {
    auto& e = open();
    // Presets 1, 2 and 3 mark the three choirs, so the preset found after a load tells which file
    // was read.
    processor->applyPreset(1);
    e.saveChoir("A/B");
    processor->applyPreset(2);
    e.saveChoir("AB");
    processor->applyPreset(3);
    e.saveChoir("A:B");
    // All three names reduce to AB.xml. The first save takes it, and the later ones find it held
    // by another name and move on to "AB 2" and "AB 3".
    EXPECT_EQ(text(userChoirFolder().getChildFile("AB.xml")).find("name=\"A/B\"") != std::string::npos, true);
    EXPECT_TRUE(userChoirFolder().getChildFile("AB 2.xml").existsAsFile());
    EXPECT_TRUE(userChoirFolder().getChildFile("AB 3.xml").existsAsFile());
    juce::StringArray names = e.userChoirNames;
    // Sorting makes the comparison independent of the order in which files are listed.
    // Case-sensitive order puts '/' before ':' before 'B'.
    names.sort(false);
    EXPECT_EQ(names, juce::StringArray({ "A/B", "A:B", "AB" }));

    // Each loads its own choir; saving one again keeps its own file.
    ASSERT_TRUE(ui::loadUserChoir(*processor, "A/B"));
    EXPECT_EQ(processor->currentPreset.load(), 1);
    ASSERT_TRUE(ui::loadUserChoir(*processor, "AB"));
    EXPECT_EQ(processor->currentPreset.load(), 2);
    e.saveChoir("AB");
    // Still three files: saving "AB" again finds the file that already carries that name, AB
    // 2.xml, instead of taking the next free number.
    EXPECT_EQ(userChoirFolder().findChildFiles(juce::File::findFiles, false, "*.xml").size(), 3);
    ASSERT_TRUE(ui::loadUserChoir(*processor, "A/B"));
    EXPECT_EQ(processor->currentPreset.load(), 1);

    // A file that is no choir at all is not overwritten either.
    writeChoirFile("Notes.xml", "<NOTES>keep me</NOTES>");
    e.saveChoir("Notes");
    // A file with another root carries no choir name to match, so its file name counts as taken
    // and the choir goes to "Notes 2.xml".
    EXPECT_EQ(text(userChoirFolder().getChildFile("Notes.xml")), "<NOTES>keep me</NOTES>");
    EXPECT_TRUE(userChoirFolder().getChildFile("Notes 2.xml").existsAsFile());
}

// The old file is recognised by its name attribute. If it stayed, two files would carry the same
// name and a load might pick the old one. other.xml shows that a file name differing from its
// choir's name is no reason for removal.
TEST_F(UserChoirFile, SavingUnderANameAnOlderFileUsesRemovesThatFile) {
    writeChoirFile("old name.xml", "<PELLAVINE_CHOIR name=\"Evening Hymn\" preset=\"1\"/>");
    writeChoirFile("other.xml", "<PELLAVINE_CHOIR name=\"Harbour\" preset=\"1\"/>");
    auto& e = open();
    e.saveChoir("Evening Hymn");
    EXPECT_FALSE(userChoirFolder().getChildFile("old name.xml").exists());
    EXPECT_TRUE(userChoirFolder().getChildFile("Evening Hymn.xml").existsAsFile());
    EXPECT_TRUE(userChoirFolder().getChildFile("other.xml").existsAsFile());
    EXPECT_EQ(e.userChoirNames, juce::StringArray({ "Evening Hymn", "Harbour" }));
}

TEST_F(UserChoirFile, AFailedWriteChangesNothing) {
    auto& e = open();
    // A plain file where the folder should be: nothing can be written.
    userChoirFolder().getParentDirectory().createDirectory();
    // The parent folder has to exist before a file can be put in the folder's place.
    userChoirFolder().replaceWithText("not a folder");
    processor->applyPreset(2);
    // The status is read after applyPreset, so a difference later can only come from the failed
    // save.
    const juce::String status = statusText();
    e.saveChoir("Evening Hymn");
    EXPECT_EQ(userChoirName(), "");
    EXPECT_EQ(statusText(), status);
    EXPECT_EQ(e.userChoirNames.size(), 0);
}

TEST_F(UserChoirFile, ReadingFollowsTheFileNotTheLetterCase) {
    auto& e = open();
    // The root and one PARAM are in lower case, and the list mixes in an unknown id, a PARAM
    // without an id and one without a value. None of these may stop the rest from loading.
    writeChoirFile("x.xml",
                   "<pellavine_choir name=\"Lower\" preset=\"4\" variation=\"0\" seed=\"12abc\" singerOffsets=\"\">"
                   "<param id=\"stagesize\" value=\"0.25\"/><PARAM id=\"nosuch\" value=\"1\"/>"
                   "<PARAM value=\"1\"/><PARAM id=\"blend\"/></pellavine_choir>");
    // The singer is moved before the load so that the return to zero can be seen.
    processor->singerOffsets[5] = { 3.0f, 3.0f };
    e.fillChoirMenu();
    e.choirBox.setSelectedId(menuIdOf("Lower"), juce::sendNotificationSync);
    EXPECT_EQ(processor->currentPreset.load(), 4);
    EXPECT_FLOAT_EQ(raw("stagesize"), 0.25f);                     // lower-case PARAM read
    EXPECT_FLOAT_EQ(raw("blend"), 0.0f);                          // a missing value reads 0
    EXPECT_EQ(static_cast<std::int64_t>(processor->seed.load()), 12);  // leading digits
    EXPECT_EQ(processor->singerOffsets[5], std::make_pair(0.0f, 0.0f));  // an empty list puts everyone back
    expectSoundState("lower case");
}

TEST_F(UserChoirFile, TwoFilesOfOneNameAreListedOnceAndTheFirstListedLoads) {
    writeChoirFile("one.xml", "<PELLAVINE_CHOIR name=\"Twin\" preset=\"5\"/>");
    writeChoirFile("two.xml", "<PELLAVINE_CHOIR name=\"Twin\" preset=\"6\"/>");
    auto& e = open();
    EXPECT_EQ(e.userChoirNames, juce::StringArray("Twin"));
    // The order in which a folder lists its files is not fixed, so the expected preset is worked
    // out from the same listing instead of assuming one.xml comes first.
    const int first = userChoirFiles().front().second.getFileName() == "one.xml" ? 5 : 6;
    e.choirChosen(menuIdOf("Twin"));
    EXPECT_EQ(processor->currentPreset.load(), first);
}

TEST_F(UserChoirFile, AMissingOrBrokenFileLoadsNothing) {
    auto& e = open();
    processor->applyPreset(3);
    EXPECT_FALSE(ui::loadUserChoir(*processor, "Nobody"));
    const juce::File f = writeChoirFile("b.xml", "<PELLAVINE_CHOIR name=\"Broken\" preset=\"5\"/>");
    e.fillChoirMenu();
    // The unclosed PARAM makes the XML unparsable. The menu is not refilled, so its entry still
    // exists and the failure happens only on loading, which must leave preset 3 and the empty name
    // as they were.
    f.replaceWithText("<PELLAVINE_CHOIR name=\"Broken\" preset=\"5\"><PARAM></PELLAVINE_CHOIR>");  // broken since listed
    e.choirChosen(menuIdOf("Broken"));
    EXPECT_EQ(processor->currentPreset.load(), 3);
    EXPECT_EQ(userChoirName(), "");
}

// Files that crashed, froze or exhausted the window while its CHOIR menu was built: the menu lists the good
// choirs beside them, and a good file that turns into one of them after it was listed loads nothing.
TEST_F(UserChoirFile, HostileFilesLeaveTheMenuWithTheGoodChoirs) {
    std::string deep = "<PELLAVINE_CHOIR name=\"Deep\">";
    // 200000 nested tags that are never closed make about 600 KB, deep enough to use up the stack
    // of a parser that recurses once per level.
    for (int i = 0; i < 200000; ++i) deep += "<a>";
    const std::string hostile[] = {
        "<pellavine_choir singerOffsets=\"e\xba\"",
        "<PELLAVINE_CHOIR name=\"x\"><?a?>t</PELLAVINE_CHOIR>",
        deep,
    };
    // These go out as raw bytes, because the lone 0xba would not survive being treated as text.
    // The folder is created here since nothing has been saved yet.
    const auto writeBytes = [](const char* name, const std::string& bytes) {
        userChoirFolder().createDirectory();
        test::writeBytes(userChoirFolder().getChildFile(name).getFullPathName().toStdString(), bytes);
    };
    writeBytes("h0.xml", hostile[0]);
    writeBytes("h1.xml", hostile[1]);
    writeBytes("h2.xml", hostile[2]);
    writeChoirFile("good.xml", "<PELLAVINE_CHOIR name=\"Good\" preset=\"4\"/>");
    writeChoirFile("turns.xml", "<PELLAVINE_CHOIR name=\"Turns\" preset=\"5\"/>");
    auto& e = open();
    EXPECT_EQ(e.userChoirNames, juce::StringArray({"Good", "Turns"}));

    processor->applyPreset(3);
    for (const std::string& bytes : hostile) {
        // The menu still lists "Turns" from the good version, so each load meets content that was
        // never checked during listing.
        writeBytes("turns.xml", bytes);
        EXPECT_FALSE(ui::loadUserChoir(*processor, "Turns"));
        EXPECT_EQ(processor->currentPreset.load(), 3);
    }
    e.choirChosen(menuIdOf("Good"));
    EXPECT_EQ(processor->currentPreset.load(), 4);
    EXPECT_EQ(userChoirName(), "Good");
}

// Non-finite numbers are skipped: the parameter keeps the preset's value, the singer stays where it was put.
TEST_F(UserChoirFile, NonFiniteNumbersNeverReachAParameterOrAnOffset) {
    auto& e = open();
    const char* bad[] = { "nan", "NaN", "-nan", "inf", "-inf", "Infinity", "1e999", "-1e400" };
    // The value is tried as x for singer 3 and as y for singer 4, and one bad half drops the whole
    // pair. 1e300 and -1e39 are finite doubles but exceed a float's limit of about 3.4e38, so they
    // are dropped too. Singer 8 comes last to show that reading goes on after bad entries.
    for (const char* value : bad) {
        writeChoirFile("bad.xml", std::string("<PELLAVINE_CHOIR name=\"Bad\" preset=\"2\" singerOffsets=\"") +
                                      "3:" + value + ":1;4:1:" + value + ";5:1e300:0;6:0:-1e39;8:2.5:-1;\">" +
                                      "<PARAM id=\"stagesize\" value=\"" + value + "\"/>" +
                                      "<PARAM id=\"leadx\" value=\"" + value + "\"/></PELLAVINE_CHOIR>");
        e.fillChoirMenu();
        ASSERT_TRUE(ui::loadUserChoir(*processor, "Bad")) << value;
        // Preset 2 is applied before the PARAM lines, so a skipped line leaves the preset's own
        // value. This differs from a PARAM with no value at all, which reads as 0.
        EXPECT_FLOAT_EQ(raw("stagesize"), findParam("stagesize")->get(preset(2).params)) << value;
        EXPECT_FLOAT_EQ(raw("leadx"), 0.0f) << value;
        for (int i : { 3, 4, 5, 6 })
            EXPECT_EQ(processor->singerOffsets[static_cast<std::size_t>(i)], std::make_pair(0.0f, 0.0f)) << value << i;
        EXPECT_EQ(processor->singerOffsets[8], std::make_pair(2.5f, -1.0f)) << value;
        expectSoundState(value);
    }
}

TEST_F(UserChoirFile, OutOfRangeNumbersAreLimitedOrIgnored) {
    auto& e = open();
    // Of the singer list, 96 and -1 are outside 0 to 95, 7:1.5 has too few parts, 9:1:2:3 and :::
    // have too many, and the empty piece has none. The valid entry for 95 stands at the end, so it
    // is reached only if those are passed over.
    writeChoirFile("wild.xml",
                   "<PELLAVINE_CHOIR name=\"Wild\" preset=\"99999999999999999999999\" variation=\"-2147483648\" "
                   "seed=\"-99999999999999999999999\" singerOffsets=\"96:1:1;-1:1:1;x:2:2;7:1.5;9:1:2:3;;:::;"
                   "95:-3:4\"><PARAM id=\"stagesize\" value=\"1e30\"/><PARAM id=\"leadx\" value=\"-1e300\"/>"
                   "</PELLAVINE_CHOIR>");
    e.fillChoirMenu();
    ASSERT_TRUE(ui::loadUserChoir(*processor, "Wild"));
    // A preset number too large for an int ends at the last preset and a negative variation at 0,
    // while the seed stops at the smallest signed 64-bit value instead of wrapping round.
    EXPECT_EQ(processor->currentPreset.load(), numPresets() - 1);
    EXPECT_EQ(processor->currentVariation.load(), 0);
    EXPECT_EQ(static_cast<std::int64_t>(processor->seed.load()), std::numeric_limits<std::int64_t>::min());
    EXPECT_FLOAT_EQ(raw("stagesize"), 1.0f);
    // -1e300 is finite as a double though too large for a float, and a parameter limits it to the
    // end of its range, -20. A singer offset of that size is dropped instead.
    EXPECT_FLOAT_EQ(raw("leadx"), -20.0f);
    // "x" reads as singer 0, the only other piece of three parts.
    for (int i = 0; i < 96; ++i) {
        const auto want = i == 95 ? std::make_pair(-3.0f, 4.0f)
                          : i == 0 ? std::make_pair(2.0f, 2.0f)
                                   : std::make_pair(0.0f, 0.0f);
        EXPECT_EQ(processor->singerOffsets[static_cast<std::size_t>(i)], want) << i;
    }
    expectSoundState("wild");
}

// Seeded byte mutations of a real saved choir, each listed and loaded through the menu: the window survives every
// one and the processor's numbers stay sound.
TEST_F(UserChoirFile, MutatedFilesNeverBreakTheWindow) {
    auto& e = open();
    processor->applyPreset(presetWithVariations());
    processor->singerOffsets[10] = { 0.5f, -1.5f };
    processor->singerOffsets[40] = { 2.0f, 3.0f };
    e.saveChoir("Source");
    const std::string source = text(userChoirFolder().getChildFile("Source.xml"));
    // With the source gone, the mutant is the only choir in the folder and no intact file can hide
    // what it does.
    userChoirFolder().getChildFile("Source.xml").deleteFile();

    // The characters are those that matter to the readers: digits, signs and exponents, the
    // separators of the singer list, the letters of nan and inf, and XML markup with line ends.
    const std::string alphabet = "0123456789.-+eE:;naifNIF<>/\"= x\r\n";
    // The start value is fixed, so each run makes the same mutants and a failing round number can
    // be reproduced. It must not be zero, because this xorshift generator would then stay at zero.
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    const auto next = [&state] {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545f4914f6cdd1dull;
    };
    for (int round = 0; round < 250; ++round) {
        std::string mutant = source;
        const int edits = 1 + static_cast<int>(next() % 6);
        // One to six edits are made per round. Erasing can empty the text, and the check for that
        // keeps the remainder below from dividing by zero.
        for (int k = 0; k < edits && !mutant.empty(); ++k) {
            const std::size_t at = next() % mutant.size();
            switch (next() % 4) {
            case 0: mutant[at] = alphabet[next() % alphabet.size()]; break;
            // Between 1 and 8 bytes go; erase stops at the end of the string, so a count that runs
            // past it is fine.
            case 1: mutant.erase(at, 1 + next() % 8); break;
            case 2: mutant.insert(at, 1, alphabet[next() % alphabet.size()]); break;
            // Repeats up to 39 bytes in place, which can double attributes or tags. substr returns
            // a copy, so inserting the string into itself is well defined.
            default: mutant.insert(at, mutant.substr(at, next() % 40)); break;
            }
        }
        writeChoirFile("mutant.xml", mutant);
        e.fillChoirMenu();
        // An edit may have changed the name or made the file unreadable, so whatever the refilled
        // menu lists is chosen by position, which may be nothing. The processor is not reset
        // between rounds and carries its state on.
        for (int i = 0; i < e.userChoirNames.size(); ++i) e.choirChosen(10000 + i);
        expectSoundState("round " + std::to_string(round));
        // An ASSERT in expectSoundState ends only that helper. Stopping here keeps the first bad
        // round as the last one reported.
        if (HasFatalFailure()) return;
    }
}

} // namespace
} // namespace quillmora
