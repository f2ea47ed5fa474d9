/*
 * Renders short jobs through renderOffline and checks both the audio that comes back and what the
 * engine was fed on the way. Some tests read the result's channels for sample values and lengths;
 * others count hook calls, or use watch to record the MIDI and transport the engine holds after
 * each block. Expected run lengths are built from the engine's own blockSize, leadDelay and slack,
 * so they follow a change in its latency.
 */
#include "engine/OfflineRender.h"
#include "tests/support/EngineBlockTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace quillmora {
namespace {

using test::preparedEngine;

// A single impulse at sample 0 of a 4800 sample lead. With no tail and no duration set, the result
// is exactly as long as the lead, so tests can index it sample for sample.
OfflineJob impulseJob(float height) {
    OfflineJob job;
    job.leadAudio.assign(4800, 0.0f);
    job.leadAudio[0] = height;
    job.tail = 0.0;
    job.stems = true;
    return job;
}

// The lead is heard at once on the stage pair and through the dry path in the mix, with the engine's latency
// removed; nothing sings, so every other channel is silent.
TEST(OfflineRender, ALeadImpulseReachesTheLeadAndMixChannelsOnly) {
    auto e = preparedEngine();
    const OfflineResult r = renderOffline(*e, impulseJob(0.5f));
    EXPECT_EQ(r.sampleRate, 48000.0);
    ASSERT_EQ(r.channels[0].size(), 4800u);
    // Channels 0 and 1 are the mix, 12 and 13 the stage pair. Latency removed one sample short
    // would move the impulse to index 1; one sample too many would lose it.
    for (int c : {0, 1, 12, 13}) {
        EXPECT_EQ(r.channels[static_cast<std::size_t>(c)][0], 0.5f) << "channel " << c;
        for (std::size_t i = 1; i < 4800; ++i)
            ASSERT_EQ(r.channels[static_cast<std::size_t>(c)][i], 0.0f) << "channel " << c << " sample " << i;
    }
    for (int c = 2; c <= 11; ++c)
        EXPECT_TRUE(test::allZero(r.channels[static_cast<std::size_t>(c)])) << "channel " << c;
}

// A full-scale lead passes the main pair's second knee; the stage pair carries it untouched.
TEST(OfflineRender, AFullScaleImpulseShowsTheSecondClipKnee) {
    auto e = preparedEngine();
    const OfflineResult r = renderOffline(*e, impulseJob(1.0f));
    // The excess over 0.95 is 0.05, so the result is 0.95 + 0.05 * tanh(1), about 0.988.
    const float knee = 0.95f + 0.05f * std::tanh(0.05f / 0.05f);
    EXPECT_FLOAT_EQ(r.channels[0][0], knee);
    EXPECT_FLOAT_EQ(r.channels[1][0], knee);
    EXPECT_EQ(r.channels[12][0], 1.0f);
    EXPECT_EQ(r.channels[13][0], 1.0f);
}

// A positive duration alone sets the length: 2 s is 96000 samples whatever the lead and tail.
// Otherwise it is the lead plus the tail, as in 10000 + 48000 = 58000, and a negative duration
// counts as none. Times that are not a number, or too large to render, give empty channels instead
// of a huge allocation.
TEST(OfflineRender, StemLengthsFollowTheDurationOrTheLeadAndTail) {
    struct Case {
        double duration, tail;
        std::size_t leadSamples, expected;
    } cases[] = {
        {2.0, 0.0, 500, 96000},
        {2.0, 5.0, 200000, 96000},
        {0.0, 1.0, 10000, 58000},
        {-1.0, 0.5, 100, 24100},
        {0.0, 0.0, 0, 0},
        {std::nan(""), std::nan(""), 100, 0},
        {1e30, 0.0, 0, 0},
    };
    auto e = preparedEngine();
    for (const Case& c : cases) {
        OfflineJob job;
        job.duration = c.duration;
        job.tail = c.tail;
        job.leadAudio.assign(c.leadSamples, 0.0f);
        job.stems = true;
        const OfflineResult r = renderOffline(*e, job);
        for (const auto& channel : r.channels)
            EXPECT_EQ(channel.size(), c.expected) << c.duration << " " << c.tail;
    }
}

TEST(OfflineRender, WithoutStemsTheEngineStillRunsEveryBlock) {
    auto e = preparedEngine();
    OfflineJob job;
    job.duration = 0.1;
    job.blockLength = 480;
    int blocks = 0;
    double lastSeconds = 0.0;
    job.progressHook = [&](double s) {
        ++blocks;
        lastSeconds = s;
    };
    const OfflineResult r = renderOffline(*e, job);
    for (const auto& channel : r.channels)
        EXPECT_TRUE(channel.empty());
    // The run goes past the 4800 samples asked for, because the engine's delay has to be flushed
    // out. The block count rounds up for a short last block, and the last time reported is the
    // true end of the run, not the end of a full block.
    const int total = 4800 + e->blockSize + e->leadDelay + e->slack;
    EXPECT_EQ(blocks, (total + 479) / 480);
    EXPECT_DOUBLE_EQ(lastSeconds, total / 48000.0);
}

// A length of 0 is raised to 1, since a step of 0 would never advance. The 48 samples of 0.001 s
// and the latency then take one call each, and the impulse still lands at index 0.
TEST(OfflineRender, ABlockLengthOfZeroRendersOneSamplePerCall) {
    auto e = preparedEngine(48000.0, 1);
    OfflineJob job;
    job.duration = 0.001;
    job.blockLength = 0;
    int calls = 0;
    job.progressHook = [&](double) { ++calls; };
    job.leadAudio = {0.5f};
    job.stems = true;
    const OfflineResult r = renderOffline(*e, job);
    EXPECT_EQ(calls, 48 + e->blockSize + e->leadDelay + e->slack);
    EXPECT_EQ(r.channels[12][0], 0.5f);
}

// What reached the engine in each block: MIDI on the engine clock (which starts at 0 with the run) and the
// transport the job synthesises.
struct Seen {
    std::int64_t pos;
    std::vector<std::int64_t> midiTimes;
    std::vector<int> notes;
    TransportInfo transport;
};

// Renders the job and returns one Seen per block, replacing the job's progress hook. The hook runs
// after the engine call, so pos is the start of the block just processed and moves on only once
// that block is recorded. The block length is raised to at least 1 to keep pos in step with the
// renderer.
std::vector<Seen> watch(ChoirEngine& e, OfflineJob& job) {
    std::vector<Seen> seen;
    std::int64_t pos = 0;
    const int block = std::max(1, job.blockLength);
    job.progressHook = [&](double) {
        Seen s{pos, {}, {}, e.transport};
        // What the block applied, then what waits for later blocks.
        for (int i = 0; i < e.midiTakenCount; ++i) {
            s.midiTimes.push_back(e.midiTaken[static_cast<std::size_t>(i)].time);
            s.notes.push_back(e.midiTaken[static_cast<std::size_t>(i)].note);
        }
        for (int i = 0; i < e.midiQueueCount; ++i) {
            s.midiTimes.push_back(e.midiQueue[static_cast<std::size_t>(i)].time);
            s.notes.push_back(e.midiQueue[static_cast<std::size_t>(i)].note);
        }
        seen.push_back(s);
        pos += block;
    };
    renderOffline(e, job);
    return seen;
}

// An event's block is chosen from its unrounded time and only then is the offset rounded. Block 2
// covers 256 to 383, so 383.6 belongs to it, rounds to offset 128 and is clamped to 127, giving
// 383.
TEST(OfflineRender, MidiEventsArriveInTheirBlockAtTheirRoundedOffset) {
    auto e = preparedEngine(48000.0, 128);
    OfflineJob job;
    job.duration = 0.05;
    job.blockLength = 128;
    // Out of order on purpose; two at the same time keep the job's order.
    job.midi = {
        {128.0 / 48000.0, 1, 61, 100},     // exactly at a block start: offset 0 of that block
        {0.0, 1, 60, 100},                 // offset 0 of the first block
        {300.4 / 48000.0, 1, 62, 100},     // rounds to 300
        {383.6 / 48000.0, 1, 63, 100},     // below 384 but rounds to 384: clamped to the block's last sample
        {383.6 / 48000.0, 0, 64, 0},
        {std::nan(""), 1, 70, 100},        // no time at all: dropped
        {1000.0 / 48000.0, 0x101, 0x141, 0x164}, // low 8 bits only
    };
    const std::vector<Seen> seen = watch(*e, job);
    ASSERT_GE(seen.size(), 9u);
    EXPECT_EQ(seen[0].midiTimes, (std::vector<std::int64_t>{0}));
    EXPECT_EQ(seen[0].notes, (std::vector<int>{60}));
    EXPECT_EQ(seen[1].midiTimes, (std::vector<std::int64_t>{128}));
    EXPECT_EQ(seen[2].midiTimes, (std::vector<std::int64_t>{300, 383, 383}));
    EXPECT_EQ(seen[2].notes, (std::vector<int>{62, 63, 64}));
    EXPECT_EQ(seen[7].midiTimes, (std::vector<std::int64_t>{1000}));
    EXPECT_EQ(seen[7].notes, (std::vector<int>{0x41}));
    EXPECT_EQ(e->midiTaken[0].kind, 1);
    EXPECT_EQ(e->midiTaken[0].value, 0x64);
    for (const Seen& s : seen)
        for (int note : s.notes)
            EXPECT_NE(note, 70);
}

// Position and tempo are valid independently of each other. The first job has a position but no
// tempo, so 120 bpm in 4/4 is filled in yet marked invalid; the second has a tempo but no valid
// position.
TEST(OfflineRender, TheTransportIsSynthesisedForEveryBlock) {
    {
        auto e = preparedEngine();
        OfflineJob job;
        job.duration = 0.05;
        job.blockLength = 480;
        job.transportPlaying = 1;
        job.startSample = 1000;
        const std::vector<Seen> seen = watch(*e, job);
        for (const Seen& s : seen) {
            EXPECT_TRUE(s.transport.positionValid);
            EXPECT_TRUE(s.transport.playing);
            EXPECT_EQ(s.transport.samplePosition, 1000 + s.pos);
            EXPECT_FALSE(s.transport.tempoValid);
            EXPECT_EQ(s.transport.bpm, 120.0);
            EXPECT_EQ(s.transport.timeSigNumerator, 4);
            EXPECT_EQ(s.transport.timeSigDenominator, 4);
        }
        EXPECT_EQ(e->hostOffset, 1000);
        EXPECT_FALSE(e->tempoAnchorValid);
    }
    {
        auto e = preparedEngine();
        OfflineJob job;
        job.duration = 1.0;
        job.blockLength = 4800;
        job.tempo = 90.0;
        job.ppqAtStart = 8.0;
        job.barStart = 6.0;
        job.signatureNumerator = 3;
        job.signatureDenominator = 4;
        const std::vector<Seen> seen = watch(*e, job);
        for (const Seen& s : seen) {
            EXPECT_FALSE(s.transport.playing);
            EXPECT_TRUE(s.transport.tempoValid);
            EXPECT_EQ(s.transport.bpm, 90.0);
            // 90 bpm is 1.5 quarter notes a second, so the block at sample 4800 starts at 8.15.
            EXPECT_NEAR(s.transport.ppqPosition, 8.0 + 1.5 * static_cast<double>(s.pos) / 48000.0, 1e-9);
            EXPECT_EQ(s.transport.barStartPpq, 6.0);
            EXPECT_EQ(s.transport.timeSigNumerator, 3);
        }
        // Without a valid position the engine takes no beat anchor from it.
        EXPECT_FALSE(e->tempoAnchorValid);
    }
}

// The hook gets the time at which its block starts, here in steps of 512 samples. The mute begins
// with the block at 12288, the first at or after 0.25 s, well before the impulse at 24000. It
// takes the lead out of the mix but not off the stage pair.
TEST(OfflineRender, TheBlockHookChangesTheParametersOfThisAndLaterBlocks) {
    auto e = preparedEngine();
    OfflineJob job = impulseJob(0.5f);
    job.leadAudio.assign(48000, 0.0f);
    job.leadAudio[24000] = 0.5f;
    std::vector<double> calls;
    job.blockHook = [&](double seconds, EngineParams& p) {
        calls.push_back(seconds);
        if (seconds >= 0.25)
            p.leadmute = true;
    };
    const OfflineResult r = renderOffline(*e, job);
    EXPECT_EQ(calls.front(), 0.0);
    EXPECT_DOUBLE_EQ(calls[1], 512.0 / 48000.0);
    EXPECT_EQ(r.channels[12][24000], 0.5f);
    EXPECT_EQ(r.channels[0][24000], 0.0f);
}

} // namespace
} // namespace quillmora
