/*
 * Turns folders of WAV recordings and a bank.json text into singer banks, and checks both the
 * banks that load and the errors that stop the rest. The tests write real files into a temporary
 * folder, then either load the whole folder through loadBankFolder, often by way of loadText, or
 * read a single record through parseRecord, which exposes its pitch, marks, loop and level without
 * a bank around it. A fixture holds one mixed bank for the tests that need several singers, while
 * the others build short JSON texts, many with bankWith. Audio has to be on disk before a record
 * naming it is read, so the files are written first.
 */
#include "voices/BankFolder.h"

#include "tests/support/BankTestUtil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace quillmora {
namespace {

using test::joined;
using test::TempFolder;
using test::writeBytes;

// Lengths in seconds become sample counts through this rate: the 0.6 s vowel is 28800 samples
// long, which the mark limits further down rely on.
constexpr double kRate = 48000.0;

// The unit audio every bank folder of these tests can name.
void writeUnitFiles(const std::string& folder) {
    // A failed ASSERT leaves only this helper, not the test that called it, so a missing file
    // would show up again later as a read error.
    ASSERT_TRUE(writeWavMono(joined(folder, "aa220.wav"), test::sungVowel(Phoneme::AA, 220.0, 0.6, kRate), kRate));
    ASSERT_TRUE(writeWavMono(joined(folder, "iy330.wav"), test::sungVowel(Phoneme::IY, 330.0, 0.5, kRate), kRate));
    ASSERT_TRUE(writeWavMono(joined(folder, "s.wav"), test::noiseBurst(0.2, kRate), kRate));
    ASSERT_TRUE(writeWavMono(joined(folder, "breath.wav"), test::noiseBurst(0.3, kRate, 1000.0f, 5), kRate));
    ASSERT_TRUE(writeWavMono(joined(folder, "ens_a.wav"), test::sungVowel(Phoneme::AH, 260.0, 0.8, kRate), kRate));
}

// Both arguments are JSON arrays given as text and pasted in unchanged, so a case can pass
// something malformed such as "[7]". The format and name are already valid, which leaves the
// records as the only reason for a failure.
std::string bankWith(const std::string& singers, const std::string& ensembles = "[]") {
    return R"({"format": "quillmora-bank-1", "name": "Case", "singers": )" + singers + R"(, "ensembles": )" +
           ensembles + "}";
}

// A folder holding the unit files and the given bank.json; loads it and returns the bank or the error.
struct Loaded {
    std::unique_ptr<SingerSourceBank> bank;
    std::string error;
};

// Writes the audio before bank.json and loads last. The default cancel is an empty function, so
// the loader has to accept one that cannot be called.
Loaded loadText(const TempFolder& dir, const std::string& json, const std::function<bool()>& cancel = {}) {
    writeUnitFiles(dir.str());
    writeBytes(joined(dir.str(), "bank.json"), json);
    Loaded out;
    out.bank = loadBankFolder(dir.str(), out.error, cancel);
    return out;
}

// One unit record read on its own.
struct ParsedUnit {
    bool ok = false;
    VocalUnit unit;
    std::string error;
};

// EXPECT is used because ASSERT needs a function returning void. The parser has its own error
// string, so out.error holds only what parseUnit reported.
ParsedUnit parseRecord(const std::string& folder, const std::string& record) {
    JsonValue v;
    std::string error;
    EXPECT_TRUE(JsonParser::parse(record, v, error)) << error;
    ParsedUnit out;
    out.ok = parseUnit(v, folder, out.unit, out.error);
    return out;
}

// Exact comparison of floating-point fields works because a bank singer is a copy of its template,
// not a recalculation. Name, level, license and sampled state stay out of it, since a record may
// change those while the recipe remains the template's.
bool sameRecipe(const SourceIdentity& a, const SourceIdentity& b) {
    return a.section == b.section && a.openQuotient == b.openQuotient && a.tilt == b.tilt && a.f4Hz == b.f4Hz &&
           a.f5Hz == b.f5Hz && a.vowels[0].formantHz == b.vowels[0].formantHz &&
           a.noises[1].centreHz == b.noises[1].centreHz;
}

class BankFolderFixture : public testing::Test {
protected:
    // The tenor recording goes into a subfolder and is named by its full path, while every other
    // file is named relative to the bank folder. That covers both ways of finding a file in one
    // load.
    void SetUp() override {
        writeUnitFiles(dir.str());
        const std::string elsewhere = dir.sub("elsewhere");
        tenorFile = joined(elsewhere, "aa147.wav");
        ASSERT_TRUE(writeWavMono(tenorFile, test::sungVowel(Phoneme::AA, 147.0, 0.7, kRate), kRate));
        // The raw string is interrupted once to insert the tenor's path. The "mezzo" ensemble
        // names a file that is never written; the load still succeeds, so an ensemble of an
        // unknown section is skipped before its units are read. A singer with an unknown section
        // is an error instead.
        const std::string json = R"({
  "format": "quillmora-bank-1",
  "name": "Test Choir",
  "description": "Two sopranos and a tenor",
  "singers": [
    {"section": "Soprano 1", "id": "Anna", "levelDb": -1.5, "license": "CC0", "attribution": "Anna K.",
     "units": [
       {"file": "aa220.wav", "pitchHz": 220, "phoneme": "AA", "dynamic": "f"},
       {"file": "iy330.wav", "pitchHz": 330, "phoneme": "IY", "dynamic": "pp", "articulation": "attack",
        "variant": 2},
       {"file": "s.wav", "type": "fricative", "phoneme": "S"}]},
    {"section": "s", "units": [{"file": "breath.wav", "type": "breath"}]},
    {"section": "TENOR", "id": "Tom", "units": [{"file": ")" +
                                 tenorFile + R"(", "pitchHz": 147, "phoneme": "AA"}]}
  ],
  "ensembles": [
    {"section": "alto", "units": [{"file": "ens_a.wav", "type": "ensemble", "pitchHz": 260, "phoneme": "AH"}]},
    {"section": "mezzo", "units": [{"file": "nothing.wav"}]}
  ]
})";
        writeBytes(joined(dir.str(), "bank.json"), json);
    }

    TempFolder dir;
    std::string tenorFile;
};

TEST_F(BankFolderFixture, LoadsSingersUnitsAndEnsembleWithTheSummary) {
    // A successful load must leave the caller's error string alone, hence the marker text.
    std::string error = "untouched";
    const auto bank = loadBankFolder(dir.str(), error, {});
    ASSERT_TRUE(bank) << error;
    EXPECT_EQ(error, "untouched");
    // Five recorded units are Anna's three, the breath and the tenor's one; the ensemble unit is
    // not among them. Only two singers count as sampled, because the second soprano has nothing
    // but a breath.
    EXPECT_EQ(bank->summary(),
              "Test Choir: S=2 A=12 T=1 B=12 | sampled singers 2, recorded units 5 | ensemble layer A");
    EXPECT_EQ(bank->description, "Two sopranos and a tenor");
    EXPECT_FALSE(bank->developmentOnly);

    // Building the development bank again with the same size and seed gives the same singers, so
    // they can serve as the expected values.
    const auto templates = SingerSourceBank::createDevelopmentBank(12, kDevelopmentBankSeed);
    // Two sopranos, twelve altos, one tenor and twelve basses make 27. The bank's own singers take
    // places 0 to 2 in record order.
    ASSERT_EQ(bank->identities.size(), 27u);
    const SourceIdentity& anna = bank->identities[0];
    const SourceIdentity& second = bank->identities[1];
    const SourceIdentity& tom = bank->identities[2];
    EXPECT_EQ(anna.name, "Anna");
    // Anna is the first soprano record, so she takes the recipe of template 0 of section 0. The
    // record replaces only her name, level and credits.
    EXPECT_TRUE(sameRecipe(anna, *templates->identity(0, 0)));
    EXPECT_FLOAT_EQ(anna.levelDb, -1.5f);
    EXPECT_EQ(anna.license, "CC0");
    EXPECT_EQ(anna.attribution, "Anna K.");
    EXPECT_TRUE(anna.sampled);
    // A record without an id keeps the name of the template it was copied from: the second soprano.
    EXPECT_EQ(second.name, templates->identity(0, 1)->name);
    EXPECT_TRUE(sameRecipe(second, *templates->identity(0, 1)));
    EXPECT_FLOAT_EQ(second.levelDb, 0.0f);
    EXPECT_FALSE(second.sampled); // noise units only
    EXPECT_EQ(tom.name, "Tom");
    EXPECT_EQ(tom.section, 2);
    // Templates are counted per section: Tom is the third singer of the bank but the first tenor,
    // so he gets template 0 of section 2.
    EXPECT_TRUE(sameRecipe(tom, *templates->identity(2, 0)));
    EXPECT_TRUE(tom.sampled);
    // Sections without records are filled with the first twelve development singers, after the bank's own.
    for (int i = 0; i < 12; ++i) {
        // Altos occupy places 3 to 14 and basses 15 to 26, each in template order.
        EXPECT_EQ(bank->identities[3 + i].name, templates->identity(1, i)->name);
        EXPECT_EQ(bank->identities[15 + i].name, templates->identity(3, i)->name);
    }

    ASSERT_EQ(anna.units.units.size(), 3u);
    const VocalUnit& aa = anna.units.units[0];
    EXPECT_EQ(aa.kind, UnitKind::Voiced);
    EXPECT_EQ(aa.phoneme, Phoneme::AA);
    EXPECT_EQ(aa.vowel, 0);
    EXPECT_FLOAT_EQ(aa.pitchHz, 220.0f);
    // Dynamics become three steps, with "f" as 2 and "pp" as 0. The record names no articulation,
    // which gives Sustain.
    EXPECT_EQ(aa.dynamic, 2);
    EXPECT_EQ(aa.articulation, Articulation::Sustain);
    EXPECT_EQ(aa.name, "aa220.wav");
    ASSERT_TRUE(aa.data);
    EXPECT_EQ(aa.data->sampleRate, kRate);
    EXPECT_EQ(aa.data->samples.size(), static_cast<std::size_t>(0.6 * kRate));
    // Marks were found from the pitch: one per period across the unit, and the loop lies on them.
    const std::vector<float>& marks = aa.data->marks;
    // 0.6 s at 220 Hz holds about 132 periods, so 100 leaves room for marks missing near the ends.
    ASSERT_GE(marks.size(), 100u);
    const std::size_t m = marks.size();
    // One period is 48000 / 220, about 218.2 samples. Only the middle half is measured, away from
    // the onset and the ending, and marks[i + 1] stays in range because i ends before 3m/4.
    for (std::size_t i = m / 4; i < 3 * m / 4; ++i)
        ASSERT_NEAR(marks[i + 1] - marks[i], kRate / 220.0, 0.5) << i;
    // The loop runs from the mark a quarter of the way in to the one at 17/20, both by integer
    // division. Starting and ending on marks keeps whole periods between the two ends.
    EXPECT_EQ(aa.data->loopStart, static_cast<std::int32_t>(marks[m / 4]));
    EXPECT_EQ(aa.data->loopEnd, static_cast<std::int32_t>(marks[17 * m / 20]));
    EXPECT_EQ(aa.data->markGains.size(), m);
    EXPECT_GT(aa.data->rms, 0.05f);
    // The lookup lists hold positions in the units vector, not copies of units, so reordering that
    // vector would make them point at the wrong recordings.
    EXPECT_EQ(anna.units.byVowel[0], std::vector<std::int32_t>{0});

    const VocalUnit& iy = anna.units.units[1];
    EXPECT_EQ(iy.vowel, 7);
    EXPECT_EQ(iy.dynamic, 0);
    EXPECT_EQ(iy.articulation, Articulation::Attack);
    EXPECT_EQ(iy.variant, 2);
    const VocalUnit& s = anna.units.units[2];
    EXPECT_EQ(s.kind, UnitKind::Noise);
    EXPECT_EQ(s.noiseClass, 1);
    // Noise has no periods to loop on, so its level is taken over the whole recording.
    EXPECT_FLOAT_EQ(s.data->rms, wholeUnitRms(s.data->samples));
    EXPECT_EQ(anna.units.byNoiseClass[1], std::vector<std::int32_t>{2});

    const VocalUnit& breath = second.units.units.at(0);
    EXPECT_EQ(breath.kind, UnitKind::Noise);
    // A breath needs no phoneme in its record: it gets noise class 10, the Breath articulation and
    // AH as the phoneme it reports.
    EXPECT_EQ(breath.noiseClass, 10);
    EXPECT_EQ(breath.articulation, Articulation::Breath);
    EXPECT_EQ(breath.phoneme, Phoneme::AH);

    EXPECT_EQ(tom.units.units.at(0).name, tenorFile); // an absolute file is read where it stands

    // Ensemble layers are indexed by section number, so the alto record lands at 1 although it is
    // first in the list.
    const VocalUnitIndex& layer = bank->ensembles[1];
    ASSERT_EQ(layer.units.size(), 1u);
    EXPECT_EQ(layer.ensemble, std::vector<std::int32_t>{0});
    const SampleData& ens = *layer.units[0].data;
    const auto n = static_cast<std::int32_t>(ens.samples.size());
    EXPECT_EQ(layer.units[0].vowel, 2);
    // An ensemble unit without a loop of its own gets one from its length: 0.8 s is 38400 samples,
    // so the loop is 7680 to 34560.
    EXPECT_EQ(ens.loopStart, n / 5);
    EXPECT_EQ(ens.loopEnd, 9 * n / 10);
    EXPECT_FLOAT_EQ(ens.rms, wholeUnitRms(ens.samples));
    for (int k : {0, 2, 3})
        EXPECT_TRUE(bank->ensembles[k].units.empty());
}

TEST_F(BankFolderFixture, CancelIsPolledBeforeEveryUnitRecord) {
    int polls = 0;
    std::string error;
    // The callback counts calls and never returns true, as polls only grows from zero. The load
    // therefore runs to its end and shows the full number of polls.
    EXPECT_TRUE(loadBankFolder(dir.str(), error, [&polls] { return ++polls < 0; }));
    EXPECT_EQ(polls, 6); // five singer units and the one ensemble unit of a valid section

    polls = 0;
    // Returning true on the fourth poll stops the load with no bank at all, even though earlier
    // units were already read.
    EXPECT_FALSE(loadBankFolder(dir.str(), error, [&polls] { return ++polls == 4; }));
    EXPECT_EQ(error, "cancelled");
}

TEST(BankFolder, FormatOnlyGivesTheDevelopmentSingers) {
    TempFolder dir;
    // None of the unit files written by loadText is named here, so their presence in the folder
    // must not add units.
    const Loaded r = loadText(dir, R"({"format": "quillmora-bank-1"})");
    ASSERT_TRUE(r.bank) << r.error;
    // Without a name the bank calls itself "Unnamed bank", and without any records all four
    // sections are filled with twelve development singers.
    EXPECT_EQ(r.bank->summary(),
              "Unnamed bank [DEVELOPMENT ONLY]: S=12 A=12 T=12 B=12 | sampled singers 0, recorded units 0");
    EXPECT_TRUE(r.bank->developmentOnly);
    EXPECT_EQ(r.bank->description, "");
}

TEST(BankFolder, SectionsWithOnlyNoiseSingersStillGetNoDevelopmentSingers) {
    TempFolder dir;
    // One singer has only noise and the other has no units, yet both occupy their section, so
    // soprano and bass stay at one singer. The type "x" is no known voiced type, so the phoneme S
    // makes a noise unit of it. With no sampled singer the bank is still marked as development
    // only.
    const Loaded r = loadText(
        dir, bankWith(R"([{"section": "b", "id": "Low", "units": [{"file": "s.wav", "type": "x", "phoneme": "S"}]},
                                               {"section": "sop", "id": "High"}])"));
    ASSERT_TRUE(r.bank) << r.error;
    EXPECT_EQ(r.bank->summary(), "Case [DEVELOPMENT ONLY]: S=1 A=12 T=12 B=1 | sampled singers 0, recorded units 1");
}

TEST(BankFolder, ErrorsOfBrokenBanks) {
    struct Case {
        const char* what;
        std::string json;
        std::string error;
    };
    // Messages are compared in full because they are the only clue to what failed. A duplicate key
    // is settled by its first value. A record without a file gives "cannot read " with nothing
    // after the space, and a record that is not an object behaves like one with all fields absent.
    // The last case has good units before the bad one and must still return no bank.
    const std::vector<Case> cases = {
        {"not JSON", "{", "JSON error near offset 1: expected key"},
        {"empty", "", "JSON error near offset 0: unexpected end"},
        {"wrong format", R"({"format": "quillmora-bank-2"})", "unsupported bank format 'quillmora-bank-2'"},
        {"no format", R"({"name": "x"})", "unsupported bank format ''"},
        {"format not a string", R"({"format": 1})", "unsupported bank format ''"},
        {"first format decides", R"({"format": "old", "format": "quillmora-bank-1"})", "unsupported bank format 'old'"},
        {"not an object", R"(["quillmora-bank-1"])", "unsupported bank format ''"},
        {"bad section", bankWith(R"([{"section": "mezzo", "id": "M1"}])"), "singer 'M1' has no valid section"},
        {"no section, no id", bankWith(R"([{"units": []}])"), "singer '' has no valid section"},
        {"singer not an object", bankWith("[7]"), "singer '' has no valid section"},
        {"missing file", bankWith(R"([{"section": "a", "units": [{"file": "missing.wav"}]}])"),
         "cannot read missing.wav"},
        {"no file", bankWith(R"([{"section": "a", "units": [{"pitchHz": 200}]}])"), "cannot read "},
        {"voiced without tract", bankWith(R"([{"section": "a", "units": [{"file": "s.wav", "phoneme": "S"}]}])"),
         "s.wav: phoneme has no voiced tract target"},
        {"unknown phoneme", bankWith(R"([{"section": "a", "units": [{"file": "s.wav", "phoneme": "aa"}]}])"),
         "s.wav: phoneme has no voiced tract target"},
        {"noise without noise",
         bankWith(R"([{"section": "a", "units": [{"file": "s.wav", "type": "stop", "phoneme": "AA"}]}])"),
         "s.wav: phoneme has no noise unit"},
        {"ensemble unit fails too",
         bankWith("[]", R"([{"section": "t", "units": [{"file": "gone.wav", "type": "ensemble"}]}])"),
         "cannot read gone.wav"},
        {"failure after good singers",
         bankWith(R"([{"section": "s", "units": [{"file": "aa220.wav", "pitchHz": 220, "phoneme": "AA"}]},
                      {"section": "alto", "units": [{"file": "breath.wav", "type": "breath"}, {"file": "x.wav"}]}])"),
         "cannot read x.wav"},
    };
    // Each case has a folder of its own, so a bank.json from the case before cannot be read by
    // mistake.
    for (const Case& c : cases) {
        TempFolder dir;
        const Loaded r = loadText(dir, c.json);
        EXPECT_FALSE(r.bank) << c.what;
        EXPECT_EQ(r.error, c.error) << c.what;
    }

    // This folder has no bank.json, which is reported with the folder's path rather than as a JSON
    // error.
    TempFolder empty;
    std::string error;
    EXPECT_FALSE(loadBankFolder(empty.str(), error, {}));
    EXPECT_EQ(error, "bank.json not found in " + empty.str());
}

TEST(BankFolder, SectionNames) {
    // Case is ignored and longer names are matched from their start, so "Alt2" is an alto but
    // "contralto" is nothing. A single letter counts only when it is the whole text: "s" is 0
    // while "ss" and "so" are -1. Spaces are not trimmed, and -1 means no section.
    const std::vector<std::pair<std::string, int>> cases = {
        {"Soprano 1", 0}, {"sopr", 0},   {"S", 0},   {"s", 0},   {"SOP", 0},      {"ALTO", 1},       {"a", 1},
        {"Alt2", 1},      {"tenor2", 2}, {"T", 2},   {"Ten", 2}, {"Baritone", 3}, {"bass", 3},       {"B", 3},
        {"mezzo", -1},    {"", -1},      {"so", -1}, {"ss", -1}, {" s", -1},      {"contralto", -1}, {"bs", -1},
    };
    for (const auto& [text, section] : cases)
        EXPECT_EQ(sectionFromString(text), section) << text;
}

TEST(BankFolder, UnitRecordFields) {
    TempFolder dir;
    writeUnitFiles(dir.str());
    const std::string f = dir.str();
    // Unlike section names, dynamics are case-sensitive: "f" is 2, but "F" matches nothing and
    // falls back to the middle step 1, as an empty text does.
    const std::vector<std::pair<std::string, int>> dynamics = {{"p", 0},    {"pp", 0}, {"soft", 0}, {"f", 2}, {"ff", 2},
                                                               {"loud", 2}, {"mf", 1}, {"mp", 1},   {"F", 1}, {"", 1}};
    for (const auto& [text, dynamic] : dynamics) {
        const ParsedUnit p =
            parseRecord(f, R"({"file": "s.wav", "type": "n", "phoneme": "SH", "dynamic": ")" + text + "\"}");
        ASSERT_TRUE(p.ok) << p.error;
        EXPECT_EQ(p.unit.dynamic, dynamic) << text;
    }
    // The names stand in the order of the Articulation values, so the loop index doubles as the
    // expected number. Inserting an enumerator in the middle means changing this list too.
    const char* names[] = {"sustain", "attack", "release", "transition", "breath", "whisper", "shout"};
    for (int a = 0; a < 7; ++a) {
        const ParsedUnit p = parseRecord(
            f, std::string(R"({"file": "s.wav", "type": "n", "phoneme": "S", "articulation": ")") + names[a] + "\"}");
        EXPECT_EQ(static_cast<int>(p.unit.articulation), a) << names[a];
    }
    // An unmatched articulation is no error; the unit is simply a Sustain.
    EXPECT_EQ(
        parseRecord(f, R"({"file": "s.wav", "type": "n", "phoneme": "S", "articulation": "Shout"})").unit.articulation,
        Articulation::Sustain);

    // The type is matched exactly: "Vowel" is some other type, so an S makes a noise unit of class 1.
    const ParsedUnit vowelCapital = parseRecord(f, R"({"file": "s.wav", "type": "Vowel", "phoneme": "S"})");
    ASSERT_TRUE(vowelCapital.ok);
    EXPECT_EQ(vowelCapital.unit.kind, UnitKind::Noise);
    EXPECT_EQ(vowelCapital.unit.noiseClass, 1);
    EXPECT_EQ(parseRecord(f, R"({"file": "s.wav", "type": "voiced", "phoneme": "M"})").unit.vowel, 15);
    // S has no vowel, which makes a voiced unit fail, whereas an ensemble unit accepts it and uses
    // vowel 0.
    EXPECT_EQ(parseRecord(f, R"({"file": "s.wav", "type": "ensemble", "phoneme": "S"})").unit.vowel, 0);

    // A unit of another type keeps what the record says about its pitch.
    const ParsedUnit breath =
        parseRecord(f, R"({"file": "breath.wav", "type": "breath", "phoneme": "IY", "pitchHz": 300, "variant": -4.9})");
    EXPECT_EQ(breath.unit.phoneme, Phoneme::IY);
    EXPECT_FLOAT_EQ(breath.unit.pitchHz, 300.0f);
    // Fractions are cut toward zero: -4.9 becomes -4, not -5.
    EXPECT_EQ(breath.unit.variant, -4);
    // Parsing alone leaves the index at -1.
    EXPECT_EQ(breath.unit.index, -1);
}

TEST(BankFolder, EnsembleUnitOfDefaultTypeIsFinishedAsVoiced) {
    TempFolder dir;
    // The record has no type, so it is read like a singer's voiced unit and receives marks and
    // mark gains. Its place in the ensembles list then makes its kind Ensemble. A record of type
    // "ensemble" gets its loop from fractions of its length instead.
    const Loaded r = loadText(
        dir,
        bankWith("[]", R"([{"section": "Tenor", "units": [{"file": "aa220.wav", "pitchHz": 220, "phoneme": "AA"}]}])"));
    ASSERT_TRUE(r.bank) << r.error;
    const VocalUnit& u = r.bank->ensembles[2].units.at(0);
    EXPECT_EQ(u.kind, UnitKind::Ensemble);
    EXPECT_EQ(u.vowel, 0);
    EXPECT_GT(u.data->marks.size(), 100u);
    EXPECT_EQ(u.data->markGains.size(), u.data->marks.size());
    // An ensemble recording adds the layer to the summary but leaves both the sampled singers and
    // the recorded units at zero.
    EXPECT_EQ(r.bank->summary(),
              "Case [DEVELOPMENT ONLY]: S=12 A=12 T=12 B=12 | sampled singers 0, recorded units 0 | ensemble layer T");
}

TEST(BankFolder, LoopFromMarks) {
    TempFolder dir;
    writeUnitFiles(dir.str());
    // With eight marks the loop starts at index 8 / 4 = 2, which is 300, and ends at index 17 * 8
    // / 20 = 6, which is 700. Marks given in the record need no pitch, so pitchHz stays 0.
    const ParsedUnit eight =
        parseRecord(dir.str(), R"({"file": "aa220.wav", "marks": [100, 200, 300, 400, 500, 600, 700, 800]})");
    ASSERT_TRUE(eight.ok) << eight.error;
    EXPECT_EQ(eight.unit.data->loopStart, 300);
    EXPECT_EQ(eight.unit.data->loopEnd, 700);
    EXPECT_EQ(eight.unit.data->markGains.size(), 8u);
    EXPECT_FLOAT_EQ(eight.unit.pitchHz, 0.0f);

    // Seven marks are one too few: the loop stays 0 to 0, there are no mark gains, and the level
    // comes from the whole recording.
    const ParsedUnit seven =
        parseRecord(dir.str(), R"({"file": "aa220.wav", "marks": [100, 200, 300, 400, 500, 600, 700]})");
    EXPECT_EQ(seven.unit.data->loopStart, 0);
    EXPECT_EQ(seven.unit.data->loopEnd, 0);
    EXPECT_FLOAT_EQ(seven.unit.data->rms, wholeUnitRms(seven.unit.data->samples));
    EXPECT_TRUE(seven.unit.data->markGains.empty());

    // A given region of at least 257 samples sets the level.
    const ParsedUnit region = parseRecord(dir.str(), R"({"file": "aa220.wav", "loopStart": 0, "loopEnd": 300})");
    const std::vector<float>& s = region.unit.data->samples;
    // The expected level is the root mean square of samples 0 to 299, as loopEnd is exclusive. The
    // lower bound of 1e-5 keeps the level of a silent region above zero.
    double sum = 0.0;
    for (int i = 0; i < 300; ++i)
        sum += double(s[i]) * s[i];
    EXPECT_FLOAT_EQ(region.unit.data->rms, std::max(float(std::sqrt(sum / 300.0)), 1e-5f));
}

TEST(BankFolder, ChannelsAreAveraged) {
    TempFolder dir;
    // The averages are (1 - 1) / 2 = 0, (0.5 + 0.25) / 2 = 0.375 and 0.25. All are exact in
    // binary, which allows comparing the samples for equality.
    ASSERT_TRUE(writeWav(joined(dir.str(), "st.wav"), {{1.0f, 0.5f, 0.25f}, {-1.0f, 0.25f, 0.25f}}, kRate));
    const ParsedUnit p = parseRecord(dir.str(), R"({"file": "st.wav", "type": "breath"})");
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.unit.data->samples, (std::vector<float>{0.0f, 0.375f, 0.25f}));
}

TEST(BankFolder, TextFiles) {
    TempFolder dir;
    std::string out = "kept";
    // A failed read must leave the output as it was, whereas an empty file is a success that
    // clears it.
    EXPECT_FALSE(readTextFile(joined(dir.str(), "none.txt"), out));
    EXPECT_EQ(out, "kept");
    writeBytes(joined(dir.str(), "empty.txt"), "");
    EXPECT_TRUE(readTextFile(joined(dir.str(), "empty.txt"), out));
    EXPECT_EQ(out, "");
    // The length of 5 is given because the text contains a NUL, where a plain literal would end.
    // NUL and "\r\n" must come back unchanged, so the file is read as bytes.
    writeBytes(joined(dir.str(), "bin.txt"), std::string("a\0b\r\n", 5));
    EXPECT_TRUE(readTextFile(joined(dir.str(), "bin.txt"), out));
    EXPECT_EQ(out, std::string("a\0b\r\n", 5));
    EXPECT_FALSE(readTextFile(dir.str(), out)); // a folder
}

TEST(BankFolder, DevelopmentSingersAreCopiedInOrder) {
    const auto templates = SingerSourceBank::createDevelopmentBank(12, kDevelopmentBankSeed);
    SingerSourceBank bank;
    // Three altos are copied, then zero basses, which adds nothing. The section list holds
    // positions in identities, here 0, 1 and 2.
    addDevelopmentSingers(bank, *templates, 1, 3);
    addDevelopmentSingers(bank, *templates, 3, 0);
    ASSERT_EQ(bank.identities.size(), 3u);
    EXPECT_EQ(bank.bySection[1], (std::vector<std::int32_t>{0, 1, 2}));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(bank.identities[i].name, templates->identity(1, i)->name);
        EXPECT_TRUE(sameRecipe(bank.identities[i], *templates->identity(1, i)));
    }
}

// Numbers a bank names are kept within what the renderers can sing.
TEST(BankFolder, UnusableNumbersAreRejectedOrClamped) {
    TempFolder dir;
    writeUnitFiles(dir.str());
    const std::string f = dir.str();
    // These are not numbers, infinite after overflow (1e999), or outside the accepted pitch range.
    // In each case the unit still loads, but as one without a pitch.
    for (const char* pitch : {"nan", "inf", "-inf", "1e999", "1e-30", "-5", "1e9", "0", "5000.5"}) {
        const ParsedUnit p =
            parseRecord(f, std::string(R"({"file": "aa220.wav", "phoneme": "AA", "pitchHz": )") + pitch + "}");
        ASSERT_TRUE(p.ok) << pitch;
        EXPECT_EQ(p.unit.pitchHz, 0.0f) << pitch;
        // The pitch is held by the unit and by its sample data, and both have to be cleared.
        EXPECT_EQ(p.unit.data->pitchHz, 0.0f) << pitch;
        EXPECT_TRUE(p.unit.data->marks.empty()) << pitch; // no pitch: no marks are searched for
    }

    // Converting a double such as 1e300 to a 32-bit integer is undefined, so the limits have to be
    // applied before the conversion. The region named in the record also wins over the loop that
    // the marks of a 220 Hz unit would give.
    const ParsedUnit wide =
        parseRecord(f, R"({"file": "aa220.wav", "pitchHz": 220, "loopStart": -1e300, "loopEnd": 1e300})");
    const auto n = static_cast<std::int32_t>(wide.unit.data->samples.size());
    EXPECT_EQ(wide.unit.data->loopStart, 0);
    EXPECT_EQ(wide.unit.data->loopEnd, n);
    // Only the end is out of range here, so the valid start of 5 must survive.
    const ParsedUnit noise =
        parseRecord(f, R"({"file": "s.wav", "type": "c", "phoneme": "S", "loopStart": 5, "loopEnd": 1e12})");
    EXPECT_EQ(noise.unit.data->loopStart, 5);
    EXPECT_EQ(noise.unit.data->loopEnd, static_cast<std::int32_t>(noise.unit.data->samples.size()));
    const ParsedUnit ens =
        parseRecord(f, R"({"file": "ens_a.wav", "type": "ensemble", "loopStart": -7, "loopEnd": 1e10})");
    EXPECT_EQ(ens.unit.data->loopStart, 0);
    EXPECT_EQ(ens.unit.data->loopEnd, static_cast<std::int32_t>(ens.unit.data->samples.size()));

    // Marks that are not finite or outside the audio are dropped; the rest ascend without repeats. An element
    // that is not a number reads as 0.
    const ParsedUnit marks = parseRecord(
        f, R"({"file": "aa220.wav", "marks": [nan, inf, -3, 1e12, 500, 100, 100, 300, "x", 28799, 28800]})");
    // The file has 28800 samples, so 28799 is the last valid position and 28800 is dropped. The
    // repeated 100 appears once, "x" supplies the 0, and the unsorted rest is put in order.
    EXPECT_EQ(marks.unit.data->marks, (std::vector<float>{0.0f, 100.0f, 300.0f, 500.0f, 28799.0f}));

    struct LevelCase {
        const char* json;
        float levelDb;
    };
    // Values that are not finite give 0 dB, not a limit: "inf" does not become 24. Finite ones are
    // kept between -96 and 24 dB.
    for (const LevelCase& c : {LevelCase{"inf", 0.0f}, LevelCase{"nan", 0.0f}, LevelCase{"1e9", 24.0f},
                               LevelCase{"-1e9", -96.0f}, LevelCase{"-6", -6.0f}}) {
        TempFolder d;
        const Loaded r = loadText(d, bankWith(std::string(R"([{"section": "a", "levelDb": )") + c.json + "}]"));
        ASSERT_TRUE(r.bank) << r.error;
        // The singer is reached through the alto list, which holds its position in identities.
        EXPECT_EQ(r.bank->identities[r.bank->bySection[1][0]].levelDb, c.levelDb) << c.json;
    }
}

TEST(BankFolder, UnreadableUnitPathsGiveTheReadError) {
    TempFolder dir;
    writeUnitFiles(dir.str());
    const std::string f = dir.str();
    dir.sub("folder.wav");
    // Opening a pipe that nobody writes to would block, so the reader has to reject it by file
    // kind before a normal open. The same goes for /dev/zero below, whose data never ends.
    ASSERT_EQ(::mkfifo(joined(f, "pipe.wav").c_str(), 0600), 0);
    // This is a proper WAV file, and only its rate of 4000 Hz makes it unusable.
    ASSERT_TRUE(writeWavMono(joined(f, "slow.wav"), test::sungVowel(Phoneme::AA, 220.0, 0.2, 4000.0), 4000.0));
    writeBytes(joined(f, "text.wav"), "RIFF but not really");

    // All of these give the same message with the name exactly as the record has it, whatever the
    // cause.
    for (const std::string name :
         {".", "folder.wav", "pipe.wav", "/dev/zero", "/nonexistent/x.wav", "slow.wav", "text.wav", "missing.wav"}) {
        const ParsedUnit p = parseRecord(f, R"({"file": ")" + name + R"(", "type": "breath"})");
        EXPECT_FALSE(p.ok) << name;
        EXPECT_EQ(p.error, "cannot read " + name);
    }
    // A raw NUL byte inside the name must not open the file named by the bytes before it.
    const std::string withNul = std::string("s.wav\0.x", 8);
    const ParsedUnit nul = parseRecord(f, "{\"file\": \"" + withNul + "\", \"type\": \"breath\"}");
    EXPECT_FALSE(nul.ok);
    EXPECT_EQ(nul.error, "cannot read " + withNul);
}

TEST(BankFolder, UnreadableDescriptionsAreNotFound) {
    TempFolder asFolder;
    asFolder.sub("bank.json");
    TempFolder asPipe;
    ASSERT_EQ(::mkfifo(joined(asPipe.str(), "bank.json").c_str(), 0600), 0);
    TempFolder huge;
    writeBytes(joined(huge.str(), "bank.json"), R"({"format": "quillmora-bank-1"})");
    // Growing the file keeps the valid JSON at its start and brings it one byte over the limit, so
    // only the size can be the reason for refusing it.
    std::filesystem::resize_file(joined(huge.str(), "bank.json"), kMaxBankTextBytes + 1);
    for (const TempFolder* d : {&asFolder, &asPipe, &huge}) {
        std::string error;
        EXPECT_FALSE(loadBankFolder(d->str(), error, {}));
        EXPECT_EQ(error, "bank.json not found in " + d->str());
    }
}

TEST(BankFolder, NonFiniteSamplesAreSilenced) {
    TempFolder dir;
    const float nan = std::nanf("");
    const float inf = INFINITY;
    // Each bad sample becomes 0 in its own place, so length and timing stay the same. A single NaN
    // left in would make the level NaN as well.
    ASSERT_TRUE(writeWavMono(joined(dir.str(), "bad.wav"), {0.5f, nan, inf, -inf, 0.25f}, kRate));
    const ParsedUnit p = parseRecord(dir.str(), R"({"file": "bad.wav", "type": "breath"})");
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.unit.data->samples, (std::vector<float>{0.5f, 0.0f, 0.0f, 0.0f, 0.25f}));
    EXPECT_TRUE(std::isfinite(p.unit.data->rms));
}

} // namespace
} // namespace quillmora
