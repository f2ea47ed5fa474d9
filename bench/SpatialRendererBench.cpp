// Cost of staging the whole choir: one second of audio at 48 kHz in 128-sample blocks through the choir's
// spatial renderer, with 96 singers on the default classical stage and the four section body layers all
// singing, the configuration pushed every block as the engine does, and the room bus with its late tail.
// "x_realtime" is seconds of audio per second of processing, so 1 / x_realtime is the share of one core the
// whole stage takes.
//
// Still: everyone stands where the stage put them. Moving: every singer takes a small step every 40 ms, so
// taps are recomputed and change-overs run most of the time. Level ride: the main level changes every block
// (a fader being moved), so every slot is recomputed and glides its gains all the time. Silent: every slot
// placed, nothing sung.

#include "spatial/SpatialRenderer.h"
#include "spatial/StageModel.h"
#include "tests/support/TrackerSignals.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace quillmora;

namespace {

constexpr double kRate = 48000.0;
constexpr int kBlock = 128;
constexpr int kBlocksPerSecond = static_cast<int>(kRate) / kBlock;

// The default classical stage with 24 singers in every section; the body layers stand at the section centres.
struct Stage {
    Vec3 positions[SpatialRenderer::kSlots];
    Vec3 facings[SpatialRenderer::kSlots];
    Vec3 centres[4];
    float maxY = 0.0f;
    float maxAbsX = 0.0f;
};

Stage classicalStage() {
    StageModel model;
    const int counts[4] = {24, 24, 24, 24};
    model.layout(counts, StageSettings{});
    Stage stage;
    for (int i = 0; i < 96; ++i) {
        stage.positions[i] = model.positions[i / 24][i % 24];
        stage.facings[i] = model.facings[i / 24][i % 24];
        stage.maxY = std::max(stage.maxY, stage.positions[i].y);
        stage.maxAbsX = std::max(stage.maxAbsX, std::abs(stage.positions[i].x));
    }
    for (int s = 0; s < 4; ++s) {
        stage.centres[s] = model.centres[s];
        stage.positions[96 + s] = model.centres[s];
        stage.facings[96 + s] = Vec3{0.0f, -1.0f, 0.0f};
    }
    return stage;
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
    const Stage placed = classicalStage();
    const RoomSettings roomSettings{};
    MicSettings mics{};
    long block = 0;
    for (auto _ : state) {
        for (int b = 0; b < kBlocksPerSecond; ++b, ++block) {
            if (ridingLevel)
                mics.mainlevel = 0.8f + 0.2f * std::sin(0.01f * static_cast<float>(block));
            r.setRoom(roomSettings);
            r.setMics(mics);
            r.setStage(placed.centres, placed.maxY, placed.maxAbsX);
            for (int i = 0; i < SpatialRenderer::kSlots; ++i) {
                Vec3 p = placed.positions[i];
                if (moving)
                    p.x += 0.05f * static_cast<float>(((block + i) / 15) % 2);
                if (moving || block == 0)
                    r.setSingerPosition(i, sectionOf(i), p, placed.facings[i], false);
                const std::size_t start = static_cast<std::size_t>(b) * kBlock + static_cast<std::size_t>(i) * 4801;
                const std::size_t offset = start % (voice.size() - kBlock);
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
