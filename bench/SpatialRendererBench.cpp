// Cost of staging the whole choir: one second of audio at 48 kHz in 128-sample blocks through the choir's
// spatial renderer, with 96 singers and the four section body layers all singing, the configuration pushed
// every block as the engine does, and the room bus with its late tail. "x_realtime" is seconds of audio per
// second of processing, so 1 / x_realtime is the share of one core the whole stage takes.
//
// Still: everyone stands where the stage put them. Moving: every singer takes a small step every 40 ms, so
// taps are recomputed and change-overs run most of the time. Level ride: the main level changes every block
// (a fader being moved), so every slot is recomputed and glides its gains all the time. Silent: every slot
// placed, nothing sung.

#include "spatial/SpatialRenderer.h"
#include "tests/support/TrackerSignals.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

using namespace quillmora;

namespace {

constexpr double kRate = 48000.0;
constexpr int kBlock = 128;
constexpr int kBlocksPerSecond = static_cast<int>(kRate) / kBlock;

// Rows of a section block on a classical stage: sopranos and altos in front, tenors and basses behind.
Vec3 seat(int slot) {
    if (slot >= 96) {
        const int s = slot - 96;
        return {-3.0f + 2.0f * static_cast<float>(s), 4.5f, 1.6f};
    }
    const int section = slot / 24;
    const int k = slot % 24;
    const float cx = (section % 2 == 0 ? -2.4f : 2.4f);
    const float y0 = section < 2 ? 3.0f : 6.6f;
    return {cx + 0.75f * static_cast<float>(k % 7 - 3), y0 + 0.9f * static_cast<float>(k / 7),
            1.6f + 0.2f * static_cast<float>(k / 7)};
}

int sectionOf(int slot) { return slot >= 96 ? slot - 96 : slot / 24; }

void stage(benchmark::State& state, bool moving, bool singing, bool ridingLevel = false) {
    SpatialRenderer r;
    r.prepare(kRate, kBlock);
    const auto voice = test::whiteNoise(static_cast<std::size_t>(kRate), 0.2f, 17);
    std::vector<float> silence(kBlock, 0.0f);
    std::vector<float> out(10 * kBlock);
    float* sections[4][2];
    for (int s = 0; s < 4; ++s)
        for (int c = 0; c < 2; ++c)
            sections[s][c] = out.data() + (2 * s + c) * kBlock;
    float* room[2] = {out.data() + 8 * kBlock, out.data() + 9 * kBlock};
    Vec3 centres[4] = {{-2.4f, 3.9f, 1.8f}, {2.4f, 3.9f, 1.8f}, {-2.4f, 7.5f, 1.8f}, {2.4f, 7.5f, 1.8f}};
    const RoomSettings roomSettings{};
    MicSettings mics{};
    long block = 0;
    for (auto _ : state) {
        for (int b = 0; b < kBlocksPerSecond; ++b, ++block) {
            if (ridingLevel)
                mics.mainlevel = 0.8f + 0.2f * std::sin(0.01f * static_cast<float>(block));
            r.setRoom(roomSettings);
            r.setMics(mics);
            r.setStage(centres, 8.7f, 4.65f);
            for (int i = 0; i < SpatialRenderer::kSlots; ++i) {
                Vec3 p = seat(i);
                if (moving)
                    p.x += 0.05f * static_cast<float>(((block + i) / 15) % 2);
                if (moving || block == 0) {
                    const float d = std::sqrt(p.x * p.x + p.y * p.y);
                    r.setSingerPosition(i, sectionOf(i), p, {-p.x / d, -p.y / d, 0.0f}, false);
                }
                const std::size_t offset =
                    (static_cast<std::size_t>(b) * kBlock + static_cast<std::size_t>(i) * 4801) % (voice.size() - kBlock);
                r.renderSinger(i, singing ? voice.data() + offset : silence.data(), kBlock);
            }
            r.finishBlock(sections, room, kBlock);
            benchmark::DoNotOptimize(out.data());
        }
        benchmark::ClobberMemory();
    }
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_WholeStageStill1s(benchmark::State& state) { stage(state, false, true); }
BENCHMARK(BM_WholeStageStill1s)->Unit(benchmark::kMillisecond);

void BM_WholeStageMoving1s(benchmark::State& state) { stage(state, true, true); }
BENCHMARK(BM_WholeStageMoving1s)->Unit(benchmark::kMillisecond);

void BM_WholeStageLevelRide1s(benchmark::State& state) { stage(state, false, true, true); }
BENCHMARK(BM_WholeStageLevelRide1s)->Unit(benchmark::kMillisecond);

void BM_WholeStageSilent1s(benchmark::State& state) { stage(state, false, false); }
BENCHMARK(BM_WholeStageSilent1s)->Unit(benchmark::kMillisecond);

} // namespace
