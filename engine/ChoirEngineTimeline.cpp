// Captured-timeline playback: with the lyric source CAPTURED the choir sings the adopted performance in step
// with the host transport. The host position is located in the performance's timeline and followed block by
// block; a jump of more than two timeline hops (or a start) relocates every cursor, a jump also silences what
// was sounding. Each block feeds the singers the timeline's phonemes, the phrase breaths, and the lead notes
// (FOLLOW) or the chosen take's arrangement steps (ARRANGE), and writes the timeline's frames into the frame
// history. Audio thread only.

#include "engine/ChoirEngine.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace quillmora {

namespace {

constexpr std::uint8_t kArrange = 1;

} // namespace

// Frames sit in a ring addressed by absolute index modulo kFrameHistory. With the newest frame at
// 100, index 103 also fills 101 and 102, while index 117 fills nothing in between, because a gap
// that wide counts as a jump. An index older than the newest overwrites its slot but does not move
// the newest mark back.
void ChoirEngine::writeHistoryFrame(std::int64_t index, const ArticFrame& frame) noexcept {
    if (index < 0 || frameHistory.empty())
        return;
    // Short gaps (a few frames lost to rounding between rates) are bridged with the new frame.
    if (lastFrameIndex >= 0 && index > lastFrameIndex + 1 && index < lastFrameIndex + 17)
        for (std::int64_t k = lastFrameIndex + 1; k < index; ++k)
            frameHistory[static_cast<std::size_t>(k % kFrameHistory)] = frame;
    frameHistory[static_cast<std::size_t>(index % kFrameHistory)] = frame;
    lastFrameIndex = std::max(lastFrameIndex, index);
    historyView.newest = lastFrameIndex;
}

// Writes silence at each hop boundary inside the block, starting from the block start divided by
// the hop and rounded up. With blockStart 1000, hop 480 and 512 samples, the first index is 3
// (sample 1440), and 4 (sample 1920) already belongs to a later block.
void ChoirEngine::writeSilentFrames() noexcept {
    const std::int64_t h = std::max<std::int32_t>(1, hop);
    for (std::int64_t index = (blockStart + h - 1) / h; index * h < blockStart + blockSize; ++index)
        writeHistoryFrame(index, silentFrame);
}

// Clears what is sounding and pending but leaves the cursors and timelinePlaying alone. The caller
// must relocate the cursors or mark playback as stopped afterwards.
void ChoirEngine::interruptTimeline() noexcept {
    silenceSingers();
    haveVoicing = false;
    haveChord = false;
    lastPhoneme = Phoneme::SIL;
    inVoiced = false;
    droneSection = -1;
    droneReleaseAt = -1;
    leadNote = -1;
    stepPhoneCount = 0;
    stepSounding = false;
    stepReleaseAt = -1;
    phraseOpen = true;
}

// Clearing timelinePlaying makes the next playing block take the relocation branch of
// playTimeline, so the zeroed cursors are only placeholders until then. No singer is silenced
// here, unlike in interruptTimeline.
void ChoirEngine::resetCapturedPlayback() noexcept {
    timelinePlaying = false;
    timelinePos = 0.0;
    eventCursor = noteCursor = stepCursor = phraseCursor = 0;
    breathAhead = false;
    timelineChordChanges = 0;
    stepTrigger = stepRelease = false;
    stepTriggerTime = stepReleaseTime = lastStepTrigger = 0;
    stepSyllableCounter = 0;
    stepPhoneCount = 0;
    stepSounding = false;
    stepReleaseAt = -1;
    answerFirst = answerCount = 0;
    lastAnswerPlan = 0;
    echoSlot = -1;
    answerRingCount = 0;
    echoOnsetCount = 0;
    lastAnswerTiming = params.answertime;
    setAnswerLag(0.0f);
}

// Each block plays the half-open window from m to s, in timeline samples. The cursors pass
// everything that starts before s, but only what starts at m or later is sounded.
void ChoirEngine::playTimeline(const EngineParams& p) noexcept {
    const CapturedPerformance* perf = performance;
    const bool hasEvents = perf != nullptr && !perf->timeline.events.empty();
    // A stop silences the singers once, on the change from playing to stopped. Silent frames are
    // still written in each such block, so the frame history keeps advancing with the engine.
    if (!(transport.positionValid && transport.playing) || !hasEvents) {
        if (timelinePlaying) {
            interruptTimeline();
            timelinePlaying = false;
        }
        debugWork.timelineActive = 0;
        writeSilentFrames();
        return;
    }

    const PhonemeTimeline& tl = perf->timeline;
    const double rate = perf->sampleRate > 0.0 ? perf->sampleRate : sampleRate;
    // Timeline samples per engine sample. A performance at 44100 in an engine at 48000 gives
    // 0.91875, so a block of 512 covers 470.4 timeline samples.
    const double ratio = rate / sampleRate;
    const std::int32_t tlHop = std::max<std::int32_t>(1, tl.hop);
    const int takeIndex = std::clamp<int>(p.take, 0, RehearsalTakes::kTakes - 1);
    const ChoirArrangement& take = perf->takes.takes[static_cast<std::size_t>(takeIndex)];

    // The origin is subtracted before scaling, so it counts samples at the engine's rate. With
    // ratio 0.5, a block 48000 samples past the origin lies at timeline position 24000.
    const double j = static_cast<double>(blockStart + hostOffset - perf->origin) * ratio;
    // With a timeline hop of 256, a difference of up to 512 timeline samples is tolerated and
    // playback goes on from timelinePos; the difference is not corrected. Anything larger, or a
    // start, relocates.
    if (!(timelinePlaying && std::fabs(j - timelinePos) <= 2.0 * tlHop)) {
        if (timelinePlaying)
            interruptTimeline();
        timelinePos = j;
        const auto& events = tl.events;
        // The first event starting at or after j is chosen, so a phoneme already under way at the
        // new position is not started late.
        eventCursor = static_cast<std::int32_t>(
            std::find_if(events.begin(), events.end(),
                         [j](const PhonemeEvent& e) { return static_cast<double>(e.start) >= j; }) -
            events.begin());
        const auto& melody = perf->choirMelody;
        noteCursor = static_cast<std::int32_t>(
            std::find_if(melody.begin(), melody.end(),
                         [j](const LeadNote& n) { return static_cast<double>(n.start) >= j; }) -
            melody.begin());
        const auto& phrases = tl.phrases;
        // Phrases are searched by their end, not their start, so a phrase in progress at j stays
        // current and its closing breath can still be scheduled.
        phraseCursor = static_cast<std::int32_t>(
            std::find_if(phrases.begin(), phrases.end(),
                         [j](const LyricPhrase& ph) { return static_cast<double>(ph.end) >= j; }) -
            phrases.begin());
        const auto& steps = take.steps;
        stepCursor = 0;
        timelineChordChanges = 0;
        // The steps are walked rather than searched because the chord changes passed on the way
        // must be counted. playStep hands that count to the harmony context, so a relocated take
        // gets the same chordIndex as one played from its beginning.
        while (stepCursor < static_cast<std::int32_t>(steps.size()) &&
               static_cast<double>(steps[static_cast<std::size_t>(stepCursor)].start) < j) {
            countChordChange(take, stepCursor);
            ++stepCursor;
        }
        phraseOpen = true;
        breathAhead = true;
        timelinePlaying = true;
    }
    debugWork.timelineActive = 1;
    debugWork.timelineSeconds = timelinePos / rate;

    const double m = timelinePos;
    const double s = m + static_cast<double>(blockSize) * ratio;
    // Turns a timeline position into absolute engine time, the inverse of the scaling used for j.
    // With ratio 0.5, a position 100 timeline samples after m falls 200 samples after blockStart.
    // Positions beyond the block give future times, which the breaths rely on.
    const auto engineTime = [this, m, ratio](double x) {
        return blockStart + static_cast<std::int64_t>(std::llround((x - m) / ratio));
    };

    // Frames at every timeline hop boundary inside the block.
    const std::int32_t h = std::max<std::int32_t>(1, hop);
    for (auto i = static_cast<std::int64_t>(std::ceil(m / tlHop)); static_cast<double>(i * tlHop) < s; ++i) {
        const double u = static_cast<double>(i * tlHop);
        // Adding half a hop before dividing picks the nearest engine frame. With blockStart 4800,
        // offset 300 and hop 480, (300 + 240 + 4800) / 480 gives index 11. Timeline frames before
        // the start or past the end are written as silence.
        const std::int64_t index = (std::llround((u - m) / ratio) + h / 2 + blockStart) / h;
        const bool inside = i >= 0 && i < static_cast<std::int64_t>(tl.frames.size());
        writeHistoryFrame(index, inside ? tl.frames[static_cast<std::size_t>(i)] : silentFrame);
    }

    // Phonemes. With answers on the choir sings the words with the answers, not with the lead.
    const bool answersMode = p.answer != 0 && p.mode != choice::kMidiMode;
    const auto& events = tl.events;
    while (eventCursor < static_cast<std::int32_t>(events.size())) {
        const PhonemeEvent& e = events[static_cast<std::size_t>(eventCursor)];
        if (static_cast<double>(e.start) >= s)
            break;
        // A confidence of zero or less is replaced by 0.7, and an event without its own index is
        // identified by its place in the list. The cursor advances even when answers suppress the
        // phoneme, so turning answers off resumes at the current word.
        if (!answersMode && static_cast<double>(e.start) >= m)
            schedulePhone(e.phoneme, engineTime(static_cast<double>(e.start)),
                          e.confidence > 0.0f ? e.confidence : 0.7f, e.index >= 0 ? e.index : eventCursor);
        ++eventCursor;
    }

    if (!answersMode) {
        if (p.mode == kArrange) {
            const auto& steps = take.steps;
            while (stepCursor < static_cast<std::int32_t>(steps.size())) {
                const ArrangementStep& st = steps[static_cast<std::size_t>(stepCursor)];
                if (static_cast<double>(st.start) >= s)
                    break;
                countChordChange(take, stepCursor);
                // After a change of mode this cursor may lag behind. Steps before m are then
                // counted but not played, which keeps chordIndex right without a burst of old
                // chords.
                if (static_cast<double>(st.start) >= m)
                    playStep(p, take, st, engineTime(static_cast<double>(st.start)));
                ++stepCursor;
            }
        } else if (p.mode == choice::kFollowMode) {
            const auto& melody = perf->choirMelody;
            while (noteCursor < static_cast<std::int32_t>(melody.size())) {
                const LeadNote& n = melody[static_cast<std::size_t>(noteCursor)];
                if (static_cast<double>(n.start) >= s)
                    break;
                // The same guard drops notes that went by while another mode was active.
                if (static_cast<double>(n.start) >= m)
                    handleLeadNote(engineTime(static_cast<double>(n.start)), n.note, n.continuation != 0,
                                   n.velocity);
                ++noteCursor;
            }
        }
    } else {
        playCapturedAnswers(p, m, s, ratio);
    }

    // Breaths: a lead-in breath after a relocation, then one between every two phrases.
    const auto& phrases = tl.phrases;
    if (breathAhead) {
        // The flag is spent even when no breath follows, so a lead-in is considered once per
        // relocation.
        breathAhead = false;
        if (phraseCursor < static_cast<std::int32_t>(phrases.size())) {
            const double start = static_cast<double>(phrases[static_cast<std::size_t>(phraseCursor)].start);
            // Less than 0.45 s leaves no room for a breath, and a phrase already begun gives a
            // negative distance and gets none. A phrase 2 s ahead has its breath start 0.9 s from
            // now; one 0.6 s ahead has it start at once, since the start is held at m.
            if (start - m > 0.45 * rate)
                scheduleBreaths(engineTime(std::max(start - 1.1 * rate, m)), engineTime(start), true);
        }
    }
    while (phraseCursor < static_cast<std::int32_t>(phrases.size())) {
        const LyricPhrase& ph = phrases[static_cast<std::size_t>(phraseCursor)];
        if (static_cast<double>(ph.end) >= s)
            break;
        const std::size_t next = static_cast<std::size_t>(phraseCursor) + 1;
        // The last phrase has no successor, so no breath follows it.
        if (next < phrases.size() && static_cast<double>(ph.end) >= m) {
            const std::int64_t nextStart = engineTime(static_cast<double>(phrases[next].start));
            if (nextStart >= 0)
                scheduleBreaths(engineTime(static_cast<double>(ph.end)), nextStart, false);
        }
        ++phraseCursor;
    }
    // Storing s rather than the host's position makes the next window begin exactly where this one
    // ended, so rounding can neither repeat nor skip an event.
    timelinePos = s;
}

// The first step and passing chords do not count. If steps 0, 1 and 3 carry a chord change and
// step 1 is passing, the total after step 3 is 1.
void ChoirEngine::countChordChange(const ChoirArrangement& take, int stepIndex) noexcept {
    if (stepIndex < 1 || stepIndex >= static_cast<int>(take.steps.size()))
        return;
    const ArrangementStep& st = take.steps[static_cast<std::size_t>(stepIndex)];
    if (st.chordChange != 0 && st.passing == 0)
        ++timelineChordChanges;
}

// countChordChange must already have run for this step, since chordIndex includes it. When
// holdVoicing accepts the step, only the lead note is updated here and no new voicing is expanded.
void ChoirEngine::playStep(const EngineParams& p, const ChoirArrangement& take, const ArrangementStep& step,
                           std::int64_t time) noexcept {
    if (holdVoicing(time, step.melody, step.noteStart == 0)) {
        leadNote = step.melody;
        return;
    }
    HarmonyContext ctx;
    ctx.key = take.key;
    ctx.chord = step.chord;
    // The context names no previous chord or melody, so the expansion draws on this step, the
    // take, the settings and the chord count, and does not depend on which step sounded before.
    ctx.hasPrevious = false;
    ctx.chordChanged = true;
    ctx.melody = step.melody;
    ctx.previousMelody = -1;
    ctx.lowConfidence = step.chord.confidence < 0.4f;
    ctx.chordIndex = timelineChordChanges;
    ctx.conductor = p.conductor;
    ctx.variant = take.variant;
    ctx.seed = take.seed;
    ctx.step = 0;
    ctx.melodyVoice = performance != nullptr ? performance->options.melodyVoice : -2;
    ctx.divisi = static_cast<DivisiMode>(p.divisi);
    ctx.divisiAmount = p.density;
    SectionNotes notes{};
    ChoirHarmonyEngine::expandDivisi(step.voicing, ctx, take.style, notes);

    leadNote = step.melody;
    chordRoot = step.chord.root;
    applySectionNotes(notes, time, step.noteStart == 0, 0.85f);
    step.chord.nameTo(debugWork.chordName, sizeof(debugWork.chordName));
    debugWork.chordConfidence = step.chord.confidence;
    chordSource = 3;
}

} // namespace quillmora
