#include "engine/OfflineRender.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/EngineBlockTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace quillmora {
namespace {

using test::choirOnlyParams;
using test::preparedEngine;
using Stems = std::array<std::vector<float>, ChoirEngine::kChannels>;

// A lead that sings, so that the lead channels carry more than silence.
std::vector<float> sungLead(std::size_t n) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = 0.2f * std::sin(2.0f * 3.14159265f * 220.0f * static_cast<float>(i) / 48000.0f);
    return x;
}

// Feeds the lead in calls of the sizes drawn, every seat singing from the start, and collects the channels
// with the engine's latency removed.
Stems feedInPieces(ChoirEngine& e, const std::vector<float>& lead, std::size_t length, std::uint64_t seed,
                   int largest) {
    e.reset();
    test::singEverySeat(e);
    const EngineParams params = choirOnlyParams();
    const std::size_t latency = static_cast<std::size_t>(e.blockSize + e.leadDelay + e.slack);
    const std::size_t total = length + latency;
    Stems out;
    for (auto& c : out)
        c.assign(total, 0.0f);
    std::vector<float> in(total, 0.0f);
    std::copy(lead.begin(), lead.end(), in.begin());
    std::uint64_t r = seed;
    std::size_t pos = 0;
    while (pos < total) {
        r ^= r << 13;
        r ^= r >> 7;
        r ^= r << 17;
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(1 + r % static_cast<std::uint64_t>(largest),
                                                                        total - pos));
        float* ptrs[ChoirEngine::kChannels];
        for (int c = 0; c < ChoirEngine::kChannels; ++c)
            ptrs[c] = out[static_cast<std::size_t>(c)].data() + pos;
        e.process(in.data() + pos, nullptr, ptrs, static_cast<int>(n), params, nullptr, 0, TransportInfo{});
        pos += n;
    }
    for (auto& c : out)
        c.erase(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(latency));
    return out;
}

TEST(EngineBlockPipeline, HostBlockSizesDoNotChangeASingleSample) {
    const std::size_t length = 24000;
    const std::vector<float> lead = sungLead(length);
    auto big = preparedEngine(48000.0, 512);
    auto small = preparedEngine(48000.0, 32);
    OfflineJob job = test::singingJob(*big, 0.5);
    job.leadAudio = lead;
    job.blockLength = 512;
    const OfflineResult a = renderOffline(*big, job);
    OfflineJob smallJob = test::singingJob(*small, 0.5);
    smallJob.leadAudio = lead;
    smallJob.blockLength = 32;
    const OfflineResult b = renderOffline(*small, smallJob);
    auto randomSizes = preparedEngine(48000.0, 512);
    const Stems c = feedInPieces(*randomSizes, lead, length, 0x9e3779b97f4a7c15ull, 512);
    auto randomSmall = preparedEngine(48000.0, 32);
    const Stems d = feedInPieces(*randomSmall, lead, length, 0x1234567ull, 32);

    EXPECT_GT(test::rms(a.channels[2]), 1e-4) << "the sopranos sing";
    EXPECT_GT(test::rms(a.channels[12]), 0.1) << "the lead is heard";
    for (int ch = 0; ch < ChoirEngine::kChannels; ++ch) {
        const auto u = static_cast<std::size_t>(ch);
        ASSERT_EQ(a.channels[u].size(), length);
        EXPECT_EQ(a.channels[u], b.channels[u]) << "channel " << ch << ": 512 against 32";
        EXPECT_EQ(a.channels[u], c[u]) << "channel " << ch << ": 512 against random sizes";
        EXPECT_EQ(a.channels[u], d[u]) << "channel " << ch << ": 512 against random sizes up to 32";
    }
}

// Output lags input by the engine block plus the slack; the lead adds its own 0.09 s.
TEST(EngineBlockPipeline, EveryChannelLagsByTheEngineBlockPlusTheSlack) {
    struct Case {
        double rate;
        int host, lag;
    } cases[] = {{48000.0, 512, 128}, {48000.0, 128, 128}, {48000.0, 32, 224}, {44100.0, 1, 255}, {96000.0, 64, 448}};
    for (const Case& c : cases) {
        auto e = preparedEngine(c.rate, c.host);
        const int total = e->leadDelay + c.lag + 600;
        std::vector<float> in(static_cast<std::size_t>(total), 0.0f), lead(in.size(), 0.0f);
        in[0] = 0.5f;
        std::vector<float*> ptrs(ChoirEngine::kChannels, nullptr);
        for (int pos = 0; pos < total; pos += c.host) {
            const int n = std::min(c.host, total - pos);
            ptrs[12] = lead.data() + pos;
            e->process(in.data() + pos, nullptr, ptrs.data(), n, EngineParams{}, nullptr, 0, TransportInfo{});
        }
        const auto at = static_cast<std::size_t>(e->leadDelay + c.lag);
        EXPECT_EQ(lead[at], 0.5f) << c.rate << " " << c.host;
        EXPECT_EQ(lead[at - 1], 0.0f);
    }
}

// With a 32-sample host block a begun block's singers are rendered in shares that grow with the elapsed time
// plus one host block, and the block is finished before its output is due.
TEST(EngineBlockPipeline, ShortHostBlocksSpreadTheSingersOverTheLatency) {
    auto e = preparedEngine(48000.0, 32);
    std::vector<float> in(32, 0.0f);
    const EngineParams p = choirOnlyParams();
    for (int call = 0; call < 4; ++call)
        e->process(in.data(), nullptr, nullptr, 32, p, nullptr, 0, TransportInfo{});
    ASSERT_TRUE(e->blockPending);
    const int count = e->pendingCount;
    ASSERT_EQ(count, 24);
    std::vector<int> done{e->pendingDone};
    for (int call = 0; call < 3; ++call) {
        e->process(in.data(), nullptr, nullptr, 32, p, nullptr, 0, TransportInfo{});
        done.push_back(e->pendingDone);
    }
    EXPECT_EQ(done, (std::vector<int>{6, 12, 18, 24}));
    EXPECT_FALSE(e->blockPending);
    EXPECT_EQ(e->blockStart, 128);
}

// The events the latest engine block applied, then those still waiting.
std::vector<std::int64_t> queuedTimes(const ChoirEngine& e) {
    std::vector<std::int64_t> t;
    for (int i = 0; i < e.midiTakenCount; ++i)
        t.push_back(e.midiTaken[static_cast<std::size_t>(i)].time);
    for (int i = 0; i < e.midiQueueCount; ++i)
        t.push_back(e.midiQueue[static_cast<std::size_t>(i)].time);
    return t;
}

// A call longer than the host block is cut into pieces; events keep their place, early ones land on the
// first sample and late ones on the last, whether or not the call had to be cut.
TEST(EngineBlockPipeline, MidiOffsetsAreClampedIntoTheCallWhetherCutOrNot) {
    const MidiEvent events[] = {{-5, MidiEvent::NoteOn, 60, 100}, {70, MidiEvent::NoteOn, 61, 100},
                                {199, MidiEvent::NoteOff, 61, 0}, {250, MidiEvent::NoteOn, 62, 100}};
    std::vector<float> in(200, 0.0f);
    {
        auto cut = preparedEngine(48000.0, 64);
        cut->process(in.data(), nullptr, nullptr, 200, EngineParams{}, events, 4, TransportInfo{});
        EXPECT_EQ(queuedTimes(*cut), (std::vector<std::int64_t>{0, 70, 199, 199}));
    }
    {
        auto whole = preparedEngine(48000.0, 512);
        whole->process(in.data(), nullptr, nullptr, 200, EngineParams{}, events, 4, TransportInfo{});
        EXPECT_EQ(queuedTimes(*whole), (std::vector<std::int64_t>{0, 70, 199, 199}));
    }
    {
        // More than the queue holds: the rest is dropped.
        std::vector<MidiEvent> many(600);
        auto e = preparedEngine(48000.0, 512);
        e->process(in.data(), nullptr, nullptr, 100, EngineParams{}, many.data(), 600, TransportInfo{});
        EXPECT_EQ(e->midiQueueCount, ChoirEngine::kMidiQueue);
        auto cut = preparedEngine(48000.0, 64);
        cut->process(in.data(), nullptr, nullptr, 100, EngineParams{}, many.data(), 600, TransportInfo{});
        EXPECT_EQ(cut->midiQueueCount, ChoirEngine::kMidiQueue);
    }
}

TEST(EngineBlockPipeline, TheHostPositionAndBeatAnchorFollowTheTransport) {
    auto e = preparedEngine(48000.0, 512);
    std::vector<float> in(512, 0.0f);
    TransportInfo t;
    t.positionValid = true;
    t.samplePosition = 10000;
    t.tempoValid = true;
    t.bpm = 100.0;
    t.ppqPosition = 4.0;
    e->process(in.data(), nullptr, nullptr, 512, EngineParams{}, nullptr, 0, t);
    EXPECT_EQ(e->hostOffset, 10000);
    ASSERT_TRUE(e->tempoAnchorValid);
    EXPECT_EQ(e->anchorSample, 0);
    EXPECT_EQ(e->anchorBpm, 100.0);

    // On time: the anchor stays.
    t.samplePosition += 512;
    t.ppqPosition += 512.0 / (0.6 * 48000.0);
    e->process(in.data(), nullptr, nullptr, 512, EngineParams{}, nullptr, 0, t);
    EXPECT_EQ(e->anchorSample, 0);

    // No valid position: nothing moves.
    TransportInfo lost = t;
    lost.positionValid = false;
    lost.samplePosition = 99999;
    lost.bpm = 140.0;
    e->process(in.data(), nullptr, nullptr, 512, EngineParams{}, nullptr, 0, lost);
    EXPECT_EQ(e->hostOffset, 10000);
    EXPECT_EQ(e->anchorBpm, 100.0);

    // A drift beyond 0.02 beats re-anchors, and so does a new tempo.
    t.samplePosition += 1024;
    t.ppqPosition += 1024.0 / (0.6 * 48000.0) + 0.03;
    e->process(in.data(), nullptr, nullptr, 512, EngineParams{}, nullptr, 0, t);
    EXPECT_EQ(e->anchorSample, 1536);
    t.samplePosition += 512;
    t.ppqPosition += 512.0 / (60.0 / 100.0 * 48000.0);
    t.bpm = 101.0;
    e->process(in.data(), nullptr, nullptr, 512, EngineParams{}, nullptr, 0, t);
    EXPECT_EQ(e->anchorSample, 2048);
    EXPECT_EQ(e->anchorBpm, 101.0);
}

// Broken input samples and parameters never reach a channel as anything but a finite value, and the choir
// sings again once the parameters are sound.
TEST(EngineBlockPipeline, NonFiniteAndHugeInputNeverReachesAChannel) {
    auto e = preparedEngine();
    OfflineJob job = test::singingJob(*e, 1.0);
    job.leadAudio = sungLead(48000);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (std::size_t i = 1000; i < 48000; i += 997)
        job.leadAudio[i] = (i / 997) % 3 == 0 ? nan : ((i / 997) % 3 == 1 ? inf : 1e30f);
    job.sidechainAudio.assign(48000, nan);
    ChoirEngine* engine = e.get();
    job.blockHook = [engine, nan, inf](double at, EngineParams& p) {
        if (at == 0.0)
            test::singEverySeat(*engine);
        const bool broken = at > 0.2 && at < 0.4;
        p = choirOnlyParams();
        if (broken) {
            p.outgain = inf;
            p.choirlevel = nan;
            p.sections[0].level = nan;
            p.sections[1].level = 1e30f;
            p.conductor = nan;
            p.reverb = inf;
            p.echo = nan;
            p.leadx = nan;
            p.power = nan;
            p.human = inf;
            p.room.reverbtime = nan;
            p.mics.mainx = inf;
            p.spread = nan;
            p.drylevel = 1e30f;
        }
    };
    const OfflineResult r = renderOffline(*e, job);
    for (int ch = 0; ch < ChoirEngine::kChannels; ++ch)
        EXPECT_TRUE(test::allFinite(r.channels[static_cast<std::size_t>(ch)])) << "channel " << ch;
    EXPECT_GT(test::rms(r.channels[2], 36000, 48000), 1e-4) << "the sopranos sing again";
    EXPECT_GT(test::rms(r.channels[0], 36000, 48000), 1e-4);
}

// An export engine plays singers only from a matching cache: without one the sections stay silent while the
// lead still reaches the mix and its own pair.
TEST(EngineBlockPipeline, CacheOnlyWithoutAMatchingCacheKeepsTheSectionsSilent) {
    auto e = preparedEngine();
    e->cacheOnly = true;
    OfflineJob job = test::singingJob(*e, 0.5);
    job.leadAudio = sungLead(24000);
    job.transportPlaying = 1;
    const OfflineResult r = renderOffline(*e, job);
    for (int ch = 2; ch <= 9; ++ch)
        EXPECT_TRUE(test::allZero(r.channels[static_cast<std::size_t>(ch)])) << "channel " << ch;
    for (int ch : {0, 1, 12, 13})
        EXPECT_GT(test::rms(r.channels[static_cast<std::size_t>(ch)]), 0.1) << "channel " << ch;
    EXPECT_FALSE(e->cacheMatches.load());

    // The same engine without the switch lets the singers through.
    e->cacheOnly = false;
    const OfflineResult live = renderOffline(*e, job);
    EXPECT_GT(test::rms(live.channels[2]), 1e-4);
}

// After prepare, blocks of every shape run without a single allocation on the processing thread.
TEST(EngineBlockPipeline, ProcessingAllocatesNothing) {
    for (int host : {512, 32}) {
        auto e = preparedEngine(48000.0, host);
        test::singEverySeat(*e);
        EngineParams p = choirOnlyParams();
        p.echo = 0.5f;
        p.leadx = 1.0f;
        const std::vector<float> lead = sungLead(4096);
        std::vector<std::vector<float>> out(ChoirEngine::kChannels, std::vector<float>(4096));
        std::vector<float*> ptrs;
        for (auto& c : out)
            ptrs.push_back(c.data());
        const MidiEvent events[] = {{10, MidiEvent::NoteOn, 60, 90}, {5000, MidiEvent::NoteOff, 60, 0}};
        TransportInfo t;
        t.positionValid = t.playing = t.tempoValid = true;
        // Warm-up: the first blocks lay out the stage and place the lead.
        e->process(lead.data(), lead.data(), ptrs.data(), 1024, p, events, 2, t);
        test::AllocationCounter counter;
        for (int round = 0; round < 8; ++round) {
            t.samplePosition += 4096;
            p.sections[1].mute = (round % 2) == 1;
            p.people = round % 2 == 0 ? 24 : 16;
            e->process(lead.data(), lead.data(), ptrs.data(), 4096, p, events, 2, t);
            e->process(lead.data(), nullptr, ptrs.data(), 17, p, nullptr, 0, t);
        }
        EXPECT_EQ(counter.count(), 0u) << "host block " << host;
    }
}

// A seat that leaves keeps singing its tail until its performer is idle, then drops out of the list.
TEST(EngineBlockPipeline, ALeavingSingerSoundsOutItsTailThenLeavesTheList) {
    auto e = preparedEngine();
    test::singEverySeat(*e);
    EngineParams p = choirOnlyParams();
    std::vector<float> in(512, 0.0f);
    e->process(in.data(), nullptr, nullptr, 512, p, nullptr, 0, TransportInfo{});
    const int seat = 5; // soprano seat 5 of 6
    ASSERT_TRUE(e->active[seat]);
    p.people = 4; // one singer a section
    e->process(in.data(), nullptr, nullptr, 128, p, nullptr, 0, TransportInfo{});
    EXPECT_FALSE(e->active[seat]);
    EXPECT_TRUE(e->wasActive[seat]);
    int blocks = 0;
    while (e->wasActive[seat] && blocks < 400) {
        e->process(in.data(), nullptr, nullptr, 128, p, nullptr, 0, TransportInfo{});
        ++blocks;
    }
    EXPECT_FALSE(e->wasActive[seat]);
    EXPECT_FALSE(e->spatial.singers[seat].placed);
    EXPECT_GT(blocks, 2) << "the release tail is heard first";
    e->process(in.data(), nullptr, nullptr, 128, p, nullptr, 0, TransportInfo{});
    for (int k = 0; k < e->pendingCount; ++k)
        EXPECT_NE(e->pendingSingers[static_cast<std::size_t>(k)], seat);
}

} // namespace
} // namespace quillmora
