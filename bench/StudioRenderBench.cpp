// A whole studio render with the STUDIO voice (no AI singer), from the captured performance to the finished
// cache. Takes: the demo (the built-in lead sung and analysed, 24 singers), and the demo's voice sung again
// and again to 15, 60 and 180 s and analysed as a learned take is, so that the timeline is exactly as long as
// the lead, with 48 singers; each with one, three and six workers and with the render's automatic count
// (argument 0). The voices are generated files (a full-size content encoder and small timbre profiles).
// "x_realtime" is seconds of rendered voice (the length of the cache's tracks, lead plus tail) per second of
// computing; "rendered_s" is that length, and "guides_s", "content_s" and "singing_s" the wall times of the
// render's three stages in the last run.
//
// The peak memory of the render is measured in a fresh process per case (the program runs itself), so that
// neither other benchmarks nor the allocator's history weigh: "peak_MB" is the process's peak resident size
// during the render, "render_MB" that peak above the resident size just before the render, and "after_MB" the
// resident size once the result has been released and the free pages handed back (as the processor does after
// every job), against the same starting point. Takes of 15, 60 and 180 s
// with 48 singers (automatic) and 96 (24 a section), on the automatic worker count.

#include "studio/StudioRender.h"

#include "harmony/CapturedPerformance.h"
#include "tests/support/StudioTestVoices.h"
#include "voices/DemoVocal.h"
#include "voices/SingerSourceBank.h"

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace quillmora;
using namespace quillmora::studio;

constexpr double kRate = 48000.0;
constexpr const char* kChildSwitch = "QUILLMORA_STUDIO_MEMORY_CHILD";

const StudioVoices& voices() {
    static const std::unique_ptr<StudioVoices> v = [] {
        std::string err;
        auto loaded = test::generatedStudioVoices({{"alto", "woman", 62.0f, "Studio A"},
                                                   {"soprano", "woman", 70.0f, "Tarnwell"},
                                                   {"bass", "man", 45.0f, "Studio B"},
                                                   {"tenor", "man", 55.0f, "Studio B"}},
                                                  err);
        return loaded != nullptr ? std::move(loaded) : std::make_unique<StudioVoices>();
    }();
    return *v;
}

struct Take {
    StudioJob job;
    std::unique_ptr<CapturedPerformance> performance;
};

// The demo's voice repeated to `seconds` (0: the demo once) and analysed like a learned take.
std::unique_ptr<Take> makeTake(double seconds, int singers) {
    auto t = std::make_unique<Take>();
    const std::vector<float> voice = renderDemoVocal(demoWeWillRiseAgain(), kRate).audio;
    if (seconds <= 0.0) {
        t->job.lead = voice;
    } else {
        t->job.lead.resize(static_cast<std::size_t>(seconds * kRate));
        for (std::size_t i = 0; i < t->job.lead.size(); ++i)
            t->job.lead[i] = voice[i % voice.size()];
    }
    t->performance = buildPerformance(t->job.lead.data(), static_cast<int>(t->job.lead.size()), kRate, {});
    t->job.params.source = 1; // CAPTURED
    t->job.params.mode = 1;   // ARRANGE
    t->job.leadRate = kRate;
    if (singers == 96) {
        for (SectionParams& s : t->job.params.sections)
            s.people = 24;
    } else {
        t->job.params.people = singers;
    }
    return t;
}

const Take& demo() {
    static const std::unique_ptr<Take> t = makeTake(0.0, 24);
    return *t;
}

const Take& take(int seconds) {
    static std::unique_ptr<Take> takes[3];
    const int i = seconds == 15 ? 0 : seconds == 60 ? 1 : 2;
    if (!takes[i])
        takes[i] = makeTake(seconds, 48);
    return *takes[i];
}

std::shared_ptr<const SingerSourceBank> bank() {
    static const auto b =
        std::shared_ptr<const SingerSourceBank>(SingerSourceBank::createDevelopmentBank(12, 0x71e0b5c3));
    return b;
}

double renderedSeconds(const PhraseCache& cache) {
    std::size_t longest = 0;
    for (int s = 0; s < PhraseCache::kTracks; ++s)
        longest = std::max(longest, cache.track(s).size());
    return static_cast<double>(longest) / kRate;
}

void render(benchmark::State& state, const Take& take) {
    setenv("QUILLMORA_STUDIO_NO_AI", "1", 1);
    StudioJob job = take.job;
    job.threads = static_cast<int>(state.range(0));
    double rendered = 0.0;
    StudioResult last;
    for (auto _ : state) {
        StudioResult r =
            renderStudio(voices(), job, std::make_unique<CapturedPerformance>(*take.performance), bank(), nullptr);
        if (!r.message.empty() || !r.cache) {
            state.SkipWithError(r.message.empty() ? "no cache" : r.message.c_str());
            break;
        }
        rendered = renderedSeconds(*r.cache);
        benchmark::DoNotOptimize(r.cache.get());
        last.secondsGuides = r.secondsGuides;
        last.secondsContent = r.secondsContent;
        last.secondsSinging = r.secondsSinging;
    }
    state.counters["rendered_s"] = rendered;
    state.counters["guides_s"] = last.secondsGuides;
    state.counters["content_s"] = last.secondsContent;
    state.counters["singing_s"] = last.secondsSinging;
    state.counters["x_realtime"] =
        benchmark::Counter(rendered * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void workers(benchmark::internal::Benchmark* b) {
    b->ArgName("workers");
    for (int w : {1, 3, 6, 0})
        b->Arg(w);
}

void BM_StudioRenderDemo(benchmark::State& state) { render(state, demo()); }
BENCHMARK(BM_StudioRenderDemo)->Apply(workers)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StudioRender15s48Singers(benchmark::State& state) { render(state, take(15)); }
BENCHMARK(BM_StudioRender15s48Singers)->Apply(workers)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StudioRender60s48Singers(benchmark::State& state) { render(state, take(60)); }
BENCHMARK(BM_StudioRender60s48Singers)->Apply(workers)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StudioRender180s48Singers(benchmark::State& state) { render(state, take(180)); }
BENCHMARK(BM_StudioRender180s48Singers)->Apply(workers)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Resident sizes of this process in bytes: the current one and the peak ("VmRSS", "VmHWM").
std::size_t statusBytes(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':')
            return static_cast<std::size_t>(std::strtoull(line.c_str() + n + 1, nullptr, 10)) * 1024;
    return 0;
}

// In the child: the take built, the peak reset, one render, and the three figures written to stdout.
int measureInChild(const char* spec) {
    int seconds = 0, singers = 0;
    if (std::sscanf(spec, "%d,%d", &seconds, &singers) != 2)
        return 2;
    setenv("QUILLMORA_STUDIO_NO_AI", "1", 1);
    keepLargeBlocksMapped(); // as the application does
    const StudioVoices& v = voices();
    const auto t = makeTake(seconds, singers);
    const auto b = bank();
    // Only the render's own growth counts: reset the peak to the current size.
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
    const std::size_t before = statusBytes("VmRSS");
    std::size_t peak = 0;
    {
        StudioResult r = renderStudio(v, t->job, std::make_unique<CapturedPerformance>(*t->performance), b, nullptr);
        peak = statusBytes("VmHWM");
        if (!r.message.empty() || !r.cache)
            return 3;
    }
    returnFreeMemory();
    const std::size_t after = statusBytes("VmRSS");
    std::printf("%zu %zu %zu\n", before, peak, after);
    std::fflush(stdout);
    return 0;
}

// Runs this program again as the measuring child and reads its three figures.
bool measureFresh(int seconds, int singers, std::size_t& before, std::size_t& peak, std::size_t& after) {
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        const std::string spec = std::to_string(seconds) + "," + std::to_string(singers);
        setenv(kChildSwitch, spec.c_str(), 1);
        execl("/proc/self/exe", "studio-memory-child", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    return std::sscanf(text.c_str(), "%zu %zu %zu", &before, &peak, &after) == 3;
}

void BM_StudioRenderPeakMemory(benchmark::State& state) {
    const auto seconds = static_cast<int>(state.range(0));
    const auto singers = static_cast<int>(state.range(1));
    std::size_t before = 0, peak = 0, after = 0;
    for (auto _ : state) {
        if (!measureFresh(seconds, singers, before, peak, after)) {
            state.SkipWithError("the measuring child failed");
            return;
        }
    }
    constexpr double kMB = 1024.0 * 1024.0;
    state.counters["peak_MB"] = static_cast<double>(peak) / kMB;
    state.counters["render_MB"] = static_cast<double>(peak - std::min(peak, before)) / kMB;
    state.counters["after_MB"] = (static_cast<double>(after) - static_cast<double>(before)) / kMB;
}
BENCHMARK(BM_StudioRenderPeakMemory)
    ->ArgNames({"seconds", "singers"})
    ->ArgsProduct({{15, 60, 180}, {48, 96}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The measuring child does its work before the benchmark library starts and leaves.
const bool g_child = [] {
    if (const char* spec = std::getenv(kChildSwitch))
        std::exit(measureInChild(spec));
    return false;
}();

} // namespace
