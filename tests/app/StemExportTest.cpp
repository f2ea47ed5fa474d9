// The export of stems, run on the test's thread with a phrase cache from the engine's phrase pre-rendering
// standing in for a studio render: the folder and its stems, what a listener hears in the "Full Choir" stem,
// the vocal's trim, the export key, abandoning, and the ways an export fails without leaving a stem that looks
// finished.

#include "tests/support/ProcessorTestUtil.h"
#include "tests/support/RenderTestUtil.h"

#include "engine/PerformanceKeys.h"
#include "engine/PhrasePrerender.h"
#include "params/ChoirPresets.h"
#include "voices/Choir.h"

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace quillmora {
namespace {

using test::HeldQueue;

// The expected lengths in this file follow from these two: a 2 s vocal gives 96,000 + 192,000 =
// 288,000 frames per stem. The tail is spelled with its own 48000, and many checks below count in
// samples at that rate, so changing kRate alone would break them.
constexpr double kRate = 48000.0;
constexpr std::int64_t kTail = 4 * 48000;

// Audio is indexed by channel, then by frame. A file that cannot be read leaves the default values
// and no channels, which is why the tests assert the channel count or use at() before they touch
// samples.
struct Stem {
    int bits = 0;
    int channels = 0;
    double rate = 0.0;
    std::vector<std::vector<float>> audio;
};

Stem readStem(const juce::File& file) {
    Stem stem;
    juce::WavAudioFormat wav;
    // The true hands over the stream even on failure: the format deletes it when it is no readable
    // WAV, and otherwise the reader owns it.
    const std::unique_ptr<juce::AudioFormatReader> reader(wav.createReaderFor(new juce::FileInputStream(file), true));
    if (reader == nullptr)
        return stem;
    stem.bits = static_cast<int>(reader->bitsPerSample);
    stem.channels = static_cast<int>(reader->numChannels);
    stem.rate = reader->sampleRate;
    juce::AudioBuffer<float> buffer(stem.channels, static_cast<int>(reader->lengthInSamples));
    reader->read(&buffer, 0, buffer.getNumSamples(), 0, true, true);
    // The samples are copied out, since the buffer ends with this function.
    for (int c = 0; c < stem.channels; ++c)
        stem.audio.emplace_back(buffer.getReadPointer(c), buffer.getReadPointer(c) + buffer.getNumSamples());
    return stem;
}

// Root mean square over [from, to), with the end cut to the data: {3, 4} gives sqrt(25 / 2), about
// 3.54. An empty range, or one that starts behind the data, gives 0 rather than a division by
// zero.
double rmsOf(const std::vector<float>& x, std::size_t from, std::size_t to) {
    to = std::min(to, x.size());
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i)
        sum += static_cast<double>(x[i]) * x[i];
    return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0.0;
}

float peakOf(const Stem& stem) {
    float peak = 0.0f;
    for (const auto& channel : stem.audio)
        for (float v : channel)
            peak = std::max(peak, std::fabs(v));
    return peak;
}

// The fixture keeps the processor quiet, with its timer stopped and its queue held, so that a test
// can call jobExport itself and look at the result when it returns. The usual order is learn(),
// which sets the vocal, the performance and the bank, then putRender(), which needs all three,
// then jobExport(). The stems are then reached through exported() or exportedNames() and read back
// from disk.
class StemExport : public test::ProcessorSandbox {
protected:
    void SetUp() override {
        ProcessorSandbox::SetUp();
        p = std::make_unique<QuillmoraProcessor>();
        p->stopTimer();
        held = std::make_unique<HeldQueue>(*p);
        // One bank serves learn() and putRender(), so the render's key is computed with the same
        // bank that the export uses.
        devBank = std::shared_ptr<const SingerSourceBank>(
            SingerSourceBank::createDevelopmentBank(ChoirEngine::kDevelopmentSingers, ChoirEngine::kDevelopmentSeed));
        p->setParam("source", static_cast<float>(choice::kCaptured));
    }
    // The held queue was built on the processor, so it has to go first, and both go before the
    // sandbox they work in.
    void TearDown() override {
        held.reset();
        p.reset();
        ProcessorSandbox::TearDown();
    }

    juce::File exportsFolder() const {
        return juce::File::getSpecialLocation(juce::File::userMusicDirectory).getChildFile("Pellavine");
    }
    std::vector<juce::File> exportFolders() const {
        juce::Array<juce::File> found = exportsFolder().findChildFiles(juce::File::findDirectories, false, "*");
        std::vector<juce::File> out(found.begin(), found.end());
        // Directory listings come in no fixed order; sorting lets two of them be compared as
        // lists.
        std::sort(out.begin(), out.end());
        return out;
    }

    // A learned vocal of `seconds` with its performance, sung as the lyrics say, and the bank the export uses.
    void learn(double seconds, std::int64_t trim = 0) {
        perf = test::lyricPerformance(kRate, seconds / 4.0);
        test::putLearned(*p, *perf, test::sungVowel(Phoneme::AA, 220.0, seconds, kRate), 0, trim);
        const std::lock_guard<std::recursive_mutex> lock(p->stateLock);
        // The bank is set after putLearned and under the state lock, as the processor's other
        // shared fields are.
        p->bank = devBank;
    }

    // The choir pre-rendered for the current settings, made once per settings and vocal for the whole program.
    void putRender() {
        EngineParams params;
        p->snapshotParams(params);
        // The key is computed from a stamped copy, while perf itself stays as it was learned. The
        // check of render->key below confirms that the pre-rendering arrives at the same key.
        CapturedPerformance stamped = *perf;
        stampPerformance(stamped);
        const std::uint64_t key = ChoirEngine::phraseCacheKey(stamped, params, devBank.get());
        // Being static, the map outlives the single test, so tests with the same vocal and
        // settings share one slow rendering.
        static std::map<std::uint64_t, std::shared_ptr<const PhraseCache>> made;
        // A reference into the map: the assignment below stores the render for later calls as
        // well. A slot left empty by a failure is tried again next time.
        std::shared_ptr<const PhraseCache>& render = made[key];
        if (render == nullptr) {
            OfflineJob job;
            job.leadAudio = p->studioVocalSamples;
            job.params = params;
            job.tail = 1.0;
            job.blockLength = 256;
            job.transportPlaying = 1;
            // The pre-rendering takes ownership of its performance, so it gets a copy; the tests
            // still read the notes from perf afterwards.
            PrerenderResult pre =
                prerenderPhrases(job, kRate, devBank, std::make_unique<CapturedPerformance>(*perf), false, nullptr);
            render = std::shared_ptr<const PhraseCache>(std::move(pre.cache));
        }
        // An ASSERT in a helper leaves only the helper. The test itself would go on without a
        // current render.
        ASSERT_NE(render, nullptr);
        ASSERT_EQ(render->key, key);
        const std::lock_guard<std::recursive_mutex> lock(p->stateLock);
        p->currentRender = render;
    }

    // Swaps in a small test render instead of pre-rendering a choir. It suits a test that only
    // needs the current render to be a different one.
    void putRenderless() {
        const std::lock_guard<std::recursive_mutex> lock(p->stateLock);
        p->currentRender = test::makeRender(99);
    }

    // Keyed by stem name for lookup, so the order of the export is lost; exportedNames() below
    // keeps it.
    std::map<juce::String, juce::File> exported() const {
        std::map<juce::String, juce::File> out;
        const std::lock_guard<std::recursive_mutex> lock(p->stateLock);
        for (const auto& f : p->exportFiles)
            out[f.name] = f.file;
        return out;
    }
    std::vector<juce::String> exportedNames() const {
        std::vector<juce::String> out;
        const std::lock_guard<std::recursive_mutex> lock(p->stateLock);
        for (const auto& f : p->exportFiles)
            out.push_back(f.name);
        return out;
    }

    std::unique_ptr<QuillmoraProcessor> p;
    std::unique_ptr<HeldQueue> held;
    std::unique_ptr<CapturedPerformance> perf;
    std::shared_ptr<const SingerSourceBank> devBank;
};

// The stems a default session exports: their folder and names, their format and length, and what a listener
// hears in the "Full Choir" stem.
TEST_F(StemExport, TheFullChoirStemSingsTheRenderedChoir) {
    learn(2.0);
    putRender();
    p->jobExport(kRate);
    // The export states as these tests meet them: 1 while an export is asked for or running, 2
    // finished, 3 failed, and 0 after one was abandoned.
    ASSERT_EQ(p->exportState.load(), 2);
    EXPECT_EQ(p->status(), "The choir is ready: drag it out of your vocal's waveform into your song.");
    // The two agree because no setting has changed since the export; any change that matters to
    // the stems would set them apart.
    EXPECT_EQ(p->exportedKey.load(), p->currentExportKey());
    EXPECT_EQ(p->exportRequestKey.load(), p->exportedKey.load());
    EXPECT_EQ(p->exportProgress.load(), 1.0f);

    // One dated folder named after the preset and its variation.
    const juce::String base = QuillmoraProcessor::exportBaseName(0, p->currentVariation.load());
    const std::vector<juce::File> folders = exportFolders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(p->exportFolder, folders[0]);
    const juce::String name = folders[0].getFileName();
    EXPECT_TRUE(name.endsWith(" " + juce::File::createLegalFileName(base))) << name;
    // "YYYY-MM-DD HH.MM.SS " before the base name.
    const juce::String stamp = name.substring(0, 20);
    // A 0 in the pattern accepts any digit and every other character must match itself. The date
    // and time take 20 characters with the closing space.
    const juce::String shape = "0000-00-00 00.00.00 ";
    for (int i = 0; i < shape.length(); ++i)
        EXPECT_TRUE(shape[i] == '0' ? juce::CharacterFunctions::isDigit(stamp[i]) : stamp[i] == shape[i]) << stamp;

    // Mixed choir: all four sections sing; the lead stands at the centre, so it has no stem of its own.
    EXPECT_EQ(exportedNames(), (std::vector<juce::String>{"Full Choir", "Sopranos", "Altos", "Tenors", "Basses", "Room"}));
    for (const auto& [stemName, file] : exported()) {
        SCOPED_TRACE(stemName);
        EXPECT_EQ(file.getParentDirectory(), folders[0]);
        EXPECT_EQ(file.getFileName(), QuillmoraProcessor::stemName(base, stemName));
        const Stem stem = readStem(file);
        EXPECT_EQ(stem.bits, 24);
        EXPECT_EQ(stem.channels, 2);
        EXPECT_EQ(stem.rate, kRate);
        ASSERT_EQ(stem.audio.size(), 2u);
        EXPECT_EQ(stem.audio[0].size(), static_cast<std::size_t>(2 * 48000 + kTail)) << "the vocal and 4 s";
        EXPECT_LT(peakOf(stem), 0.99f) << "no clipping";
    }

    const Stem full = readStem(exported()["Full Choir"]);
    ASSERT_EQ(full.audio.size(), 2u);
    // The choir sings through every note of the lead, on both sides of the stage, and has died away 2 s after
    // the last one.
    double sung = 1.0;
    std::int64_t lastEnd = 0;
    for (const LeadNote& note : perf->timeline.notes) {
        // 2400 samples, 50 ms, are left out at both ends of a note to keep its onset and release
        // out of the measurement. A note from 0 to 24,000 is measured from 2400 to 21,600. One
        // shorter than 100 ms would give an empty range, level 0, and fail.
        const auto from = static_cast<std::size_t>(note.start + 2400);
        const auto to = static_cast<std::size_t>(note.start + note.length - 2400);
        for (const auto& channel : full.audio) {
            const double level = rmsOf(channel, from, to);
            EXPECT_GT(level, 0.02) << "note at " << note.start;
            sung = std::min(sung, level);
        }
        // Takes the latest end rather than the last note's, so it doesn't rely on the order of the
        // notes.
        lastEnd = std::max(lastEnd, note.start + note.length);
    }
    const auto quietFrom = static_cast<std::size_t>(lastEnd + 2 * 48000);
    // At most a hundredth of the quietest singing, which is 40 dB below it.
    for (const auto& channel : full.audio)
        EXPECT_LT(rmsOf(channel, quietFrom, channel.size()), 0.01 * sung);

    // Every section and the room carry their part of the choir while it sings.
    const auto firstNote = static_cast<std::size_t>(perf->timeline.notes.front().start);
    for (const auto& [stemName, file] : exported()) {
        const Stem stem = readStem(file);
        EXPECT_GT(rmsOf(stem.audio.at(0), firstNote, static_cast<std::size_t>(lastEnd)), 0.003) << stemName;
    }
}

TEST_F(StemExport, MovedSingersAreHeardWhereTheyStand) {
    learn(1.0);
    putRender();
    // Left over right of the sopranos' stem, where the choir sings.
    const auto balance = [this] {
        p->jobExport(kRate);
        EXPECT_EQ(p->exportState.load(), 2);
        const Stem sopranos = readStem(exported()["Sopranos"]);
        return rmsOf(sopranos.audio.at(0), 0, 48000) / std::max(rmsOf(sopranos.audio.at(1), 0, 48000), 1e-9);
    };
    const double home = balance();
    // Every seat is moved, though only the sopranos' stem is measured. The render stays the same,
    // so the change must come from the export placing the singers.
    for (int seat = 0; seat < ChoirEngine::kSeats; ++seat)
        p->singerOffsets[static_cast<std::size_t>(seat)] = {-8.0f, 0.0f};
    const double left = balance();
    // Compared with their own balance before the move, because the sopranos need not stand in the
    // middle to begin with.
    EXPECT_GT(left, 1.5 * home) << "sopranos moved 8 m to the listener's left";
}

TEST_F(StemExport, WithoutARenderTheStemsHoldNoChoir) {
    learn(2.0);
    p->jobExport(kRate);
    // A missing render is no failure: the export finishes with its stems, and only the choir in
    // them is absent.
    ASSERT_EQ(p->exportState.load(), 2);
    const Stem full = readStem(exported()["Full Choir"]);
    ASSERT_EQ(full.audio.size(), 2u);
    for (const auto& channel : full.audio)
        EXPECT_LT(rmsOf(channel, 0, channel.size()), 1e-3);
}

TEST_F(StemExport, TheVocalsTrimPadsOrCutsTheFrontOfEveryStem) {
    learn(1.0);
    putRender();
    const auto exportWithTrim = [this](std::int64_t trim) {
        {
            const std::lock_guard<std::recursive_mutex> lock(p->stateLock);
            p->studioVocalTrim = trim;
        }
        p->jobExport(kRate);
        EXPECT_EQ(p->exportState.load(), 2);
        // The audio is read into memory at once, because the next export replaces this one's
        // folder and its files would be gone.
        std::map<juce::String, Stem> stems;
        for (const auto& [name, file] : exported())
            stems[name] = readStem(file);
        return stems;
    };
    // A positive trim puts silence in front and a negative one cuts. From 240,000 frames, 4800
    // either way gives 244,800 and 235,200.
    const auto plain = exportWithTrim(0);
    const auto padded = exportWithTrim(4800);
    const auto cut = exportWithTrim(-4800);
    ASSERT_EQ(plain.size(), 6u);
    for (const auto& [name, stem] : plain) {
        SCOPED_TRACE(name);
        const std::vector<float>& reference = stem.audio.at(0);
        const std::vector<float>& ahead = padded.at(name).audio.at(0);
        const std::vector<float>& behind = cut.at(name).audio.at(0);
        ASSERT_EQ(reference.size(), static_cast<std::size_t>(48000 + kTail));
        ASSERT_EQ(ahead.size(), reference.size() + 4800);
        ASSERT_EQ(behind.size(), reference.size() - 4800);
        EXPECT_TRUE(std::all_of(ahead.begin(), ahead.begin() + 4800, [](float v) { return v == 0.0f; }));
        // Exact equality is intended: the trim may only shift the samples, never alter them. Any
        // difference in rendering between two exports would show here.
        EXPECT_TRUE(std::equal(reference.begin(), reference.end(), ahead.begin() + 4800));
        EXPECT_TRUE(std::equal(behind.begin(), behind.end(), reference.begin() + 4800));
    }
    // Silent stems would pass every comparison above, so the plain one must be heard to contain
    // the choir.
    EXPECT_GT(rmsOf(plain.at("Full Choir").audio[0], 0, 48000), 0.02);
}

TEST_F(StemExport, SectionsAndTheLeadHaveStemsOnlyWhenTheySing) {
    // A choir type that leaves a section out.
    int sparse = -1;
    int unused = -1;
    // Looks for the first type that gives some section no weight. The break only leaves the inner
    // loop; the outer one stops because sparse is no longer negative. Taking it from the profiles
    // keeps the test independent of which type that is.
    for (int t = 0; t < 11 && sparse < 0; ++t)
        for (int s = 0; s < 4; ++s)
            if (choirTypeProfile(static_cast<ChoirType>(t)).sections[static_cast<std::size_t>(s)].weight <= 0.0f) {
                sparse = t;
                unused = s;
                break;
            }
    ASSERT_GE(sparse, 0);
    // Labels of the sections with weight, in section order. `without` removes one more, and the
    // default of -1 matches no section.
    const auto sectionNames = [](int type, int without = -1) {
        std::vector<juce::String> names;
        for (int s = 0; s < 4; ++s)
            if (s != without &&
                choirTypeProfile(static_cast<ChoirType>(type)).sections[static_cast<std::size_t>(s)].weight > 0.0f)
                names.push_back(choirTypeProfile(static_cast<ChoirType>(type)).sections[static_cast<std::size_t>(s)].label);
        return names;
    };
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, float>> settings;
        int type;
        int without;
        bool lead;
    };
    // Section 2 is the tenors, which the third case switches off although their weight remains.
    // The two cases at 4 mm and 6 mm lie on either side of the distance from which the lead gets a
    // stem.
    const Case cases[] = {
        {"mixed choir", {}, 0, -1, false},
        {"a type without one section", {{"choir", static_cast<float>(sparse)}}, sparse, unused, false},
        {"tenors switched off", {{"t_enable", 0.0f}}, 0, 2, false},
        {"lead 4 mm off centre", {{"leady", 0.004f}}, 0, -1, false},
        {"lead 6 mm off centre", {{"leady", 0.006f}}, 0, -1, true},
        {"lead off to the side", {{"leadx", -3.0f}, {"leady", 2.0f}}, 0, -1, true},
    };
    // A short vocal is enough and no render is needed, since only the names and the presence of
    // the files are checked.
    learn(0.2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& [id, v] : c.settings)
            p->setParam(id, v);
        p->jobExport(kRate);
        ASSERT_EQ(p->exportState.load(), 2);
        // The order is part of the check: the full choir, the sections that sing, the room, and
        // the lead last.
        std::vector<juce::String> expected{"Full Choir"};
        for (const juce::String& name : sectionNames(c.type, c.without))
            expected.push_back(name);
        expected.push_back("Room");
        if (c.lead)
            expected.push_back("Lead on Stage");
        EXPECT_EQ(exportedNames(), expected);
        for (const auto& [name, file] : exported())
            EXPECT_TRUE(file.existsAsFile()) << name;
        // Each case must leave the defaults behind for the next: the tenors' switch goes back to
        // 1, everything else used here to 0.
        for (const auto& [id, v] : c.settings)
            p->setParam(id, id == std::string("t_enable") ? 1.0f : (id == std::string("choir") ? 0.0f : 0.0f));
        EXPECT_EQ(exportFolders().size(), 1u) << "each finished export replaces the one before";
    }
}

TEST(ExportBaseName, ThePresetAndItsVariationUnlessItRepeatsTheName) {
    bool sawPlain = false, sawRepeat = false, sawNamed = false;
    for (int i = 0; i < numPresets(); ++i) {
        const ChoirPreset& chosen = preset(i);
        const juce::String name(chosen.name);
        if (chosen.variations.empty()) {
            EXPECT_EQ(QuillmoraProcessor::exportBaseName(i, 0), name);
            sawPlain = true;
            continue;
        }
        const int last = static_cast<int>(chosen.variations.size()) - 1;
        // Goes one step beyond both ends to check the clamping. With three variations v runs from
        // -1 to 3, where -1 must give the first name and 3 the last.
        for (int v = -1; v <= last + 1; ++v) {
            const std::string& variation = chosen.variations[static_cast<std::size_t>(std::clamp(v, 0, last))].name;
            const juce::String expected =
                variation.empty() || variation == chosen.name ? name : name + " " + juce::String(variation);
            EXPECT_EQ(QuillmoraProcessor::exportBaseName(i, v), expected) << i << " " << v;
            (variation == chosen.name ? sawRepeat : sawNamed) = true;
        }
    }
    // Without a preset that has a distinct variation name, the loop would never have checked the
    // joined form.
    EXPECT_TRUE(sawNamed);
    // Whether the built-in table has the other two kinds is its own matter; the rule is checked where it has.
    (void)sawPlain;
    (void)sawRepeat;
}

TEST(StemFileName, TheLegalNameOfBaseAndStem) {
    EXPECT_EQ(QuillmoraProcessor::stemName("SUNDAY HIGH & LOW", "Full Choir"), "SUNDAY HIGH & LOW - Full Choir.wav");
    // The slash, colon, quotes and question mark are dropped, not replaced, so A/B closes up to AB
    // while the space before C stays.
    EXPECT_EQ(QuillmoraProcessor::stemName("A/B: \"C\"?", "Room"), "AB C - Room.wav");
    const juce::String longName = QuillmoraProcessor::stemName(juce::String::repeatedString("x", 200), "Room");
    // The full name would have 200 + 11 = 211 characters. JUCE shortens it to 128 in front of the
    // extension, so the stem's own name is lost but ".wav" survives.
    EXPECT_EQ(longName.length(), 128);
    EXPECT_TRUE(longName.endsWith(".wav"));
}

TEST_F(StemExport, WithoutAVocalOrInMidiModeNothingIsWritten) {
    p->jobExport(kRate);
    EXPECT_EQ(p->exportState.load(), 3);
    EXPECT_EQ(p->status(), "EXPORT needs a learned vocal: press LEARN VOCAL and play the song (or LOAD VOCAL...).");

    learn(0.2);
    p->setParam("mode", static_cast<float>(choice::kMidiMode));
    // The first failure left 3 behind. Setting 1 shows that the second job reports its failure
    // itself.
    p->exportState.store(1);
    p->jobExport(kRate);
    EXPECT_EQ(p->exportState.load(), 3);
    EXPECT_EQ(p->status(), "EXPORT renders the choir that follows the vocal: set MODE to ARRANGE or FOLLOW (MIDI mode "
                           "follows the keyboard).");
    // Both refusals come before any folder is made, even the one that holds all exports.
    EXPECT_FALSE(exportsFolder().exists());
    EXPECT_TRUE(exportedNames().empty());
}

TEST_F(StemExport, AnUnwritableMusicFolderIsNamedInTheStatus) {
    learn(0.2);
    exportsFolder().getParentDirectory().createDirectory();
    // A plain file takes the name of the exports folder, so creating a folder inside it must fail.
    // The parent is created first so that this file can be written.
    ASSERT_TRUE(exportsFolder().replaceWithText("not a folder"));
    p->jobExport(kRate);
    EXPECT_EQ(p->exportState.load(), 3);
    const juce::String status = p->status();
    const juce::String prefix = "EXPORT could not write to " + exportsFolder().getFullPathName() + "/";
    EXPECT_TRUE(status.startsWith(prefix)) << status;
    // The date and time in the middle are left unchecked, as they depend on the clock.
    EXPECT_TRUE(status.endsWith(juce::File::createLegalFileName(
        " " + QuillmoraProcessor::exportBaseName(0, p->currentVariation.load()))))
        << status;
    EXPECT_TRUE(exportedNames().empty());
    EXPECT_EQ(p->exportedKey.load(), 0u);
}

// A file-size limit makes writes fail part-way, as a disk that fills up would.
class FileSizeLimit {
public:
    // The signal has to be ignored before the limit applies, or a write past it would end the
    // process. The hard limit stays, so that the destructor can raise the soft one again.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved_;
        small.rlim_cur = bytes;
        ok_ = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    // Restores in the opposite order: the limit goes first, so no write can meet it once the old
    // handler is back.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, handler_);
    }
    // A gtest ASSERT cannot be used in a constructor, so the result is kept for the test to
    // assert.
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    void (*handler_)(int) = nullptr;
    bool ok_ = false;
};

TEST_F(StemExport, ADiskThatFillsUpLeavesNoStemThatLooksFinished) {
    learn(0.5);
    p->jobExport(kRate);
    ASSERT_EQ(p->exportState.load(), 2);
    const auto before = exported();
    const std::uint64_t beforeKey = p->exportedKey.load();
    // An export that succeeded comes first, so the failures below have files, a key and a folder
    // they could wrongly replace.
    const juce::File beforeFolder = p->exportFolder;

    // Each stem of a 0.5 s vocal is 4.5 s of 24-bit stereo, 1,296,000 bytes after its header: the limits fail
    // writes early, half-way, and only in the last buffered bytes that go to disk when the stem is closed.
    float reverb = 50.0f;
    // The last limit equals the audio data alone, so the header's bytes are what push the file
    // past it.
    for (const rlim_t limit : {rlim_t{60000}, rlim_t{700000}, rlim_t{1296000}}) {
        SCOPED_TRACE(limit);
        // The reverb goes to 55, 60 and 65, so each failing export has settings of its own and
        // would have to change the exported key had it succeeded.
        p->setParam("reverb", reverb += 5.0f);
        {
            // The limit holds for the whole process, so it is lifted at the end of this block,
            // before the results are read and reported.
            FileSizeLimit full(limit);
            ASSERT_TRUE(full.ok());
            p->jobExport(kRate);
        }
        EXPECT_EQ(p->exportState.load(), 3);
        const juce::String status = p->status();
        ASSERT_TRUE(status.startsWith("EXPORT could not write to ")) << status;
        // The folder of the failed export is known only from the status line, so it is cut out of
        // the text behind the prefix.
        const juce::File failed(status.fromFirstOccurrenceOf("EXPORT could not write to ", false, false));
        EXPECT_NE(failed, beforeFolder);
        EXPECT_EQ(failed.getParentDirectory(), exportsFolder());
        EXPECT_FALSE(failed.exists()) << "no stem of the failed export is left";
        EXPECT_EQ(exported(), before);
        EXPECT_EQ(p->exportedKey.load(), beforeKey);
        // A 0.5 s vocal gives 24,000 + 192,000 = 216,000 frames; the earlier stems must still have
        // them all.
        for (const auto& [name, file] : before)
            EXPECT_EQ(readStem(file).audio.at(0).size(), static_cast<std::size_t>(24000 + kTail)) << name;
    }
}

// Folders of exports made in the seconds around now, with the preset's name, each holding a finished stem.
std::vector<juce::File> sameSecondFolders(const juce::File& parent, const juce::String& base) {
    std::vector<juce::File> made;
    const juce::Time now = juce::Time::getCurrentTime();
    // Covers 21 names, from one second ago to 19 seconds ahead, so an export that starts within
    // that time finds its name taken whichever second it falls in.
    for (int s = -1; s < 20; ++s) {
        const juce::Time at = now + juce::RelativeTime::seconds(s);
        const juce::File folder =
            parent.getChildFile(juce::File::createLegalFileName(at.formatted("%Y-%m-%d %H.%M.%S ") + base));
        folder.createDirectory();
        folder.getChildFile(QuillmoraProcessor::stemName(base, "Full Choir")).replaceWithText("an earlier export");
        made.push_back(folder);
    }
    return made;
}

void expectUntouched(const std::vector<juce::File>& folders, const juce::String& base) {
    for (const juce::File& folder : folders) {
        const juce::File stem = folder.getChildFile(QuillmoraProcessor::stemName(base, "Full Choir"));
        EXPECT_EQ(stem.loadFileAsString(), "an earlier export") << folder.getFullPathName();
        // One entry means that no export has put stems or temporaries into a folder it didn't
        // make.
        EXPECT_EQ(folder.getNumberOfChildFiles(juce::File::findFilesAndDirectories), 1) << folder.getFullPathName();
    }
}

TEST_F(StemExport, AnExportOfTheSameSecondGetsAFolderOfItsOwn) {
    learn(0.2);
    const juce::String base = QuillmoraProcessor::exportBaseName(0, p->currentVariation.load());
    // Made after learn(), so that preparing the vocal doesn't use up the seconds these folders
    // cover.
    const std::vector<juce::File> earlier = sameSecondFolders(exportsFolder(), base);
    p->jobExport(kRate);
    ASSERT_EQ(p->exportState.load(), 2);
    expectUntouched(earlier, base);
    const juce::File first = p->exportFolder;
    // The name was taken, so the export adds a number instead of writing into the existing folder.
    EXPECT_TRUE(first.getFileName().endsWith(" (2)")) << first.getFullPathName();
    EXPECT_TRUE(std::find(earlier.begin(), earlier.end(), first) == earlier.end());
    for (const auto& [name, file] : exported()) {
        EXPECT_EQ(file.getParentDirectory(), first);
        EXPECT_EQ(readStem(file).audio.at(0).size(), static_cast<std::size_t>(9600 + kTail)) << name;
    }

    // The next export replaces the previous one, but not the folders it never made.
    p->jobExport(kRate);
    ASSERT_EQ(p->exportState.load(), 2);
    EXPECT_FALSE(first.exists());
    expectUntouched(earlier, base);

    // Once the user has dragged the stems out, they stay.
    const juce::File dragged = p->exportFolder;
    // Stands for the user's drag. The flag belongs to the folder of the last export, so the next
    // one must leave that folder alone and clear the flag for its own.
    p->exportFolderKept.store(true);
    p->jobExport(kRate);
    ASSERT_EQ(p->exportState.load(), 2);
    EXPECT_TRUE(dragged.isDirectory());
    EXPECT_NE(p->exportFolder, dragged);
    EXPECT_FALSE(p->exportFolderKept.load());
    expectUntouched(earlier, base);
}

TEST_F(StemExport, ChangedSettingsAbandonTheExportButLeadMuteAndSoloDoNot) {
    struct Case {
        const char* id;
        float value;
        int state;
    };
    // The state is the one expected after the change: 0 for a setting that alters the stems, 2 for
    // the two that only concern listening to the lead.
    const Case cases[] = {{"reverb", 30.0f, 0}, {"leadmute", 1.0f, 2}, {"leadsolo", 1.0f, 2}};
    learn(2.0);
    putRender();
    const juce::String base = QuillmoraProcessor::exportBaseName(0, p->currentVariation.load());
    const std::vector<juce::File> earlier = sameSecondFolders(exportsFolder(), base);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // Taken anew for each case, since a finished case changes all three. In the first case
        // there is no export yet, and abandoning must leave it that way.
        const juce::File previous = p->exportFolder;
        const auto previousFiles = exported();
        const auto folders = exportFolders();
        p->setStatus("before");
        // A finished export leaves progress at 1, and the wait below would then end before this
        // one has begun.
        p->exportProgress.store(0.0f);
        // The export needs its own thread here, so the setting can change while it runs. The wait
        // below also ends on state 3, so an export that fails early cannot hang the test.
        std::thread job([this] { p->jobExport(kRate); });
        // The first block is past its key check once progress shows.
        while (p->exportProgress.load() == 0.0f && p->exportState.load() != 3)
            std::this_thread::yield();
        p->setParam(c.id, c.value);
        job.join();
        EXPECT_EQ(p->exportState.load(), c.state);
        if (c.state == 0) {
            // An abandoned export writes no closing line, so the busy line it began with is still
            // there.
            EXPECT_EQ(p->status(), "EXPORT: rendering the choir...");
            EXPECT_EQ(exportFolders(), folders) << "the abandoned folder is gone, nothing else";
            EXPECT_EQ(p->exportFolder, previous);
            EXPECT_EQ(exported(), previousFiles);
        } else {
            EXPECT_EQ(p->status(), "The choir is ready: drag it out of your vocal's waveform into your song.");
        }
        expectUntouched(earlier, base);
        p->setParam(c.id, 0.0f);
    }
}

TEST_F(StemExport, AWorkerAskedToExitFailsTheExportAndLeavesItsFolder) {
    learn(0.2);
    // The request comes first, then the wake-up and the release of the queue, so the worker sees
    // it as soon as it runs. The flag stays set after the thread ends, and jobExport, called here
    // on the test's thread, finds it.
    p->signalThreadShouldExit();
    p->jobEvent.signal();
    held.reset();
    ASSERT_TRUE(p->waitForThreadToExit(10000));
    p->jobExport(kRate);
    EXPECT_EQ(p->exportState.load(), 3);
    EXPECT_EQ(p->status(), "EXPORT: rendering the choir...");
    // The unfinished folder remains, but none of its stems is offered as exported.
    EXPECT_EQ(exportFolders().size(), 1u);
    EXPECT_TRUE(exportedNames().empty());
}

TEST_F(StemExport, TheKeyFollowsEverythingTheStemsDependOn) {
    learn(0.2);
    const std::uint64_t start = p->currentExportKey();
    EXPECT_EQ(p->currentExportKey(), start) << "the same session gives the same key";
    // Every new key is checked against all earlier ones, so a change that leads back to an old key
    // fails as well.
    std::set<std::uint64_t> seen{start};
    const auto changed = [&](const char* what) {
        const std::uint64_t key = p->currentExportKey();
        EXPECT_TRUE(seen.insert(key).second) << what;
    };
    p->setParam("reverb", 20.0f);
    changed("a parameter");
    const std::uint64_t unmoved = p->currentExportKey();
    // Minus zero equals zero but has different bits. A key made from the raw bits would call the
    // finished stems outdated for a singer who stands still.
    p->singerOffsets[3] = {-0.0f, 0.0f};
    EXPECT_EQ(p->currentExportKey(), unmoved) << "a singer at minus zero has not moved";
    p->singerOffsets[5] = {0.5f, 0.0f};
    changed("a moved singer");
    p->singerOffsets[5] = {0.0f, 0.5f};
    changed("the same singer moved elsewhere");
    // NaN is unequal to every number, zero included, so a comparison with zero counts the singer
    // as moved.
    p->singerOffsets[7] = {std::nanf(""), 0.0f};
    changed("a singer at NaN counts as moved");
    p->seed.store(p->seed.load() + 1);
    changed("a new seed");
    {
        const std::lock_guard<std::recursive_mutex> lock(p->stateLock);
        // Counting publications changes the key even when the new performance equals the one
        // before.
        ++p->performanceCount;
    }
    changed("a newly published performance");
    putRenderless();
    changed("a new render");
    // Taken after all the changes above, so that mute and solo are the only difference in the last
    // comparison.
    const std::uint64_t settled = p->currentExportKey();
    p->setParam("leadmute", 1.0f);
    p->setParam("leadsolo", 1.0f);
    EXPECT_EQ(p->currentExportKey(), settled) << "lead mute and solo";
}

} // namespace
} // namespace quillmora
