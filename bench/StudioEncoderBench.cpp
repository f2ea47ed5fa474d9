// The content encoder per second of 16 kHz audio (frames per second and multiples of real time), on one
// thread and through the windowed path on several, and the matrix product it rests on against the
// machine's peak.
//
// Peak estimate: cores x clock x FMA width x 2 FMA units x 2 flops per FMA, the clock from /proc/cpuinfo
// ("cpu MHz", else cpufreq's maximum) and the width from the widest vector FMA the processor offers (16
// floats with AVX-512, 8 with AVX2 and FMA, 4 otherwise). The BLAS may use a narrower kernel than the
// processor offers; its kernel name is printed in the context, and "of kernel peak" rates the product
// against the peak at the kernel's width.

#include "studio/Blas.h"
#include "studio/ContentEncoder.h"

#include "tests/support/QvwContentModel.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace {

using quillmora::studio::ContentEncoder;
namespace blas = quillmora::studio::blas;

const ContentEncoder& encoder() {
    static const std::unique_ptr<ContentEncoder> e = [] {
        const auto path = std::filesystem::temp_directory_path() / "quillmora-bench-content.qvw";
        quillmora::test::writeContentModel(path.string(), 20261227);
        auto enc = std::make_unique<ContentEncoder>();
        std::string err;
        if (!enc->load(path.string(), err))
            std::fprintf(stderr, "content encoder: %s\n", err.c_str());
        std::filesystem::remove(path);
        return enc;
    }();
    return *e;
}

std::vector<float> sungAudio(int seconds) {
    std::vector<float> a(static_cast<std::size_t>(seconds) * 16000);
    double phase = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        phase += 2.0 * M_PI * (200.0 + 40.0 * std::sin(static_cast<double>(i) / 16000.0)) / 16000.0;
        a[i] = static_cast<float>(0.3 * std::sin(phase) + 0.1 * std::sin(3.0 * phase));
    }
    return a;
}

double clockGHz() {
    std::ifstream info("/proc/cpuinfo");
    for (std::string line; std::getline(info, line);)
        if (line.rfind("cpu MHz", 0) == 0)
            return std::stod(line.substr(line.find(':') + 1)) / 1000.0;
    std::ifstream max("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq");
    double khz = 0.0;
    return max >> khz ? khz / 1e6 : 0.0;
}

int fmaWidth() {
    if (__builtin_cpu_supports("avx512f"))
        return 16;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
        return 8;
    return 4;
}

// Floats per FMA of the BLAS kernel, judged by its name.
int kernelWidth() {
    const std::string k = blas::kernelName();
    if (k.find("SkylakeX") != std::string::npos || k.find("Cooperlake") != std::string::npos ||
        k.find("SapphireRapids") != std::string::npos || k.find("Zen4") != std::string::npos)
        return 16;
    if (k.find("Haswell") != std::string::npos || k.find("Zen") != std::string::npos)
        return 8;
    return 4;
}

double corePeakGflops(int width) {
    return clockGHz() * width * 2.0 * 2.0;
}

void encodeSeconds(benchmark::State& state) {
    const int seconds = static_cast<int>(state.range(0));
    const std::vector<float> audio = sungAudio(seconds);
    const ContentEncoder& enc = encoder(); // loaded before the clock starts
    int frames = 0;
    for (auto _ : state) {
        std::vector<float> f = enc.encode(audio.data(), static_cast<int>(audio.size()), frames);
        benchmark::DoNotOptimize(f.data());
    }
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames) * state.iterations(),
                                                    benchmark::Counter::kIsRate);
    state.counters["x realtime"] = benchmark::Counter(static_cast<double>(seconds) * state.iterations(),
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(encodeSeconds)->Arg(1)->Arg(10)->Arg(30)->Unit(benchmark::kMillisecond)->UseRealTime();

// One 30 s window with its layers shared among threads.
void encodeWindowThreads(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const std::vector<float> audio = sungAudio(30);
    const ContentEncoder& enc = encoder();
    int frames = 0;
    for (auto _ : state) {
        std::vector<float> f = enc.encode(audio.data(), static_cast<int>(audio.size()), frames, threads);
        benchmark::DoNotOptimize(f.data());
    }
    state.counters["x realtime"] = benchmark::Counter(30.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(encodeWindowThreads)->Arg(1)->Arg(2)->Arg(3)->Arg(6)->Arg(12)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// 60 s of audio in three windows, on one thread, on as many as there are windows, and on more, which the
// windows share among their layers.
void encodeLongThreads(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const std::vector<float> audio = sungAudio(60);
    const ContentEncoder& enc = encoder();
    int frames = 0;
    for (auto _ : state) {
        std::vector<float> f = enc.encodeLong(audio, frames, threads);
        benchmark::DoNotOptimize(f.data());
    }
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames) * state.iterations(),
                                                    benchmark::Counter::kIsRate);
    state.counters["x realtime"] = benchmark::Counter(60.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(encodeLongThreads)->Arg(1)->Arg(3)->Arg(6)->Arg(12)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The encoder's product shapes for a 30 s window (1499 frames): projections, the feed-forward layer, one
// block of attention scores. With several benchmark threads each multiplies its own matrices at once.
void sgemmRate(benchmark::State& state) {
    const int M = static_cast<int>(state.range(0)), N = static_cast<int>(state.range(1)),
              K = static_cast<int>(state.range(2));
    std::vector<float> A(static_cast<std::size_t>(M) * K, 0.01f), B(static_cast<std::size_t>(N) * K, 0.02f),
        C(static_cast<std::size_t>(M) * N);
    for (auto _ : state) {
        blas::sgemm(false, true, M, N, K, 1.0f, A.data(), K, B.data(), K, 0.0f, C.data(), N);
        benchmark::DoNotOptimize(C.data());
    }
    const double flops = 2.0 * M * N * K * static_cast<double>(state.iterations());
    state.counters["GFLOPS"] = benchmark::Counter(flops / 1e9, benchmark::Counter::kIsRate);
    const double threads = state.threads();
    state.counters["of machine peak"] = benchmark::Counter(flops / 1e9 / (threads * corePeakGflops(fmaWidth())),
                                                           benchmark::Counter::kIsRate);
    state.counters["of kernel peak"] = benchmark::Counter(flops / 1e9 / (threads * corePeakGflops(kernelWidth())),
                                                          benchmark::Counter::kIsRate);
}
BENCHMARK(sgemmRate)
    ->Args({1499, 768, 768})
    ->Args({1499, 3072, 768})
    ->Args({256, 1499, 64})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(sgemmRate)
    ->Args({1499, 3072, 768})
    ->Threads(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

const bool kContext = [] {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    benchmark::AddCustomContext("blas kernel", blas::kernelName());
    benchmark::AddCustomContext("peak estimate",
                                std::to_string(cores) + " cores x " + std::to_string(clockGHz()) + " GHz x " +
                                    std::to_string(fmaWidth()) + " floats x 2 FMA units x 2 = " +
                                    std::to_string(cores * corePeakGflops(fmaWidth())) + " GFLOPS (" +
                                    std::to_string(corePeakGflops(fmaWidth())) + " per core; " +
                                    std::to_string(corePeakGflops(kernelWidth())) + " per core at the kernel's width)");
    return true;
}();

} // namespace
