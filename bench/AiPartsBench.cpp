// A whole studio render of a 48-singer, 8 s typed-lyrics take with the stand-in AI singer (a "sing" package
// that sings its pitch as a sine), every part sung by its AI singer against the faster plan with 10 AI-sung
// parts and the rest made from them. The stand-in costs almost nothing per chunk, so the figures show what the
// render spends around the neural singer: preparation, shaping, the plan and the made parts' reading. The
// "x_realtime" counter is seconds of performance rendered per second of computing.

#include "studio/StudioRender.h"

#include "harmony/CapturedPerformance.h"
#include "studio/ProductFolders.h"
#include "tests/support/AiSingerPackage.h"
#include "tests/support/QvwContentModel.h"
#include "tests/support/StudioProfilesFile.h"
#include "voices/DemoVocal.h"
#include "voices/SingerSourceBank.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

using namespace quillmora;
using namespace quillmora::studio;
namespace fs = std::filesystem;

constexpr double kRate = 48000.0;
constexpr double kSeconds = 8.0;

const StudioVoices& voices() {
    static const std::unique_ptr<StudioVoices> v = [] {
        const fs::path root = fs::temp_directory_path() / ("ai_parts_bench_" + std::to_string(getpid()));
        fs::create_directories(root / "home");
        setenv("HOME", (root / "home").c_str(), 1);
        setenv("XDG_CACHE_HOME", (root / "home" / "cache").c_str(), 1);
        setenv("QUILLMORA_STUDIO_NO_CHUNK_CACHE", "1", 1);
        setStudioProduct("Pellavine 2", true);
        const fs::path folder = root / "voices";
        fs::create_directories(folder);
        test::AiSingerFixture fixture;
        fixture.singers = {"alto", "soprano", "bass", "tenor"};
        auto out = std::make_unique<StudioVoices>();
        std::string err;
        const bool ok = test::writeContentModel((folder / "content.qvw").string(), 0x2b) &&
                        test::writeStudioProfiles((folder / "profiles.qvw").string(),
                                                  {{"alto", "woman", 62.0f, "Studio A"},
                                                   {"soprano", "woman", 70.0f, "Tarnwell"},
                                                   {"bass", "man", 45.0f, "Studio B"},
                                                   {"tenor", "man", 55.0f, "Studio B"}}) &&
                        fixture.write(folder / "ai") && out->load(folder.string(), err);
        fs::remove_all(root);
        return ok ? std::move(out) : std::make_unique<StudioVoices>();
    }();
    return *v;
}

void render(benchmark::State& state) {
    PerformanceBuildOptions options;
    options.chordText = "C Am F G C F G C";
    options.secondsPerChord = 1.0;
    const auto performance = buildPerformanceFromLyrics("we will rise again and sing\nthe morning light", kRate, options);
    const auto bank = std::shared_ptr<const SingerSourceBank>(SingerSourceBank::createDevelopmentBank(12, 0x71e0b5c3));
    StudioJob job;
    job.params.source = 1; // CAPTURED
    job.params.mode = 1;   // ARRANGE
    job.params.people = 48;
    const std::vector<float> voice = renderDemoVocal(demoWeWillRiseAgain(), kRate).audio;
    job.lead.resize(static_cast<std::size_t>(kSeconds * kRate));
    for (std::size_t i = 0; i < job.lead.size(); ++i)
        job.lead[i] = voice[i % voice.size()];
    job.leadRate = kRate;
    job.threads = 3;
    job.aiSungParts = static_cast<int>(state.range(0));
    for (auto _ : state) {
        StudioResult r = renderStudio(voices(), job, std::make_unique<CapturedPerformance>(*performance), bank,
                                      nullptr);
        if (!r.message.empty()) {
            state.SkipWithError(r.message.c_str());
            break;
        }
        benchmark::DoNotOptimize(r.cache);
    }
    state.counters["x_realtime"] =
        benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

} // namespace

// 0: every part sung by its AI singer; 10: the faster plan.
BENCHMARK(render)->Arg(0)->Arg(10)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
