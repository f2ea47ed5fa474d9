// A check shared by the engine's benchmarks: how many singers really sound over a stretch of blocks, told by
// each singer's own output (the engine's singer tap) rather than by its intended level, so a benchmark whose
// choir is silent cannot report the speed of the lead passing through.
#pragma once

#include "engine/ChoirEngine.h"
#include "engine/PhraseCache.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace quillmora::bench {

// A singer sounds when its output over the stretch has an RMS above -60 dBFS.
constexpr double kSoundingRms = 1.0e-3;

// Runs `blocks` (a callable that renders some engine blocks) with the tap installed and returns how many
// singers sounded in it. The tap is removed again so the timed loop never pays for it.
template <typename Blocks>
int soundingSingers(ChoirEngine& engine, Blocks&& blocks) {
    std::array<double, ChoirEngine::kSingers> energy{};
    std::array<std::int64_t, ChoirEngine::kSingers> samples{};
    engine.singerTap = [&](int singer, const float* x, int count, std::int64_t) {
        if (singer < 0 || singer >= ChoirEngine::kSingers)
            return;
        double sum = 0.0;
        for (int k = 0; k < count; ++k)
            sum += static_cast<double>(x[k]) * static_cast<double>(x[k]);
        energy[static_cast<std::size_t>(singer)] += sum;
        samples[static_cast<std::size_t>(singer)] += count;
    };
    blocks();
    engine.singerTap = nullptr;
    int sounding = 0;
    for (int i = 0; i < ChoirEngine::kSingers; ++i) {
        const auto n = static_cast<double>(samples[static_cast<std::size_t>(i)]);
        if (n > 0.0 && energy[static_cast<std::size_t>(i)] / n > kSoundingRms * kSoundingRms)
            ++sounding;
    }
    return sounding;
}

// The benchmark library reports a skipped benchmark but still ends with status 0; a failed claim must also
// fail the program, so scripts that run the benchmarks notice.
struct FailedClaims {
    bool any = false;
    ~FailedClaims() {
        if (any) {
            std::fputs("a benchmark measured fewer singing singers than it claims\n", stderr);
            std::_Exit(1);
        }
    }
};
inline FailedClaims failedClaims;

// How many tracks of a rendered phrase cache sound (RMS above the same threshold over the whole track).
inline int soundingTracks(const PhraseCache& cache) {
    int sounding = 0;
    for (int i = 0; i < PhraseCache::kTracks; ++i) {
        const std::vector<float>& t = cache.track(i);
        double sum = 0.0;
        for (float x : t)
            sum += static_cast<double>(x) * static_cast<double>(x);
        if (!t.empty() && sum / static_cast<double>(t.size()) > kSoundingRms * kSoundingRms)
            ++sounding;
    }
    return sounding;
}

// Reports the count as the counter "sounding" and fails the benchmark with an error when fewer singers sound
// than it claims to measure. Returns whether the claim holds.
inline bool claimSounding(benchmark::State& state, int sounding, int claimed) {
    state.counters["sounding"] = static_cast<double>(sounding);
    if (sounding >= claimed)
        return true;
    failedClaims.any = true;
    state.SkipWithError((std::to_string(sounding) + " of the " + std::to_string(claimed) +
                         " singers it claims sound: the measurement would not be of a singing choir")
                            .c_str());
    return false;
}

} // namespace quillmora::bench
