#include "engine/EngineDebug.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

namespace quillmora {
namespace {

// Every field of a record written for block k holds a value made from k, so a copy that mixes two blocks shows.
void fillForBlock(EngineDebug& d, int k) {
    const auto f = static_cast<float>(k);
    d.leadF0 = f;
    d.leadMidiNote = k;
    d.leadPhoneme = static_cast<std::uint8_t>(k);
    d.timelineSeconds = k;
    d.outputPeak = f;
    d.audibleSingers = k;
    for (auto& s : d.singers) {
        s.x = f;
        s.pitch = f;
        s.unitIndex = static_cast<std::int16_t>(k);
        s.cutoff = f;
    }
    for (auto& section : d.unitBandRenders)
        section.fill(k);
    d.micLayout.fill(f);
}

int mixedFields(const EngineDebug& d) {
    const int k = d.leadMidiNote;
    const auto f = static_cast<float>(k);
    int wrong = 0;
    wrong += d.leadF0 != f;
    wrong += d.leadPhoneme != static_cast<std::uint8_t>(k);
    wrong += d.timelineSeconds != k;
    wrong += d.outputPeak != f;
    wrong += d.audibleSingers != k;
    for (const auto& s : d.singers)
        wrong += s.x != f || s.pitch != f || s.unitIndex != static_cast<std::int16_t>(k) || s.cutoff != f;
    for (const auto& section : d.unitBandRenders)
        for (int v : section)
            wrong += v != k;
    for (float v : d.micLayout)
        wrong += v != f;
    return wrong;
}

TEST(SequencedSnapshotTest, DefaultsBeforeAnyPublication) {
    auto snapshot = std::make_unique<SequencedSnapshot<EngineDebug>>();
    auto out = std::make_unique<EngineDebug>();
    out->leadLevelDb = 7.0f;
    snapshot->read(*out);
    EXPECT_EQ(out->leadLevelDb, -100.0f);
    EXPECT_EQ(out->leadMidiNote, -1);
    for (const auto& s : out->singers)
        EXPECT_EQ(s.unitIndex, -1);
    for (int s = 0; s < 4; ++s)
        EXPECT_EQ(out->currentNotes.count[static_cast<std::size_t>(s)], 0);
    EXPECT_EQ(snapshot->sequence(), 0u);
}

TEST(SequencedSnapshotTest, RoundTripsEveryByte) {
    auto snapshot = std::make_unique<SequencedSnapshot<EngineDebug>>();
    auto in = std::make_unique<EngineDebug>();
    fillForBlock(*in, 42);
    std::strcpy(in->chordName, "F#m7b5");
    in->currentNotes.notes[2] = {55, 59, -1};
    in->currentNotes.count[2] = 2;
    snapshot->publish(*in);
    EXPECT_EQ(snapshot->sequence(), 2u);
    auto out = std::make_unique<EngineDebug>();
    snapshot->read(*out);
    EXPECT_EQ(mixedFields(*out), 0);
    EXPECT_EQ(out->leadMidiNote, 42);
    EXPECT_STREQ(out->chordName, "F#m7b5");
    EXPECT_EQ(out->currentNotes.notes[2][1], 59);
    EXPECT_EQ(out->currentNotes.count[2], 2);
}

// A writer caught in the middle of a publication (odd counter) never makes a reader wait: after 16 attempts
// the reader returns what the published words hold.
TEST(SequencedSnapshotTest, ReaderGivesUpAfterSixteenAttempts) {
    auto snapshot = std::make_unique<SequencedSnapshot<EngineDebug>>();
    auto in = std::make_unique<EngineDebug>();
    fillForBlock(*in, 5);
    snapshot->publish(*in);
    snapshot->beginWrite();
    ASSERT_EQ(snapshot->sequence() & 1u, 1u);
    auto out = std::make_unique<EngineDebug>();
    EXPECT_FALSE(snapshot->read(*out));
    EXPECT_EQ(out->leadMidiNote, 5);
    snapshot->endWrite();
}

// One writer publishing as fast as it can, two readers copying at the same time: every accepted copy is one
// block's record. Run under ThreadSanitizer this also shows both sides free of data races.
TEST(SequencedSnapshotTest, ReadersOnOtherThreadsSeeWholeRecords) {
    auto snapshot = std::make_unique<SequencedSnapshot<EngineDebug>>();
    {
        auto first = std::make_unique<EngineDebug>();
        fillForBlock(*first, 0);
        snapshot->publish(*first);
    }
    std::atomic<bool> running{true};
    std::atomic<int> mixed{0};
    std::atomic<int> reads{0};
    std::atomic<int> distinct{0};
    std::atomic<int> accepted{0};
    auto reader = [&] {
        auto out = std::make_unique<EngineDebug>();
        int last = -1;
        while (running.load(std::memory_order_acquire)) {
            // A copy accepted by the counter check is whole; only a reader that lost 16 times in a row may
            // hold a mixed one.
            if (!snapshot->read(*out))
                continue;
            accepted.fetch_add(1);
            if (mixedFields(*out) != 0)
                mixed.fetch_add(1);
            if (out->leadMidiNote != last) {
                last = out->leadMidiNote;
                distinct.fetch_add(1);
            }
            reads.fetch_add(1);
        }
    };
    std::thread a(reader), b(reader);
    std::thread writer([&] {
        auto work = std::make_unique<EngineDebug>();
        for (int k = 1; k <= 5000; ++k) {
            fillForBlock(*work, k);
            snapshot->publish(*work);
            // Blocks come a few microseconds apart at most; the audio thread publishes every 2.7 ms.
            std::this_thread::sleep_for(std::chrono::microseconds(5));
        }
        running.store(false, std::memory_order_release);
    });
    writer.join();
    a.join();
    b.join();
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_GT(accepted.load(), 0);
    EXPECT_GT(reads.load(), 0);
    EXPECT_GT(distinct.load(), 1);
}

} // namespace
} // namespace quillmora
