/*
 * Checks the snapshot through which other threads see the engine's state: fillDebug builds a
 * record from that state and publishes it, and getDebug copies the published record out. The tests
 * set engine members directly, call the two in that order and compare the copy, since a change
 * shows only after the next fillDebug. The last test runs writer and reader on separate threads
 * and uses the publication sequence number to tell which copies must be whole.
 */
#include "engine/ChoirEngine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

namespace quillmora {
namespace {

std::unique_ptr<ChoirEngine> makePreparedEngine() {
    auto e = std::make_unique<ChoirEngine>();
    e->prepare(48000.0, 128);
    return e;
}

TEST(EngineDebugTest, BeforeTheFirstBlockReadersSeeTheDefaults) {
    const auto e = std::make_unique<ChoirEngine>();
    auto d = std::make_unique<EngineDebug>();
    // The copy is filled with other values first, so the defaults found afterwards must have been
    // written by getDebug.
    d->leadLevelDb = 3.0f;
    d->singers[17].unitIndex = 4;
    e->getDebug(*d);
    EXPECT_EQ(d->leadLevelDb, -100.0f);
    EXPECT_EQ(d->leadMidiNote, -1);
    for (int s = 0; s < 4; ++s) {
        EXPECT_EQ(d->currentNotes.count[static_cast<std::size_t>(s)], 0);
        for (int n : d->currentNotes.notes[static_cast<std::size_t>(s)])
            EXPECT_EQ(n, -1);
    }
    for (const auto& singer : d->singers)
        EXPECT_EQ(singer.unitIndex, -1);
    EXPECT_EQ(d->chordName[0], '\0');
}

TEST(EngineDebugTest, AFixedKeyShowsWithFullConfidence) {
    auto e = makePreparedEngine();
    auto perf = std::make_unique<CapturedPerformance>();
    perf->key = KeyScale{9, ScaleType::Minor};
    perf->keyConfidence = 0.4f;
    perf->timeline.events.push_back(PhonemeEvent{});
    e->setPerformance(std::move(perf));
    // No audio block runs in this test, so it adopts the handed-over performance itself and points
    // the engine at it before the captured cases read its key.
    e->performanceSwap.adopt();
    e->performance = e->performanceSwap.current();
    e->liveKey = KeyScale{2, ScaleType::Major};
    e->liveKeyConfidence = 0.7f;
    auto d = std::make_unique<EngineDebug>();

    struct Case {
        const char* what;
        std::int32_t key;
        std::uint8_t scale, source;
        int tonic, shownScale;
        float confidence;
    } cases[] = {
        {"fixed key over a captured performance", 4, 1, 1, 4, 1, 1.0f},
        {"fixed key over the live input", 11, 0, 0, 11, 0, 1.0f},
        {"captured performance's key", -1, 0, 1, 9, static_cast<int>(ScaleType::Minor), 0.4f},
        {"live estimate", -1, 0, 0, 2, static_cast<int>(ScaleType::Major), 0.7f},
    };
    // A key of 0 or more wins over both sources and shows confidence 1. With key -1 the source
    // decides, and params.scale is ignored: the captured case shows Minor although its scale is 0.
    for (const Case& c : cases) {
        e->params.key = c.key;
        e->params.scale = c.scale;
        e->params.source = c.source;
        e->fillDebug();
        e->getDebug(*d);
        EXPECT_EQ(d->keyTonic, c.tonic) << c.what;
        EXPECT_EQ(d->keyScale, c.shownScale) << c.what;
        EXPECT_FLOAT_EQ(d->keyConfidence, c.confidence) << c.what;
    }
    // No estimate at all: C major.
    e->liveKeyConfidence = 0.0f;
    // liveKey still holds tonic 2, so it is the zero confidence that makes the display fall back
    // to tonic 0.
    e->params.key = -1;
    e->params.source = 0;
    e->fillDebug();
    e->getDebug(*d);
    EXPECT_EQ(d->keyTonic, 0);
    EXPECT_EQ(d->keyScale, 0);
    EXPECT_EQ(d->keyConfidence, 0.0f);
}

TEST(EngineDebugTest, ASingerThatStopsSoundingKeepsItsLastRecord) {
    auto e = makePreparedEngine();
    // Singers are numbered section by section, 24 to each: 30 / 24 is section 1 and 30 % 24 is
    // seat 6, the indices used for the stage position below.
    const int i = 30; // alto seat 6
    e->active[i] = e->wasActive[i] = true;
    e->stage.positions[1][6] = Vec3{-1.5f, 5.0f, 1.8f};
    SingerPerformer& p = e->performers[i];
    p.pitch = 64.25f;
    p.level = 0.4f;
    p.phoneme = Phoneme::AH;
    p.renderer.bandCounts = {3, 2, 1, 4};
    e->divisiIndex[i] = 2;
    e->fillDebug();
    auto d = std::make_unique<EngineDebug>();
    e->getDebug(*d);
    EXPECT_EQ(d->singers[i].seatActive, 1);
    EXPECT_EQ(d->singers[i].audible, 1);
    EXPECT_FLOAT_EQ(d->singers[i].x, -1.5f);
    EXPECT_FLOAT_EQ(d->singers[i].pitch, 64.25f);
    EXPECT_EQ(d->singers[i].divisiIndex, 2);
    EXPECT_EQ(d->singers[i].singerPhoneme, static_cast<std::uint8_t>(Phoneme::AH));
    EXPECT_EQ(d->unitBandRenders[1][0], 3);
    EXPECT_EQ(d->unitBandRenders[1][3], 4);

    // Seat no longer active but still sounding out: no band counts, record still refreshed.
    e->active[i] = false;
    // The level is now below what counts as audible, while wasActive still keeps the singer's
    // record up to date.
    p.level = 0.005f;
    e->fillDebug();
    e->getDebug(*d);
    EXPECT_EQ(d->singers[i].seatActive, 0);
    EXPECT_EQ(d->singers[i].audible, 0);
    EXPECT_EQ(d->unitBandRenders[1][0], 0);

    // Gone quiet and left the list: only audibility and level are cleared.
    e->wasActive[i] = false;
    // Pitch and position change after the singer has left the list, so finding the old 64.25 and
    // -1.5 shows that the record was not rewritten. The level reads 0 although the performer still
    // holds 0.005, so it is cleared and not copied.
    p.pitch = 40.0f;
    e->stage.positions[1][6] = Vec3{9.0f, 9.0f, 9.0f};
    e->fillDebug();
    e->getDebug(*d);
    EXPECT_EQ(d->singers[i].audible, 0);
    EXPECT_EQ(d->singers[i].singerLevel, 0.0f);
    EXPECT_FLOAT_EQ(d->singers[i].x, -1.5f);
    EXPECT_FLOAT_EQ(d->singers[i].pitch, 64.25f);
    EXPECT_EQ(d->singers[i].singerPhoneme, static_cast<std::uint8_t>(Phoneme::AH));
}

TEST(EngineDebugTest, MicrophonesAndRoomComeFromTheChoirRenderer) {
    auto e = makePreparedEngine();
    e->fillDebug();
    auto d = std::make_unique<EngineDebug>();
    e->getDebug(*d);
    // The layout is one flat array: the main array from index 0, the room array from 3, the four
    // close microphones from 6 with three coordinates each, then the room geometry from 18. Close
    // microphone 3 has its z at 6 + 3 * 3 + 2 = 17.
    const SpatialRenderer& r = e->spatial;
    EXPECT_EQ(d->micLayout[0], r.mainArray.x);
    EXPECT_EQ(d->micLayout[2], r.mainArray.height);
    EXPECT_EQ(d->micLayout[4], r.roomArray.y);
    EXPECT_EQ(d->micLayout[6], r.closeMics[0].pos.x);
    EXPECT_EQ(d->micLayout[17], r.closeMics[3].pos.z);
    EXPECT_EQ(d->micLayout[18], r.geometry.xMin);
    EXPECT_EQ(d->micLayout[22], r.geometry.ceiling);
    EXPECT_EQ(d->roomRt60, r.geometry.rt60);
}

TEST(EngineDebugTest, TheLeadFrameFieldsComeFromTheAnalysis) {
    auto e = makePreparedEngine();
    ArticFrame f;
    f.f0 = 220.0f;
    f.clarity = 0.9f;
    f.rms = 0.1f;
    f.note = 57;
    f.phoneme = Phoneme::IY;
    e->onFrame(3, f);
    e->fillDebug();
    auto d = std::make_unique<EngineDebug>();
    e->getDebug(*d);
    EXPECT_EQ(d->leadF0, 220.0f);
    // An rms of 0.1 is 20 * log10(0.1) = -20 dB. The silent frame further down shows -180 dB, a
    // finite floor where the logarithm of zero would have none.
    EXPECT_FLOAT_EQ(d->leadLevelDb, -20.0f);
    EXPECT_EQ(d->leadMidiNote, 57);
    EXPECT_EQ(d->leadPhoneme, static_cast<std::uint8_t>(Phoneme::IY));
    f.rms = 0.0f;
    e->onFrame(4, f);
    e->fillDebug();
    e->getDebug(*d);
    EXPECT_FLOAT_EQ(d->leadLevelDb, -180.0f);
}

// A thread stands in for the audio thread and runs the snapshot writer block after block, changing what the
// engine shows each time; another thread reads with getDebug. Every copy taken while no block was published
// is one block's record throughout. Under ThreadSanitizer this also shows both sides free of data races.
TEST(EngineDebugTest, ReadersOnAnotherThreadSeeConsistentRecords) {
    auto e = makePreparedEngine();
    // Only listed singers have their records refreshed, so the first and last singer are listed
    // here to carry the block number near both ends of the singer array.
    e->wasActive[0] = e->wasActive[95] = true;
    // Everything shown of block k is made from k.
    auto runBlock = [&e](int k) {
        const auto f = static_cast<float>(k);
        e->debugWork.leadF0 = f;
        e->debugWork.audibleSingers = k;
        // This count is shown as voicedStretches, from which the reader learns the block number;
        // phoneCount is shown as scheduledPhones.
        e->voicedCount = k;
        e->phoneCount = k;
        e->stepSyllable = k;
        e->performers[0].pitch = f;
        e->performers[95].pitch = f;
        e->stage.positions[0][0].x = f;
        e->stage.positions[3][23].x = f;
        // Notes are stored in 8 bits, so the block number is reduced to 0 to 99 to fit; the reader
        // applies the same reduction.
        e->sectionNotes.notes[2][0] = static_cast<std::int8_t>(k % 100);
        e->fillDebug();
    };
    // Block 0 is published before the threads start; otherwise the reader could copy the default
    // record, whose fields do not agree on one block number.
    runBlock(0);
    std::atomic<bool> running{true};
    std::atomic<int> quietCopies{0};
    std::atomic<int> mixedQuietCopies{0};
    std::atomic<int> blocksSeen{0};

    std::thread audio([&] {
        for (int k = 1; k <= 3000; ++k) {
            runBlock(k);
            // The pause leaves gaps between publications in which the reader can finish a copy
            // undisturbed.
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
        running.store(false, std::memory_order_release);
    });
    std::thread editor([&] {
        auto d = std::make_unique<EngineDebug>();
        int last = -1;
        while (running.load(std::memory_order_acquire)) {
            // The sequence is read before the copy and again after it. An odd number means a
            // publication is under way and a changed one means a block was published meanwhile, so
            // only an even, unchanged number marks a quiet copy.
            const std::uint32_t before = e->debugPublished.sequence();
            e->getDebug(*d);
            const bool quiet = (before & 1u) == 0 && e->debugPublished.sequence() == before;
            const int k = d->voicedStretches;
            if (k != last) {
                // Counted before the quiet check, so blocksSeen includes block numbers from copies
                // that overlapped a publication.
                last = k;
                blocksSeen.fetch_add(1);
            }
            // A copy that overlapped a publication may mix two blocks, so it is passed over and
            // not counted as a failure.
            if (!quiet)
                continue;
            quietCopies.fetch_add(1);
            const auto f = static_cast<float>(k);
            const bool whole = d->leadF0 == f && d->audibleSingers == k && d->scheduledPhones == k &&
                               d->stepSyllable == k && d->singers[0].pitch == f && d->singers[95].pitch == f &&
                               d->singers[0].x == f && d->singers[95].x == f &&
                               d->currentNotes.notes[2][0] == static_cast<std::int8_t>(k % 100);
            if (!whole)
                mixedQuietCopies.fetch_add(1);
        }
    });
    // Both threads use the engine and the counters by reference, so they must end before the
    // results are read and those locals go out of scope.
    audio.join();
    editor.join();
    EXPECT_EQ(mixedQuietCopies.load(), 0);
    // Without a quiet copy the zero above would prove nothing, and more than one block number
    // shows that the reader ran while the record was changing.
    EXPECT_GT(quietCopies.load(), 0);
    EXPECT_GT(blocksSeen.load(), 1);
}

} // namespace
} // namespace quillmora
