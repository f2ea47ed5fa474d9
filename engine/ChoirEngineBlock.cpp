// The engine's real-time road: host calls of any length become fixed engine blocks; each block adopts what
// control threads handed over, configures the choir, analyses the lead, conducts, renders the listed singers
// (spread over the host calls that fall inside the latency when the host block is shorter than the engine
// block), stages and mixes them, and leaves through the output rings `blockSize` + `slack` samples later.
// Audio thread only (or the one thread of an offline run); nothing here allocates, locks or waits.

#include "engine/ChoirEngine.h"

#include "harmony/ArrangementStyles.h"
#include "params/ParamTable.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace quillmora {

namespace {

constexpr std::uint8_t kLeadVocal = 0;
constexpr float kInputLimit = 4.0f;

// A host sample the engine can take: non-finite values are silence, the rest is held within +-4.
float usableSample(float x) noexcept {
    if (!std::isfinite(x))
        return 0.0f;
    return std::clamp(x, -kInputLimit, kInputLimit);
}

// Every parameter the host or a hook hands over that is not a finite number takes its default, so a broken
// automation value cannot leave a NaN in a filter, reverb or ramp state that would outlive it.
void usableParams(EngineParams& p) noexcept {
    for (const ParamSpec& row : paramTable())
        if (!std::isfinite(row.get(p)))
            row.set(p, row.defaultValue);
    // A home position with one broken coordinate is of no use, so the flag is cleared instead of
    // either number being replaced.
    if (!std::isfinite(p.homeMicX) || !std::isfinite(p.homeMicY))
        p.homeMicSet = false;
    if (!std::isfinite(p.mics.closeMicHeight))
        p.mics.closeMicHeight = kDefaultParams.mics.closeMicHeight;
}

} // namespace

// Cuts a call longer than hostBlock into pieces, because the spreading of singers in processPiece
// counts on at most one host block at a time. With hostBlock 512, a call of 1200 samples becomes
// 512, 512 and 176.
void ChoirEngine::process(const float* input, const float* sideChain, float* const* outputs, int numSamples,
                          const EngineParams& blockParams, const MidiEvent* events, int numEvents,
                          const TransportInfo& hostTransport) {
    if (events == nullptr || numEvents < 0)
        numEvents = 0;
    const int piece = std::max(1, hostBlock);
    if (numSamples <= piece) {
        processPiece(input, sideChain, outputs, numSamples, blockParams, events, numEvents, hostTransport);
        return;
    }
    std::array<float*, kChannels> pieceOutputs{};
    std::array<MidiEvent, kMidiQueue> pieceEvents{};
    for (int b = 0; b < numSamples; b += piece) {
        const int n = std::min(piece, numSamples - b);
        const bool last = b + n >= numSamples;
        // A channel the host left null stays null in each piece, so an offset is not added to a
        // null pointer.
        for (int k = 0; k < kChannels; ++k)
            pieceOutputs[static_cast<std::size_t>(k)] =
                outputs != nullptr && outputs[k] != nullptr ? outputs[k] + b : nullptr;
        TransportInfo t = hostTransport;
        t.samplePosition += b;
        // An event before the call's start lands on the first sample, as a call short enough to pass whole
        // would place it; one at or beyond the end lands on the last piece.
        int taken = 0;
        for (int e = 0; e < numEvents && taken < kMidiQueue; ++e) {
            const std::int32_t offset = events[e].sampleOffset;
            const bool inPiece = (offset >= b || b == 0) && (offset < b + n || last);
            if (!inPiece)
                continue;
            MidiEvent moved = events[e];
            // Offsets become relative to the piece: an event at 700 in a piece starting at 512
            // moves to 188.
            moved.sampleOffset = std::max(0, offset - b);
            pieceEvents[static_cast<std::size_t>(taken++)] = moved;
        }
        processPiece(input != nullptr ? input + b : nullptr, sideChain != nullptr ? sideChain + b : nullptr,
                     outputs != nullptr ? pieceOutputs.data() : nullptr, n, blockParams,
                     taken > 0 ? pieceEvents.data() : nullptr, taken, t);
    }
}

// Keeps the engine clock tied to the host's, queues the MIDI, gathers input into engine blocks,
// does this call's share of the singers and then reads the rings. The rings are read last, so a
// block finished in this call is already in them.
void ChoirEngine::processPiece(const float* input, const float* sideChain, float* const* outputs, int n,
                               const EngineParams& pieceParams, const MidiEvent* events, int numEvents,
                               const TransportInfo& pieceTransport) noexcept {
    n = std::max(0, n);
    // Engine-clock time of the piece's first sample: a gathering block follows the pending one.
    const std::int64_t c = blockStart + (blockPending ? blockSize : 0) + inputFill;

    transport = pieceTransport;
    if (transport.positionValid) {
        // Added to an engine time, this gives the host's timeline position; it is renewed with
        // each piece, so jumps of the transport are followed.
        hostOffset = transport.samplePosition - c;
        if (transport.tempoValid && transport.bpm > 1.0) {
            const std::int32_t numerator = std::max(1, transport.timeSigNumerator);
            const std::int32_t denominator = std::max(1, transport.timeSigDenominator);
            const double samplesPerBeat = 60.0 / transport.bpm * sampleRate;
            // The old anchor is kept while it still predicts the host's position within 0.02 of a
            // quarter note, 480 samples at 48 kHz and 120 BPM, so small rounding in the host's
            // reports does not shift the grid. A jump or a new tempo or metre sets a new anchor.
            const double predicted = static_cast<double>(c - anchorSample) / samplesPerBeat + anchorPpq;
            const bool keep = tempoAnchorValid && transport.bpm == anchorBpm && numerator == anchorNumerator &&
                              denominator == anchorDenominator &&
                              std::fabs(predicted - transport.ppqPosition) <= 0.02;
            if (!keep) {
                tempoAnchorValid = true;
                anchorBpm = transport.bpm;
                anchorPpq = transport.ppqPosition;
                anchorBarPpq = transport.barStartPpq;
                anchorSample = c;
                anchorNumerator = numerator;
                anchorDenominator = denominator;
            }
        }
    }

    incomingParams = pieceParams;
    // While a block is pending, its remaining singers and its mix still read params, so the new
    // values wait in incomingParams.
    if (!blockPending)
        params = incomingParams;

    sideChainActive = sideChain != nullptr;

    // Kept at 0 or above even for an empty piece, since the clamp below needs an upper bound no
    // smaller than its lower one.
    const std::int32_t lastSample = std::max(1, n) - 1;
    // When the queue is full, the remaining events are dropped.
    for (int e = 0; e < numEvents && midiQueueCount < kMidiQueue; ++e) {
        QueuedMidi& q = midiQueue[static_cast<std::size_t>(midiQueueCount++)];
        q.time = c + std::clamp(events[e].sampleOffset, 0, lastSample);
        q.kind = events[e].kind;
        q.note = events[e].note;
        q.value = events[e].value;
    }

    for (int j = 0; j < n; ++j) {
        inputBlock[static_cast<std::size_t>(inputFill)] = input != nullptr ? usableSample(input[j]) : 0.0f;
        sidechainBlock[static_cast<std::size_t>(inputFill)] =
            sideChain != nullptr ? usableSample(sideChain[j]) : 0.0f;
        if (++inputFill == blockSize) {
            // The former block must be finished before the next begins: beginEngineBlock replaces
            // the list of pending singers, and blockStart has to have moved on.
            if (blockPending)
                finishEngineBlock();
            // Only a block's own copy is read, so it alone is made sound, once per block.
            params = incomingParams;
            usableParams(params);
            beginEngineBlock(samplesIn + j + 1);
            inputFill = 0;
            // With no slack there are no later calls to spread the work over, so the whole block
            // is rendered at once.
            if (slack == 0)
                finishEngineBlock();
        }
    }
    samplesIn += n;

    // Spread the pending block's singers over the calls inside the latency, one host block ahead of time.
    if (blockPending) {
        // The share due grows with the samples received since the block began, counted one host
        // block ahead. With blocks of 512, host calls of 128 and 40 singers, successive calls
        // reach 10, 20, 30 and 40, so the work is done before the next block fills.
        const std::int64_t d = samplesIn + hostBlock - blockBeganAt;
        const std::int64_t due =
            d >= blockSize ? pendingCount
                           : (d * pendingCount + blockSize - 1) / static_cast<std::int64_t>(blockSize);
        renderPendingPerformers(static_cast<int>(due));
        if (pendingDone >= pendingCount)
            finishEngineBlock();
    }

    if (outputs != nullptr)
        for (int k = 0; k < kChannels; ++k) {
            float* out = outputs[k];
            if (out == nullptr)
                continue;
            const std::vector<float>& ring = outputRings[static_cast<std::size_t>(k)];
            for (int i = 0; i < n; ++i)
                out[i] = ring[static_cast<std::size_t>((ringReadPos + i) & ringMask)];
        }
    // Moves on even without outputs, which keeps the read position at its fixed distance behind
    // the writes.
    ringReadPos += n;
}

// Prepares a block without rendering it: swapped-in data first, then configuration and MIDI, then
// the lead, then playback of notes, and last the context and the list of singers. Later steps use
// what earlier ones set, so the order matters.
void ChoirEngine::beginEngineBlock(std::int64_t samplesAtBlockEnd) noexcept {
    // inputBlock begins to fill with the following block while this one is still being rendered,
    // so the lead needs its own copy.
    std::copy(inputBlock.begin(), inputBlock.end(), leadBlock.begin());

    adoptBank();

    performanceSwap.adopt();
    // The syllable position and the voicing belong to the performance just replaced, so both start
    // over.
    if (performanceSwap.current() != performance) {
        performance = performanceSwap.current();
        stepSyllable = 0;
        haveVoicing = false;
    }

    adoptCache();
    applySingerCommands();

    // Used after the singers' identities change: their target notes are forgotten and each active
    // singer is marked to join again.
    const auto markRecast = [this] {
        targetNote.fill(-1);
        for (int i = 0; i < kSingers; ++i)
            if (active[static_cast<std::size_t>(i)])
                joinPending[static_cast<std::size_t>(i)] = true;
    };
    if (params.seed != choir.seed) {
        // The seed has to be in place before assignIdentities runs.
        choir.setSeed(params.seed, sourceCounts());
        assignIdentities();
        markRecast();
    }
    if (params.choir != lastChoir) {
        assignIdentities();
        markRecast();
    }
    if (params.mode != lastMode || params.source != lastSource || params.voicesource != lastVoiceSource)
        interruptPlayback();

    updateConfiguration(params);
    handleMidi(params);

    leadSource.pushAudio(leadBlock.data(), blockSize);
    analyzer.process(leadBlock.data(), blockSize, *this);
    leadSource.update();
    checkLeadAudio();

    if (params.source == choice::kStep)
        playStepLyrics(params);
    else if (params.source == choice::kCaptured)
        playTimeline(params);
    playAnswers();

    releaseDrone();

    if (sideChainActive)
        chordDetector.process(sidechainBlock.data(), blockSize);

    fillBlockContext();
    decideCachePlayback();

    pendingCount = 0;
    pendingDone = 0;
    // The list goes by wasActive rather than active, so a singer who has been dismissed is still
    // rendered until the end of its sound.
    for (int i = 0; i < kSingers; ++i)
        if (wasActive[static_cast<std::size_t>(i)] && singerMask.test(static_cast<std::size_t>(i)))
            pendingSingers[static_cast<std::size_t>(pendingCount++)] = i;

    blockPending = true;
    blockBeganAt = samplesAtBlockEnd;
}

// Silences the singers at once instead of sending them a rest, and forgets their targets and the
// section notes, so the next note starts from nothing.
void ChoirEngine::silenceSingers() noexcept {
    for (int i = 0; i < kSingers; ++i) {
        const auto u = static_cast<std::size_t>(i);
        if (wasActive[u])
            performers[u].silence();
        targetNote[u] = -1;
        lastEventTime[u] = blockStart;
    }
    sectionNotes.clear();
}

void ChoirEngine::interruptPlayback() noexcept {
    silenceSingers();
    droneSection = -1;
    droneReleaseAt = -1;
    // Live harmony and phrase state start afresh: no voicing, no pending lead note; timeline and step
    // playback restart.
    voicing = Voicing{};
    haveVoicing = false;
    pendingOnset = PendingOnset{};
    leadNote = -1;
    lastPhoneme = Phoneme::SIL;
    inVoiced = false;
    haveChord = false;
    phraseOpen = true;
    stepSyllable = 0;
    // Remembered here because beginEngineBlock compares against these; left unchanged they would
    // interrupt playback again in each following block.
    lastMode = params.mode;
    lastSource = params.source;
    lastVoiceSource = params.voicesource;
}

// Picks the enabled section with active singers that has the highest index, or -1 when there is no
// drone, as in MIDI mode and step playback.
int ChoirEngine::blockDroneSection() const noexcept {
    if (params.drone == 0 || params.mode == choice::kMidiMode || params.source == choice::kStep)
        return -1;
    for (int s = kSections - 1; s >= 0; --s)
        if (params.sections[static_cast<std::size_t>(s)].enable && choir.sections[static_cast<std::size_t>(s)].active > 0)
            return s;
    return -1;
}

void ChoirEngine::releaseDrone() noexcept {
    const int s = droneSection;
    if (s < 0 || s >= kSections)
        return;
    std::int64_t releaseTime = blockStart;
    // If another section, or none, should now hold the drone, the old one is released at the
    // block's start. Otherwise it waits for droneReleaseAt: a release at 1200 is passed over in a
    // block starting at 1000 and sent, still timed 1200, in one starting at 1512.
    if (s == blockDroneSection()) {
        if (droneReleaseAt < 0 || droneReleaseAt > blockStart)
            return;
        releaseTime = droneReleaseAt;
    }
    const auto u = static_cast<std::size_t>(s);
    // A section that holds no notes needs no rest sent; the drone state is cleared either way.
    if (sectionNotes.count[u] > 0) {
        sectionNotes.count[u] = 0;
        sectionNotes.notes[u] = {-1, -1, -1};
        sendSectionNotes(s, nullptr, 0, releaseTime, false, 0.0f, true);
    }
    droneSection = -1;
    droneReleaseAt = -1;
}

// Sets what the singers share for the block, while fillSingerContext adds what differs by singer.
// It must run once per block, because it also moves the section gains on.
void ChoirEngine::fillBlockContext() noexcept {
    PerformerContext& ctx = context;
    const bool midiMode = params.mode == choice::kMidiMode;
    const bool step = params.source == choice::kStep;
    ctx.lead = &historyView;
    ctx.leadLatency = leadDelay;
    ctx.expression = step ? 0.0f : params.expression;
    ctx.pitchFollow = midiMode || step ? 0.0f : params.pitchfollow;
    // In MIDI mode the velocity scales the conductor's intensity by 0.5 to 1.1 for velocities from
    // 0 to 1: intensity 0.5 at full velocity gives 0.55. The clamp keeps the softest notes at 0.2.
    ctx.intensity = midiMode ? std::clamp(conductor.intensity * (0.6f * midiVelocity + 0.5f), 0.2f, 1.0f)
                             : conductor.intensity;

    // Whether the singers take the lead's level as their reference, and that reference.
    if (params.source == choice::kLiveInput) {
        ctx.followLead = true;
        ctx.leadReference = leadPeakLevel;
    } else if (params.source == choice::kCaptured) {
        ctx.followLead = performance != nullptr && performance->sibilanceMeasured;
        ctx.leadReference = performance != nullptr ? performance->level : 0.05f;
    } else {
        ctx.followLead = false;
        ctx.leadReference = performance != nullptr ? performance->level : 0.05f;
    }

    // The singers can take the lead's own voice only where there is lead audio to take: live
    // input, or a captured performance with measured sibilance whose audio is not missing.
    const bool resing =
        params.voicesource == kLeadVocal &&
        (params.source == choice::kLiveInput || (params.source == choice::kCaptured && performance != nullptr &&
                                         performance->sibilanceMeasured && !leadAudioMissing));
    ctx.leadVoiceSource = resing ? &leadSource : nullptr;

    int total = 0;
    for (const ChoirSection& section : choir.sections)
        total += section.active;
    // Larger choirs are turned down per singer, by about 13 percent for each doubling: 8 singers
    // give 0.55 and 32 give about 0.42.
    ctx.sizeGain = 0.55f * std::pow(static_cast<float>(std::max(1, total)) * 0.125f, -0.2f);
    ctx.copyRuns = params.copyruns;

    float leadVoiceFactor = 1.17f;
    switch (params.leadvoice) {
    case 1: leadVoiceFactor = 1.0f; break;
    case 2: leadVoiceFactor = 1.17f; break;
    case 3: leadVoiceFactor = 1.33f; break;
    default:
        // On automatic, the factor stays at 1.17 until enough of the lead has been heard, then
        // follows the lead's centre pitch: 1.0 up to MIDI note 56, 1.17 from 59, with a smooth
        // curve between.
        if (leadSource.histogramTotal() > 25.0f) {
            const float x = std::clamp((leadSource.centreMidi() - 56.0f) / 3.0f, 0.0f, 1.0f);
            float s = x * x * (3.0f - 2.0f * x);
            // Only inside the transition does the speaker scale add its say. A centre of 57.5
            // gives s = 0.5; a scale of 1.15 leaves it there, for a factor of 1.085, while 1.2
            // lifts it to 1.
            if (s > 0.0f && s < 1.0f)
                s = std::clamp(s + (analyzer.speakerScale() - 1.15f) / 0.1f, 0.0f, 1.0f);
            leadVoiceFactor = 1.0f + 0.17f * s;
        }
        break;
    }
    ctx.leadFormantScale = leadVoiceFactor;
    ctx.followExpression = !step && !midiMode;
    ctx.tone = static_cast<VoiceTone>(params.tone);
    ctx.singOn = static_cast<SingOn>(params.singon);

    const float block = static_cast<float>(blockSize);
    for (int s = 0; s < kSections; ++s) {
        const auto u = static_cast<std::size_t>(s);
        // Each ramp starts at the gain the previous block was heading for, so the level has no
        // step at the block boundary.
        sectionGainStart[u] = appliedSectionGain[u];
        sectionGainStep[u] = (sectionGain[u] - appliedSectionGain[u]) / block;
        appliedSectionGain[u] = sectionGain[u];
    }
    hostBlockStart = hostOffset + blockStart;
    currentDroneSection = blockDroneSection();
    audibleCount = 0;
}

// Overwrites the one shared context in place, so it has to be called for a singer just before that
// singer is processed.
void ChoirEngine::fillSingerContext(int singer) noexcept {
    const int s = singer / kSeats;
    const auto u = static_cast<std::size_t>(s);
    PerformerContext& ctx = context;
    const ChoirTypeProfile& type = choirTypeProfile(static_cast<ChoirType>(params.choir));
    ctx.macros = macros[u];
    // In MIDI mode a section with no held notes counts as inactive, even though its singers are
    // cast.
    ctx.active = active[static_cast<std::size_t>(singer)] &&
                 (params.mode != choice::kMidiMode || sectionNotes.count[u] > 0);
    ctx.voiceKind = type.sections[u].kind;
    ctx.shout = type.shout;
    // The extra 1.14 for children applies only when the singers do not use the lead's voice.
    ctx.sectionFormant = formantFactor[u] *
                         (ctx.leadVoiceSource == nullptr && ctx.voiceKind == VoiceKind::Children ? 1.14f : 1.0f);
    ctx.staggerAllowed = choir.sections[u].active >= 3;
    ctx.droneSection = s == currentDroneSection;
}

void ChoirEngine::playCachedBlock(int singer) noexcept {
    PrerenderedSingerRenderer& r = prerendered[static_cast<std::size_t>(singer)];
    // The position is taken from the host's timeline for each block instead of running on from the
    // last one, so the cached sound stays in place after a jump.
    r.position = hostBlockStart - r.offset;
    if (cacheFading)
        r.fadeAt = cacheFadeAt;
    const VoiceFrame frame{};
    for (int t = 0; t < blockSize; t += subBlock)
        r.render(singerBuffer.data() + t, std::min(subBlock, blockSize - t), frame);
}

// Picks up at pendingDone, so it can be called several times per block with a growing target. The
// singers share one scratch buffer, so each is rendered, tapped and staged before the next begins.
void ChoirEngine::renderPendingPerformers(int upTo) noexcept {
    const int until = std::min(pendingCount, upTo);
    float* buffer = singerBuffer.data();
    while (pendingDone < until) {
        const int i = pendingSingers[static_cast<std::size_t>(pendingDone)];
        const auto u = static_cast<std::size_t>(i);
        const int s = i / kSeats;
        SingerPerformer& performer = performers[u];

        fillSingerContext(i);
        for (int t = 0; t < blockSize; t += subBlock) {
            // The start time has to advance with each sub-block, or later ones would be timed as
            // if they stood at the block's start.
            context.blockStart = blockStart + t;
            performer.process(buffer + t, std::min(subBlock, blockSize - t), context);
        }
        if (performer.level > 0.01f)
            ++audibleCount;

        // The performer has already run even when its sound is replaced from the cache, so its
        // state is current when live rendering takes over. In cache-only operation a singer
        // without a track is silent.
        if (playFromCache && cache != nullptr && !cache->track(i).empty())
            playCachedBlock(i);
        else if (cacheOnly)
            std::fill_n(buffer, blockSize, 0.0f);

        // The tap receives the singer before the section gain and the staging.
        if (singerTap)
            singerTap(i, buffer, blockSize, hostBlockStart);

        // Section gain, ramped across the block; a voice gone bad is dropped here rather than carried into
        // the stage's rings, the reverb and the air analysis.
        const float g0 = sectionGainStart[static_cast<std::size_t>(s)];
        const float dg = sectionGainStep[static_cast<std::size_t>(s)];
        for (int k = 0; k < blockSize; ++k) {
            float y = buffer[k] * (g0 + static_cast<float>(k) * dg);
            if (!std::isfinite(y))
                y = 0.0f;
            buffer[k] = y;
            dryChoir[static_cast<std::size_t>(k)] += y;
        }

        if (!captureOnly)
            spatial.renderSinger(i, buffer, blockSize);

        // A dismissed singer leaves the list only when nothing is queued, the level is down, both
        // voices are idle and no breath is under way; an earlier exit would cut off its tail.
        if (!active[u] && performer.queued == 0 && performer.level <= 1e-5f && performer.renderer.isIdle() &&
            performer.leadVoice.idle() && performer.breathing == SingerPerformer::Breathing::Singing) {
            wasActive[u] = false;
            spatial.singers[u].placed = false;
        }
        ++pendingDone;
    }
}

void ChoirEngine::finishEngineBlock() noexcept {
    // Renders whatever the spreading has not reached; when that was everything, this does nothing.
    renderPendingPerformers(pendingCount);
    debugWork.audibleSingers = audibleCount;

    const int n = blockSize;
    if (!captureOnly) {
        // The body layers reuse singerBuffer, so they come after the last singer and before the
        // stage closes the block.
        renderSectionBodies(params);
        float* sections[4][2];
        // The first eight buses are the sections' left and right pairs, so section s uses 2s and
        // 2s + 1; buses 8 and 9 carry the room.
        for (int s = 0; s < kSections; ++s)
            for (int c = 0; c < 2; ++c)
                sections[s][c] = choirBus[static_cast<std::size_t>(2 * s + c)].data();
        float* room[2] = {choirBus[8].data(), choirBus[9].data()};
        spatial.finishBlock(sections, room, n);
        applyChoirAir(params, n);
    } else {
        // Nothing is staged in this case, but mixOutput still runs, so the buses are cleared to
        // keep an earlier block's sound out of the mix.
        std::fill(dryChoir.begin(), dryChoir.end(), 0.0f);
        for (auto& bus : choirBus)
            std::fill(bus.begin(), bus.end(), 0.0f);
    }

    mixOutput(n);
    fillDebug();
    // Moved on only after the mix and the debug values, so that everything belonging to this block
    // sees its own start time.
    blockStart += blockSize;

    for (int k = 0; k < kChannels; ++k) {
        std::vector<float>& ring = outputRings[static_cast<std::size_t>(k)];
        const std::vector<float>& block = channelBlock[static_cast<std::size_t>(k)];
        for (int i = 0; i < n; ++i)
            ring[static_cast<std::size_t>((ringWritePos + i) & ringMask)] = block[static_cast<std::size_t>(i)];
    }
    ringWritePos += blockSize;
    blockPending = false;
}

// Each section's body layer, staged in slots 96-99 at the section's centre facing the audience. A layer that
// loses its ensemble units or its singers fades out before its slot is given up.

void ChoirEngine::renderSectionBodies(const EngineParams& params) noexcept {
    const int n = blockSize;
    for (int s = 0; s < kSections; ++s) {
        const auto su = static_cast<std::size_t>(s);
        SectionBodyVoice& voice = bodies[su];
        const VocalUnitIndex* units = bank != nullptr ? &bank->ensembles[su] : nullptr;
        int activeCount = 0;
        float levelSum = 0.0f, loudest = -1.0f;
        int vowel = 2;
        for (int seat = 0; seat < kSeats; ++seat) {
            const int singer = s * kSeats + seat;
            if (!active[static_cast<std::size_t>(singer)])
                continue;
            const SingerPerformer& performer = performers[static_cast<std::size_t>(singer)];
            ++activeCount;
            levelSum += performer.level;
            // The layer sings the vowel of the section's loudest singer, the heaviest of that
            // singer's three weights; on a tie the first is kept. With no active singers it stays
            // at vowel 2.
            if (performer.level > loudest) {
                loudest = performer.level;
                int best = 0;
                for (int k = 1; k < 3; ++k)
                    if (performer.vowelWeights[static_cast<std::size_t>(k)] >
                        performer.vowelWeights[static_cast<std::size_t>(best)])
                        best = k;
                vowel = performer.vowels[static_cast<std::size_t>(best)];
            }
        }
        const bool available = (!cacheOnly || playFromCache) && params.body > 0.001f && units != nullptr &&
                               !units->ensemble.empty() && activeCount > 0;
        // Skipped only when the layer is both unavailable and already faded out. Until then it is
        // rendered with a gain of 0, which lets the voice die away.
        if (!available && voice.outputGain <= 0.0001f) {
            spatial.singers[static_cast<std::size_t>(96 + s)].placed = false;
            continue;
        }
        const float mean = activeCount > 0 ? levelSum / static_cast<float>(activeCount) : 0.0f;
        // Smooths the level by 0.3 of the difference per block: a jump from 0 to 1 goes 0.3, 0.51,
        // 0.66.
        bodyLevel[su] += 0.3f * (mean - bodyLevel[su]);
        const SectionRange& range = sectionRange(s);
        // A resting section uses the middle of its comfortable range, so bounds of 50 and 62 give
        // note 56.
        const float note = sectionNotes.count[su] > 0 ? static_cast<float>(sectionNotes.notes[su][0])
                                                      : 0.5f * static_cast<float>(range.comfortLow + range.comfortHigh);
        // The layer grows with the square root of the number of singers, as the power of
        // independent voices adds up: 4 singers count double, 16 fourfold. The section gain is
        // applied here because this buffer does not pass through the singers' gain ramp.
        const float gain = available ? std::sqrt(static_cast<float>(std::max(activeCount, 1))) * bodyLevel[su] *
                                           params.body * sectionGain[su]
                                     : 0.0f;
        voice.render(singerBuffer.data(), n, available ? units : nullptr, vowel, note, macros[su].power, gain);

        const Vec3 position = sectionCentres[su];
        const float horizontal = std::sqrt(position.x * position.x + position.y * position.y);
        // Faces the stage's origin: a centre at (3, 4) looks along (-0.6, -0.8). A centre on the
        // origin has no direction of its own, so a fixed one avoids dividing by zero.
        const Vec3 facing = horizontal <= 0.000001f ? Vec3{0.0f, -1.0f, 0.0f}
                                                    : Vec3{-position.x / horizontal, -position.y / horizontal, 0.0f};
        spatial.setSingerPosition(96 + s, s, position, facing, false);
        spatial.renderSinger(96 + s, singerBuffer.data(), n);
    }
}

} // namespace quillmora
