// Thousands of randomly damaged bank descriptions, manifests and unit files: every load either fails with a
// message or gives a bank whose numbers the renderers can use, and a sampled singer of it can sing.

#include "voices/BankDiscovery.h"

#include "analysis/Random.h"
#include "tests/support/BankTestUtil.h"
#include "voices/BankFolder.h"
#include "voices/UnitRenderer.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace quillmora {
namespace {

using test::joined;
using test::TempFolder;
using test::writeBytes;

// A third of the 48000 Hz the fixture prepares the renderer for, so singing the bank folder's
// recordings also takes a change of rate.
constexpr double kUnitRate = 16000.0;
constexpr int kMutationsPerFile = 1500;

// Damages a string by choices that follow from the seed and the order of calls, so a failing run
// can be repeated with the same build. Setting the lowest bit of the seed keeps it from being
// zero, a state an xorshift generator never leaves.
class Mutator {
public:
    explicit Mutator(std::uint64_t seed) : rng_(seed | 1) {}

    // Gives a value from 0 to n - 1. An empty range gives 0 instead of dividing by zero, so a
    // caller that indexes with the result must check for an empty string itself.
    std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng_.nextRaw() % n); }

    // One to three edits of the kinds that damage text and binary files alike, plus numbers and words that
    // readers find hard.
    std::string mutate(std::string s, bool binary) {
        const std::size_t edits = 1 + below(3);
        for (std::size_t e = 0; e < edits; ++e) {
            // The position may equal the size, which erase, substr and insert all accept; anything
            // larger would make them throw.
            const std::size_t at = below(s.size() + 1);
            // Binary input draws from cases 0 to 6, so the number edit under default is reached
            // for text alone.
            switch (below(binary ? 7 : 8)) {
            case 0: // flip a bit
                // An earlier edit of the same call may have cut the string down to nothing.
                if (!s.empty())
                    s[below(s.size())] ^= static_cast<char>(1 << below(8));
                break;
            case 1: // any byte
                if (!s.empty())
                    s[below(s.size())] = static_cast<char>(below(256));
                break;
            case 2: // cut a range
                s.erase(at, 1 + below(binary ? 64 : 16));
                break;
            case 3: // cut the end
                s.resize(at);
                break;
            case 4: { // repeat a range
                // The range is copied out first because the insertion changes the string it comes
                // from. substr shortens a range that runs past the end.
                const std::string piece = s.substr(at, 1 + below(48));
                s.insert(below(s.size() + 1), piece);
                break;
            }
            case 5: // random bytes
                // The count of 1 to 8 is drawn once, while each position is drawn anew because the
                // string grows with every byte.
                for (std::size_t k = below(8) + 1; k > 0; --k)
                    s.insert(s.begin() + static_cast<std::ptrdiff_t>(below(s.size() + 1)),
                             static_cast<char>(below(256)));
                break;
            case 6:
                if (binary)
                    overwriteWord(s);
                else
                    s.insert(at, kWords[below(kWords.size())]);
                break;
            default:
                replaceNumber(s);
                break;
            }
        }
        return s;
    }

private:
    // Structural tokens that unbalance nesting or quoting when they land in the middle of a
    // description.
    static constexpr std::array<const char*, 10> kWords = {"{", "}", "[", "]", ",", ":", "\"", "\\", "null", "\"V\""};
    // Spellings JSON does not allow, values outside the range of float, and the first integers
    // beyond either end of a signed 32-bit int.
    static constexpr std::array<const char*, 14> kNumbers = {
        "nan",         "inf", "-inf", "1e300",       "-1e300",     "1e-300", "2147483648",
        "-2147483649", "0",   "-0.0", "99999999999", "0x7fffffff", "-1",     "3.5"};
    static constexpr std::array<std::uint32_t, 10> kValues = {0,           1,      2,      0x7fffffffu, 0x80000000u,
                                                              0xffffffffu, 200000, 200001, 10000000,    1000000};

    // A run of digits becomes a troublesome number.
    void replaceNumber(std::string& s) {
        if (s.empty())
            return;
        // The search runs forward from a random place, so it can start inside a number: from the
        // second digit of 220 the first 2 stays and only "20" is replaced. With no digit up to the
        // end, i reaches the size and nothing changes.
        std::size_t i = below(s.size());
        while (i < s.size() && !(s[i] >= '0' && s[i] <= '9'))
            ++i;
        // The run starts at a digit, so a leading minus stays in front of the replacement: -2 can
        // become "-nan" or "--1". Points, inner minus signs and exponents belong to the run, so
        // 1e-3 is replaced whole.
        std::size_t j = i;
        while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == '.' || s[j] == '-' || s[j] == 'e'))
            ++j;
        if (i < s.size())
            s.replace(i, j - i, kNumbers[below(kNumbers.size())]);
    }

    // A little-endian 32-bit field, mostly in the header and record heads.
    void overwriteWord(std::string& s) {
        // Besides leaving no room for a word, a shorter string would make the unsigned
        // subtractions below wrap around.
        if (s.size() < 4)
            return;
        // One time in four the word lands at any offset, aligned or not. Otherwise it lands on one
        // of the offsets 0, 4 to 28, pulled back to the last four bytes of a short file: offset 20
        // in a 10-byte string becomes 6.
        const std::size_t at = below(4) == 0 ? below(s.size() - 3) : std::min<std::size_t>(4 * below(8), s.size() - 4);
        const std::uint32_t v = kValues[below(kValues.size())];
        // Shifting writes the low byte first whatever the host's byte order: 200000 is stored as
        // 40 0d 03 00 in hex.
        for (int k = 0; k < 4; ++k)
            s[at + static_cast<std::size_t>(k)] = static_cast<char>((v >> (8 * k)) & 0xff);
    }

    Xorshift64Star rng_;
};

// What the renderers rely on in every unit of a loaded bank.
testing::AssertionResult usableUnit(const VocalUnit& u) {
    // Has to come first, since all later checks read through this pointer.
    if (!u.data)
        return testing::AssertionFailure() << u.name << ": no audio";
    const SampleData& d = *u.data;
    const auto n = static_cast<std::int64_t>(d.samples.size());
    if (!usableUnitRate(d.sampleRate))
        return testing::AssertionFailure() << u.name << ": rate " << d.sampleRate;
    if (!(std::isfinite(d.rms) && d.rms >= 1e-5f))
        return testing::AssertionFailure() << u.name << ": rms " << d.rms;
    // Either end may equal the length, and each is checked on its own; their order is not examined
    // here.
    if (d.loopStart < 0 || d.loopEnd < 0 || d.loopStart > n || d.loopEnd > n)
        return testing::AssertionFailure() << u.name << ": loop " << d.loopStart << ".." << d.loopEnd << " of " << n;
    for (const float s : d.samples)
        if (!std::isfinite(s))
            return testing::AssertionFailure() << u.name << ": sample not finite";
    // Marks must rise strictly and lie inside the audio: with 100 samples 99.5 passes and 100
    // fails. The conditions are written as negated passes so that NaN, for which every comparison
    // is false, fails too.
    for (std::size_t i = 0; i < d.marks.size(); ++i)
        if (!(d.marks[i] >= 0.0f && d.marks[i] < static_cast<float>(n)) || (i > 0 && !(d.marks[i] > d.marks[i - 1])))
            return testing::AssertionFailure() << u.name << ": mark " << i << " at " << d.marks[i];
    // Gains are either absent altogether or matched one to one with the marks.
    if (!d.markGains.empty() && d.markGains.size() != d.marks.size())
        return testing::AssertionFailure() << u.name << ": " << d.markGains.size() << " mark gains";
    for (const float g : d.markGains)
        if (!std::isfinite(g))
            return testing::AssertionFailure() << u.name << ": mark gain " << g;
    // Zero is accepted for units without a pitch, and any other value must lie in the range. NaN
    // differs from zero and fails both bounds, so it is caught as well.
    for (const float p : {u.pitchHz, d.pitchHz})
        if (p != 0.0f && !(p >= kMinUnitPitchHz && p <= kMaxUnitPitchHz))
            return testing::AssertionFailure() << u.name << ": pitch " << p;
    return testing::AssertionSuccess();
}

// Returns void because the ASSERT macros leave the function with a plain return. That ends only
// this check, so a loop around it has to ask HasFatalFailure itself.
void checkBank(const SingerSourceBank& bank, UnitRenderer& renderer) {
    // Holds even for sections the description never mentions, because the loader fills those with
    // development singers.
    for (int s = 0; s < kBankSections; ++s)
        ASSERT_FALSE(bank.bySection[s].empty());
    for (const SourceIdentity& id : bank.identities) {
        ASSERT_TRUE(std::isfinite(id.levelDb));
        for (const VocalUnit& u : id.units.units)
            ASSERT_TRUE(usableUnit(u));
    }
    for (const VocalUnitIndex& layer : bank.ensembles)
        for (const VocalUnit& u : layer.units)
            ASSERT_TRUE(usableUnit(u));
    // The first sampled singer sings a short note.
    for (const SourceIdentity& id : bank.identities) {
        if (!id.sampled)
            continue;
        renderer.reset(5);
        renderer.setIdentity(&id);
        VoiceFrame frame;
        frame.f0 = 200.0f;
        frame.amplitude = 0.5f;
        frame.vowels[0] = 0;
        std::array<float, 64> out{};
        // Six blocks of 64 samples are 384 samples, or 8 ms at 48000 Hz, short enough to repeat
        // for every bank that loads.
        for (int block = 0; block < 6; ++block) {
            renderer.render(out.data(), 64, frame);
            for (const float v : out)
                ASSERT_TRUE(std::isfinite(v));
        }
        renderer.setIdentity(nullptr); // the bank goes away after the check
        break;
    }
}

// Writes one intact bank folder and one folder of imported singers for each test, then lets the
// test damage a single file at a time. GoogleTest builds a new fixture per test, so the counters
// start at zero, while one renderer serves all loads within a test.
class BankMutation : public testing::Test {
protected:
    void SetUp() override {
        bankFolder = dir.sub("Bank");
        ASSERT_TRUE(writeWavMono(joined(bankFolder, "aa.wav"), test::sungVowel(Phoneme::AA, 220.0, 0.15, kUnitRate),
                                 kUnitRate));
        ASSERT_TRUE(writeWavMono(joined(bankFolder, "iy.wav"), test::sungVowel(Phoneme::IY, 300.0, 0.12, kUnitRate),
                                 kUnitRate));
        ASSERT_TRUE(writeWavMono(joined(bankFolder, "s.wav"), test::noiseBurst(0.05, kUnitRate), kUnitRate));
        // The numbers fit the recordings: aa.wav has 0.15 * 16000 = 2400 samples, so its loops end
        // inside it, and the marks of iy.wav follow the period of 16000 / 300 = 53.3 samples,
        // rounded down. Entries leave out different optional fields to give the edits more
        // variety.
        bankJson = R"({"format": "quillmora-bank-1", "name": "Small", "description": "d",
 "singers": [
  {"section": "soprano", "id": "One", "levelDb": -2, "units": [
    {"file": "aa.wav", "pitchHz": 220, "phoneme": "AA", "dynamic": "f", "loopStart": 400, "loopEnd": 2000},
    {"file": "iy.wav", "phoneme": "IY", "marks": [53, 106, 160, 213, 266, 320, 373, 426, 480, 533, 586]},
    {"file": "s.wav", "type": "c", "phoneme": "S"}]},
  {"section": "alto", "units": [{"file": "s.wav", "type": "breath"}]}],
 "ensembles": [{"section": "tenor", "units": [
    {"file": "aa.wav", "type": "ensemble", "pitchHz": 220, "loopEnd": 1500}]}]})";
        writeBytes(joined(bankFolder, "bank.json"), bankJson);

        imports = dir.sub("Imports");
        singer = joined(imports, "Solo");
        std::filesystem::create_directories(singer);
        const test::VsbkRecord aa = test::vowelRecord(0, Phoneme::AA, 220.0, 0.14);
        const test::VsbkRecord ow = test::vowelRecord(1, Phoneme::OW, 240.0, 0.14);
        unitsBin = test::vsbkFile({aa, ow, test::noiseRecord(2, 0.03), test::noiseRecord(3, 0.02, 8)});
        // The ids 0 to 3 tie each entry to the record with the same number in units.bin, so the
        // two files must be changed together.
        manifest = test::manifestJson({test::vowelEntry(0, "AA", 220.0, aa.samples.size()),
                                       test::vowelEntry(1, "_OW", 240.0, ow.samples.size()),
                                       test::noiseEntry("C", 2, "S"), test::noiseEntry("BREATH", 3, "")});
        writeBytes(joined(singer, "units.bin"), unitsBin);
        writeBytes(joined(singer, "manifest.json"), manifest);
        test::writeImportedSinger(imports, "Other", 250.0);
        renderer.prepare(48000.0);
    }

    // Loads `folder` after writing `bytes` to `file`, then puts the original back.
    void loadMutated(const std::string& folder, const std::string& file, const std::string& original,
                     const std::string& bytes) {
        writeBytes(file, bytes);
        std::string error;
        const auto bank = loadAnyBankFolder(folder, error, {});
        if (bank) {
            checkBank(*bank, renderer);
            ++loaded;
        } else {
            // A load that fails without saying why counts as an error in the loader.
            EXPECT_FALSE(error.empty());
            ++failed;
        }
        writeBytes(file, original);
    }

    // Damaged copies of one file, each loaded through `folder`; both outcomes must occur often.
    void runMutations(std::uint64_t seed, const std::string& folder, const std::string& file,
                      const std::string& original, bool binary) {
        Mutator m(seed);
        // Each round damages the original afresh, so edits do not pile up. The loop stops at the
        // first fatal failure, which would otherwise be repeated for many files.
        for (int i = 0; i < kMutationsPerFile && !HasFatalFailure(); ++i)
            loadMutated(folder, file, original, m.mutate(original, binary));
        // Guards the test itself: edits too mild would hardly ever fail a load, and edits too
        // harsh would leave no banks to check.
        EXPECT_GT(loaded, 50);
        EXPECT_GT(failed, 50);
    }

    TempFolder dir;
    std::string bankFolder, bankJson, imports, singer, unitsBin, manifest;
    UnitRenderer renderer;
    int loaded = 0, failed = 0;
};

// Shows that the undamaged files load, without which the mutation results would mean little.
TEST_F(BankMutation, OriginalsLoad) {
    std::string error;
    const auto bank = loadAnyBankFolder(bankFolder, error, {});
    ASSERT_TRUE(bank) << error;
    // Three soprano units and one alto breath make four recorded units; the ensemble unit is not
    // among them. A breath alone does not make the alto a sampled singer, and the sections without
    // singers get twelve each.
    EXPECT_EQ(bank->summary(), "Small: S=1 A=1 T=12 B=12 | sampled singers 1, recorded units 4 | ensemble layer T");
    checkBank(*bank, renderer);
    const auto imported = loadAnyBankFolder(imports, error, {});
    ASSERT_TRUE(imported) << error;
    // Solo brings the four records written in SetUp and Other brings five.
    EXPECT_EQ(imported->summary(), "External recorded singers (Imports) + development bank [DEVELOPMENT ONLY]: "
                                   "S=12 A=12 T=12 B=12 | sampled singers 2, recorded units 9");
    checkBank(*imported, renderer);
}

TEST_F(BankMutation, DamagedBankDescriptions) {
    runMutations(0xb4a7, bankFolder, joined(bankFolder, "bank.json"), bankJson, false);
}

// Loads the one singer's folder and not its parent, where the intact Other would let the load
// succeed and hide the failure.
TEST_F(BankMutation, DamagedManifests) {
    runMutations(0x3a71f, singer, joined(singer, "manifest.json"), manifest, false);
}

TEST_F(BankMutation, DamagedUnitFiles) { runMutations(0x5bb1, singer, joined(singer, "units.bin"), unitsBin, true); }

} // namespace
} // namespace quillmora
