/*
 * Checks the engine's state around its life cycle: construction, prepare(), reset(), garbage
 * collection and destruction, plus the choice of a source for each singer. The tests read and
 * write the engine's members directly and process no audio, so state that blocks would leave
 * behind is set by hand. Banks and performances are published through swaps; prepare() adopts what
 * is waiting, while later publications wait for an explicit adopt. Weak pointers show when the
 * engine has let go of shared objects.
 */
#include "engine/ChoirEngine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

namespace quillmora {
namespace {

// The engine is large: always on the heap.
std::unique_ptr<ChoirEngine> makeEngine() { return std::make_unique<ChoirEngine>(); }

// Distance in samples between the write and read positions of the output rings; with no audio
// processed, it is the delay that prepare() or reset() has just set up.
std::int64_t latency(const ChoirEngine& e) { return e.ringWritePos - e.ringReadPos; }

TEST(ChoirEngineTest, ConstructionGivesTheDefaults) {
    const auto e = makeEngine();
    EXPECT_EQ(e->sampleRate, 48000.0);
    EXPECT_EQ(e->hop, 192);
    EXPECT_EQ(e->subBlock, 32);
    EXPECT_EQ(e->leadDelay, 4320);
    EXPECT_EQ(e->analysisLag, 960);
    EXPECT_EQ(e->blockSize, 128);
    EXPECT_EQ(e->hostBlock, 512);
    EXPECT_EQ(e->slack, 0);
    EXPECT_FLOAT_EQ(e->leadPeakDecay, 0.9999f);
    EXPECT_EQ(e->historyHop, 192);
    EXPECT_TRUE(e->singerMask.all());
    EXPECT_FALSE(e->captureOnly);
    EXPECT_FALSE(e->cacheOnly);
    EXPECT_TRUE(e->frameHistory.empty());
    // Minus one means none here and in the note and drone fields below, since 0 is a valid index
    // or note.
    EXPECT_EQ(e->lastFrameIndex, -1);
    for (int n : e->targetNote)
        EXPECT_EQ(n, -1);
    EXPECT_EQ(e->droneSection, -1);
    EXPECT_EQ(e->droneReleaseAt, -1);
    EXPECT_FLOAT_EQ(e->midiVelocity, 0.8f);
    EXPECT_FLOAT_EQ(e->airAppliedDb, 1.0f);
    EXPECT_FLOAT_EQ(e->roomSendState, 1.0f);
    for (const Biquad& b : e->airShelves)
        EXPECT_EQ(b.c.b0, 1.0f);
    // Bank, performance and cache are null until something is adopted, and construction alone
    // adopts nothing.
    EXPECT_EQ(e->bank, nullptr);
    EXPECT_EQ(e->performance, nullptr);
    EXPECT_EQ(e->cache, nullptr);
    EXPECT_FALSE(e->cacheMatches.load());
    EXPECT_EQ(e->commands.queued(), 0u);
    EXPECT_EQ(e->debugPublished.sequence(), 0u);
}

// Sizes after prepare(rate, host block), including the output latency of blockSize + slack.
TEST(ChoirEngineTest, PrepareSizesEverythingForTheRateAndHostBlock) {
    // The rows follow from the rate. The hop is 4 ms rounded down but at least 16 samples: 44100
    // Hz gives 176, and 2000 Hz would give 8 and is raised to 16. The lead delay is 90 ms, the
    // analysis lag five hops and the block four sub-blocks. A host block below 1 counts as 1.
    // Slack is what the host block lacks to fill an engine block: 256 - 64 = 192, 128 - 1 = 127,
    // and 0 once the host block is as large.
    struct Case {
        double rate;
        int host;
        int hop, subBlock, leadDelay, analysisLag, blockSize, hostBlock, slack, ring;
    } cases[] = {
        {44100.0, 512, 176, 32, 3969, 880, 128, 512, 0, 1024},
        {96000.0, 64, 384, 64, 8640, 1920, 256, 64, 192, 1024},
        {48000.0, 0, 192, 32, 4320, 960, 128, 1, 127, 512},
        {48000.0, -5, 192, 32, 4320, 960, 128, 1, 127, 512},
        {48000.0, 128, 192, 32, 4320, 960, 128, 128, 0, 512},
        {2000.0, 512, 16, 32, 180, 80, 128, 512, 0, 1024},
        {4000.0, 512, 16, 32, 360, 80, 128, 512, 0, 1024},
    };
    // One engine goes through all rows, so each prepare() must replace the sizes of the row
    // before, both when they grow and when they shrink.
    auto e = makeEngine();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, host block " << c.host);
        e->prepare(c.rate, c.host);
        EXPECT_EQ(e->sampleRate, c.rate);
        EXPECT_EQ(e->hop, c.hop);
        EXPECT_EQ(e->historyHop, c.hop);
        EXPECT_EQ(e->subBlock, c.subBlock);
        EXPECT_EQ(e->leadDelay, c.leadDelay);
        EXPECT_EQ(e->analysisLag, c.analysisLag);
        EXPECT_EQ(e->blockSize, c.blockSize);
        EXPECT_EQ(e->hostBlock, c.hostBlock);
        EXPECT_EQ(e->slack, c.slack);
        // The ring is indexed with a mask, so its length has to be a power of two.
        EXPECT_EQ(e->ringMask + 1, c.ring);
        EXPECT_EQ(latency(*e), c.blockSize + c.slack);
        // The factor is applied per hop but defined per second. At 48 kHz there are 48000 / 192 =
        // 250 hops a second, so it is 10^(-0.0001), about 0.99977, and a full second multiplies
        // the peak by 10^(-0.025), about 0.944, at any rate.
        EXPECT_FLOAT_EQ(e->leadPeakDecay,
                        std::pow(10.0f, -0.025f / (static_cast<float>(c.rate) / static_cast<float>(c.hop))));

        const auto block = static_cast<std::size_t>(c.blockSize);
        for (const auto& r : e->outputRings)
            EXPECT_EQ(r.size(), static_cast<std::size_t>(c.ring));
        for (const auto& ch : e->channelBlock)
            EXPECT_EQ(ch.size(), block);
        EXPECT_EQ(e->inputBlock.size(), block);
        EXPECT_EQ(e->sidechainBlock.size(), block);
        EXPECT_EQ(e->leadBlock.size(), block);
        EXPECT_EQ(e->singerBuffer.size(), block);
        EXPECT_EQ(e->dryChoir.size(), block);
        EXPECT_EQ(e->leadOut.size(), block);
        for (const auto& b : e->choirBus)
            EXPECT_EQ(b.size(), block);
        for (const auto& pair : e->leadSectionBus)
            for (const auto& b : pair)
                EXPECT_EQ(b.size(), block);
        for (const auto& b : e->leadRoomBus)
            EXPECT_EQ(b.size(), block);
        // Room for the whole delay plus one block and 8 spare samples: 3969 + 128 + 8 = 4105 in
        // the first row.
        EXPECT_EQ(e->leadDelayLine.size(), static_cast<std::size_t>(c.leadDelay) + block + 8);
        // Two and a half seconds, rounded down, plus 8 samples: 110250 + 8 at 44.1 kHz.
        for (const auto& echo : e->echoRing)
            EXPECT_EQ(echo.size(), static_cast<std::size_t>(std::floor(2.5 * c.rate)) + 8);
        EXPECT_EQ(e->frameHistory.size(), static_cast<std::size_t>(ChoirEngine::kFrameHistory));
        // The context points at the engine's own view, and the view at the storage of
        // frameHistory. A prepare() that reallocates the history must also renew the view, or
        // performers would read freed memory.
        ASSERT_EQ(e->context.lead, &e->historyView);
        EXPECT_EQ(e->historyView.frames, e->frameHistory.data());
        EXPECT_EQ(e->historyView.hop, c.hop);
        EXPECT_EQ(e->historyView.newest, -1);
        // Four slots more than the 96 singers.
        EXPECT_EQ(e->spatial.singers.size(), 100u);
        EXPECT_EQ(e->spatial.blockSize, c.blockSize);
        EXPECT_EQ(e->leadSpatial.sampleRate, c.rate);
        EXPECT_FLOAT_EQ(e->leadSpatial.minDistance, 1.5f);
        EXPECT_TRUE(e->leadSpatial.distanceReflections);
        EXPECT_TRUE(e->leadSpatial.compensateDelay);
        EXPECT_FALSE(e->spatial.distanceReflections);
        for (const auto& p : e->performers)
            EXPECT_EQ(p.sampleRate, c.rate);
    }
}

// NaN, infinities, zero, negative and out-of-range rates fall back to 48000 instead of failing.
// The lower limit lies above 999 Hz, while the 2000 Hz row of the previous test is still accepted
// as given. The sizes show that the fallback rate is used throughout: 4320 + 128 + 8 for the delay
// line and 2.5 * 48000 + 8 = 120008 for the echo.
TEST(ChoirEngineTest, AnUnusableRateIsPreparedAs48kHz) {
    auto e = makeEngine();
    for (double rate : {std::nan(""), 0.0, -44100.0, 999.0, 1.0e9, std::numeric_limits<double>::infinity()}) {
        e->prepare(rate, 256);
        EXPECT_EQ(e->sampleRate, 48000.0) << rate;
        EXPECT_EQ(e->hop, 192) << rate;
        EXPECT_EQ(e->leadDelayLine.size(), 4320u + 128u + 8u) << rate;
        EXPECT_EQ(e->echoRing[0].size(), 120008u) << rate;
    }
}

TEST(ChoirEngineTest, WithoutABankTheDevelopmentBankIsAdoptedAndCast) {
    auto e = makeEngine();
    e->prepare(48000.0, 512);
    ASSERT_NE(e->bank, nullptr);
    ASSERT_NE(e->bankSwap.current(), nullptr);
    // The engine's raw pointer is only a shortcut; the swap's current entry holds the share that
    // keeps the bank alive.
    EXPECT_EQ(e->bank, e->bankSwap.current()->bank.get());
    for (const auto& list : e->bank->bySection)
        EXPECT_EQ(list.size(), 12u);
    // Every performer sings a source of the bank, cast for its section's voice.
    for (int i = 0; i < ChoirEngine::kSingers; ++i) {
        const SingerPerformer& p = e->performers[static_cast<std::size_t>(i)];
        ASSERT_NE(p.renderer.identity, nullptr) << i;
        EXPECT_EQ(p.identity.id, i);
    }
    EXPECT_EQ(e->choir.seed, e->params.seed);
    EXPECT_EQ(e->lastChoir, e->params.choir);
    // A later bank is only published; the block pipeline adopts it.
    auto later = std::shared_ptr<const SingerSourceBank>(SingerSourceBank::createDevelopmentBank(3, 99));
    e->setSharedBank(later);
    EXPECT_TRUE(e->bankSwap.hasPending());
    EXPECT_NE(e->bank, later.get());
}

// The development bank is only a fallback: a bank already waiting in the swap wins, and a null
// bank handed over afterwards does not displace it.
TEST(ChoirEngineTest, ABankHandedOverBeforePrepareIsTheOneAdopted) {
    auto e = makeEngine();
    auto mine = std::shared_ptr<const SingerSourceBank>(SingerSourceBank::createDevelopmentBank(2, 5));
    e->setSharedBank(mine);
    e->setSharedBank(nullptr); // ignored: the pending bank stays
    e->prepare(48000.0, 256);
    EXPECT_EQ(e->bank, mine.get());
    // Sections with two sources each seed the choir with two voices per section.
    for (const auto& section : e->choir.sections)
        for (const auto& singer : section.singers)
            EXPECT_LT(singer.voice, 24);
}

TEST(ChoirEngineTest, ASecondPrepareKeepsBankAndPerformanceAndReseedsFromTheParameters) {
    auto e = makeEngine();
    auto perf = std::make_unique<CapturedPerformance>();
    perf->timeline.totalSamples = 48000;
    // Kept to show by address that the engine adopts this very object and does not copy it.
    const CapturedPerformance* handed = perf.get();
    e->setPerformance(std::move(perf));
    e->prepare(48000.0, 512);
    ASSERT_EQ(e->performance, handed);
    const SingerSourceBank* firstBank = e->bank;
    ASSERT_NE(firstBank, nullptr);

    e->blockStart = 12800; // as if blocks had run
    e->params.seed = 0x1234;
    e->prepare(44100.0, 256);
    EXPECT_EQ(e->bank, firstBank);
    EXPECT_EQ(e->performance, handed);
    // Unlike adopting a new bank, which recasts with the old seed, prepare() takes the seed from
    // the parameters.
    EXPECT_EQ(e->choir.seed, 0x1234u);
    EXPECT_EQ(e->blockStart, 0);
    EXPECT_EQ(e->sampleRate, 44100.0);
    EXPECT_EQ(e->performers[0].sampleRate, 44100.0);
}

TEST(ChoirEngineTest, ResetRestartsTheClockAndKeepsWhatWasAdopted) {
    auto e = makeEngine();
    // A null performance is turned into an empty one, which is why the pointer is not null after
    // prepare().
    e->setPerformance(nullptr);
    e->prepare(48000.0, 64);
    const auto* bank = e->bank;
    const auto* performance = e->performance;
    const auto seed = e->choir.seed;
    ASSERT_NE(performance, nullptr);

    // From here to the call of reset(), state is dirtied as running blocks would leave it. The
    // clock values agree with each other: 1280 samples in finished blocks plus 17 waiting make
    // 1297 taken in.
    e->blockStart = 1280;
    e->inputFill = 17;
    e->samplesIn = 1297;
    e->blockPending = true;
    e->outputRings[3][5] = 0.5f;
    e->inputBlock[2] = 0.25f;
    e->frameHistory[7].f0 = 220.0f;
    e->lastFrameIndex = 40;
    e->targetNote[3] = 64;
    e->active[3] = e->wasActive[3] = true;
    e->sectionNotes.notes[1][0] = 60;
    e->sectionNotes.count[1] = 1;
    e->droneSection = 2;
    e->midiQueueCount = 3;
    // The capacity is checked after the reset: the log must be emptied without giving up its
    // storage, so that later entries need no allocation.
    e->phoneLog.reserve(16);
    e->phoneLog.push_back({});
    e->spatial.setSingerPosition(4, 0, Vec3{1.0f, 4.0f, 1.6f}, Vec3{0.0f, -1.0f, 0.0f}, true);
    // Reset takes the room send and the mode from the current parameters. Values other than the
    // constructed ones make that visible: the send must land on 0.3, not on its initial 1.0.
    e->params.reverb = 0.3f;
    e->params.mode = 2;

    e->reset();
    EXPECT_EQ(e->blockStart, 0);
    EXPECT_EQ(e->inputFill, 0);
    EXPECT_EQ(e->samplesIn, 0);
    EXPECT_FALSE(e->blockPending);
    EXPECT_EQ(e->outputRings[3][5], 0.0f);
    EXPECT_EQ(e->inputBlock[2], 0.0f);
    EXPECT_EQ(e->frameHistory[7], ArticFrame{});
    EXPECT_EQ(e->lastFrameIndex, -1);
    EXPECT_EQ(e->targetNote[3], -1);
    EXPECT_FALSE(e->active[3]);
    EXPECT_FALSE(e->wasActive[3]);
    EXPECT_EQ(e->sectionNotes.count[1], 0);
    EXPECT_EQ(e->sectionNotes.notes[1][0], -1);
    EXPECT_EQ(e->droneSection, -1);
    EXPECT_EQ(e->midiQueueCount, 0);
    EXPECT_TRUE(e->phoneLog.empty());
    EXPECT_GE(e->phoneLog.capacity(), 16u);
    EXPECT_FALSE(e->spatial.singers[4].placed);
    EXPECT_FLOAT_EQ(e->roomSendState, 0.3f);
    EXPECT_EQ(e->lastMode, 2);
    // The read position must again trail the write position. With a 64-sample host block and
    // 128-sample engine blocks that is 128 + 64 = 192 samples.
    EXPECT_EQ(latency(*e), e->blockSize + e->slack);

    // What was adopted, and the seed of the cast, belong to the preparation and outlive a reset.
    EXPECT_EQ(e->bank, bank);
    EXPECT_EQ(e->performance, performance);
    EXPECT_EQ(e->choir.seed, seed);
}

// Covers the three places where a swap can hold an object when the engine dies: the first bank is
// retired, the second is current by then despite its variable's name, and the cache is still
// pending. Each share is moved into the engine, so only the engine keeps the objects alive.
TEST(ChoirEngineTest, DestructionFreesEverythingTheSwapsHold) {
    std::weak_ptr<const SingerSourceBank> firstBank, pendingBank;
    std::weak_ptr<const PhraseCache> pendingCache;
    {
        auto e = makeEngine();
        auto a = std::shared_ptr<const SingerSourceBank>(SingerSourceBank::createDevelopmentBank(1, 1));
        firstBank = a;
        e->setSharedBank(std::move(a));
        e->prepare(48000.0, 512); // adopts it
        auto b = std::shared_ptr<const SingerSourceBank>(SingerSourceBank::createDevelopmentBank(1, 2));
        pendingBank = b;
        e->setSharedBank(std::move(b));
        e->bankSwap.adopt(); // the first bank retires
        ASSERT_EQ(e->bankSwap.retiredWaiting(), 1u);
        auto c = std::make_shared<PhraseCache>();
        pendingCache = c;
        e->setSharedPhraseCache(std::move(c), 0);
        // All three must still be alive here, otherwise their expiry after the scope would say
        // nothing about the destructor.
        EXPECT_FALSE(firstBank.expired());
        EXPECT_FALSE(pendingBank.expired());
        EXPECT_FALSE(pendingCache.expired());
    }
    EXPECT_TRUE(firstBank.expired());
    EXPECT_TRUE(pendingBank.expired());
    EXPECT_TRUE(pendingCache.expired());
}

// Collecting drops the engine's share of a retired object, and the object itself goes with its
// last share. As the test still holds one, the bank survives the collection and is freed only by
// the reset() of that pointer.
TEST(ChoirEngineTest, CollectGarbageFreesRetiredObjectsOnTheCallingThread) {
    auto e = makeEngine();
    e->prepare(48000.0, 512);
    auto shared = std::shared_ptr<const SingerSourceBank>(SingerSourceBank::createDevelopmentBank(1, 3));
    std::weak_ptr<const SingerSourceBank> watch = shared;
    e->setSharedBank(shared);
    e->bankSwap.adopt();
    e->setSharedBank(std::shared_ptr<const SingerSourceBank>(SingerSourceBank::createDevelopmentBank(1, 4)));
    e->bankSwap.adopt(); // `shared` retires, but the caller still holds a share
    e->collectGarbage();
    EXPECT_EQ(e->bankSwap.retiredWaiting(), 0u);
    EXPECT_FALSE(watch.expired());
    shared.reset();
    EXPECT_TRUE(watch.expired());
}

// A bank whose sources are named by list and position: "S0".."S2", "A0".."A1", "T0", "B0".."B3".
std::shared_ptr<const SingerSourceBank> namedBank() {
    auto b = std::make_unique<SingerSourceBank>();
    b->name = "named";
    const char letters[4] = {'S', 'A', 'T', 'B'};
    // The lists differ in length so that one pick number wraps differently in each: pick 5 gives
    // S2, A1, T0 and B1.
    const int sizes[4] = {3, 2, 1, 4};
    for (int list = 0; list < 4; ++list)
        for (int k = 0; k < sizes[list]; ++k) {
            SourceIdentity id;
            id.name = std::string(1, letters[list]) + std::to_string(k);
            // The section decides which of the bank's lists the source is filed in: 0 to 3 for S,
            // A, T and B.
            id.section = list;
            b->addIdentity(std::move(id));
        }
    return b;
}

// Each section's voice picks the bank list from its kind and range: men with low + high >= 112 sing tenor
// sources, other men bass sources; women with low + high below 132 alto sources, other women soprano
// sources; children soprano sources. Within the list the singer's pick number chooses, wrapping.
TEST(ChoirEngineTest, IdentitiesComeFromTheListTheirVoiceCallsFor) {
    struct Case {
        const char* type;
        std::uint8_t choir;
        // Five characters: four letters and the terminating zero.
        const char lists[5]; // list letter per section S, A, T, B
    } cases[] = {
        {"mixed choir", 0, "SATB"},
        {"trebles with men's altos", 2, "STTB"},
        {"children's choir", 3, "SSSS"},
        {"women's choir", 4, "SSSA"},
        {"men's chorus", 5, "TTBB"},
    };
    auto e = makeEngine();
    const auto bank = namedBank();
    e->setSharedBank(bank);
    e->prepare(48000.0, 512);
    ASSERT_EQ(e->bank, bank.get());
    const int sizes[4] = {3, 2, 1, 4};
    for (const Case& c : cases) {
        e->params.choir = c.choir;
        // Called directly after changing the choir type, since no block runs here that could
        // recast the singers.
        e->assignIdentities();
        EXPECT_EQ(e->lastChoir, c.choir) << c.type;
        for (int i = 0; i < ChoirEngine::kSingers; ++i) {
            // Singers are numbered section by section, 24 each: 0 to 23 are section 0 and 72 to 95
            // section 3.
            const int section = i / 24;
            const SingerPerformer& p = e->performers[static_cast<std::size_t>(i)];
            ASSERT_NE(p.renderer.identity, nullptr);
            const std::string& name = p.renderer.identity->name;
            const char letter = c.lists[section];
            EXPECT_EQ(name[0], letter) << c.type << ", singer " << i;
            const int list = letter == 'S' ? 0 : letter == 'A' ? 1 : letter == 'T' ? 2 : 3;
            // The modulus is at least 1, so a one-source list gives index 0 for every pick.
            const int n = sizes[list] < 2 ? 1 : sizes[list];
            // The expected name is rebuilt from the singer's own pick number, so the check holds
            // for whatever picks the seed produced.
            EXPECT_EQ(name, std::string(1, letter) + std::to_string(e->choir.singer(i).voice % n))
                << c.type << ", singer " << i;
        }
    }
}

} // namespace
} // namespace quillmora
