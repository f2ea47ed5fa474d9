// A whole studio render with the STUDIO voice (no AI singer), listened to: every sung slot of a typed-lyrics
// and of a demo-built take is in the cache, at its guide's pitch and following its guide's level; the dump of
// the cast parts; and the endings the render can reach before it sings.

#include "studio/StudioRender.h"

#include "analysis/PitchTracker.h"
#include "studio/StudioDumps.h"
#include "tests/support/StudioTestVoices.h"
#include "voices/DemoVocal.h"
#include "wav/Wav.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace quillmora::studio {
namespace {

// Runs renderStudio from start to finish on generated voices and measures what was sung against
// the guides it was sung from. The voices and the source bank are built on first use and shared by
// the tests, while a Take serves one render, because its performance is moved into the call.
// Environment switches select the dumps and the AI-free path, so a Switch has to be alive while
// the render runs. Guide and sung track go through the same pitch and level helpers, which makes
// their figures directly comparable. Two further tests check the dump text and the memory report
// without rendering.
constexpr double kRate = 48000.0;

const StudioVoices& voices() {
    static const std::unique_ptr<StudioVoices> v = [] {
        std::string err;
        auto loaded = test::generatedStudioVoices({{"alto", "woman", 62.0f, "Studio A"},
                                                   {"soprano", "woman", 70.0f, "Tarnwell"},
                                                   {"bass", "man", 45.0f, "Studio B"},
                                                   {"tenor", "man", 55.0f, "Studio B"}},
                                                  err);
        // A fatal ASSERT needs a function returning void, so this lambda records the failure and
        // hands out empty voices instead. The reference returned below therefore stays valid even
        // when loading failed.
        EXPECT_NE(loaded, nullptr) << err;
        return loaded != nullptr ? std::move(loaded) : std::make_unique<StudioVoices>();
    }();
    return *v;
}

std::shared_ptr<const SingerSourceBank> bank() {
    static const auto b = std::shared_ptr<const SingerSourceBank>(SingerSourceBank::createDevelopmentBank(6, 0x5e));
    return b;
}

// The job can be reused after a render but the performance cannot: it is null once moved out, and
// a second render needs a new Take.
struct Take {
    std::string name;
    StudioJob job;
    std::unique_ptr<CapturedPerformance> performance;
};

StudioJob baseJob() {
    StudioJob job;
    job.params.source = 1; // CAPTURED
    job.params.mode = 1;   // ARRANGE
    // The tests rely on this count: a render with all sections enabled must report 24 voices, and
    // the dump must list 24 parts.
    job.params.people = 24;
    job.leadRate = kRate;
    job.threads = 4;
    return job;
}

Take typedTake() {
    PerformanceBuildOptions options;
    options.chordText = "C F G C";
    options.secondsPerChord = 0.5;
    Take t{"typed lyrics", baseJob(), buildPerformanceFromLyrics("we will rise again", kRate, options)};
    // Typed words have no recorded lead; the processor sings them from the demo voice.
    t.job.lead = renderDemoVocal(DemoVocalSpec{}, kRate).audio;
    // 1.6 s at 48 kHz is 76800 samples. A longer demo is cut to that and a shorter one is padded
    // with silence.
    t.job.lead.resize(static_cast<std::size_t>(1.6 * kRate));
    return t;
}

Take demoTake() {
    DemoVocalSpec spec;
    spec.syllableSeconds = 0.4;
    const DemoVocal demo = renderDemoVocal(spec, kRate);
    // The performance is analysed from the same samples that become the lead, so the two share one
    // timeline.
    Take t{"demo", baseJob(), buildPerformance(demo.audio.data(), static_cast<int>(demo.audio.size()), kRate, {})};
    t.job.lead = demo.audio;
    return t;
}

// Sets an environment switch for one scope.
struct Switch {
    // Only the pointer is kept, so the name must outlive the switch; the callers pass literals.
    // The value may be a temporary because setenv copies it. On leaving the scope the variable is
    // removed, not put back to an earlier value.
    const char* name;
    Switch(const char* n, const char* value) : name(n) { setenv(n, value, 1); }
    ~Switch() { unsetenv(name); }
};

// The process id keeps test programs running at the same time out of each other's folders. Within
// one process the same name gives the same folder again.
std::string tempFolder(const std::string& what) {
    return (std::filesystem::temp_directory_path() / (what + "_" + std::to_string(getpid()))).string();
}

// Level in dB of 50 ms windows.
std::vector<double> windowLevels(const std::vector<float>& x) {
    const std::size_t w = static_cast<std::size_t>(0.05 * kRate);
    std::vector<double> out;
    // Windows do not overlap, and a remainder shorter than 2400 samples is left out, so tracks of
    // equal length give equally many windows.
    for (std::size_t a = 0; a + w <= x.size(); a += w) {
        double s = 0.0;
        for (std::size_t i = a; i < a + w; ++i)
            s += static_cast<double>(x[i]) * x[i];
        // The small term keeps log10 away from zero: a silent window reads -200 dB, while a mean
        // square of 0.01 reads -20 dB.
        out.push_back(10.0 * std::log10(s / static_cast<double>(w) + 1e-20));
    }
    return out;
}

// Unvoiced frames come back as 0 and are left out before the median is taken, otherwise pauses
// would pull it down. A track with no voiced frame gives 0.
double medianPitch(const std::vector<float>& x) {
    std::vector<float> hz, clarity;
    trackPitch(x, kRate, hz, clarity);
    std::vector<float> voiced;
    for (const float f : hz)
        if (f > 0.0f)
            voiced.push_back(f);
    if (voiced.empty())
        return 0.0;
    // A partial sort is enough to put the middle value in place. With an even count it is the
    // upper of the two middle ones: of four values, the third smallest.
    std::nth_element(voiced.begin(), voiced.begin() + static_cast<std::ptrdiff_t>(voiced.size() / 2), voiced.end());
    return voiced[voiced.size() / 2];
}

TEST(StudioRenderPipelineTest, EverySungSlotIsHeardAtItsGuidesPitchAndLevel) {
    const Switch noAi("QUILLMORA_STUDIO_NO_AI", "1");
    Take takes[] = {typedTake(), demoTake()};
    for (Take& take : takes) {
        const std::string folder = tempFolder("studio_pipeline_guides");
        StudioProgress progress;
        StudioResult r;
        {
            // The inner scope ends the dump with the render, while the folder stays for the
            // comparisons below.
            const Switch dump("QUILLMORA_STUDIO_DUMP", folder.c_str()); // the guides, to listen to beside the voices
            r = renderStudio(voices(), take.job, std::move(take.performance), bank(), &progress);
        }
        ASSERT_EQ(r.message, "") << take.name;
        ASSERT_NE(r.cache, nullptr) << take.name;
        EXPECT_EQ(r.cache->source, "studio");
        EXPECT_NE(r.cache->key, 0u);
        EXPECT_EQ(r.cache->sampleRate, kRate);
        EXPECT_EQ(progress.fraction.load(), 1.0f);
        EXPECT_GT(r.secondsGuides, 0.0);
        EXPECT_GT(r.secondsContent, 0.0);
        EXPECT_GT(r.secondsSinging, 0.0);
        // The total also covers work outside the three timed stages, so it may be larger than
        // their sum; the small allowance is for rounding.
        EXPECT_GE(r.secondsTotal, r.secondsGuides + r.secondsContent + r.secondsSinging - 1e-6);
        ASSERT_EQ(r.voices.size(), 24u) << take.name;

        int previous = -1;
        for (const StudioResult::Voice& v : r.voices) {
            const std::string what = take.name + " slot " + std::to_string(v.slot);
            // Strictly rising slots also rule out a slot reported twice. Starting from -1 lets
            // slot 0 pass.
            EXPECT_GT(v.slot, previous) << what; // slot order
            previous = v.slot;
            // The mixed choir: women in the upper two sections, men in the lower two.
            EXPECT_EQ(v.slot < 48, v.singer == "alto" || v.singer == "soprano") << what << " " << v.singer;
            // No child is among these singers, so no part may have its tract changed.
            EXPECT_EQ(v.tract, 1.0f);

            WavData guide;
            ASSERT_TRUE(readWav(folder + "/" + guideFileName(v.slot), guide)) << what;
            const std::vector<float>& g = guide.channels[0];
            const std::vector<float>& sung = r.cache->track(v.slot);
            // Fatal, because the window loop below uses the guide's window index on the sung
            // levels too.
            ASSERT_EQ(sung.size(), g.size()) << what;

            const double gp = medianPitch(g), sp = medianPitch(sung);
            ASSERT_GT(gp, 0.0) << what;
            // The distance is in cents, 1200 to the octave: 220 Hz sung at 222.5 Hz is about 19.6
            // cents off and just passes. A sung track without pitch has median 0, which gives an
            // infinite distance and fails.
            EXPECT_LT(std::fabs(1200.0 * std::log2(sp / gp)), 20.0) << what << ": " << gp << " Hz sung " << sp;

            // Loud where the guide is loud (within 10 dB in nine windows of ten), silent where it is silent.
            const std::vector<double> gl = windowLevels(g), sl = windowLevels(sung);
            const double loudest = *std::max_element(gl.begin(), gl.end());
            const double sungLoudest = *std::max_element(sl.begin(), sl.end());
            int loud = 0, close = 0, quiet = 0, stillQuiet = 0;
            for (std::size_t k = 0; k < gl.size(); ++k) {
                // Windows between 20 and 60 dB below the guide's loudest are not judged, since
                // fades and note edges are neither clearly loud nor clearly silent.
                if (gl[k] >= loudest - 20.0) {
                    ++loud;
                    // Loud windows are compared in absolute level, so a track that follows the
                    // guide's shape but is 10 dB too soft overall fails.
                    close += std::fabs(sl[k] - gl[k]) < 10.0 ? 1 : 0;
                } else if (gl[k] < loudest - 60.0) {
                    ++quiet;
                    // Silence is measured against the sung track's own loudest window, so a
                    // difference in overall level does not count here.
                    stillQuiet += sl[k] < sungLoudest - 40.0 ? 1 : 0;
                }
            }
            // The integer division rounds the demand down: of 25 loud windows, 22 must be close.
            // Quiet windows have no such allowance and must all stay quiet.
            EXPECT_GE(close, loud * 9 / 10) << what << ": " << close << " of " << loud << " loud windows";
            EXPECT_EQ(stillQuiet, quiet) << what;
        }
        // Slots the guides left silent hold nothing.
        for (int s = 0; s < 96; ++s) {
            const bool guided = std::filesystem::exists(folder + "/" + guideFileName(s));
            // Works in one direction only: a slot with no dumped guide must have an empty track,
            // while a guided slot passes here because the loop above has already measured it.
            EXPECT_TRUE(guided || r.cache->track(s).empty()) << take.name << " " << s;
        }
        // Both takes use the same folder name. A guide file left by the first would make a slot
        // that is silent in the second look guided.
        std::filesystem::remove_all(folder);
    }
}

TEST(StudioRenderPipelineTest, PartsJsonLayout) {
    std::vector<SingerInfo> singers(2);
    singers[0].name = "Ann \"A\"";
    singers[1].name = "Bo";
    std::vector<Part> parts(2);
    parts[0].slot = 7;
    parts[0].kind = 0;
    parts[0].singer = 1;
    // Zero marks an unvoiced frame and keeps its place in the list. The last value shows the
    // rounding to six significant digits, 246.94165 becoming 246.942.
    parts[0].f0 = {220.0f, 0.0f, 246.94165f};
    parts[1].slot = 95;
    parts[1].kind = 9; // unknown kinds write "woman"
    parts[1].singer = 0;
    parts[1].tract = 1.2f;
    // The frame figures follow a 44.1 kHz grid with 512 samples a frame, whatever the sample rate
    // given: 44100 / 512 is 86.1328 frames a second, and half a frame, 256 / 44100, is 0.00580499
    // s. Singer names are looked up by index, so the first part gets the second singer.
    EXPECT_EQ(partsJson(parts, singers, 48000.0),
              "{\"sampleRate\": 48000, \"f0FrameRate\": 86.1328, \"f0FrameOffset\": 0.00580499, \"parts\": [\n"
              "  { \"slot\": 7, \"guide\": \"guide_07.wav\", \"singer\": \"Bo\", \"kind\": \"woman\", \"tract\": 1, "
              "\"f0\": [220,0,246.942] },\n"
              "  { \"slot\": 95, \"guide\": \"guide_95.wav\", \"singer\": \"Ann \"A\"\", \"kind\": \"woman\", "
              "\"tract\": 1.2, \"f0\": [] }\n"
              "]}\n");
    parts[0].kind = 1;
    parts[1].kind = 2;
    const std::string kinds = partsJson(parts, singers, 44100.0);
    EXPECT_NE(kinds.find("\"kind\": \"man\""), std::string::npos);
    EXPECT_NE(kinds.find("\"kind\": \"child\""), std::string::npos);
    // Without parts the list is still closed properly, leaving one blank line between the
    // brackets.
    EXPECT_EQ(partsJson({}, singers, 44100.0),
              "{\"sampleRate\": 44100, \"f0FrameRate\": 86.1328, \"f0FrameOffset\": 0.00580499, \"parts\": [\n\n]}\n");
    EXPECT_EQ(guideFileName(7), "guide_07.wav");
    EXPECT_EQ(guideFileName(95), "guide_95.wav");
}

// A file that cannot be opened reads as empty text, so a missing dump shows up as a failed
// comparison in the test.
std::string readText(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(StudioRenderPipelineTest, DumpOnlyWritesThePartsAndEndsTheRender) {
    // Neither of the nested folders exists yet, so the render has to create the whole path.
    const std::string folder = tempFolder("studio_pipeline_dump") + "/deeper/still";
    Take take = typedTake();
    StudioResult r;
    {
        const Switch dump("QUILLMORA_STUDIO_DUMP", folder.c_str());
        const Switch only("QUILLMORA_STUDIO_DUMP_ONLY", ""); // set, even empty
        r = renderStudio(voices(), take.job, std::move(take.performance), bank(), nullptr);
    }
    EXPECT_EQ(r.message, "dump only");
    EXPECT_EQ(r.cache, nullptr);
    // Time spent on content shows that the render stops after that stage and not straight after
    // the guides.
    EXPECT_GT(r.secondsContent, 0.0);
    const std::string json = readText(folder + "/parts.json");
    EXPECT_EQ(json.rfind("{\"sampleRate\": 48000, ", 0), 0u) << json.substr(0, 80);
    int partLines = 0;
    // Each part starts on its own line, so the newline before the brace is part of the search text
    // and the header line is not counted.
    for (std::size_t at = json.find("\n  { \"slot\": "); at != std::string::npos;
         at = json.find("\n  { \"slot\": ", at + 1))
        ++partLines;
    EXPECT_EQ(partLines, 24);
    // The guide names still appear in parts.json, but a dump-only run writes no guide audio beside
    // it.
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        EXPECT_EQ(entry.path().extension(), ".json") << entry.path();
    // Removes the top folder, since the dump went two levels below it.
    std::filesystem::remove_all(tempFolder("studio_pipeline_dump"));

    // An empty dump folder dumps nothing, and then "dump only" has no effect.
    take = typedTake();
    const Switch dump("QUILLMORA_STUDIO_DUMP", "");
    const Switch only("QUILLMORA_STUDIO_DUMP_ONLY", "1");
    r = renderStudio(voices(), take.job, std::move(take.performance), bank(), nullptr);
    EXPECT_EQ(r.message, "");
}

TEST(StudioRenderPipelineTest, ALeadTooShortForContent) {
    Take take = typedTake();
    take.job.lead.resize(300); // 100 samples at 16 kHz: no content frame
    const StudioResult r = renderStudio(voices(), take.job, std::move(take.performance), bank(), nullptr);
    EXPECT_EQ(r.message, "the lead is too short");
    // The guides have already run by the time the lead is found too short, so this ending comes
    // later than the checks on an empty lead.
    EXPECT_GT(r.secondsGuides, 0.0);
    EXPECT_EQ(r.cache, nullptr);
}

TEST(StudioRenderPipelineTest, AChoirWithNoSungTrackSucceedsWithNothingInIt) {
    Take take = typedTake();
    for (SectionParams& section : take.job.params.sections)
        section.enable = false;
    const StudioResult r = renderStudio(voices(), take.job, std::move(take.performance), bank(), nullptr);
    EXPECT_EQ(r.message, "");
    // An empty choir is a success: there is a cache with 96 empty tracks, unlike the failed
    // endings, which return none.
    ASSERT_NE(r.cache, nullptr);
    EXPECT_TRUE(r.voices.empty());
    for (int s = 0; s < 96; ++s)
        EXPECT_TRUE(r.cache->track(s).empty()) << s;
}

TEST(StudioRenderPipelineTest, ContentComputedAheadIsUsedAsItIs) {
    Take take = typedTake();
    // Content of the wrong length would be cut to what it holds: two frames claimed, one present.
    const std::vector<float> ahead(768, 0.0f);
    // The job holds only the address, so the vector must live until the render returns.
    take.job.contentAhead = &ahead;
    take.job.contentAheadFrames = 2;
    StudioResult r = renderStudio(voices(), take.job, std::move(take.performance), bank(), nullptr);
    EXPECT_EQ(r.message, "");
    EXPECT_EQ(r.voices.size(), 24u);
}

TEST(StudioRenderPipelineTest, MemoryMemoReadsTheProcessFigures) {
    double resident = 0.0, peak = 0.0;
    memoryFigures(resident, peak);
    EXPECT_GT(resident, 0.0);
    EXPECT_GE(peak, resident);
    // The figures are in GB. A value reported in kB or MB by mistake would normally break this
    // limit.
    EXPECT_LT(peak, 1024.0);

    testing::internal::CaptureStdout();
    memo("start");
    // Without the profile switch memo prints nothing. The switch below is set to an empty value,
    // and being set is enough.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const Switch profile("QUILLMORA_STUDIO_PROFILE", "");
    testing::internal::CaptureStdout();
    memo("parts prepared");
    const std::string line = testing::internal::GetCapturedStdout();
    // The label padded to 28 characters, then the two figures.
    const std::string prefix = "  memory parts prepared" + std::string(14, ' ') + " ";
    double a = -1.0, b = -1.0;
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    ASSERT_EQ(std::sscanf(line.c_str() + prefix.size(), "%lf GB (most so far %lf GB)", &a, &b), 2) << line;
    EXPECT_GT(a, 0.0);
    // The printed figures are rounded, so the peak may appear slightly below the current size.
    EXPECT_GE(b, a - 0.01);
    EXPECT_EQ(line.back(), '\n');
}

} // namespace
} // namespace quillmora::studio
