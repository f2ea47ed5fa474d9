/*
 * Checks how a folder becomes a singer bank: which layout is recognised, how imported singers are
 * ordered and placed in sections, and what is reported when loading fails. Each test builds a
 * small folder tree, loads it through one helper and compares names, sections, summaries and exact
 * error texts. A bank.json entry takes precedence; otherwise the folder itself or its subfolders
 * are read as singers, and development singers complete the sections. Several expectations rebuild
 * the development bank with the same size and seed, so they depend on its names being
 * reproducible.
 */
#include "voices/BankDiscovery.h"

#include "tests/support/BankTestUtil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quillmora {
namespace {

using test::joined;
using test::TempFolder;
using test::writeBytes;
using test::writeImportedSinger;

struct Loaded {
    std::unique_ptr<SingerSourceBank> bank;
    std::string error;
};

// The error text can be filled beforehand, which lets a test see whether a load clears it or
// leaves it alone.
Loaded loadAny(const std::string& folder, const std::string& initialError = "",
               const std::function<bool()>& cancel = {}) {
    Loaded out;
    out.error = initialError;
    out.bank = loadAnyBankFolder(folder, out.error, cancel);
    return out;
}

// A section lists indices into identities, so the names come out in the order in which the section
// holds its singers.
std::vector<std::string> namesOf(const SingerSourceBank& bank, int section) {
    std::vector<std::string> names;
    for (const std::int32_t i : bank.bySection[section])
        names.push_back(bank.identities[i].name);
    return names;
}

TEST(BankDiscovery, ImportedSingersAreSortedSectionedAndCompleted) {
    TempFolder dir;
    const std::string imports = dir.sub("Imports");
    // Written out of alphabetical order, so that the sorted result below cannot come from the
    // order of creation.
    writeImportedSinger(imports, "Cara", 230.0);
    writeImportedSinger(imports, "Ben", 180.0);
    writeImportedSinger(imports, "Dora", 250.0);
    writeBytes(joined(dir.sub("Imports/Notes"), "manifest.json"), "{}"); // no units.bin: not a singer
    writeBytes(joined(dir.sub("Imports/Bin"), "units.bin"), "VSBK");     // no manifest: not a singer
    writeBytes(joined(imports, "readme.txt"), "not a folder");

    const Loaded r = loadAny(imports, "stale");
    ASSERT_TRUE(r.bank) << r.error;
    // A successful import clears the text that was there before the call.
    EXPECT_EQ(r.error, "");
    const SingerSourceBank& bank = *r.bank;
    EXPECT_EQ(bank.summary(), "External recorded singers (Imports) + development bank [DEVELOPMENT ONLY]: "
                              "S=12 A=12 T=12 B=12 | sampled singers 3, recorded units 15");
    EXPECT_EQ(bank.description,
              "Imported VSBK unit banks (development / evaluation only: derived from one human voice, "
              "CC BY-SA 4.0) completed with development singers.");
    EXPECT_TRUE(bank.developmentOnly);

    // Four sections of twelve. The imported singers take the first places, sorted by name across
    // sections, and the development singers follow.
    ASSERT_EQ(bank.identities.size(), 48u);
    EXPECT_EQ(bank.identities[0].name, "Ben");
    EXPECT_EQ(bank.identities[1].name, "Cara");
    EXPECT_EQ(bank.identities[2].name, "Dora");
    EXPECT_EQ(bank.identities[0].section, 2);
    EXPECT_EQ(bank.identities[1].section, 1);
    // The unit's name is made of the singer, the manifest key and the record id.
    EXPECT_EQ(bank.identities[0].units.units[0].name, "Ben:AA#0");

    const auto templates = SingerSourceBank::createDevelopmentBank(12, kDevelopmentBankSeed);
    // Imported singers lead their section and development singers fill it up to twelve in their
    // own order: two plus ten altos, one plus eleven tenors.
    std::vector<std::string> altos = {"Cara", "Dora"}, tenors = {"Ben"};
    for (int i = 0; i < 10; ++i)
        altos.push_back(templates->identity(1, i)->name);
    for (int i = 0; i < 11; ++i)
        tenors.push_back(templates->identity(2, i)->name);
    EXPECT_EQ(namesOf(bank, 1), altos);
    EXPECT_EQ(namesOf(bank, 2), tenors);
    EXPECT_EQ(namesOf(bank, 0).front(), templates->identity(0, 0)->name);
    EXPECT_EQ(bank.bySection[0].size(), 12u);
    EXPECT_EQ(bank.bySection[3].size(), 12u);
}

TEST(BankDiscovery, EveryFullSectionKeepsOneDevelopmentSinger) {
    TempFolder dir;
    const std::string imports = dir.sub("Altos");
    // Fifteen altos already exceed the usual twelve, yet one development singer is still added,
    // which gives the 16 in the summary. Starting the names at 10 keeps them all two digits long.
    for (int i = 0; i < 15; ++i)
        writeImportedSinger(imports, "alto" + std::to_string(10 + i), 250.0);
    const Loaded r = loadAny(imports);
    ASSERT_TRUE(r.bank) << r.error;
    EXPECT_EQ(r.bank->summary(), "External recorded singers (Altos) + development bank [DEVELOPMENT ONLY]: "
                                 "S=12 A=16 T=12 B=12 | sampled singers 15, recorded units 75");
    const auto templates = SingerSourceBank::createDevelopmentBank(12, kDevelopmentBankSeed);
    EXPECT_EQ(namesOf(*r.bank, 1).back(), templates->identity(1, 0)->name);
}

TEST(BankDiscovery, SectionFromTheMeanVowelPitch) {
    struct Case {
        std::vector<std::string> pitches; // sourcePitch texts of three V entries
        int section;
    };
    // A mean of 210 is still a tenor and 210.5 is an alto. Text fits a count of zero: 300, 300 and
    // "x" give 600 / 3 = 200, a tenor, where skipping it would give 300. With 40 as the third
    // value the mean is 213.3, an alto. An infinite pitch must not lift the mean over the limit
    // either.
    const std::vector<Case> cases = {
        {{"210", "210", "210"}, 2}, {{"210.5", "210.5", "210.5"}, 1}, {{"300", "300", "\"x\""}, 2},
        {{"300", "300", "40"}, 1},  {{"250", "250", "nan"}, 2},       {{"250", "250", "inf"}, 2},
    };
    for (const Case& c : cases) {
        TempFolder dir;
        const std::string singer = writeImportedSinger(dir.str(), "Solo", 220.0);
        std::string manifest = test::readBytes(joined(singer, "manifest.json"));
        for (const std::string& pitch : c.pitches) {
            // A replaced entry no longer matches the search text, so each round finds the next
            // one. The 25 is the length of that text and must change with it.
            const std::size_t at = manifest.find("\"sourcePitch\": 220.000000");
            ASSERT_NE(at, std::string::npos);
            manifest.replace(at, 25, "\"sourcePitch\": " + pitch);
        }
        writeBytes(joined(singer, "manifest.json"), manifest);
        const Loaded r = loadAny(singer);
        ASSERT_TRUE(r.bank) << r.error;
        EXPECT_EQ(r.bank->identities[0].section, c.section) << c.pitches[2];
    }
}

TEST(BankDiscovery, BankJsonComesFirst) {
    TempFolder dir;
    writeImportedSinger(dir.str(), "Solo", 230.0);
    writeBytes(joined(dir.str(), "bank.json"), R"({"format": "quillmora-bank-1", "name": "Described"})");
    const Loaded r = loadAny(dir.str(), "stale");
    ASSERT_TRUE(r.bank);
    // Unlike an import, a successful load through bank.json leaves the earlier text in place.
    EXPECT_EQ(r.error, "stale");
    // No sampled singers shows that Solo was ignored; a description without singers is filled
    // entirely from the development bank.
    EXPECT_EQ(r.bank->summary(),
              "Described [DEVELOPMENT ONLY]: S=12 A=12 T=12 B=12 | sampled singers 0, recorded units 0");

    // Any entry of that name decides, and then its own error is reported.
    TempFolder other;
    writeImportedSinger(other.str(), "Solo", 230.0);
    // Makes a folder called bank.json. Its mere presence rules out the import of Solo, even though
    // it cannot be read as a description.
    other.sub("bank.json");
    const Loaded failed = loadAny(other.str());
    EXPECT_FALSE(failed.bank);
    EXPECT_EQ(failed.error, "bank.json not found in " + other.str());
}

TEST(BankDiscovery, OneSingerFolderOnItsOwn) {
    TempFolder dir;
    const std::string singer = writeImportedSinger(dir.str(), "Solo", 180.0);
    const Loaded r = loadAny(singer);
    ASSERT_TRUE(r.bank) << r.error;
    EXPECT_EQ(r.bank->summary(), "External recorded singers (Solo) + development bank [DEVELOPMENT ONLY]: "
                                 "S=12 A=12 T=12 B=12 | sampled singers 1, recorded units 5");
    EXPECT_EQ(r.bank->identities[0].name, "Solo");
    EXPECT_TRUE(isImportedSingerFolder(singer));
    // The parent only contains a singer, so it does not count as one itself.
    EXPECT_FALSE(isImportedSingerFolder(dir.str()));

    // A trailing separator leaves the folder's name empty.
    const Loaded slash = loadAny(singer + "/");
    ASSERT_TRUE(slash.bank) << slash.error;
    EXPECT_EQ(slash.bank->name, "External recorded singers () + development bank");
    EXPECT_EQ(slash.bank->identities[0].name, "");
}

TEST(BankDiscovery, FoldersSortByteByByteAndLinksAreFollowed) {
    TempFolder dir;
    const std::string imports = dir.sub("Mixed");
    writeImportedSinger(imports, "beta", 180.0);
    writeImportedSinger(imports, "alpha", 180.0);
    // Differs from its neighbour by case alone, so the test needs a file system that keeps the two
    // apart.
    writeImportedSinger(imports, "Alpha", 180.0);
    // Lies outside the imported folder and can be reached only through the link, whose own name
    // the singer then takes.
    const std::string away = writeImportedSinger(dir.str(), "Far", 180.0);
    std::filesystem::create_directory_symlink(away, joined(imports, "Linked"));
    const Loaded r = loadAny(imports);
    ASSERT_TRUE(r.bank) << r.error;
    const std::vector<std::string> tenors = namesOf(*r.bank, 2);
    // Upper-case letters have smaller byte values than lower-case ones, so Linked comes before
    // alpha.
    EXPECT_EQ(std::vector<std::string>(tenors.begin(), tenors.begin() + 4),
              (std::vector<std::string>{"Alpha", "Linked", "alpha", "beta"}));
}

TEST(BankDiscovery, FailuresAreCollectedAndLostOnSuccess) {
    TempFolder dir;
    const std::string imports = dir.sub("Imports");
    const std::string alpha = writeImportedSinger(imports, "Alpha", 230.0);
    // A consonant entry alone gives the singer no vowel to sing, which is enough to reject it.
    writeBytes(joined(alpha, "manifest.json"), R"({"units": [{"type": "C", "id": 3, "key": "S"}]})");
    const std::string beta = writeImportedSinger(imports, "beta", 230.0);
    // The file stops after one record head, with no samples behind it.
    writeBytes(joined(beta, "units.bin"), test::vsbkHeader(2) + test::vsbkHead(0, 500, 0));

    const Loaded failed = loadAny(imports);
    EXPECT_FALSE(failed.bank);
    // Each message starts with the singer's folder name, and they are joined in sorted folder
    // order.
    EXPECT_EQ(failed.error, "Alpha: no usable vowel units in " + alpha + "; beta: corrupt units.bin");

    // One usable singer is enough for a bank, and the messages about the other two are then
    // dropped.
    writeImportedSinger(imports, "Gamma", 230.0);
    const Loaded mixed = loadAny(imports);
    ASSERT_TRUE(mixed.bank) << mixed.error;
    EXPECT_EQ(mixed.error, "");
    EXPECT_EQ(mixed.bank->identities[0].name, "Gamma");
    EXPECT_EQ(mixed.bank->bySection[1].size(), 12u);
}

TEST(BankDiscovery, NothingToLoad) {
    TempFolder dir;
    const std::string empty = dir.sub("Empty");
    writeBytes(joined(dir.sub("Empty/OnlyManifest"), "manifest.json"), "{}");
    // A folder without complete singers, a path that does not exist and a path to a plain file all
    // end in the same message.
    for (const std::string& folder :
         {empty, joined(dir.str(), "missing"), joined(empty, "OnlyManifest/manifest.json")}) {
        const Loaded r = loadAny(folder);
        EXPECT_FALSE(r.bank);
        EXPECT_EQ(r.error, "no bank.json and no VSBK bank found in " + folder);
    }
}

TEST(BankDiscovery, CancelIsPolledBeforeEachSingerFolder) {
    TempFolder dir;
    const std::string imports = dir.sub("Imports");
    for (const char* name : {"A", "B", "C"})
        writeImportedSinger(imports, name, 230.0);
    int polls = 0;
    // This callback only counts and never asks to stop, so three polls for three folders show one
    // poll per singer.
    EXPECT_TRUE(loadAny(imports, "", [&polls] { return ++polls < 0; }).bank);
    EXPECT_EQ(polls, 3);

    polls = 0;
    // Stops at the second poll, when the first singer has had its turn. No partial bank is
    // returned, and the error is the bare word.
    const Loaded r = loadAny(imports, "", [&polls] { return ++polls == 2; });
    EXPECT_FALSE(r.bank);
    EXPECT_EQ(r.error, "cancelled");
}

} // namespace
} // namespace quillmora
