/*
 * Sizes the choir engine for a sample rate and returns it to silence at clock 0. `prepare` derives
 * the timing values, sizes the buffers from them, readies analysis, stage and performers, then
 * takes up the bank and performance, casts the singers and ends in `reset`. `reset` clears
 * contents and playing state but keeps the sizes and casting, so it relies on an earlier
 * `prepare`. The bank's section sizes reach the choir seed through `sourceCounts`.
 */
#include "engine/ChoirEngine.h"

#include "analysis/Phoneme.h"
#include "analysis/PitchTracker.h"
#include "engine/PerformanceKeys.h"
#include "harmony/ArrangementStyles.h"
#include "params/ChoirPresets.h"
#include "params/ParamTable.h"

#include <algorithm>
#include <cmath>

namespace quillmora {

namespace {

// Replaces both length and contents, so a second `prepare` at another rate leaves no old samples.
// It may allocate, unlike `zero`, which keeps the length.
void zeroSized(std::vector<float>& v, std::size_t n) { v.assign(n, 0.0f); }

void zero(std::vector<float>& v) noexcept { std::fill(v.begin(), v.end(), 0.0f); }

// The smallest power of two not below n.
std::int32_t ringLength(std::int64_t n) noexcept {
    // For n = 776 the doubling stops at 1024; n of 1 or less gives 1. n must stay within 2^30, the
    // largest power of two that r can hold.
    std::int32_t r = 1;
    while (r < n)
        r *= 2;
    return r;
}

} // namespace

ChoirEngine::ChoirEngine() {
    // 0 is a valid MIDI note, so "no note" has to be -1 rather than the zero the array starts
    // with.
    targetNote.fill(-1);
    // The performers read the lead through the engine's frame ring; the engine never moves, so the view stays.
    context.lead = &historyView;
    // The published snapshot already holds the work record's defaults, with its sequence counter at 0.
}

ChoirEngine::~ChoirEngine() = default;

void ChoirEngine::prepare(double newRate, int host) {
    // Tables built on first use, built here so that the audio thread never builds one.
    (void)styleProfile(static_cast<ArrangementStyle>(4));
    (void)paramTable();
    (void)numPresets();
    (void)phonemeInfo(0);

    // A rate from a broken device or job (NaN, zero, negative, absurdly high) would size storage from
    // garbage; such an engine runs at 48 kHz instead, as the lead analysis does.
    if (!usableAnalysisRate(newRate))
        newRate = 48000.0;
    sampleRate = newRate;
    for (auto& body : bodies)
        body.sampleRate = newRate;
    // 4 ms per analysis frame: 192 samples at 48 kHz. The floor of 16 takes over at rates below
    // about 4 kHz.
    hop = std::max<std::int32_t>(16, static_cast<std::int32_t>(std::lround(0.004 * newRate)));
    subBlock = newRate > 60000.0 ? 64 : 32;
    leadDelay = static_cast<std::int32_t>(std::lround(0.09 * newRate));
    analysisLag = 5 * hop;
    // Decay per frame, not per sample. At 48 kHz there are 250 frames a second, so each multiplies
    // the peak by 10^-0.0001; a second of them gives 10^-0.025, about half a decibel of amplitude.
    leadPeakDecay = std::pow(10.0f, -0.025f / (static_cast<float>(newRate) / static_cast<float>(hop)));
    // Doubling the block above 60 kHz keeps its duration similar: 128 samples at 48 kHz and 256 at
    // 96 kHz both last about 2.7 ms.
    blockSize = newRate > 60000.0 ? 256 : 128;
    cacheFadeLength = std::max<std::int64_t>(1, std::llround(kCacheFadeSeconds * newRate));
    hostBlock = std::max(1, host);
    // Extra delay for host blocks shorter than an engine block. A host block of 64 with engine
    // blocks of 128 gives slack 64 and a total latency of 192; a host block of 512 needs none.
    slack = std::max(0, blockSize - hostBlock);

    const auto block = static_cast<std::size_t>(blockSize);
    zeroSized(inputBlock, block);
    zeroSized(sidechainBlock, block);
    zeroSized(leadBlock, block);
    for (auto& c : channelBlock)
        zeroSized(c, block);
    // At 48 kHz with a host block of 512 this asks for 0 + 512 + 256 + 8 = 776 samples and gets
    // 1024. The power of two lets `ringMask` wrap positions with a bitwise and.
    const std::int32_t ring = ringLength(static_cast<std::int64_t>(slack) + hostBlock + 2 * blockSize + 8);
    ringMask = ring - 1;
    for (auto& r : outputRings)
        zeroSized(r, static_cast<std::size_t>(ring));
    zeroSized(singerBuffer, block);
    for (auto& b : choirBus)
        zeroSized(b, block);
    zeroSized(dryChoir, block);
    zeroSized(leadDelayLine, static_cast<std::size_t>(leadDelay) + block + 8);
    leadDelayPos = 0;
    zeroSized(leadOut, block);
    for (auto& pair : leadSectionBus)
        for (auto& b : pair)
            zeroSized(b, block);
    for (auto& b : leadRoomBus)
        zeroSized(b, block);
    for (auto& e : echoRing)
        zeroSized(e, static_cast<std::size_t>(std::floor(2.5 * newRate)) + 8);
    echoPos = 0;
    echoLowpass = {};

    analyzer.prepare(newRate);
    leadSource.prepare(newRate, hop);
    historyHop = std::max(1, hop);
    frameHistory.assign(kFrameHistory, ArticFrame{});
    // Rebuilt after the assign because that may move the frames. The performers' context points at
    // the view itself, so it needs no update.
    historyView = LeadFrameView{frameHistory.data(), kFrameHistory, historyHop, -1};
    lastFrameIndex = -1;
    chordDetector.prepare(newRate);

    spatial.prepare(newRate, blockSize);
    leadSpatial.prepare(newRate, blockSize);
    leadSpatial.minDistance = 1.5f;
    leadSpatial.distanceReflections = true;
    leadSpatial.compensateDelay = true;

    for (auto& p : performers)
        p.prepare(newRate);

    bankSwap.adopt();
    // Covers both an empty swap and a reference holding a null bank. `setSharedBank` only
    // publishes, so a second `adopt` is needed before the development bank becomes current.
    if (bankSwap.current() == nullptr || bankSwap.current()->bank == nullptr) {
        setSharedBank(std::shared_ptr<const SingerSourceBank>(
            SingerSourceBank::createDevelopmentBank(kDevelopmentSingers, kDevelopmentSeed)));
        bankSwap.adopt();
    }
    // A plain pointer without ownership: the swap's current reference keeps the bank alive, so
    // this must be refreshed whenever another reference is adopted.
    bank = bankSwap.current() != nullptr ? bankSwap.current()->bank.get() : nullptr;
    performanceSwap.adopt();
    performance = performanceSwap.current();

    // Must follow the bank adoption, since the counts come from `bank`, and precede the casting,
    // which draws on the seeded choir.
    choir.setSeed(params.seed, sourceCounts());
    assignIdentities();

    reset();
}

void ChoirEngine::reset() {
    for (auto& body : bodies)
        body.reset();
    bodyLevel = {};
    // Clock and pipeline: every output lags its input by exactly blockSize + slack samples.
    blockStart = 0;
    inputFill = 0;
    blockPending = false;
    pendingCount = 0;
    pendingDone = 0;
    samplesIn = 0;
    blockBeganAt = 0;
    for (auto& r : outputRings)
        zero(r);
    for (auto& c : channelBlock)
        zero(c);
    zero(inputBlock);
    zero(sidechainBlock);
    zero(leadBlock);
    zero(dryChoir);
    zero(leadDelayLine);
    leadDelayPos = 0;
    for (auto& e : echoRing)
        zero(e);
    echoPos = 0;
    echoLowpass = {};
    ringReadPos = 0;
    // The write position starts ahead of the read position by the full latency, so the first
    // blockSize + slack samples read are the zeros just written to the rings. Changing one
    // position alone changes the engine's delay.
    ringWritePos = blockSize + slack;

    // Analysis.
    analyzer.reset();
    leadSource.reset();
    lastFrameIndex = -1;
    std::fill(frameHistory.begin(), frameHistory.end(), ArticFrame{});
    historyView.newest = -1;
    chordDetector.reset();

    // Staging.
    spatial.reset();
    leadSpatial.reset();
    leadPlaced = false;
    leadStageAmount = 0.0f;
    stageLaidOut = false;

    // Mix.
    for (auto& b : airShelves)
        b.reset();
    for (auto& b : airBands)
        b.reset();
    airEnergy.fill(0.0f);
    airSeconds = 0.0f;
    airAppliedDb = 1.0f;
    choirGainState = 0.0f;
    leadGainState = 0.0f;
    // Starts at the current setting, whereas the choir and lead gains start from zero.
    roomSendState = params.reverb;
    appliedSectionGain.fill(0.0f);
    sectionGainStart.fill(0.0f);
    sectionGainStep.fill(0.0f);
    hostBlockStart = 0;
    currentDroneSection = -1;
    audibleCount = 0;

    // Singers.
    for (auto& p : performers)
        p.reset();
    active.fill(false);
    wasActive.fill(false);
    joinPending.fill(false);
    jumpPending.fill(false);
    targetNote.fill(-1);
    divisiIndex.fill(0);
    voicedOffsetMs.fill(0.0f);
    // Forgets event times from before the reset, which would lie in the future of a clock that
    // restarts at 0.
    lastEventTime.fill(0);
    for (auto& slot : spatial.singers)
        slot.placed = false;

    // Conducting.
    midiQueueCount = 0;
    midiVelocity = 0.8f;
    sectionNotes.clear();
    chordSource = 0;
    voicing = Voicing{};
    haveVoicing = false;
    leadPeakLevel = 0.0f;
    pendingOnset = PendingOnset{};
    liveKey = KeyScale{};
    liveKeyConfidence = 0.0f;
    leadAudioMissing = false;
    leadAudioScore = 0.0f;
    droneSection = -1;
    droneReleaseAt = -1;
    voicedCount = 0;
    phoneCount = 0;
    breathCount = 0;
    noteSetCount = 0;
    stepSyllable = 0;
    playFromCache = false;

    // Recording the current choices as the previous ones keeps the reset itself from looking like
    // a change of mode or source.
    lastMode = params.mode;
    lastSource = params.source;
    lastVoiceSource = params.voicesource;

    phoneLog.clear();
    resetLiveSinging();
    resetCapturedPlayback();
}

std::array<int, ChoirEngine::kSections> ChoirEngine::sourceCounts() const noexcept {
    // Every count starts at 1 and an empty section is raised to 1, so the choir is never seeded
    // with zero sources, even without a bank. Section sizes 12, 0, 3, 5 give 12, 1, 3, 5.
    std::array<int, kSections> counts{1, 1, 1, 1};
    if (bank != nullptr)
        for (int s = 0; s < kSections; ++s)
            counts[static_cast<std::size_t>(s)] =
                std::max(1, static_cast<int>(bank->bySection[static_cast<std::size_t>(s)].size()));
    return counts;
}

std::uint64_t ChoirEngine::performanceDigest(const CapturedPerformance& performance) noexcept {
    // The namespace qualifier is essential: inside the class the bare name finds this member,
    // which would call itself without end. The same holds for `phraseCacheKey`.
    return quillmora::performanceDigest(performance);
}

std::uint64_t ChoirEngine::phraseCacheKey(const CapturedPerformance& performance, const EngineParams& params,
                                          const SingerSourceBank* bank) noexcept {
    return quillmora::phraseCacheKey(performance, params, bank);
}

} // namespace quillmora
