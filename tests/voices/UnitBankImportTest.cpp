/*
 * Checks the import of one recorded singer from a folder that holds a JSON manifest and a binary
 * file of audio records. Each test writes such a folder into a temporary directory, calls
 * importVsbkSinger and inspects the bank or the error text. The manifest is read first, then the
 * binary file, and then the manifest's unit entries are matched by id to the slots filled by the
 * records. Single entries that cannot be used are skipped, while a damaged file, or a result
 * without a vowel unit, fails the import and leaves the bank as it was.
 */
#include "voices/UnitBankImport.h"

#include "tests/support/AllocationCounter.h"
#include "tests/support/BankTestUtil.h"
#include "voices/BankFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <string>
#include <vector>

namespace quillmora {
namespace {

using test::joined;
using test::ManifestUnit;
using test::TempFolder;
using test::VsbkRecord;
using test::writeBytes;

constexpr double kRate = 44100.0;

struct Imported {
    bool ok = false;
    std::string error;
    SingerSourceBank bank;
};

// Imports into a fresh bank and returns everything by value, so a caller can check the result
// after the folder is gone.
Imported importFrom(const std::string& folder, int section = 2, const std::string& name = "Solo") {
    Imported out;
    out.ok = importVsbkSinger(out.bank, folder, section, name, out.error);
    return out;
}

// A singer folder with exactly these files.
std::string writeSinger(const TempFolder& dir, const std::string& unitsBin, const std::string& manifest,
                        const std::string& name = "Solo") {
    const std::string folder = dir.sub(name);
    writeBytes(joined(folder, "units.bin"), unitsBin);
    writeBytes(joined(folder, "manifest.json"), manifest);
    return folder;
}

// Slot 0 is filled twice (the noise is replaced by the vowel), slot 9 never.
class ImportFixture : public testing::Test {
protected:
    void SetUp() override {
        // Each first argument is the slot a record fills, which is not its position in this
        // vector: slot 0 appears twice and slot 9 is missing. Up to slot 8 the position is
        // therefore one higher than the slot; from slot 10 on the two agree.
        records = {test::noiseRecord(0, 0.1, 77),
                   test::vowelRecord(0, Phoneme::AA, 220.0),
                   test::vowelRecord(1, Phoneme::IY, 247.0),
                   test::noiseRecord(2),
                   test::noiseRecord(3, 0.25, 11),
                   test::vowelRecord(4, Phoneme::AA, 220.0),
                   test::noiseRecord(5),
                   test::vowelRecord(6, Phoneme::OW, 200.0, 0.3),
                   test::vowelRecord(7, Phoneme::OW, 200.0, 0.3),
                   test::vowelRecord(8, Phoneme::EH, 220.0),
                   test::vowelRecord(10, Phoneme::UW, 220.0),
                   test::vowelRecord(11, Phoneme::UW, 220.0),
                   test::vowelRecord(12, Phoneme::AA, 196.0),
                   test::vowelRecord(13, Phoneme::AA, 220.0)};
        // Position 9 holds slot 8, the EH vowel.
        records[9].marks.resize(7); // too few marks
        const std::size_t n = records[1].samples.size();
        // Six of these 14 entries survive the import; each of the other eight breaks one rule.
        // With 14 records the slots run from 0 to 13, so id 14 is the first one past them. At
        // 44100 Hz, 80 ms is 3528 samples: the entry with 3527 is dropped and the one with 3528 is
        // kept.
        units = {
            test::vowelEntry(0, "AA", 220.0, n),
            test::vowelEntry(1, "IY", 247.0, n),
            test::noiseEntry("C", 2, "S"),
            test::noiseEntry("BREATH", 3, "whatever"),
            test::vowelEntry(4, "AY", 220.0, n),                       // a diphthong
            test::noiseEntry("C", 5, "Z"),                             // a voiced fricative
            test::manifestEntry("V", 6, "OW", 200.0, 100, 100 + 3527), // shorter than 80 ms
            test::manifestEntry("V", 7, "OW", 200.0, 2100, 2100 + 3528, 100),
            test::vowelEntry(8, "EH", 220.0, n), // 7 marks
            test::vowelEntry(9, "AA", 220.0, n), // no record filled slot 9
            test::vowelEntry(10, "UW", 220.0, n),
            test::vowelEntry(12, "_AA", 196.0, n),
            test::vowelEntry(13, "L", 220.0, n),  // a liquid
            test::vowelEntry(14, "AA", 220.0, n), // past the slots
        };
        // Position 10 is the UW entry for slot 10, which is usable apart from its lower-case type.
        units[10].type = "v"; // types are exact
    }

    std::string write(const std::string& extraManifest = "") {
        std::string manifest = test::manifestJson(units, extraManifest);
        // Entries whose id is not a usable number.
        const std::string odd = R"({"type": "V", "id": "11", "key": "UW"}, {"type": "V", "id": -1, "key": "UW"},
                                   {"type": "V", "id": 1e10, "key": "UW"}, {"type": "V", "key": "UW"}, )";
        // Inserts right after the first '[', so the units list must be the first array in the
        // manifest. Slot 11 holds a good UW vowel that no regular entry uses: if the string "11"
        // were read as a number, a Solo:UW#11 would appear in the result.
        manifest.insert(manifest.find('[') + 1, odd);
        return writeSinger(dir, test::vsbkFile(records), manifest);
    }

    TempFolder dir;
    std::vector<VsbkRecord> records;
    std::vector<ManifestUnit> units;
};

TEST_F(ImportFixture, ImportsOneSampledSinger) {
    const std::string folder = write();
    SingerSourceBank bank;
    // A successful import must not write to the error string, and the preset text makes a stray
    // write visible.
    std::string error = "untouched";
    ASSERT_TRUE(importVsbkSinger(bank, folder, 2, "Solo", error)) << error;
    EXPECT_EQ(error, "untouched");
    ASSERT_EQ(bank.identities.size(), 1u);
    EXPECT_EQ(bank.bySection[2], std::vector<std::int32_t>{0});

    const SourceIdentity& solo = bank.identities[0];
    // The importer fills the synthetic fields from a development singer of the same section. A
    // singer's recipe does not depend on the size of the bank, so the count of 4 has no effect on
    // the one compared here.
    const auto templates = SingerSourceBank::createDevelopmentBank(4, kDevelopmentBankSeed);
    const SourceIdentity& recipe = *templates->identity(2, 0);
    EXPECT_EQ(solo.name, "Solo");
    EXPECT_EQ(solo.section, 2);
    EXPECT_TRUE(solo.sampled);
    EXPECT_EQ(solo.openQuotient, recipe.openQuotient);
    EXPECT_EQ(solo.levelDb, recipe.levelDb);
    EXPECT_EQ(solo.vowels[3].formantHz, recipe.vowels[3].formantHz);
    EXPECT_EQ(solo.license, "CC BY-SA 4.0 - Test Voices by Quillmora Tests");
    EXPECT_EQ(solo.attribution, "Contains the voice of Test Voices (https://example.invalid/voices), CC BY-SA 4.0");

    std::vector<std::string> names;
    for (const VocalUnit& u : solo.units.units)
        names.push_back(u.name);
    // A unit name is the singer's name, the key as spelled in the manifest and the slot. The list
    // thus shows both which entries were dropped and that manifest order is kept.
    EXPECT_EQ(names, (std::vector<std::string>{"Solo:AA#0", "Solo:IY#1", "Solo:S#2", "Solo:whatever#3", "Solo:OW#7",
                                               "Solo:_AA#12"}));

    // Slot 0 holds the later record's audio, divided by 32768.
    const VocalUnit& aa = solo.units.units[0];
    EXPECT_EQ(aa.kind, UnitKind::Voiced);
    EXPECT_EQ(aa.phoneme, Phoneme::AA);
    EXPECT_EQ(aa.vowel, 0);
    EXPECT_FLOAT_EQ(aa.pitchHz, 220.0f);
    EXPECT_EQ(aa.dynamic, 1);
    const SampleData& d = *aa.data;
    EXPECT_EQ(d.sampleRate, kRate);
    ASSERT_EQ(d.samples.size(), records[1].samples.size());
    // Checks every 997th sample, enough to tell the vowel from the noise that filled slot 0 first.
    for (std::size_t i = 0; i < d.samples.size(); i += 997)
        ASSERT_EQ(d.samples[i], records[1].samples[i] / 32768.0f);
    const auto n = static_cast<std::int32_t>(d.samples.size());
    // The loop is the sustained part of the manifest entry, here the middle three fifths of the
    // audio.
    EXPECT_EQ(d.loopStart, n / 5);
    EXPECT_EQ(d.loopEnd, n * 4 / 5);
    ASSERT_EQ(d.marks.size(), records[1].marks.size());
    EXPECT_EQ(d.marks[5], static_cast<float>(records[1].marks[5]));
    EXPECT_EQ(d.markGains.size(), d.marks.size());
    double sum = 0.0;
    for (std::int32_t i = d.loopStart; i < d.loopEnd; ++i)
        sum += double(d.samples[i]) * d.samples[i];
    // The level of a voiced unit is measured over its loop alone, while the noise unit below is
    // measured over its whole length.
    EXPECT_FLOAT_EQ(d.rms, float(std::sqrt(sum / (d.loopEnd - d.loopStart))));

    const VocalUnit& ow = solo.units.units[4];
    // Manifest positions count from the source recording. The entry starts at 100, so its sustain
    // at 2100 becomes 2000 within the stored audio.
    EXPECT_EQ(ow.data->loopStart, 2000);
    EXPECT_EQ(ow.data->loopEnd, 2000 + 3528);
    // The key was "_AA": the leading underscore does not keep it from being read as the vowel AA,
    // and the unit joins the same vowel list as unit 0.
    EXPECT_EQ(solo.units.units[5].phoneme, Phoneme::AA);
    EXPECT_FLOAT_EQ(solo.units.units[5].pitchHz, 196.0f);

    const VocalUnit& s = solo.units.units[2];
    EXPECT_EQ(s.kind, UnitKind::Noise);
    EXPECT_EQ(s.noiseClass, 1);
    EXPECT_TRUE(s.data->marks.empty());
    EXPECT_FLOAT_EQ(s.data->rms, wholeUnitRms(s.data->samples));
    const VocalUnit& breath = solo.units.units[3];
    // The phoneme comes from the entry's type BREATH; its key, "whatever", shows up in the unit
    // name and has no say here.
    EXPECT_EQ(breath.phoneme, Phoneme::BREATH);
    EXPECT_EQ(breath.noiseClass, 10);
    EXPECT_EQ(breath.articulation, Articulation::Breath);

    // The lists hold positions in units, not slots: slot 12 became unit 5 because the skipped
    // entries take no place.
    EXPECT_EQ(solo.units.byVowel[0], (std::vector<std::int32_t>{0, 5}));
    EXPECT_EQ(solo.units.byVowel[7], std::vector<std::int32_t>{1});
    EXPECT_EQ(solo.units.byVowel[8], std::vector<std::int32_t>{4});
    EXPECT_EQ(solo.units.byNoiseClass[10], std::vector<std::int32_t>{3});
}

TEST_F(ImportFixture, TheSectionAndNameAreTheCallersAndTheBankGrows) {
    const std::string folder = write();
    SingerSourceBank bank;
    std::string error;
    ASSERT_TRUE(importVsbkSinger(bank, folder, 1, "First", error));
    // The second import reads the same folder, so the differences checked below can come only from
    // the name argument.
    ASSERT_TRUE(importVsbkSinger(bank, folder, 1, "Second", error));
    ASSERT_EQ(bank.bySection[1], (std::vector<std::int32_t>{0, 1}));
    EXPECT_EQ(bank.identities[1].name, "Second");
    EXPECT_EQ(bank.identities[1].units.units[0].name, "Second:AA#0");
    EXPECT_EQ(bank.identities[1].section, 1);
}

TEST_F(ImportFixture, ManifestNamesTheBinaryFile) {
    const std::string folder = write(R"(  "binaryFile": "voice.dat",)"
                                     "\n");
    // With units.bin gone, success proves that the name in the manifest was used.
    std::filesystem::rename(joined(folder, "units.bin"), joined(folder, "voice.dat"));
    EXPECT_TRUE(importFrom(folder).ok);
    std::filesystem::rename(joined(folder, "voice.dat"), joined(folder, "units.bin"));
    // A units.bin in the folder is no substitute for the file that the manifest names. The error
    // text says units.bin all the same.
    const Imported missing = importFrom(folder);
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.error, "units.bin not found");
}

TEST(UnitBankImport, ErrorsOfBrokenFolders) {
    const VsbkRecord vowel = test::vowelRecord(0, Phoneme::AA, 220.0);
    const std::string good = test::manifestJson({test::vowelEntry(0, "AA", 220.0, vowel.samples.size())});
    const std::string goodBin = test::vsbkFile({vowel});
    VsbkRecord second = vowel;
    second.index = 1;
    // Built by hand from two complete records, so its first part has the same length as goodBin
    // and the cuts below can be placed relative to it.
    const std::string twoRecords = test::vsbkHeader(2) + test::vsbkRecordBytes(vowel) + test::vsbkRecordBytes(second);
    using test::vsbkHead;
    using test::vsbkHeader;

    struct Case {
        const char* what;
        std::string unitsBin;
        std::string manifest;
        std::string error;
    };
    // The cases follow the order of the checks: manifest syntax, file header, record heads and
    // data, then the units list. Header and record head take 12 bytes each and the samples 16
    // bits, so "cut samples", which keeps one byte per sample, ends halfway through the audio.
    // "cut head" stops 6 bytes into the second record's head.
    const std::vector<Case> cases = {
        {"manifest not JSON", goodBin, "{\"units\": [", "JSON error near offset 11: unexpected end"},
        {"empty file", "", good, "not a VSBK v2 file"},
        {"short header", "VSBK\x02", good, "not a VSBK v2 file"},
        {"magic", vsbkHeader(1, 2, "VSBX") + test::vsbkRecordBytes(vowel), good, "not a VSBK v2 file"},
        {"version", vsbkHeader(1, 1) + test::vsbkRecordBytes(vowel), good, "not a VSBK v2 file"},
        {"count 0", vsbkHeader(0), good, "not a VSBK v2 file"},
        {"count 200001", vsbkHeader(200001), good, "not a VSBK v2 file"},
        {"negative index", vsbkHeader(1) + vsbkHead(-1, 0, 0), good, "corrupt units.bin"},
        {"index past the slots", vsbkHeader(1) + vsbkHead(1, 0, 0), good, "corrupt units.bin"},
        {"too many samples", vsbkHeader(1) + vsbkHead(0, 10000001, 0), good, "corrupt units.bin"},
        {"too many marks", vsbkHeader(1) + vsbkHead(0, 0, 1000001), good, "corrupt units.bin"},
        {"missing record", vsbkHeader(2) + test::vsbkRecordBytes(vowel), good, "corrupt units.bin"},
        {"cut head", twoRecords.substr(0, goodBin.size() + 6), good, "corrupt units.bin"},
        // A file that ends inside a record's audio or marks is corrupt, not a unit with silent samples.
        {"cut samples", goodBin.substr(0, 12 + 12 + vowel.samples.size()), good, "corrupt units.bin"},
        {"cut marks", goodBin.substr(0, goodBin.size() - vowel.marks.size() - 3), good, "corrupt units.bin"},
        {"cut mark bytes", goodBin.substr(0, goodBin.size() - 1), good, "corrupt units.bin"},
        {"cut final record", twoRecords.substr(0, twoRecords.size() - 100), good, "corrupt units.bin"},
        {"no units", goodBin, R"({"sampleRate": 44100})", "manifest has no units"},
        {"noises only", goodBin, test::manifestJson({test::noiseEntry("C", 0, "S"), test::noiseEntry("BREATH", 0, "")}),
         "no usable vowel units in "},
        {"empty units", goodBin, R"({"units": []})", "no usable vowel units in "},
        {"units not a list", goodBin, R"({"units": {"type": "V"}})", "no usable vowel units in "},
        {"manifest not an object", goodBin, "[1, 2]", "manifest has no units"},
    };
    for (const Case& c : cases) {
        TempFolder dir;
        const std::string folder = writeSinger(dir, c.unitsBin, c.manifest);
        SingerSourceBank bank;
        // One singer is already in the bank, so the size check at the end of the loop shows that a
        // failed import adds nothing.
        bank.addIdentity(SourceIdentity{});
        std::string error;
        EXPECT_FALSE(importVsbkSinger(bank, folder, 2, "Solo", error)) << c.what;
        // This message ends with the folder path, which is not known until the temporary folder
        // exists.
        const std::string expected = c.error == "no usable vowel units in " ? c.error + folder : c.error;
        EXPECT_EQ(error, expected) << c.what;
        EXPECT_EQ(bank.identities.size(), 1u) << c.what;
    }

    // Good files still load, so each case above fails for its own reason.
    TempFolder dir;
    EXPECT_TRUE(importFrom(writeSinger(dir, goodBin, good)).ok);
    TempFolder two;
    EXPECT_TRUE(importFrom(writeSinger(two, twoRecords, good)).ok);
}

TEST(UnitBankImport, MissingOrUnreadableFiles) {
    const VsbkRecord vowel = test::vowelRecord(0, Phoneme::AA, 220.0);
    const std::string good = test::manifestJson({test::vowelEntry(0, "AA", 220.0, vowel.samples.size())});
    TempFolder dir;
    const std::string folder = dir.sub("Solo");
    EXPECT_EQ(importFrom(folder).error, "manifest.json not found");
    // Adding the files one at a time moves the error from the manifest to the unit file.
    writeBytes(joined(folder, "manifest.json"), good);
    EXPECT_EQ(importFrom(folder).error, "units.bin not found");
    // A directory of the right name can exist and still not be readable as a file, so it has to
    // count as not found.
    std::filesystem::create_directory(joined(folder, "units.bin"));
    EXPECT_EQ(importFrom(folder).error, "units.bin not found");
    // mkfifo fails on a path that exists, so the directory has to go first.
    std::filesystem::remove(joined(folder, "units.bin"));
    ASSERT_EQ(::mkfifo(joined(folder, "units.bin").c_str(), 0600), 0); // opening it would wait for a writer
    EXPECT_EQ(importFrom(folder).error, "units.bin not found");

    // The manifest's own name is opened as the bank gives it, also outside the folder or with odd bytes.
    const std::vector<std::string> names = {"/dev/zero", ".", "", "../nowhere.bin", std::string("units.bin\0x", 11)};
    for (const std::string& name : names) {
        // The name goes into the JSON unescaped, so the string with the zero byte reaches the
        // parser with all its 11 characters.
        writeBytes(joined(folder, "manifest.json"), "{\"binaryFile\": \"" + name + "\", \"units\": []}");
        EXPECT_EQ(importFrom(folder).error, "units.bin not found") << name;
    }
    // The manifest is read before the unit file, whose checks come before the units list.
    writeBytes(joined(folder, "manifest.json"), "{}");
    // An empty object has no units list either, yet the error is about the unit file, because that
    // check comes first.
    EXPECT_EQ(importFrom(folder).error, "units.bin not found");
}

TEST(UnitBankImport, LimitsOfTheUnitFile) {
    // 200000 records are accepted (the vowel in the first, the rest empty).
    {
        const VsbkRecord vowel = test::vowelRecord(0, Phoneme::AA, 220.0);
        // The header declares the maximum count, and the loop supplies the other 199999 records as
        // bare heads without samples or marks.
        std::string bin = test::vsbkHeader(200000) + test::vsbkRecordBytes(vowel);
        for (std::int32_t i = 1; i < 200000; ++i)
            bin += test::vsbkHead(i, 0, 0);
        TempFolder dir;
        const Imported r =
            importFrom(writeSinger(dir, bin,
                                   test::manifestJson({test::vowelEntry(0, "AA", 220.0, vowel.samples.size()),
                                                       test::vowelEntry(199999, "AA", 220.0, 1)})));
        EXPECT_TRUE(r.ok) << r.error;
        // The entry for slot 199999 is in range, but its record has no audio, so the vowel remains
        // the only unit.
        EXPECT_EQ(r.bank.identities.at(0).units.units.size(), 1u);
    }
    // Exactly 10,000,000 samples and 1,000,000 marks are accepted.
    {
        const VsbkRecord vowel = test::vowelRecord(0, Phoneme::AA, 220.0);
        // The two oversized records are used as noise units. The small vowel has to be there too,
        // since an import without vowel units fails.
        VsbkRecord manySamples;
        manySamples.index = 1;
        manySamples.samples.assign(kVsbkMaxSamples, 100);
        VsbkRecord manyMarks;
        manyMarks.index = 2;
        // All marks point at sample 3, inside the 16 samples, so the record is large in its marks
        // and nothing else.
        manyMarks.samples.assign(16, 1);
        manyMarks.marks.assign(kVsbkMaxMarks, 3);
        TempFolder dir;
        const Imported r = importFrom(
            writeSinger(dir, test::vsbkFile({vowel, manySamples, manyMarks}),
                        test::manifestJson({test::vowelEntry(0, "AA", 220.0, vowel.samples.size()),
                                            test::noiseEntry("C", 1, "SH"), test::noiseEntry("C", 2, "F")})));
        ASSERT_TRUE(r.ok) << r.error;
        const VocalUnitIndex& units = r.bank.identities.at(0).units;
        ASSERT_EQ(units.units.size(), 3u);
        EXPECT_EQ(units.units[1].data->samples.size(), kVsbkMaxSamples);
        // With a constant sample value the level equals that value, 100 / 32768 = 0.00305. Summing
        // ten million squares in single precision could drift too far for this comparison.
        EXPECT_FLOAT_EQ(units.units[1].data->rms, 100.0f / 32768.0f);
    }
}

// Declared sizes are compared with the bytes present before anything is sized by them.
TEST(UnitBankImport, DeclaredSizesDoNotAllocateBeyondTheFile) {
    // The manifest is usable, so the failures below come from the unit file.
    const std::string manifest = test::manifestJson({test::vowelEntry(0, "AA", 220.0, 22050)});
    struct Case {
        const char* what;
        std::string unitsBin;
    };
    // In the first case a file of 24 bytes declares ten million samples and a million marks. In
    // the second the declared heads alone would need 200000 x 12 = 2.4 million bytes.
    const std::vector<Case> cases = {
        {"largest record, no data", test::vsbkHeader(1) + test::vsbkHead(0, kVsbkMaxSamples, kVsbkMaxMarks)},
        {"most records, no heads", test::vsbkHeader(kVsbkMaxRecords)},
        {"most records, one head", test::vsbkHeader(kVsbkMaxRecords) + test::vsbkHead(0, 1000, 0)},
        {"large record cut short",
         test::vsbkHeader(1) + test::vsbkHead(0, kVsbkMaxSamples, 0) + std::string(4000, '\1')},
    };
    for (const Case& c : cases) {
        TempFolder dir;
        const std::string folder = writeSinger(dir, c.unitsBin, manifest);
        SingerSourceBank bank;
        std::string error;
        // Created after the folder is written, so that the test's own large strings stay out of
        // the measurement.
        test::AllocationCounter counter;
        EXPECT_FALSE(importVsbkSinger(bank, folder, 2, "Solo", error)) << c.what;
        // The limit is 262144 bytes, far below the 20 million that the samples of the largest
        // record would take.
        EXPECT_LT(counter.largest(), std::size_t{256} << 10) << c.what;
        EXPECT_EQ(error, "corrupt units.bin") << c.what;
    }
}

TEST(UnitBankImport, SharedRecordsCannotMultiplyTheAudio) {
    const VsbkRecord vowel = test::vowelRecord(0, Phoneme::AA, 220.0);
    // Fifty entries point at the single stored record, so without a limit the import would hold
    // fifty copies of its audio.
    std::vector<ManifestUnit> entries(50, test::vowelEntry(0, "AA", 220.0, vowel.samples.size()));
    entries.push_back(test::noiseEntry("C", 0, "S"));
    TempFolder dir;
    const Imported r = importFrom(writeSinger(dir, test::vsbkFile({vowel}), test::manifestJson(entries)));
    ASSERT_TRUE(r.ok) << r.error;
    // The noise entry uses the same record, and it must not add a fifth unit either.
    EXPECT_EQ(r.bank.identities.at(0).units.units.size(), 4u); // four uses of the stored audio at most
}

TEST(UnitBankImport, ManifestNumbersAreKeptUsable) {
    VsbkRecord vowel = test::vowelRecord(0, Phoneme::AA, 220.0);
    const std::size_t n = vowel.samples.size();
    // Marks outside the audio are dropped and the rest put in order.
    std::vector<std::int32_t> marks = vowel.marks;
    std::swap(marks[3], marks[4]);
    // Three positions lie outside the audio: one negative, one just past the last sample and one
    // at the top of the integer range. The fourth repeats the first mark.
    marks.insert(marks.begin(), {-5, static_cast<std::int32_t>(n), INT32_MAX, marks[0]});
    vowel.marks = marks;
    const std::string bin = test::vsbkFile({vowel});

    struct Case {
        std::string sampleRate;
        double expected;
    };
    // A rate that is not finite falls back to 44100, while a finite one that is too low is raised
    // to 8000; a usable rate is kept.
    for (const Case& c :
         {Case{"nan", 44100.0}, Case{"-inf", 44100.0}, Case{"0", 8000.0}, Case{"-3", 8000.0}, Case{"22050", 22050.0}}) {
        std::string manifest = test::manifestJson({test::vowelEntry(0, "AA", 220.0, n)});
        // Replaces the first "44100" in the text, so the sample rate has to come before any other
        // use of that number.
        manifest.replace(manifest.find("44100"), 5, c.sampleRate);
        TempFolder dir;
        const Imported r = importFrom(writeSinger(dir, bin, manifest));
        ASSERT_TRUE(r.ok) << c.sampleRate << ": " << r.error;
        const SampleData& d = *r.bank.identities[0].units.units[0].data;
        EXPECT_EQ(d.sampleRate, c.expected) << c.sampleRate;
        // All four added marks are gone, the repeated one included, so equal marks are kept once.
        EXPECT_EQ(d.marks.size(), vowel.marks.size() - 4) << c.sampleRate;
        EXPECT_TRUE(std::is_sorted(d.marks.begin(), d.marks.end()));
    }
    {
        // A rate far above any recording makes every sustain too short.
        std::string manifest = test::manifestJson({test::vowelEntry(0, "AA", 220.0, n)});
        // A sustain of a few thousand samples lasts almost no time at this rate and misses the 80
        // ms minimum. As the only vowel is dropped, the whole import fails.
        manifest.replace(manifest.find("44100"), 5, "1e300");
        TempFolder dir;
        EXPECT_FALSE(importFrom(writeSinger(dir, bin, manifest)).ok);
    }
    {
        // Unusable pitches read as "no pitch"; extreme positions neither overflow nor leave the audio.
        const std::string manifest = R"({"units": [
            {"type": "V", "id": 0, "key": "AA", "sourcePitch": inf,
             "start": -2147483648, "sustainStart": 2147483647, "sustainEnd": 1e300},
            {"type": "V", "id": 0, "key": "IY", "sourcePitch": nan,
             "start": 1e20, "sustainStart": -1e20, "sustainEnd": 4000},
            {"type": "V", "id": 0, "key": "OW", "sourcePitch": 1e-9,
             "start": 0, "sustainStart": 0, "sustainEnd": 20000}]})";
        TempFolder dir;
        // In the first entry, 2147483647 - (-2147483648) does not fit in 32 bits. In the second, a
        // sustain end of 4000 minus a start of 1e20 lies far before the audio.
        const Imported r = importFrom(writeSinger(dir, bin, manifest));
        ASSERT_TRUE(r.ok) << r.error;
        const VocalUnitIndex& units = r.bank.identities[0].units;
        // ASSERT protects the access to units[0] below.
        ASSERT_EQ(units.units.size(), 1u); // the first two have no sustained part left
        // The third entry keeps its audio although its pitch of 1e-9 is too low to use: a bad
        // pitch is cleared to 0 and does not drop the unit.
        EXPECT_EQ(units.units[0].pitchHz, 0.0f);
        EXPECT_EQ(units.units[0].data->loopEnd, 20000);
    }
}

} // namespace
} // namespace quillmora
