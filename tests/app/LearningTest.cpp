// Learning a vocal: the demo and vocal files reach a ready performance with an arrangement, a timeline and
// the learned vocal stored once in the Vocals folder; unreadable and short files change nothing; the name and
// digest hashes; the resampler; the stamped performance copy; syllable texts; re-arrangement.

#include "tests/support/LearningTestUtil.h"

#include "app/processor/LearnedVocal.h"
#include "engine/PerformanceKeys.h"

#include <cmath>

namespace quillmora {
namespace {

using test::ProcessorSandbox;

// Runs the learning jobs on a real processor in a sandboxed home folder and checks what they leave
// behind: the status text, the fields under stateLock, the status file and the WAV in the Vocals
// folder. Many tests stop the worker and call learnTake or a job on their own thread, so results
// can be read right after the call. Others set an autoload variable before building the processor
// and let runLearningJobs report which jobs ran. A job finds its input in fields
// (pendingVocalFile, or the capture buffer, its length and learnState), which must be filled
// before the call.
class Learning : public ProcessorSandbox {
protected:
    void SetUp() override {
        ProcessorSandbox::SetUp();
        // The order of registration matters: the tests pick formats by index through
        // getKnownFormat, so a format registered ahead of these would shift the indices in kFiles.
        formats.registerBasicFormats();
    }
    std::string statusPath() const { return test::joined(home.str(), "status.txt"); }
    // The variable is set before the constructor runs, so the path is in place whenever the new
    // processor looks for it. writtenStatus reads the same path back, so it is meant for
    // processors made here.
    std::unique_ptr<QuillmoraProcessor> processorWithStatus() {
        ::setenv("QUILLMORA_STATUS_FILE", statusPath().c_str(), 1);
        return std::make_unique<QuillmoraProcessor>();
    }
    std::map<std::string, std::string> writtenStatus(QuillmoraProcessor& p) {
        p.writeStatusFile(true);
        return test::statusValues(statusPath());
    }
    // Looks at the top level of the Vocals folder only, without descending into subfolders, and
    // counts just the .wav files. The folder is shared by the processors of one test, so files add
    // up until a test clears it.
    static juce::Array<juce::File> learnedFiles() {
        return vocalsFolder().findChildFiles(juce::File::findFiles, false, "*.wav");
    }
    // The status of a processor that has learned something, checked as an outside observer would.
    void expectLearned(QuillmoraProcessor& p) {
        // The file is written and parsed before stateLock is taken below. The lookups use at(), so
        // a key missing from the file throws and fails the test instead of passing as an empty
        // value.
        const auto status = writtenStatus(p);
        EXPECT_EQ(status.at("ready"), "1");
        EXPECT_FALSE(status.at("arrangement").empty());
        // The same value is pinned in NameHashAndDigestsOfKnownInputs as the digest of takes
        // without a step. The timeline value below is likewise the one published there for a null
        // timeline, so both checks fail if the learning published nothing of substance.
        EXPECT_NE(status.at("arrangement"), "9e3779b97f4a7c15") << "an empty arrangement";
        EXPECT_FALSE(status.at("timeline").empty());
        EXPECT_NE(status.at("timeline"), "cbf29ce484222325") << "no stored timeline";
        EXPECT_NE(status.at("studioKey"), "0");
        EXPECT_NE(status.at("studioLength"), "0");

        const juce::Array<juce::File> files = learnedFiles();
        // Exactly one file is expected, so a test that learns different audio more than once has
        // to empty the folder before it comes here. A failed ASSERT leaves only this helper; the
        // calling test carries on.
        ASSERT_EQ(files.size(), 1);
        const std::lock_guard<std::recursive_mutex> lock(p.stateLock);
        EXPECT_EQ(p.studioVocalPath, files[0].getFullPathName());
        // The name is computed again from the samples in memory, which ties the file's name to its
        // content. A file named from the audio before trimming or resampling would fail here.
        EXPECT_EQ(files[0].getFileName(), learnedVocalName(p.studioVocalSamples));
        WavData wav;
        ASSERT_TRUE(readWav(files[0].getFullPathName().toStdString(), wav));
        EXPECT_EQ(wav.sampleRate, 48000.0);
        ASSERT_EQ(wav.channels.size(), 1u);
        // Compared sample by sample with no tolerance: the stored WAV has to give back the very
        // floats held in memory, so a format that rounds them would not do.
        EXPECT_EQ(wav.channels[0], p.studioVocalSamples);
        ASSERT_NE(p.timeline, nullptr);
        EXPECT_FALSE(p.timeline->events.empty());
        EXPECT_FALSE(p.timeline->notes.empty());
    }

    juce::AudioFormatManager formats;
};

// The expected values are literals on purpose of comparison: learned vocals are found again by
// their hashed name, so a changed hash would no longer match files stored earlier. hexDigest
// writes lower case without leading zeros, so 0x0abc gives "abc" and zero still gives one digit.
TEST_F(Learning, NameHashAndDigestsOfKnownInputs) {
    EXPECT_EQ(learnedVocalHash(std::vector<float>(8, 1.0f)), 0x8833286d53eb6fedull);
    EXPECT_EQ(learnedVocalHash({0.0f}), 0xaf63bd4c8601b7dfull);
    EXPECT_EQ(learnedVocalName({0.0f}), "af63bd4c8601b7df.wav");
    EXPECT_EQ(hexDigest(0), "0");
    EXPECT_EQ(hexDigest(0x0abc), "abc");

    RehearsalTakes takes;
    EXPECT_EQ(hexDigest(arrangementDigestOf(takes)), "9e3779b97f4a7c15");
    ArrangementStep step;
    step.start = 0;
    step.voicing = Voicing(72, 67, 64, 48);
    const int notes[4] = {72, 67, 64, 48};
    // One note for each of the four sections, the same four as in the voicing. Only slot 0 is
    // filled and count is 1, so the other slots keep their defaults, and those defaults are part
    // of the state in which the digest below was pinned.
    for (int s = 0; s < 4; ++s) {
        step.sectionNotes.notes[static_cast<std::size_t>(s)][0] = static_cast<std::int8_t>(notes[s]);
        step.sectionNotes.count[static_cast<std::size_t>(s)] = 1;
    }
    takes.takes[0].steps.push_back(step);
    EXPECT_EQ(hexDigest(arrangementDigestOf(takes)), "f71a8ea12dfe08a1");

    QuillmoraProcessor p;
    test::stopWorker(p); // this test runs the jobs itself
    std::unique_ptr<CapturedPerformance> empty = std::make_unique<CapturedPerformance>();
    // Even an empty performance with no timeline is published with digests, so the two fields hold
    // the fixed "nothing" values instead of an empty string. expectLearned relies on those values
    // to recognise an empty result.
    p.publishPerformance(std::move(empty), nullptr);
    const std::lock_guard<std::recursive_mutex> lock(p.stateLock);
    EXPECT_EQ(p.arrangementDigest, "9e3779b97f4a7c15");
    EXPECT_EQ(p.timelineDigest, "cbf29ce484222325");
}

TEST_F(Learning, TheAutoloadedDemoBecomesAReadyPerformance) {
    ::setenv("QUILLMORA_AUTOLOAD_DEMO", "1", 1);
    auto p = processorWithStatus();
    // The whole list is compared, so a second job, or the vocal file job in place of the demo's,
    // fails the test too.
    EXPECT_EQ(test::runLearningJobs(*p, formats), std::vector<int>{kJobDemoVocal});
    EXPECT_EQ(p->status(), "Learned: demo vocal (synthetic development lead). Rendering the choir...");
    EXPECT_FALSE(p->analysing.load());
    expectLearned(*p);
    const std::lock_guard<std::recursive_mutex> lock(p->stateLock);
    EXPECT_TRUE(p->vocalFile.isEmpty());
    // The start stays 0 although the trim is negative. A captured take differs: there the trim is
    // added to the host position, as ACapturedTakeIsLearnedAtItsHostPosition checks.
    EXPECT_EQ(p->studioVocalStart, 0);
    EXPECT_LT(p->studioVocalTrim, 0) << "the demo starts singing within its first half second";
    EXPECT_EQ(p->performanceCount, 1u);
    // What the editor draws: the outline peaks where the demo does (it peaks at 0.5), the notes, the key.
    ASSERT_EQ(p->vocalOverview.peaks.size(), 1200u);
    EXPECT_FLOAT_EQ(*std::max_element(p->vocalOverview.peaks.begin(), p->vocalOverview.peaks.end()), 0.5f);
    EXPECT_EQ(p->vocalOverview.noteCount, static_cast<int>(p->timeline->notes.size()));
    EXPECT_FALSE(p->vocalOverview.title.isEmpty());
    EXPECT_TRUE(p->vocalOverview.detail.endsWith(" MAJOR") || p->vocalOverview.detail.endsWith(" MINOR"));
    EXPECT_EQ(p->noteDisplay.notes.size(), p->timeline->notes.size());
}

TEST_F(Learning, TheKeptPerformanceCarriesItsDigest) {
    QuillmoraProcessor p;
    test::stopWorker(p); // this test runs the jobs itself
    const auto& demo = test::demoLead(48000.0);
    ASSERT_TRUE(p.learnTake(demo, 0, false, "demo", nullptr, nullptr, 0, 48000.0));
    // The key is copied out because the second learnTake replaces the performance it was made
    // from.
    std::uint64_t first = 0;
    {
        const std::lock_guard<std::recursive_mutex> lock(p.stateLock);
        ASSERT_NE(p.performance, nullptr);
        EXPECT_NE(p.performance->digest, 0u);
        // The stored digest must equal one computed afresh from the finished performance. If a
        // field covered by the digest were changed after stamping, the two would part here.
        EXPECT_EQ(p.performance->digest, performanceDigest(*p.performance));
        EngineParams params;
        p.snapshotParams(params);
        first = phraseCacheKey(*p.performance, params, nullptr);
    }
    // Another take keys differently, so a render of the first never passes for the second.
    std::vector<float> shorter(demo.begin(), demo.begin() + static_cast<std::ptrdiff_t>(demo.size() / 2));
    // The first half of the same demo, learned under the same label and keyed with parameters
    // taken from the same processor, so the audio is what sets the two keys apart.
    ASSERT_TRUE(p.learnTake(shorter, 0, false, "half", nullptr, nullptr, 0, 48000.0));
    const std::lock_guard<std::recursive_mutex> lock(p.stateLock);
    EngineParams params;
    p.snapshotParams(params);
    EXPECT_NE(phraseCacheKey(*p.performance, params, nullptr), first);
}

struct FileCase {
    const char* name;
    int format; // index among the registered formats: 0 WAV, 2 FLAC, 3 Ogg
    int bits;
    double rate;
    int channels;
};

// Between them the rows cover 24 and 16 bits, mono and stereo, and files at the device rate and
// below it. The 44.1 kHz rows pass through the resampler before the vocal is stored at 48 kHz.
const FileCase kFiles[] = {
    {"take.wav", 0, 24, 44100.0, 2},
    {"take.flac", 2, 16, 48000.0, 1},
    {"take.ogg", 3, 16, 44100.0, 2},
};

TEST_F(Learning, VocalFilesOfEachFormatAreLearned) {
    for (const FileCase& c : kFiles) {
        SCOPED_TRACE(c.name);
        // Each round stores a learned vocal of its own, and expectLearned accepts just one file,
        // so the one from the round before has to go.
        vocalsFolder().deleteRecursively();
        const juce::File file(juce::String(test::joined(home.str(), c.name)));
        const std::vector<float>& lead = test::demoLead(c.rate);
        // Every channel carries the same lead, so averaging them to mono gives the lead back at
        // its own level.
        std::vector<std::vector<float>> channels(static_cast<std::size_t>(c.channels), lead);
        ASSERT_TRUE(test::writeWithJuce(*formats.getKnownFormat(c.format), file, channels, c.rate, c.bits, 5));

        ::setenv("QUILLMORA_AUTOLOAD_FILE", file.getFullPathName().toRawUTF8(), 1);
        auto p = processorWithStatus();
        EXPECT_EQ(test::runLearningJobs(*p, formats), std::vector<int>{kJobLoadVocalFile});
        EXPECT_EQ(p->status(), "Learned: " + juce::String(c.name) + ". Rendering the choir...");
        expectLearned(*p);
        const std::lock_guard<std::recursive_mutex> lock(p->stateLock);
        EXPECT_EQ(p->vocalFile, file.getFullPathName());
        // The learned vocal is at the device rate: about as long as the demo sung at 48 kHz, span cut aside.
        const double seconds = static_cast<double>(p->studioVocalSamples.size()) / 48000.0;
        EXPECT_NEAR(seconds, static_cast<double>(test::demoLead(48000.0).size()) / 48000.0, 1.6);
    }
}

TEST_F(Learning, AFileThatIsNotAudioChangesNothing) {
    QuillmoraProcessor p;
    test::stopWorker(p); // this test runs the jobs itself
    // A good take comes first, so that there is a performance, a stored path and a timeline for
    // the failed loads to damage. On an untouched processor "changes nothing" would prove little.
    ASSERT_TRUE(p.learnTake(test::demoLead(48000.0), 0, false, "demo", nullptr, nullptr, 0, 48000.0));
    const juce::File earlier(juce::String(test::joined(home.str(), "earlier.wav")));
    {
        const std::lock_guard<std::recursive_mutex> lock(p.stateLock);
        p.vocalFile = earlier.getFullPathName();
    }
    const juce::String path = p.studioVocalPath;
    const std::string timelineText = p.timeline->toText();
    const std::uint64_t count = p.performanceCount;

    const std::string notAudio = test::joined(home.str(), "notes.wav");
    // The text opens with the four letters of a real WAV header, so a check of those alone would
    // accept it; the load has to fail on what follows.
    test::writeBytes(notAudio, "RIFF but not really a wave file at all");
    const std::string missing = test::joined(home.str(), "gone.flac");
    const std::string shortFile = test::joined(home.str(), "short.wav");
    // 4800 samples at 48 kHz are 0.1 s. This file reads without trouble and is turned down later,
    // for its length, which is why its message differs from the two read errors.
    ASSERT_TRUE(writeWavMono(shortFile, std::vector<float>(4800, 0.2f), 48000.0));

    const std::pair<std::string, juce::String> cases[] = {
        {notAudio, "Could not read notes.wav: it is not a WAV, AIFF, FLAC or Ogg Vorbis file"},
        {missing, "Could not read gone.flac: there is no such file"},
        {shortFile, "Nothing to learn (short.wav is too short)."},
    };
    for (const auto& [file, message] : cases) {
        {
            const std::lock_guard<std::recursive_mutex> lock(p.jobLock);
            // The request goes through jobLock, not the stateLock that guards the results. The
            // path must be set before each call, since it is the job's only word on which file to
            // load.
            p.pendingVocalFile = juce::String(file);
        }
        p.jobLoadVocalFile(48000.0, formats);
        EXPECT_EQ(p.status(), message);
        const std::lock_guard<std::recursive_mutex> lock(p.stateLock);
        EXPECT_EQ(p.vocalFile, earlier.getFullPathName());
        EXPECT_EQ(p.studioVocalPath, path);
        EXPECT_EQ(p.timeline->toText(), timelineText);
        EXPECT_EQ(p.performanceCount, count);
        // The earlier performance must still be usable: a failed load may replace the status text
        // but not withdraw what was ready.
        EXPECT_TRUE(p.performanceReady);
    }
}

TEST_F(Learning, AFlacFileUnderAWavNameIsReadByItsContent) {
    const juce::File file(juce::String(test::joined(home.str(), "misnamed.wav")));
    const std::vector<float> tone(4800, 0.25f);
    const juce::File flac = file.withFileExtension("flac");
    ASSERT_TRUE(test::writeWithJuce(*formats.getKnownFormat(2), flac, {tone}, 48000.0, 16));
    // Written as FLAC under its own extension and then renamed, so only the name is wrong and a
    // reader chosen by extension alone would fail.
    ASSERT_TRUE(flac.moveFileTo(file));
    std::vector<float> mono;
    double rate = 0.0;
    ASSERT_TRUE(readVocalFile(file, formats, mono, rate));
    EXPECT_EQ(rate, 48000.0);
    ASSERT_EQ(mono.size(), tone.size());
    // The tolerance leaves room for 16-bit storage, whose step is 1/32768, about 0.00003.
    EXPECT_NEAR(mono[100], 0.25f, 1e-4f);
}

TEST_F(Learning, AFileIsReadForAtMostThreeMinutesAndMixedToMono) {
    const juce::File file(juce::String(test::joined(home.str(), "long.wav")));
    const double rate = 8000.0;
    // 181 s at 8 kHz are 1,448,000 frames; the reader is to stop at 180 s, which is 1,440,000.
    const std::size_t n = static_cast<std::size_t>(181.0 * rate);
    std::vector<float> left(n, 0.5f), right(n, -0.25f);
    ASSERT_TRUE(test::writeWithJuce(*formats.getKnownFormat(0), file, {left, right}, rate, 32));
    std::vector<float> mono;
    double got = 0.0;
    ASSERT_TRUE(readVocalFile(file, formats, mono, got));
    EXPECT_EQ(got, rate);
    ASSERT_EQ(mono.size(), static_cast<std::size_t>(180.0 * rate));
    // The channels are averaged, not summed: (0.5 - 0.25) / 2 = 0.125, where a sum would give 0.25
    // and the left channel alone 0.5. The last sample is checked as well, to show that the audio
    // runs right up to the cut.
    EXPECT_FLOAT_EQ(mono.front(), 0.125f);
    EXPECT_FLOAT_EQ(mono.back(), 0.125f);
}

TEST_F(Learning, ResamplingKeepsPitchAndGivesTheLengthOfTheRates) {
    // 7,938,000 samples are 180 s at 44.1 kHz, and 180 s at 48 kHz are 8,640,000. The length has
    // to be exact, so a rounding error in the rate ratio over the longest file allowed shows up
    // here.
    EXPECT_EQ(resampleVocal(std::vector<float>(7938000, 0.0f), 44100.0, 48000.0).size(), 8640000u);
    const std::vector<float> near(1000, 0.5f);
    EXPECT_EQ(resampleVocal(near, 48000.5, 48000.0), near) << "1 Hz or less is left alone";

    // A 440 Hz tone at 44.1 kHz counts 440 upward zero crossings a second at 48 kHz too.
    std::vector<float> tone(44100);
    // The phase of 0.3 keeps the tone from starting on a zero crossing. It runs from 0.3 to about
    // 0.24 past its 440th full turn, so it crosses upward 440 times, clear of both ends.
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 44100.0 + 0.3));
    const std::vector<float> out = resampleVocal(tone, 44100.0, 48000.0);
    ASSERT_EQ(out.size(), 48000u);
    int crossings = 0;
    for (std::size_t i = 1; i < out.size(); ++i)
        crossings += out[i - 1] < 0.0f && out[i] >= 0.0f;
    EXPECT_NEAR(crossings, 440, 1);
    float peak = 0.0f;
    // The first and last 100 samples are left out, since the tone breaks off there and the
    // resampler has no signal beyond the edge to work from.
    for (std::size_t i = 100; i < out.size() - 100; ++i)
        peak = std::max(peak, std::abs(out[i]));
    EXPECT_NEAR(peak, 0.5f, 0.01f);
}

TEST_F(Learning, TheSameAudioIsStoredOnce) {
    QuillmoraProcessor p;
    test::stopWorker(p); // this test runs the jobs itself
    const auto& demo = test::demoLead(48000.0);
    ASSERT_TRUE(p.learnTake(demo, 0, false, "demo", nullptr, nullptr, 0, 48000.0));
    const juce::String path = p.studioVocalPath;
    // A marker in place of the file shows whether it is written again.
    test::writeBytes(path.toStdString(), "kept");
    {
        const std::lock_guard<std::recursive_mutex> lock(p.stateLock);
        // Clearing the path makes the last check count: it can only match again if the second
        // learnTake sets it, even though it writes no file.
        p.studioVocalPath.clear();
    }
    ASSERT_TRUE(p.learnTake(demo, 0, false, "demo", nullptr, nullptr, 0, 48000.0));
    // The marker is not the demo's audio, yet it survives: a file already there under the hashed
    // name is taken as the stored vocal without its content being compared.
    EXPECT_EQ(test::readBytes(path.toStdString()), "kept");
    EXPECT_EQ(p.studioVocalPath, path);
}

TEST_F(Learning, TypedLyricsReachThePerformanceButNotTheStoredTimeline) {
    QuillmoraProcessor p;
    test::stopWorker(p); // this test runs the jobs itself
    {
        const std::lock_guard<std::recursive_mutex> lock(p.stateLock);
        p.lyrics = "we will rise again we will rise again";
    }
    ASSERT_TRUE(p.learnTake(test::demoLead(48000.0), 0, false, "demo", nullptr, nullptr, 0, 48000.0));
    const std::lock_guard<std::recursive_mutex> lock(p.stateLock);
    // The stored timeline and the performance's timeline are separate copies. The typed words go
    // into the second alone, so the stored one stays as it was learned from the audio.
    EXPECT_TRUE(p.timeline->lyrics.empty());
    EXPECT_EQ(p.performance->options.lyrics, "we will rise again we will rise again");
    EXPECT_FALSE(p.performance->timeline.lyrics.empty());
}

TEST_F(Learning, SyllableTextsOfTheStoredTimeline) {
    QuillmoraProcessor p;
    test::stopWorker(p); // this test runs the jobs itself
    EXPECT_TRUE(p.getWordSyllables().isEmpty());
    PhonemeTimeline t = PhonemeTimeline::fromLyrics("one two three four five", 48000.0, 0.4, 60);
    ASSERT_EQ(t.syllables.size(), 5u);
    // One syllable in the middle loses its text. The list must still have five entries with a
    // blank third one, because dropping it would move "five" from index 4 to 3 and break the match
    // between texts and syllables.
    t.syllables[2].text.clear();
    {
        const std::lock_guard<std::recursive_mutex> lock(p.stateLock);
        p.timeline = std::make_unique<PhonemeTimeline>(t);
    }
    const juce::StringArray words = p.getWordSyllables();
    ASSERT_EQ(words.size(), 5);
    EXPECT_EQ(words[0], "one");
    EXPECT_TRUE(words[2].isEmpty());
    EXPECT_EQ(words[4], "five");
}

TEST_F(Learning, ReArrangingTheStoredTimeline) {
    QuillmoraProcessor p;
    test::stopWorker(p); // this test runs the jobs itself
    p.setStatus("untouched");
    // With no stored timeline the job has to return before it touches anything, the status
    // included; the marker text set above shows that it did.
    p.jobRearrange(48000.0);
    EXPECT_EQ(p.status(), "untouched");
    EXPECT_FALSE(p.performanceReady);

    // A lyrics-only timeline whose lyrics were since erased is arranged from the timeline itself.
    {
        const std::lock_guard<std::recursive_mutex> lock(p.stateLock);
        p.timeline = std::make_unique<PhonemeTimeline>(
            PhonemeTimeline::fromLyrics("sing to the light", 48000.0, 0.5, 64));
        p.timelineLyricsOnly = true;
        // The position is given apart from the timeline and has to come back as the performance's
        // origin, so re-arranging does not move the part in the host's time.
        p.timelineHostStart = 4800;
    }
    p.jobRearrange(48000.0);
    EXPECT_TRUE(p.status().startsWith("Arrangement updated ("));
    const std::lock_guard<std::recursive_mutex> lock(p.stateLock);
    ASSERT_TRUE(p.performanceReady);
    EXPECT_EQ(p.performance->origin, 4800);
    EXPECT_EQ(p.performance->timeline.events, p.timeline->events);
    EXPECT_NE(p.arrangementDigest, "9e3779b97f4a7c15");
}

TEST_F(Learning, ALearnedVocalFollowsTheDeviceRate) {
    QuillmoraProcessor p;
    test::stopWorker(p); // this test runs the jobs itself
    ASSERT_TRUE(p.learnTake(test::demoLead(48000.0), 0, false, "demo", nullptr, nullptr, 0, 48000.0));
    const std::size_t n = p.studioVocalSamples.size();
    const std::int64_t trim = p.studioVocalTrim;
    // Adopting the rate already in use must leave the samples alone; another pass through the
    // resampler would cost quality for nothing.
    p.adoptDeviceRate(48000.0);
    EXPECT_EQ(p.studioVocalSamples.size(), n);
    p.adoptDeviceRate(44100.0);
    // The length is cut to a whole sample while the trim below is rounded to the nearest. For
    // example, 96001 samples become 88200.9 and so 88200, but a trim of -1000 becomes -918.75 and
    // so -919.
    EXPECT_EQ(p.studioVocalSamples.size(), static_cast<std::size_t>(std::trunc(n / (48000.0 / 44100.0))));
    EXPECT_EQ(p.studioVocalTrim, std::llround(static_cast<double>(trim) * 44100.0 / 48000.0));
    // The audio thread is handed the vocal at the new rate too (this test stands in for it).
    p.playerSwap.adopt();
    ASSERT_NE(p.playerSwap.current(), nullptr);
    EXPECT_EQ(p.playerSwap.current()->samples, p.studioVocalSamples);
}

TEST_F(Learning, ACapturedTakeIsLearnedAtItsHostPosition) {
    auto owner = std::make_unique<QuillmoraProcessor>();
    QuillmoraProcessor& p = *owner;
    test::stopWorker(p); // this test runs the job itself
    const std::vector<float>& demo = test::demoLead(48000.0);
    // What the audio thread and the worker's live passes leave behind at the end of a take.
    p.captureBuffer.assign(demo.size() + 1000, 0.0f);
    std::copy(demo.begin(), demo.end(), p.captureBuffer.begin());
    p.captureLength.store(static_cast<int>(demo.size()));
    p.captureHostStart.store(96000);
    p.learnState.store(2);
    p.liveAnalysis = std::make_unique<TimelineAnalysis>(48000.0);
    p.contentAhead = std::make_unique<studio::ContentAhead>(48000.0);
    p.leadSpan = std::make_unique<studio::LeadSpan>(48000.0);
    // The order counts: the span has to be scanned before growSpan can copy the sung part into
    // trimmedLead, and only then is there something to feed to the live analysis.
    p.leadSpan->scan(p.captureBuffer.data(), static_cast<std::int64_t>(demo.size()));
    studio::growSpan(p.trimmedLead, p.captureBuffer.data(), static_cast<std::int64_t>(demo.size()), *p.leadSpan);
    p.liveAnalysis->feed(p.trimmedLead.data(), static_cast<int>(p.trimmedLead.size()));
    {
        const std::lock_guard<std::recursive_mutex> lock(p.stateLock);
        p.vocalFile = "/an/earlier/file.wav";
    }

    p.jobAnalyseCapture(48000.0);
    EXPECT_EQ(p.learnState.load(), 0);
    EXPECT_FALSE(p.analysing.load());
    EXPECT_EQ(p.status(), "Learned: captured vocal. Rendering the choir...");
    // The live helpers belong to one take. They must be gone afterwards, or the next take would be
    // analysed on top of this one's audio.
    EXPECT_EQ(p.liveAnalysis, nullptr);
    EXPECT_EQ(p.contentAhead, nullptr);
    EXPECT_EQ(p.leadSpan, nullptr);
    EXPECT_TRUE(p.trimmedLead.empty());
    const std::lock_guard<std::recursive_mutex> lock(p.stateLock);
    EXPECT_TRUE(p.vocalFile.isEmpty()) << "a learned take replaces a loaded file";
    EXPECT_LT(p.studioVocalTrim, 0);
    // The trim is negative, so the vocal starts before the capture's host position: a trim of
    // -2400, for instance, would put it at 93600. The timeline and the performance's origin must
    // agree with it, or the choir would sound out of step with the lead.
    EXPECT_EQ(p.studioVocalStart, 96000 + p.studioVocalTrim);
    EXPECT_EQ(p.timelineHostStart, p.studioVocalStart);
    EXPECT_EQ(p.performance->origin, p.studioVocalStart);
    EXPECT_TRUE(p.performanceReady);
}

TEST_F(Learning, ATakeTooShortToLearnChangesNothing) {
    auto owner = std::make_unique<QuillmoraProcessor>();
    QuillmoraProcessor& p = *owner;
    test::stopWorker(p); // this test runs the job itself
    ASSERT_TRUE(p.learnTake(test::demoLead(48000.0), 0, false, "demo", nullptr, nullptr, 0, 48000.0));
    const juce::String path = p.studioVocalPath;
    const std::size_t length = p.studioVocalSamples.size();
    // A full second at a clear level, of which only 0.19 s count as captured. The refusal
    // therefore comes from the length and not from silence, and a job that went by the buffer's
    // size would see a longer take.
    p.captureBuffer.assign(48000, 0.3f);
    p.captureLength.store(9120); // 0.19 s
    p.learnState.store(2);
    p.jobAnalyseCapture(48000.0);
    EXPECT_EQ(p.status(), "Nothing to learn (captured vocal is too short).");
    EXPECT_EQ(p.learnState.load(), 0);
    const std::lock_guard<std::recursive_mutex> lock(p.stateLock);
    EXPECT_EQ(p.studioVocalPath, path);
    EXPECT_EQ(p.studioVocalSamples.size(), length);
    EXPECT_EQ(p.performanceCount, 1u);
}

// A take of nothing the input could have heard (digital silence, as a muted input gives, or a level below what
// the analysis can use) says why, in the standalone application with where to switch the input on, and learns
// nothing; a sung take is learned as before. Files are not takes: a silent file is learned whole.
TEST_F(Learning, ASilentTakeSaysThatNothingWasHeard) {
    const std::string heard = "Nothing was heard: the audio input is muted or silent.";
    const std::string where = " Switch it on under Options, Audio/MIDI Settings (untick \"Mute audio input\").";
    std::vector<float> hum(96000);
    for (std::size_t i = 0; i < hum.size(); ++i) // -66 dBFS at 220 Hz: below the sung-span gate
        hum[i] = 0.0005f * static_cast<float>(std::sin(2.0 * juce::MathConstants<double>::pi * 220.0 * i / 48000.0));
    struct Case {
        const char* name;
        bool standalone;
        std::vector<float> take;
        std::string status;
    };
    const Case cases[] = {
        {"muted input, standalone", true, std::vector<float>(96000, 0.0f), heard + where},
        {"quiet hum, standalone", true, hum, heard + where},
        {"muted input, in a host", false, std::vector<float>(96000, 0.0f), heard},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.standalone)
            juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Standalone);
        auto owner = std::make_unique<QuillmoraProcessor>();
        // The type is a setting for processors yet to be built, so it is put back at once.
        // Otherwise the host case, and later tests, could be built as standalone.
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
        QuillmoraProcessor& p = *owner;
        test::stopWorker(p); // this test runs the job itself
        p.captureBuffer.assign(c.take.size() + 1000, 0.0f);
        std::copy(c.take.begin(), c.take.end(), p.captureBuffer.begin());
        p.captureLength.store(static_cast<int>(c.take.size()));
        p.learnState.store(2);
        p.jobAnalyseCapture(48000.0);
        EXPECT_EQ(p.status().toStdString(), c.status);
        EXPECT_EQ(p.learnState.load(), 0);
        EXPECT_FALSE(p.analysing.load());
        // A failed take counts as ended as well as failed, so both counters go up by one.
        EXPECT_EQ(p.learnsEnded.load(), 1);
        EXPECT_EQ(p.learnsFailed.load(), 1);
        const std::lock_guard<std::recursive_mutex> lock(p.stateLock);
        EXPECT_TRUE(p.studioVocalSamples.empty());
        EXPECT_EQ(p.performanceCount, 0u);
        EXPECT_TRUE(learnedFiles().isEmpty());
    }

    auto owner = std::make_unique<QuillmoraProcessor>();
    QuillmoraProcessor& p = *owner;
    test::stopWorker(p);
    // The fourth kind of take, a sung one under the same label as a real capture, guards against a
    // silence check that refuses too much.
    EXPECT_TRUE(p.learnTake(test::demoLead(48000.0), 0, true, "captured vocal", nullptr, nullptr, 0, 48000.0));
    const juce::File silent = juce::File(home.str()).getChildFile("silent.wav");
    ASSERT_TRUE(writeWavMono(silent.getFullPathName().toStdString(), std::vector<float>(48000, 0.0f), 48000.0));
    {
        const std::lock_guard<std::recursive_mutex> lock(p.jobLock);
        p.pendingVocalFile = silent.getFullPathName();
    }
    // The file's samples are as silent as the muted takes above, but they arrive through the file
    // job, so the message about the audio input must not appear.
    p.jobLoadVocalFile(48000.0, formats);
    EXPECT_FALSE(p.status().startsWith("Nothing was heard")) << p.status();
}

// A 16-bit PCM WAV image whose header says what a test wants, whatever the samples that follow.
std::string liarWav(std::uint32_t rate, std::uint16_t channels, std::uint32_t claimedData, std::size_t bytes) {
    std::string out;
    const auto u32 = [&out](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out += static_cast<char>(v >> (8 * i));
    };
    const auto u16 = [&out](std::uint16_t v) {
        out += static_cast<char>(v);
        out += static_cast<char>(v >> 8);
    };
    out += "RIFF";
    // The RIFF size is the 44-byte header less its first 8 bytes, plus the samples really present.
    // It stays truthful; the lies are in the data size and the format fields.
    u32(static_cast<std::uint32_t>(36 + bytes));
    out += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(channels);
    u32(rate);
    // Unsigned arithmetic wraps here without harm: for a rate of 4,000,000,000 and one channel the
    // product is too large for 32 bits, and its low 32 bits are written.
    u32(rate * channels * 2u);
    u16(static_cast<std::uint16_t>(channels * 2));
    u16(16);
    out += "data";
    u32(claimedData);
    // Two such bytes make the sample 0x1010, which is 4112 or about 0.125 of full scale, so
    // samples really read from the file can be told from filled-in silence.
    out += std::string(bytes, '\x10');
    return out;
}

TEST_F(Learning, WavHeadersThatLieAreReadWithinBounds) {
    const auto file = [this](const char* name, const std::string& bytes) {
        const std::string path = test::joined(home.str(), name);
        test::writeBytes(path, bytes);
        return juce::File(juce::String(path));
    };
    std::vector<float> mono;
    double rate = 0.0;
    // Rates and channel counts no vocal has.
    EXPECT_FALSE(readVocalFile(file("fast.wav", liarWav(4000000000u, 1, 200, 200)), formats, mono, rate));
    EXPECT_FALSE(readVocalFile(file("wide.wav", liarWav(8000, 5000, 20000, 20000)), formats, mono, rate));
    EXPECT_TRUE(mono.empty());
    // A data chunk that claims far more than the file holds is not read as minutes of zeros past its end.
    juce::String why;
    // The header claims over two thousand million frames, which the three-minute limit brings down
    // to 180 s, while the file holds 200 bytes, or 100 frames. That is too little to accept, and
    // the reason is handed back through the last argument.
    EXPECT_FALSE(readVocalFile(file("claims.wav", liarWav(8000, 1, 0xfffffff0u, 200)), formats, mono, rate, &why));
    EXPECT_EQ(why, "its audio ends before 8.2 s of the 180.0 s its header gives");
    EXPECT_TRUE(mono.empty());
    // One cut short by a few frames is read, the missing frames as silence.
    ASSERT_TRUE(readVocalFile(file("cut.wav", liarWav(8000, 1, 400, 200)), formats, mono, rate, &why));
    // 400 claimed bytes are 200 frames and 200 bytes are 100, so the second half is filled in.
    // Sample 10 lies in the half that exists and must not be silent.
    EXPECT_EQ(mono.size(), 200u);
    EXPECT_GT(mono[10], 0.0f);
}

} // namespace
} // namespace quillmora
