#pragma once

// Streaming studio renders for the tests: studio voices with the stand-in AI singer (its pitch sung as a sine,
// chunks of 6 s) and the chunk cache on in a temporary folder, and a 20 s typed take long enough for a second
// start at a listening position of 20 s. A test fixture only.

#include "studio/StudioRender.h"

#include "harmony/CapturedPerformance.h"
#include "studio/ProductFolders.h"
#include "tests/support/AiSingerPackage.h"
#include "tests/support/QvwContentModel.h"
#include "tests/support/StudioProfilesFile.h"
#include "voices/DemoVocal.h"
#include "voices/SingerSourceBank.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quillmora::test {

inline constexpr double kStreamRate = 48000.0;
inline constexpr int kStreamChunkFrames = 600;

// Removes the fixture's folder when the program ends.
struct StreamingFolder {
    std::filesystem::path root;
    ~StreamingFolder() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

// Writes the voices into `root` and loads them, with the chunk cache in `root`/chunks; null when anything
// fails or the chunk cache cannot be used.
inline std::unique_ptr<studio::StudioVoices> makeStreamingVoices(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    fs::create_directories(root / "home");
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / "home" / "cache").c_str(), 1);
    setenv("QUILLMORA_STUDIO_CHUNK_CACHE", (root / "chunks").c_str(), 1);
    unsetenv("QUILLMORA_STUDIO_NO_CHUNK_CACHE");
    studio::setStudioProduct("Pellavine 2", true);
    const fs::path voicesFolder = root / "voices";
    fs::create_directories(voicesFolder);
    AiSingerFixture fixture;
    fixture.chunkFrames = kStreamChunkFrames;
    fixture.singers = {"w_alto", "w_soprano", "m_bass", "m_tenor"};
    const std::vector<ProfileSinger> singers = {
        {"w_alto", "woman", 62.0f, "Studio A"},
        {"w_soprano", "woman", 70.0f, "Tarnwell"},
        {"m_bass", "man", 45.0f, "Studio B"},
        {"m_tenor", "man", 55.0f, "Studio B"},
    };
    auto out = std::make_unique<studio::StudioVoices>();
    std::string err;
    const bool ok = writeContentModel((voicesFolder / "content.qvw").string(), 0x2b) &&
                    writeStudioProfiles((voicesFolder / "profiles.qvw").string(), singers) &&
                    fixture.write(voicesFolder / "ai") && out->load(voicesFolder.string(), err);
    if (!ok || !out->aiSinger.isLoaded() || !out->aiSinger.chunkCacheOn())
        return nullptr;
    return out;
}

// The voices of one test program, in a folder removed when the program ends.
inline const studio::StudioVoices& streamingVoices() {
    static StreamingFolder folder{std::filesystem::temp_directory_path() /
                                  ("studio_streaming_" + std::to_string(getpid()))};
    static const std::unique_ptr<studio::StudioVoices> v = [] {
        auto loaded = makeStreamingVoices(folder.root);
        return loaded != nullptr ? std::move(loaded) : std::make_unique<studio::StudioVoices>();
    }();
    return *v;
}

inline std::shared_ptr<const SingerSourceBank> streamingBank() {
    static const auto b = std::shared_ptr<const SingerSourceBank>(SingerSourceBank::createDevelopmentBank(6, 0x77));
    return b;
}

// The take: ten chords of 2 s and the demo voice again and again as the lead.
inline std::unique_ptr<CapturedPerformance> streamingPerformance() {
    PerformanceBuildOptions options;
    options.chordText = "C F G C Am F G C F C";
    options.secondsPerChord = 2.0;
    return buildPerformanceFromLyrics("we will rise again\nand sing the morning light\nwe will rise again\n"
                                      "and sing the morning light\n",
                                      kStreamRate, options);
}

// Content "computed ahead" for the lead, so that the renders skip the encoder: a pattern that changes every
// half second, 768 values a frame at 50 frames a second.
inline const std::vector<float>& streamingContent(int& frames) {
    static const std::vector<float> content = [] {
        std::vector<float> c(static_cast<std::size_t>(19.5 * 50) * 768);
        for (std::size_t i = 0; i < c.size(); ++i) {
            const std::size_t frame = i / 768, k = i % 768;
            c[i] = static_cast<float>(0.5 * std::sin(0.013 * static_cast<double>(k + 1) * static_cast<double>(frame / 25 + 1)));
        }
        return c;
    }();
    frames = static_cast<int>(content.size() / 768);
    return content;
}

inline studio::StudioJob streamingJob(int people) {
    static const std::vector<float> voice = renderDemoVocal(DemoVocalSpec{}, kStreamRate).audio;
    studio::StudioJob job;
    job.params.source = 1; // CAPTURED
    job.params.mode = 1;   // ARRANGE
    job.params.people = people;
    job.lead.resize(static_cast<std::size_t>(19.5 * kStreamRate));
    for (std::size_t i = 0; i < job.lead.size(); ++i)
        job.lead[i] = voice[i % voice.size()];
    job.leadRate = kStreamRate;
    job.threads = 4;
    job.aiSungParts = 0;
    job.contentAhead = &streamingContent(job.contentAheadFrames);
    return job;
}

} // namespace quillmora::test
