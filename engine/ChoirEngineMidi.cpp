// MIDI input to the choir, once per engine block: which keys sound (keys and the sustain pedal), chords that
// have settled, and what they mean in each mode. Beside it the check of whether a captured lead is actually
// heard in the host audio. Audio thread only; nothing here allocates.

#include "engine/ChoirEngine.h"

#include "harmony/MidiChoirMapper.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace quillmora {

namespace {

constexpr std::uint8_t kCapturedSource = 1;
constexpr std::uint8_t kStepSource = 2;

} // namespace

void ChoirEngine::handleMidi(const EngineParams& blockParams) noexcept {
    // The step flags stay until the step lyrics act on them; a newer chord or release replaces an older one.
    const std::int64_t blockEnd = blockStart + blockSize;

    // Apply the events of this block in order; later ones stay queued in order.
    int kept = 0;
    midiTakenCount = 0;
    for (int e = 0; e < midiQueueCount; ++e) {
        const QueuedMidi q = midiQueue[static_cast<std::size_t>(e)];
        if (q.time >= blockEnd) {
            midiQueue[static_cast<std::size_t>(kept++)] = q;
            continue;
        }
        midiTaken[static_cast<std::size_t>(midiTakenCount++)] = q;
        const std::size_t n = q.note & 127u;
        switch (q.kind) {
        case MidiEvent::NoteOn:
            if (q.value > 0) {
                heldNotes.set(n);
                sustainedNotes.reset(n);
                noteVelocity[n] = q.value;
                midiVelocity = static_cast<float>(q.value) / 127.0f;
                newNoteOn = true;
                break;
            }
            [[fallthrough]];
        case MidiEvent::NoteOff:
            heldNotes.reset(n);
            if (sustainDown)
                sustainedNotes.set(n);
            break;
        case MidiEvent::Sustain:
            sustainDown = q.value > 63;
            if (q.value < 64)
                sustainedNotes.reset();
            break;
        case MidiEvent::AllNotesOff:
            sustainDown = false;
            heldNotes.reset();
            sustainedNotes.reset();
            break;
        default:
            break;
        }
        const int count = static_cast<int>((heldNotes | sustainedNotes).count());
        if (count == 0 && heldCount > 0)
            allReleased = true;
        heldCount = count;
        if (!batchPending) {
            batchPending = true;
            batchFirst = q.time;
        }
        batchLast = q.time;
    }
    midiQueueCount = kept;

    if (!batchPending)
        return;
    // A chord settles 12 ms after its last event, or at the latest 30 ms after its first.
    const auto settleLast = static_cast<std::int64_t>(0.012 * sampleRate);
    const auto settleFirst = static_cast<std::int64_t>(0.03 * sampleRate);
    if (blockEnd - batchLast < settleLast && blockEnd - batchFirst < settleFirst)
        return;

    batchPending = false;
    const int n = heldCount;
    const bool fresh = n > 0 && (settledCount == 0 || allReleased);
    const bool noteOnArrived = newNoteOn;
    newNoteOn = false;
    allReleased = false;
    settledCount = n;
    const std::int64_t t = batchFirst;

    if (blockParams.mode == choice::kArrangeMode) {
        bool anyNotes = false;
        for (const std::uint8_t c : sectionNotes.count)
            anyNotes = anyNotes || c > 0;
        if (n >= 2 && leadNote >= 0 && anyNotes)
            handleLeadNote(t, leadNote, true, 0.7f);
        return;
    }
    if (blockParams.mode != choice::kMidiMode)
        return; // FOLLOW only tracks the held notes

    if (n > 0) {
        std::array<int, 128> list{};
        int listed = 0;
        const std::bitset<128> sounding = heldNotes | sustainedNotes;
        for (int k = 0; k < 128; ++k)
            if (sounding.test(static_cast<std::size_t>(k)))
                list[static_cast<std::size_t>(listed++)] = k;

        MidiMapSettings filled;
        filled.fill = blockParams.midifill;
        filled.maxNotes = blockParams.divisi == 0     ? 1
                          : blockParams.density < 0.34f ? 1
                          : blockParams.density < 0.67f ? 2
                                                        : 3;
        MidiMapSettings unfilled = filled;
        unfilled.fill = false;

        SectionNotes sung;
        if (fresh) {
            MidiChoirMapper::map(list.data(), listed, unfilled, midiPrevious, nullptr);
            MidiChoirMapper::map(list.data(), listed, filled, sung, nullptr);
            stepTrigger = true;
            stepTriggerTime = t;
            stepRelease = false;
            ++voicedCount;
            for (int i = 0; i < kSingers; ++i) {
                const auto u = static_cast<std::size_t>(i);
                if (!active[u])
                    continue;
                voicedOffsetMs[u] =
                    HumanPerformanceModel::note(performers[u].identity, macros[static_cast<std::size_t>(i / kSeats)],
                                                static_cast<std::uint32_t>(voicedCount), midiVelocity, false)
                        .timingMs;
            }
        } else {
            const SectionNotes previous = midiPrevious;
            const SectionNotes* prior = haveMidiPrevious ? &previous : nullptr;
            MidiChoirMapper::map(list.data(), listed, unfilled, midiPrevious, prior);
            MidiChoirMapper::map(list.data(), listed, filled, sung, prior);
        }
        haveMidiPrevious = true;
        stepReleaseAt = -1;
        // The same chord struck again is re-articulated; a changed chord moves only the singers it changes.
        const bool legato = !fresh && !(noteOnArrived && sung == midiApplied);
        midiApplied = sung;
        applySectionNotes(sung, t, legato, 0.6f * midiVelocity + 0.4f);
        chordSource = 1;
        return;
    }

    stepRelease = true;
    stepReleaseTime = t;
    stepTrigger = false;
    // A sounding step syllable releases the choir itself, after its coda.
    if (blockParams.source == kStepSource && stepSounding)
        return;
    SectionNotes rest;
    applySectionNotes(rest, t, false, 0.0f);
}

void ChoirEngine::checkLeadAudio() noexcept {
    if (params.source != kCapturedSource || performance == nullptr || !performance->sibilanceMeasured ||
        !transport.positionValid || !transport.playing)
        return;
    const std::int64_t t = blockStart - (analysisLag + hop);
    if (t < 0 || hop <= 0)
        return;

    const ArticFrame* frame = &silentFrame;
    if (lastFrameIndex >= 0) {
        std::int64_t index = std::min(lastFrameIndex, (t + hop / 2) / hop);
        index = std::max(index, lastFrameIndex - kFrameHistory + 1);
        if (index >= 0)
            frame = &frameHistory[static_cast<std::size_t>(index % kFrameHistory)];
    }
    if (frame->clarity < 0.4f || frame->rms < 0.1f * performance->level)
        return;

    const LeadSource::Frame& live = leadSource.frameAt(static_cast<double>(t));
    const float step = static_cast<float>(blockSize / (0.15 * sampleRate));
    leadAudioScore += live.level < 0.03f * frame->rms ? step : -step;
    leadAudioScore = std::clamp(leadAudioScore, 0.0f, 1.0f);
    if (leadAudioScore > 0.7f)
        leadAudioMissing = true;
    else if (leadAudioScore < 0.3f)
        leadAudioMissing = false;
}

} // namespace quillmora
