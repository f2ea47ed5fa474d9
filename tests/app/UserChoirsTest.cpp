// The product folders below the XDG homes and the listing of saved user choirs.

#include "tests/support/ProcessorTestUtil.h"

#include "app/processor/UserChoirs.h"

#include <algorithm>
#include <string>
#include <vector>

namespace quillmora {
namespace {

using test::ProcessorSandbox;

// Checks the folder helpers and the reader of saved choir files against the sandbox's own home
// folder. One group compares the built paths with that home and changes the XDG variables to see
// the fallback. The other writes small XML files into the user choir folder, then lists them with
// userChoirFiles or reads one with readUserChoir to get the reason for a refusal. Files have to be
// written before the listing, as each call reads the folder as it stands.
class Folders : public ProcessorSandbox {};

TEST_F(Folders, ProductFoldersLieBelowTheXdgHomes) {
    const juce::String data = juce::String(home.str()) + "/.local/share/Tarnwell/";
    EXPECT_EQ(banksFolder().getFullPathName(), data + "Quillmora/Banks");
    EXPECT_EQ(choirsFolder().getFullPathName(), data + "Pellavine 2/Choirs");
    EXPECT_EQ(vocalsFolder().getFullPathName(), data + "Pellavine 2/Vocals");
    EXPECT_EQ(voicesFolder().getFullPathName(), data + "Pellavine 2/Voices");
    EXPECT_EQ(userChoirFolder(), choirsFolder());
    EXPECT_EQ(productCacheFolder("Pellavine 2", "Chunks").getFullPathName(),
              juce::String(home.str()) + "/.cache/Tarnwell/Pellavine 2/Chunks");
    EXPECT_EQ(computerDataHome().getFullPathName(), "/usr/share");
    // Building a path creates nothing.
    EXPECT_FALSE(choirsFolder().exists());
}

// The XDG rules ask for absolute paths, so a relative value is treated like an unset one instead
// of being resolved against the working folder.
TEST_F(Folders, UnsetOrRelativeXdgHomesFallBackToTheHomeFolder) {
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("XDG_CACHE_HOME", "relative/cache", 1);
    EXPECT_EQ(userDataHome().getFullPathName(), juce::String(home.str()) + "/.local/share");
    EXPECT_EQ(userCacheHome().getFullPathName(), juce::String(home.str()) + "/.cache");
    ::setenv("XDG_DATA_HOME", "", 1);
    // A variable that is set but empty also counts as unset.
    EXPECT_EQ(userDataHome().getFullPathName(), juce::String(home.str()) + "/.local/share");
}

class UserChoirs : public ProcessorSandbox {
protected:
    // `relative` may name a subfolder, so the parent is created first; nothing else here creates
    // the choir folder. The bytes are written as given, which lets a test store broken text.
    void write(const std::string& relative, const std::string& text) {
        const juce::File f = userChoirFolder().getChildFile(juce::String(relative));
        f.getParentDirectory().createDirectory();
        test::writeBytes(f.getFullPathName().toStdString(), text);
    }
    static std::vector<std::string> names(const std::vector<std::pair<juce::String, juce::File>>& list) {
        std::vector<std::string> out;
        for (const auto& [name, file] : list)
            out.push_back(name.toStdString());
        // Folder listings come in no fixed order, so the names are sorted before they are
        // compared.
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(UserChoirs, AMissingFolderListsNothing) { EXPECT_TRUE(userChoirFiles().empty()); }

// The root tag is accepted in either case. Without a name attribute the file name without its
// ending is used. An attribute that is present but empty still wins, so blank.xml is listed as ""
// and not as "blank".
TEST_F(UserChoirs, FilesAreNamedByAttributeOrFileName) {
    write("Warm Pad.xml", "<pellavine_choir><param id=\"x\"/></pellavine_choir>");
    write("whatever.xml", "<PELLAVINE_CHOIR name=\"Evening Choir\"/>");
    write("blank.xml", "<PELLAVINE_CHOIR name=\"\"/>");
    const auto list = userChoirFiles();
    EXPECT_EQ(names(list), (std::vector<std::string>{"", "Evening Choir", "Warm Pad"}));
    for (const auto& [name, file] : list)
        EXPECT_EQ(file.getParentDirectory(), userChoirFolder());
}

// Each entry fails for a different reason, such as its ending, its subfolder, its root tag, its
// contents, or being a folder with an .xml name. The one good file shows that the listing goes on
// past them.
TEST_F(UserChoirs, ForeignBrokenAndNestedFilesAreSkipped) {
    write("notes.txt", "<PELLAVINE_CHOIR name=\"Text\"/>");
    write("inner/deep.xml", "<PELLAVINE_CHOIR name=\"Deep\"/>");
    write("other.xml", "<SOMETHING_ELSE name=\"Other\"/>");
    write("broken.xml", "PELLAVINE_CHOIR name=Broken");
    write("half.xml", "<PELLAVINE_CHOIR name=\"Half\" <<<");
    write("empty.xml", "");
    // The length is given because the text starts with a zero byte and would otherwise end up
    // empty.
    write("binary.xml", std::string("\0\xff\xfe<", 4));
    userChoirFolder().getChildFile("folder.xml").createDirectory();
    write("good.xml", "<PELLAVINE_CHOIR name=\"Good\"/>");
    EXPECT_EQ(names(userChoirFiles()), std::vector<std::string>{"Good"});
}

// Damaged or hostile files met in the folder: each is refused with its reason before the XML parser could crash,
// loop or recurse on it, and the good files beside them are still listed.
TEST_F(UserChoirs, HostileFilesAreRefusedWithAReasonAndTheGoodOnesStayListed) {
    // 5000 tags of 3 bytes are about 15 KB, well below the size limit, so it is the element count
    // that refuses this file.
    std::string nested;
    for (int i = 0; i < 5000; ++i)
        nested += "<a>";
    // 200000 tags of 9 bytes make 1.8 MB. This has too many elements as well, but the size is the
    // reason given, so that check comes first.
    std::string deep;
    for (int i = 0; i < 200000; ++i)
        deep += "<a x=\"1\">";
    // `reason` is only a part of the expected message. The text of zero.xml needs its length of
    // 28, or it would be cut at the zero byte inside the name and no longer test it.
    const struct {
        const char* file;
        std::string text;
        const char* reason;
    } cases[] = {
        {"utf8.xml", "<pellavine_choir singerOffsets=\"e\xba\"", "not UTF-8"},
        {"utf8b.xml", "<PELLAVINE_CHOIR name=\"A\xc0\xaf\"/>", "not UTF-8"},
        {"zero.xml", std::string("<PELLAVINE_CHOIR name=\"Z\0\"/>", 28), "not UTF-8"},
        {"pi.xml", "<PELLAVINE_CHOIR name=\"x\"><?a?>t</PELLAVINE_CHOIR>", "stray \"<?\""},
        {"nested.xml", "<PELLAVINE_CHOIR name=\"N\">" + nested, "more than 4096 elements"},
        {"deep.xml", "<PELLAVINE_CHOIR name=\"D\">" + deep, "larger than 256 KB"},
        {"entity.xml", "<!DOCTYPE a [<!ENTITY e \"x\">]><PELLAVINE_CHOIR name=\"&e;\"/>", "document type"},
        {"cut.xml", "<PELLAVINE_CHOIR name=\"Cut\"><PARAM id=\"a\"", "it is not XML"},
        {"reference.xml", "<PELLAVINE_CHOIR name=\"R\">&#x4", "unfinished character reference"},
        {"other.xml", "<SOMETHING name=\"S\"/>", "its root is SOMETHING"},
    };
    for (const auto& c : cases)
        write(c.file, c.text);
    // An XML declaration, a CR LF line end and a two-byte UTF-8 letter are all allowed, so the
    // check for a stray "<?" must let a leading declaration pass. The next file adds a byte order
    // mark, which is accepted too.
    write("good.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<PELLAVINE_CHOIR name=\"Good \xc3\xa9\"/>");
    write("bom.xml", "\xef\xbb\xbf<PELLAVINE_CHOIR name=\"Marked\"/>");

    for (const auto& c : cases) {
        juce::String error;
        EXPECT_EQ(readUserChoir(userChoirFolder().getChildFile(c.file), error), nullptr) << c.file;
        EXPECT_TRUE(error.startsWith(juce::String("Could not read ") + c.file + ": ")) << error;
        EXPECT_TRUE(error.contains(c.reason)) << c.file << ": " << error;
    }
    juce::String error;
    // A file that is not there gets a reason of its own, in the same form as the refusals above.
    EXPECT_EQ(readUserChoir(userChoirFolder().getChildFile("none.xml"), error), nullptr);
    EXPECT_EQ(error, "Could not read none.xml: it cannot be opened");
    EXPECT_EQ(names(userChoirFiles()), (std::vector<std::string>{"Good \xc3\xa9", "Marked"}));
}

// The listing keeps one entry per file and does not merge equal names, so a caller has to tell
// them apart by the file.
TEST_F(UserChoirs, TwoFilesMayShareADisplayName) {
    write("a.xml", "<PELLAVINE_CHOIR name=\"Same\"/>");
    write("b.xml", "<PELLAVINE_CHOIR name=\"Same\"/>");
    EXPECT_EQ(names(userChoirFiles()), (std::vector<std::string>{"Same", "Same"}));
}

TEST_F(UserChoirs, LinkedFilesAreFollowed) {
    const test::TempFolder elsewhere;
    const std::string real = test::joined(elsewhere.str(), "real.xml");
    test::writeBytes(real, "<PELLAVINE_CHOIR name=\"Linked\"/>");
    // Needed because this test does not use write() for the folder; the link could not be made
    // without it.
    userChoirFolder().createDirectory();
    ASSERT_EQ(::symlink(real.c_str(), userChoirFolder().getChildFile("link.xml").getFullPathName().toRawUTF8()), 0);
    EXPECT_EQ(names(userChoirFiles()), std::vector<std::string>{"Linked"});
}

} // namespace
} // namespace quillmora
