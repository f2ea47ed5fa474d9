// The whole road a user takes, headless: the demo vocal is learned by the worker, the studio render sings the
// choir with the STUDIO voice files the build makes, and the timer's export plays the rendered choir through
// the engine into the stems under the Music folder. The stems are checked as a listener would check them.

#include "tests/support/LearningTestUtil.h"

#include "analysis/PitchTracker.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

namespace quillmora {
namespace {

using test::ProcessorSandbox;

class DemoToExport : public ProcessorSandbox {
protected:
    void SetUp() override {
        ProcessorSandbox::SetUp();
        const juce::File voices = voicesFolder();
        ASSERT_TRUE(voices.createDirectory());
        for (const char* name : {"content.qvw", "profiles.qvw"})
            ASSERT_TRUE(juce::File(QUILLMORA_STUDIO_VOICE_FILES).getChildFile(name).copyFileTo(
                voices.getChildFile(name)));
        // The edition's AI singers are not installed here: every part takes the STUDIO voice.
        ::setenv("QUILLMORA_AUTOLOAD_DEMO", "1", 1);
        ::setenv("QUILLMORA_STATUS_FILE", test::joined(home.str(), "status.txt").c_str(), 1);
    }
};

double rms(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double sum = 0.0;
    to = std::min(to, x.size());
    for (std::size_t i = from; i < to; ++i)
        sum += static_cast<double>(x[i]) * x[i];
    return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0.0;
}

TEST_F(DemoToExport, TheDemoIsLearnedRenderedPlayedAndExportedAsStems) {
    auto p = std::make_unique<QuillmoraProcessor>();
    p->setRateAndBufferSizeDetails(48000.0, 512);
    p->prepareToPlay(48000.0, 512);

    ASSERT_TRUE(waitFor([&p] { return p->studioState.load() >= 2; }, 240.0)) << p->status();
    ASSERT_EQ(p->studioState.load(), 2) << p->status();
    EXPECT_TRUE(p->status().startsWith("The choir is ready: ")) << p->status();
    ASSERT_TRUE(waitFor([&] { return test::statusValues(test::joined(home.str(), "status.txt")).at("studio") ==
                                     "ready"; }, 10.0));

    // The timer asks for the export a while after the render is ready, once the engine has seen that its cache
    // fits the settings; its clock is driven here, with the audio a device would run in between.
    juce::AudioBuffer<float> block(std::max(p->getTotalNumInputChannels(), p->getTotalNumOutputChannels()), 512);
    juce::MidiBuffer midi;
    double now = 1000.0;
    for (int tick = 0; tick < 200 && p->exportState.load() == 0; ++tick, now += 200.0) {
        for (int b = 0; b < 19; ++b) {
            block.clear();
            p->processBlock(block, midi);
        }
        p->timerTick(now);
    }
    ASSERT_NE(p->exportState.load(), 0) << p->status() << " studio " << p->studioState.load() << " cache "
                                        << p->engine.cacheMatches.load();
    ASSERT_TRUE(waitFor([&p] { return p->exportState.load() >= 2; }, 120.0)) << p->status();
    ASSERT_EQ(p->exportState.load(), 2) << p->status();

    std::vector<QuillmoraProcessor::ExportFile> files;
    std::size_t vocalLength = 0;
    std::int64_t trim = 0;
    std::vector<std::set<int>> arranged(4);
    {
        const std::lock_guard<std::recursive_mutex> lock(p->stateLock);
        files = p->exportFiles;
        vocalLength = p->studioVocalSamples.size();
        trim = p->studioVocalTrim;
        for (const auto& take : p->takeSteps)
            for (const ArrangementStep& step : take)
                for (int s = 0; s < 4; ++s)
                    for (int k = 0; k < SectionNotes::kMaxNotes; ++k)
                        if (const int n = step.sectionNotes.notes[static_cast<std::size_t>(s)][static_cast<std::size_t>(k)];
                            n >= 0)
                            arranged[static_cast<std::size_t>(s)].insert(n % 12);
    }
    ASSERT_GE(files.size(), 3u);
    const juce::File music = juce::File::getSpecialLocation(juce::File::userMusicDirectory);
    EXPECT_TRUE(files[0].file.isAChildOf(music)) << files[0].file.getFullPathName();
    EXPECT_EQ(files[0].name, "Full Choir");

    WavData full;
    ASSERT_TRUE(readWav(files[0].file.getFullPathName().toStdString(), full));
    ASSERT_EQ(full.channels.size(), 2u);
    // The vocal and four seconds of the choir's tail, the sung span placed where it lay in the take (a negative
    // trim drops the front).
    EXPECT_EQ(static_cast<std::int64_t>(full.channels[0].size()),
              static_cast<std::int64_t>(vocalLength) + 4 * 48000 + trim);
    float peak = 0.0f;
    for (const auto& channel : full.channels)
        for (float v : channel)
            peak = std::max(peak, std::abs(v));
    EXPECT_LT(peak, 0.99f) << "clipped";
    // Sung through: every second of the vocal but its first and last holds the choir.
    for (std::size_t second = 1; second + 1 < vocalLength / 48000; ++second)
        EXPECT_GT(rms(full.channels[0], second * 48000, (second + 1) * 48000), 1e-3) << "second " << second;

    // The first section's stem sings the section's arranged notes.
    WavData section;
    ASSERT_TRUE(readWav(files[1].file.getFullPathName().toStdString(), section));
    std::vector<float> mono(section.channels[0].size());
    for (std::size_t i = 0; i < mono.size(); ++i)
        mono[i] = 0.5f * (section.channels[0][i] + section.channels[1][i]);
    std::vector<float> hz, clarity;
    trackPitch(mono, 48000.0, hz, clarity);
    int voiced = 0, onNotes = 0;
    for (std::size_t f = 0; f < hz.size(); ++f) {
        if (hz[f] <= 0.0f || clarity[f] < 0.8f)
            continue;
        const double midi = 69.0 + 12.0 * std::log2(hz[f] / 440.0);
        const int nearest = static_cast<int>(std::lround(midi));
        ++voiced;
        if (std::abs(midi - nearest) < 0.5 && arranged[0].count(((nearest % 12) + 12) % 12) > 0)
            ++onNotes;
    }
    ASSERT_GT(voiced, 100);
    EXPECT_GT(onNotes, voiced * 8 / 10) << onNotes << " of " << voiced << " voiced frames on arranged notes";
}

} // namespace
} // namespace quillmora
