/*
 * Checks that loading a voice bank keeps its memory and work bounded when a description or folder
 * names the same audio many times or lists too much. Tests write recordings and descriptions into
 * a temporary folder, load them through the JSON bank loader, the folder scan or the unit bank
 * importer, and inspect the result. Sharing is proved by comparing the addresses of sample data,
 * since equal contents would also be found in separate copies. Limits are probed on both sides of
 * the boundary, and a refusal must give a null bank together with the exact error text.
 */
#include "voices/BankDiscovery.h"
#include "voices/BankFolder.h"
#include "voices/UnitBankImport.h"

#include "tests/support/BankTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace quillmora {
namespace {

using test::joined;
using test::TempFolder;
using test::writeBytes;

// Half a second at this rate is 24000 samples, which is why loop points such as 2400 and 20000 lie
// inside the recordings used below.
constexpr double kRate = 48000.0;

// Keeps the outcome of one load together: a refusal leaves `bank` null and puts its reason in
// `error`, and the tests check both sides.
struct Loaded {
    std::unique_ptr<SingerSourceBank> bank;
    std::string error;
};

// Recordings must already be in the folder, because the description refers to them by relative
// path. The table tests call this repeatedly on one folder, so each call has to replace the
// bank.json of the call before.
Loaded loadJson(const TempFolder& dir, const std::string& json) {
    writeBytes(joined(dir.str(), "bank.json"), json);
    Loaded out;
    out.bank = loadBankFolder(dir.str(), out.error, {});
    return out;
}

// Both arguments are pasted in as raw JSON and must be complete arrays, brackets included.
std::string bankWith(const std::string& singers, const std::string& ensembles = "[]") {
    return R"({"format": "quillmora-bank-1", "name": "Budget", "singers": )" + singers + R"(, "ensembles": )" +
           ensembles + "}";
}

// `count` copies of a record, as a JSON array.
std::string repeated(const std::string& record, int count) {
    std::string list = "[";
    // The comma goes in front of every record but the first, so a count of 2 gives "[x,x]" and a
    // count of 0 gives "[]".
    for (int i = 0; i < count; ++i)
        list += (i ? "," : "") + record;
    return list + "]";
}

std::string singerWithUnits(const std::string& units) { return R"({"section": "s", "units": )" + units + "}"; }

// Collects addresses and not contents: two units with identical samples in separate buffers count
// as two. The pointers own nothing, so the bank behind the index has to outlive the set.
std::set<const SampleData*> distinctAudio(const VocalUnitIndex& index) {
    std::set<const SampleData*> audio;
    for (const VocalUnit& u : index.units)
        audio.insert(u.data.get());
    return audio;
}

// --- One file named many times -----------------------------------------------------------------------------

TEST(BankBudget, OneFileNamedManyTimesIsLoadedOnce) {
    // Three hundred records of one recording: one copy of its audio, however the records spell its path.
    TempFolder dir;
    ASSERT_TRUE(writeWavMono(joined(dir.str(), "aa.wav"), test::sungVowel(Phoneme::AA, 220.0, 0.5, kRate), kRate));
    // The link has a file name of its own, so tidying the path text is not enough to see that it
    // leads to aa.wav.
    std::filesystem::create_symlink(joined(dir.str(), "aa.wav"), joined(dir.str(), "linked.wav"));
    const std::string record = R"({"file": "aa.wav", "pitchHz": 220, "phoneme": "AA"})";
    std::string units = repeated(record, 298);
    // Drops the closing bracket so that two more records can be appended to the 298. They land at
    // indices 298 and 299, which the name checks at the end rely on.
    units.pop_back();
    units += R"(, {"file": "./aa.wav", "pitchHz": 220, "phoneme": "AA"},
                  {"file": "linked.wav", "pitchHz": 220, "phoneme": "AA"}])";
    const Loaded r = loadJson(dir, bankWith("[" + singerWithUnits(units) + "," + singerWithUnits(repeated(record, 5)) +
                                            "]"));
    ASSERT_TRUE(r.bank) << r.error;
    const SourceIdentity& first = r.bank->identities[0];
    const SourceIdentity& second = r.bank->identities[1];
    ASSERT_EQ(first.units.units.size(), 300u);
    ASSERT_EQ(second.units.units.size(), 5u);
    const std::set<const SampleData*> audio = distinctAudio(first.units);
    // Must hold before the set's first element is dereferenced below.
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(distinctAudio(second.units), audio) << "shared across singers too";
    const SampleData& d = **audio.begin();
    EXPECT_EQ(d.samples.size(), static_cast<std::size_t>(0.5 * kRate));
    // Half a second at 220 Hz has about 110 periods, so 8 marks is a loose floor that shows pitch
    // marking took place without fixing its exact result.
    EXPECT_GE(d.marks.size(), 8u) << "finished as a voiced unit";
    // Each unit keeps the fields of its own record.
    EXPECT_EQ(first.units.units[298].name, "./aa.wav");
    EXPECT_EQ(first.units.units[299].name, "linked.wav");
}

TEST(BankBudget, RecordsThatAskDifferentThingsOfOneFileGetTheirOwnAudio) {
    // A different sustain, pitch, marks or finish is another cut of the file, with its own audio; the same
    // record again shares it. Dynamic, articulation and variant belong to the unit and share the audio.
    TempFolder dir;
    ASSERT_TRUE(writeWavMono(joined(dir.str(), "aa.wav"), test::sungVowel(Phoneme::AA, 220.0, 0.5, kRate), kRate));
    // Expected sharing by index: 0 and 1 share, 2 and 3 share, and 4 stands alone because its
    // pitch differs by 1 Hz.
    const std::string units = R"([
        {"file": "aa.wav", "pitchHz": 220, "phoneme": "AA"},
        {"file": "aa.wav", "pitchHz": 220, "phoneme": "AA", "dynamic": "f", "articulation": "attack", "variant": 3},
        {"file": "aa.wav", "pitchHz": 220, "phoneme": "AA", "loopStart": 2400, "loopEnd": 20000},
        {"file": "aa.wav", "pitchHz": 220, "phoneme": "AA", "loopStart": 2400, "loopEnd": 20000},
        {"file": "aa.wav", "pitchHz": 221, "phoneme": "AA"}])";
    const Loaded r = loadJson(dir, bankWith("[" + singerWithUnits(units) + "]", R"([{"section": "a", "units": [
        {"file": "aa.wav", "type": "ensemble", "phoneme": "AA"}]}])"));
    ASSERT_TRUE(r.bank) << r.error;
    const std::vector<VocalUnit>& u = r.bank->identities[0].units.units;
    ASSERT_EQ(u.size(), 5u);
    EXPECT_EQ(u[0].data, u[1].data);
    EXPECT_EQ(u[1].dynamic, 2);
    EXPECT_EQ(u[1].variant, 3);
    EXPECT_NE(u[0].data, u[2].data);
    EXPECT_EQ(u[2].data, u[3].data);
    EXPECT_EQ(u[2].data->loopStart, 2400);
    EXPECT_NE(u[0].data, u[4].data);
    EXPECT_FLOAT_EQ(u[4].data->pitchHz, 221.0f);
    // Section "a" is stored at index 1 of the ensembles.
    const VocalUnit& layer = r.bank->ensembles[1].units.at(0);
    EXPECT_NE(layer.data, u[0].data);
    // The layer's record gives no loop, so the start falls to a fifth of the length: 24000 / 5 =
    // 4800.
    EXPECT_EQ(layer.data->loopStart, static_cast<std::int32_t>(layer.data->samples.size() / 5));
    // Compares contents, whereas the check on `data` above compares pointers: the layer has its
    // own buffer holding the same samples, as only the finish differs.
    EXPECT_EQ(layer.data->samples, u[0].data->samples);
}

TEST(BankBudget, DifferentCutsOfOneFileAreHeldToTheBudget) {
    // Every distinct cut copies the samples; all copies together may hold four times the recorded samples.
    TempFolder dir;
    ASSERT_TRUE(writeWavMono(joined(dir.str(), "aa.wav"), test::sungVowel(Phoneme::AA, 220.0, 0.5, kRate), kRate));
    ASSERT_TRUE(writeWavMono(joined(dir.str(), "iy.wav"), test::sungVowel(Phoneme::IY, 330.0, 0.5, kRate), kRate));
    // Each record gets its own loopStart, from 1000 upwards, which makes it a distinct cut. The
    // list comes without brackets so that the cuts of two files can be joined into one array.
    const auto cuts = [](const std::string& file, int count) {
        std::string list;
        for (int i = 0; i < count; ++i)
            list += (list.empty() ? "" : ",") + std::string(R"({"file": ")") + file +
                    R"(", "phoneme": "AA", "pitchHz": 220, "loopStart": )" + std::to_string(1000 + i) +
                    R"(, "loopEnd": 20000})";
        return list;
    };
    const std::string overBudget =
        "aa.wav: unit audio over the bank's budget (at most 4 copies of its recorded samples)";
    struct Case {
        const char* what;
        std::string units;
        std::string error; // empty: loads
    };
    // The budget is pooled over the recordings in use. One file of 24000 samples allows 96000, or
    // 4 cuts; two files allow 192000, or 8 cuts of either. So 1 + 7 cuts load and 1 + 8 are
    // refused, with the message naming the file whose cut went over.
    const Case cases[] = {
        {"four cuts of one file", cuts("aa.wav", 4), ""},
        {"a fifth cut", cuts("aa.wav", 5), overBudget},
        {"three hundred cuts", cuts("aa.wav", 300), overBudget},
        {"another file makes room", cuts("iy.wav", 1) + "," + cuts("aa.wav", 7), ""},
        {"but not without end", cuts("iy.wav", 1) + "," + cuts("aa.wav", 8), overBudget},
    };
    for (const Case& c : cases) {
        const Loaded r = loadJson(dir, bankWith("[" + singerWithUnits("[" + c.units + "]") + "]"));
        // A bank must be absent exactly when an error is expected. These are EXPECT checks, so one
        // failing case does not hide the rest.
        EXPECT_EQ(r.bank == nullptr, !c.error.empty()) << c.what;
        EXPECT_EQ(r.error, c.error) << c.what;
    }
}

TEST(BankBudget, DescriptionsBeyondTheBudgetAreRefusedBeforeAnyAudio) {
    TempFolder dir;
    ASSERT_TRUE(writeWavMono(joined(dir.str(), "aa.wav"), test::sungVowel(Phoneme::AA, 220.0, 0.2, kRate), kRate));
    const std::string voiced = R"({"file": "aa.wav", "phoneme": "AA", "pitchHz": 220})";
    // Stands first in the over-budget case below. If units were read before being counted, the
    // error would concern this file and not the count.
    const std::string missing = R"({"file": "missing.wav"})";
    struct Case {
        const char* what;
        std::string json;
        std::string error;
    };
    // In the last case the total is 1 + 131071 singer units plus 1 unit of layer "b", which makes
    // 131073. The two units under the section "nobody" are not counted.
    const Case cases[] = {
        {"as many singers as the budget allows", bankWith(repeated(R"({"section": "t"})", 1024)), ""},
        {"one singer more", bankWith(repeated(R"({"section": "t"})", 1025)),
         "too many singers in bank.json (1025, at most 1024)"},
        // About half a million singers in an 8 MB description: refused on the count alone.
        {"the largest description of singers", bankWith(repeated(R"({"section":"s"})", 490000)),
         "too many singers in bank.json (490000, at most 1024)"},
        {"as many units as the budget allows", bankWith("[" + singerWithUnits(repeated(voiced, 131072)) + "]"), ""},
        // Counted before the first unit is read: the missing file is never reached.
        {"one unit more, over singers and layers",
         bankWith("[" + singerWithUnits("[" + missing + "]") + "," + singerWithUnits(repeated(voiced, 131071)) + "]",
                  R"([{"section": "b", "units": [{}]}, {"section": "nobody", "units": [{}, {}]}])"),
         "too many units in bank.json (131073, at most 131072)"},
    };
    for (const Case& c : cases) {
        // A description over the text limit could be refused for its length, and the case would
        // then say nothing about the counts. The largest one here takes 16 bytes a singer, about
        // 7.8 million bytes.
        ASSERT_LE(c.json.size(), kMaxBankTextBytes) << c.what;
        const Loaded r = loadJson(dir, c.json);
        EXPECT_EQ(r.bank == nullptr, !c.error.empty()) << c.what;
        EXPECT_EQ(r.error, c.error) << c.what;
    }
}

// --- Ensemble layers are sung by vowel ---------------------------------------------------------------------

TEST(BankBudget, NoiseRecordsOfAnEnsembleLayerBecomeLayersOfAVowel) {
    TempFolder dir;
    ASSERT_TRUE(writeWavMono(joined(dir.str(), "breath.wav"), test::noiseBurst(0.3, kRate, 1000.0f, 5), kRate));
    // The singer and the layer name the same recording, so the test can show that one breath
    // record is finished differently depending on where it stands.
    const Loaded r = loadJson(dir, bankWith(R"([{"section": "t", "units": [{"file": "breath.wav", "type": "breath"}]}])",
                                            R"([{"section": "tenor", "units": [
        {"file": "breath.wav", "type": "breath"},
        {"file": "breath.wav", "type": "fricative", "phoneme": "S"},
        {"file": "breath.wav", "type": "breath", "phoneme": "IY", "loopStart": 100, "loopEnd": 9000}]}])"));
    ASSERT_TRUE(r.bank) << r.error;
    const std::vector<VocalUnit>& layer = r.bank->ensembles[2].units;
    ASSERT_EQ(layer.size(), 3u);
    // The layer's index lists its units in record order, noise records included.
    EXPECT_EQ(r.bank->ensembles[2].ensemble, (std::vector<std::int32_t>{0, 1, 2}));
    // A record without a phoneme falls back to AH, the consonant S gives vowel 0, and a vowel that
    // is named is kept.
    const std::int32_t expectedVowel[] = {phonemeInfo(Phoneme::AH).tract, 0, phonemeInfo(Phoneme::IY).tract};
    for (std::size_t i = 0; i < layer.size(); ++i) {
        const VocalUnit& u = layer[i];
        EXPECT_EQ(u.kind, UnitKind::Ensemble) << i;
        EXPECT_EQ(u.vowel, expectedVowel[i]) << i;
        EXPECT_EQ(u.noiseClass, 0) << i;
        ASSERT_TRUE(u.data) << i;
        EXPECT_LT(u.data->loopStart, u.data->loopEnd) << i << ": a layer has a sustained region";
    }
    // The first record gives no loop and gets the default region, from a fifth to nine tenths of
    // the length. For 14400 samples that is 2880 to 12960. The third record's explicit 100 to 9000
    // is kept as written.
    const std::int32_t n = static_cast<std::int32_t>(layer[0].data->samples.size());
    EXPECT_EQ(layer[0].data->loopStart, n / 5);
    EXPECT_EQ(layer[0].data->loopEnd, 9 * n / 10);
    EXPECT_EQ(layer[2].data->loopStart, 100);
    EXPECT_EQ(layer[2].data->loopEnd, 9000);

    // The singer's own breath stays a breath noise, with audio of its own cut.
    const VocalUnit& breath = r.bank->identities[0].units.units.at(0);
    EXPECT_EQ(breath.kind, UnitKind::Noise);
    EXPECT_EQ(breath.noiseClass, 10);
    // For a singer the breath stays unlooped, which is why it cannot share the layer's looped cut
    // of the same file.
    EXPECT_EQ(breath.data->loopEnd, 0);
    EXPECT_NE(breath.data, layer[0].data);

    // A layer's noise record still needs a noise to be a noise record at all.
    const Loaded bad =
        loadJson(dir, bankWith("[]", R"([{"section": "tenor", "units": [{"file": "breath.wav", "type": "hiss"}]}])"));
    // One record that cannot be resolved refuses the whole bank, and the message names the file of
    // that record.
    EXPECT_EQ(bad.bank, nullptr);
    EXPECT_EQ(bad.error, "breath.wav: phoneme has no noise unit");
}

// --- Unit bank manifests that repeat one entry ------------------------------------------------------------

TEST(BankBudget, AManifestRepeatingOneEntryCostsNoMoreThanItsRecord) {
    // One record of a million samples with a pitch mark on every sample, stored in reverse, and a manifest
    // naming it two thousand times: the marks are sorted once and four copies are made (the importer's budget);
    // the other entries are skipped before any work.
    TempFolder dir;
    test::VsbkRecord record;
    record.index = 0;
    const std::size_t n = 1000000;
    record.samples.resize(n);
    // A ramp from -10000 to 9900 that repeats every 200 samples. The arithmetic is unsigned, so
    // results below zero wrap around, and the narrowing to 16 bits turns them back into negative
    // values.
    for (std::size_t i = 0; i < n; ++i)
        record.samples[i] = static_cast<std::int16_t>((i % 200) * 100 - 10000);
    record.marks.resize(n);
    // Marks run from n - 1 down to 0, so the importer has to sort them: the checks below expect
    // ascending order with 0 in front.
    for (std::size_t i = 0; i < n; ++i)
        record.marks[i] = static_cast<std::int32_t>(n - 1 - i);
    const std::string unitsBin = test::vsbkFile({record});

    // Writes a singer folder whose manifest repeats `entry` 2000 times and imports it into a fresh
    // bank. The pair holds the bank and an empty error on success, or an empty bank and the reason
    // on failure. The unit file is built once and reused for both folders.
    const auto singer = [&](const std::string& name, const test::ManifestUnit& entry) {
        const std::string folder = dir.sub(name);
        writeBytes(joined(folder, "units.bin"), unitsBin);
        writeBytes(joined(folder, "manifest.json"),
                   test::manifestJson(std::vector<test::ManifestUnit>(2000, entry)));
        SingerSourceBank bank;
        std::string error;
        const bool ok = importVsbkSinger(bank, folder, 1, name, error);
        return std::make_pair(ok ? std::move(bank) : SingerSourceBank{}, ok ? std::string() : error);
    };

    const auto [bank, error] = singer("Repeat", test::vowelEntry(0, "AA", 220.0, n));
    ASSERT_EQ(error, "");
    ASSERT_EQ(bank.identities.size(), 1u);
    const std::vector<VocalUnit>& units = bank.identities[0].units.units;
    // Running out of budget is no failure here: the import succeeds with the units that fitted,
    // and the remaining entries are dropped. The JSON loader, in contrast, refuses the whole bank.
    ASSERT_EQ(units.size(), kUnitCopiesPerStoredSample);
    for (const VocalUnit& u : units) {
        ASSERT_EQ(u.data->marks.size(), n);
        EXPECT_TRUE(std::is_sorted(u.data->marks.begin(), u.data->marks.end()));
        EXPECT_EQ(u.data->marks.front(), 0.0f);
    }

    // Entries that fail on their sustain never reach the marks.
    const auto [none, shortError] = singer("Short", test::manifestEntry("V", 0, "AA", 220.0, 0, 100));
    // With every entry rejected there is no unit left, and that does fail the import. The error
    // names the folder and not an entry.
    EXPECT_EQ(shortError, "no usable vowel units in " + joined(dir.str(), "Short"));
}

// --- Imported singer folders reached through links ----------------------------------------------------------

TEST(BankBudget, LinkedSingerFoldersAreReadOnceAndShareTheirAudio) {
    TempFolder dir;
    const std::string imports = dir.sub("Imports");
    const std::string real = test::writeImportedSinger(imports, "Real", 230.0);
    std::filesystem::create_directory_symlink(real, joined(imports, "LinkA"));
    std::filesystem::create_directory_symlink(real, joined(imports, "LinkB"));
    // A real directory holding links to the two files. Resolving the folder's own path would not
    // reveal it as a repeat; the files inside have to be identified.
    const std::string files = dir.sub("Imports/Files");
    std::filesystem::create_symlink(joined(real, "manifest.json"), joined(files, "manifest.json"));
    std::filesystem::create_symlink(joined(real, "units.bin"), joined(files, "units.bin"));

    std::string error;
    const auto bank = loadAnyBankFolder(imports, error, {});
    ASSERT_TRUE(bank) << error;
    // Sorted: Files, LinkA, LinkB, Real; the first one read is imported, the others are copies of it.
    std::vector<std::string> names;
    // The imported singers take the first four places among the identities, ahead of the others in
    // the bank.
    for (int i = 0; i < 4; ++i)
        names.push_back(bank->identities[static_cast<std::size_t>(i)].name);
    // Names come from the folder entries as listed, so a link keeps its own name and does not take
    // that of its target.
    EXPECT_EQ(names, (std::vector<std::string>{"Files", "LinkA", "LinkB", "Real"}));
    const SourceIdentity& first = bank->identities[0];
    ASSERT_EQ(first.units.units.size(), 5u);
    for (int i = 1; i < 4; ++i) {
        const SourceIdentity& copy = bank->identities[static_cast<std::size_t>(i)];
        EXPECT_TRUE(copy.sampled);
        EXPECT_EQ(copy.section, 1);
        ASSERT_EQ(copy.units.units.size(), first.units.units.size());
        for (std::size_t u = 0; u < copy.units.units.size(); ++u)
            EXPECT_EQ(copy.units.units[u].data, first.units.units[u].data) << copy.name;
        // Unit names are rewritten for each copy, for example "LinkA:AA#0", although the audio
        // behind them is shared.
        EXPECT_EQ(copy.units.units[0].name, copy.name + ":AA#0");
        EXPECT_EQ(copy.units.byVowel, first.units.byVowel);
    }
    EXPECT_EQ(bank->bySection[1].size(), 12u); // four imported altos and eight development altos
}

TEST(BankBudget, TooManySingerFoldersAreRefusedBeforeAnyImport) {
    TempFolder dir;
    // The real folder lies outside Imports, so that the links alone are counted and 1024 of them
    // sit exactly on the limit.
    const std::string real = test::writeImportedSinger(dir.str(), "Real", 180.0);
    const std::string imports = dir.sub("Imports");
    for (int i = 0; i < 1024; ++i)
        std::filesystem::create_directory_symlink(real, joined(imports, "Link" + std::to_string(i)));
    std::string error;
    const auto full = loadAnyBankFolder(imports, error, {});
    ASSERT_TRUE(full) << error;
    // The 1024 imported singers come on top of 37 other identities, 1061 in all, so the limit
    // applies to the folders found and not to the size of the finished bank.
    EXPECT_EQ(full->identities.size(), 1024u + 12 + 12 + 1 + 12);

    std::filesystem::create_directory_symlink(real, joined(imports, "Link1024"));
    // The string is reused, so it is emptied first to make sure the text checked below comes from
    // the second load.
    error.clear();
    EXPECT_EQ(loadAnyBankFolder(imports, error, {}), nullptr);
    EXPECT_EQ(error, "too many singer folders in " + imports + " (1025, at most 1024)");
}

} // namespace
} // namespace quillmora
