// The engine as the live lead's analysis sink: frames feed the lead source, the level follower and the key
// estimate; phonemes, notes and phrase boundaries become timed events for every active singer. Also the
// scheduling every playback path shares: a phoneme for every singer with human timing, phrase-end breaths, and
// a singer entering the harmony being sung. Audio thread only.

#include "engine/ChoirEngine.h"

#include "harmony/KeyEstimation.h"
#include "spatial/KeyHash.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace quillmora {

namespace {

constexpr std::int32_t kKeyFramesLong = 600;
constexpr std::uint8_t kSubOctaveFew = 1;
constexpr std::uint8_t kSubOctaveHalf = 2;

bool minorType(ScaleType scale) noexcept {
    return scale == ScaleType::Minor || scale == ScaleType::HarmonicMinor || scale == ScaleType::Dorian ||
           scale == ScaleType::Phrygian || scale == ScaleType::MinorPentatonic;
}

// The tonic of the relative major, so that a key and its relative minor compare equal.
int relativeTonic(const KeyScale& key) noexcept {
    const int t = ((key.tonic % 12) + 12) % 12;
    // A minor has tonic 9 and gives 0, the same as C major, so onFrame accepts a move between the
    // two without a vote.
    return minorType(key.scale) ? (t + 3) % 12 : t;
}

} // namespace

// Feeds the lead source and the debug values whatever the source setting; history, pending onset,
// level and key are updated for live input alone.
void ChoirEngine::onFrame(std::int64_t frameIndex, const ArticFrame& frame) {
    leadSource.pushFrame(frameIndex, frame.f0, frame.clarity, frame.rms, frame.phoneme == Phoneme::BREATH);
    debugWork.leadF0 = frame.f0;
    debugWork.leadClarity = frame.clarity;
    debugWork.leadLevelDb = 20.0f * std::log10(std::max(frame.rms, 1e-9f));
    debugWork.leadMidiNote = frame.note;
    debugWork.leadPhoneme = static_cast<std::uint8_t>(frame.phoneme);
    debugWork.leadVoiced = analyzer.voiced() ? 1 : 0;
    if (params.source != choice::kLiveInput)
        return;

    if (frameIndex >= 0 && !frameHistory.empty()) {
        // Up to 15 missing frames are filled with the new one: after 100, frame 103 also fills 101
        // and 102. A longer gap leaves the old ring contents in place.
        if (lastFrameIndex >= 0 && frameIndex > lastFrameIndex + 1 && frameIndex < lastFrameIndex + 17)
            for (std::int64_t k = lastFrameIndex + 1; k < frameIndex; ++k)
                frameHistory[static_cast<std::size_t>(k % kFrameHistory)] = frame;
        frameHistory[static_cast<std::size_t>(frameIndex % kFrameHistory)] = frame;
        lastFrameIndex = std::max(lastFrameIndex, frameIndex);
        historyView.newest = lastFrameIndex;
    }

    if (pendingOnset.pending) {
        // Confirms an onset that onNote put on hold. The lead has to be on that note 0.12 s after
        // the onset, 5760 samples at 48 kHz; a frame without a note cancels it, while a different
        // note leaves it waiting. The original onset time is passed on, and sendSectionNotes
        // raises event times that fall before the current block.
        if (frame.note == pendingOnset.note) {
            if (static_cast<double>(frameIndex * hop - pendingOnset.sample) >= 0.12 * sampleRate) {
                const PendingOnset confirmed = pendingOnset;
                pendingOnset.pending = false;
                handleLeadNote(confirmed.sample, confirmed.note, true, confirmed.velocity);
            }
        } else if (frame.note < 0) {
            pendingOnset.pending = false;
        }
    }

    // Level follower: a decaying peak of the voiced lead, never far below the loudest voiced level.
    float candidate = leadPeakLevel;
    if (frame.clarity > 0.4f) {
        leadPeakLevel = std::max(frame.rms, leadPeakLevel);
        leadMaxLevel = std::max(frame.rms, leadMaxLevel);
        candidate = leadPeakLevel;
    } else {
        // An unclear frame may lift the level too, at twice its rms or ten times while no clear
        // level is known, but it doesn't count towards leadMaxLevel. The floors then apply: a
        // maximum of 0.5 keeps the follower at 0.1 or above.
        candidate = std::max(frame.rms * (leadMaxLevel > 0.0f ? 2.0f : 10.0f), leadPeakLevel);
    }
    leadPeakLevel = std::max({candidate * leadPeakDecay, 0.2f * leadMaxLevel, 0.004f});

    // Key: every 8th frame at first, every 64th later, and then a different key has to win three times.
    if (frame.note >= 0) {
        noteHistogram[static_cast<std::size_t>(frame.note % 12)] += 1.0f;
        ++keyVoicedFrames;
    }
    ++keyFrameCount;
    const int v = keyVoicedFrames;
    if (v <= 0 || keyFrameCount % (v < kKeyFramesLong ? 8 : 64) != 0)
        return;
    // Old notes fade once enough frames are in, so a modulation can win in time; about 231
    // evaluations halve a count.
    if (v >= kKeyFramesLong)
        for (float& bin : noteHistogram)
            bin *= 0.997f;
    const KeyEstimate estimate = estimateKeyFromHistogram(noteHistogram.data());
    const auto accept = [&] {
        liveKey = estimate.key;
        liveKeyConfidence = estimate.confidence;
        liveKeyScore = estimate.score;
        keyChangeVotes = 0;
    };
    if (v < kKeyFramesLong || liveKeyConfidence <= 0.0f || relativeTonic(estimate.key) == relativeTonic(liveKey)) {
        accept();
    } else if (estimate.score > keyScore(noteHistogram.data(), liveKey) + 0.05f) {
        // Three evaluations in a row must beat the present key by more than 0.05 on the same
        // histogram. Votes aren't tied to one rival key, and a miss starts the count again.
        if (++keyChangeVotes >= 3)
            accept();
    } else {
        keyChangeVotes = 0;
    }
    ambiguousMask = ambiguousNotes(noteHistogram.data(), 0.35f);
}

void ChoirEngine::onPhoneme(const PhonemeEvent& event) {
    if (params.source == choice::kLiveInput)
        schedulePhone(event.phoneme, event.start, event.confidence, event.index);
}

void ChoirEngine::onNote(std::int64_t sample, int note, bool continuation, float velocity) {
    if (note < 0 || params.source != choice::kLiveInput)
        return;
    if (params.answer && params.mode != choice::kMidiMode) {
        // The choir answers the lead instead of following it; only a drone keeps sounding under it.
        captureAnswerNote(sample, note, continuation, velocity);
        if (params.drone != 0 && params.source != choice::kStep)
            applyDrone(sample, false, std::clamp(0.4f * velocity + 0.6f, 0.3f, 1.0f));
        return;
    }
    // With copyruns off, a change inside a phrase waits for onFrame to confirm it, so the notes of
    // a fast run don't each move the choir. Coming back to the note already followed cancels the
    // wait.
    if (continuation && !params.copyruns) {
        if (note == leadNote)
            pendingOnset.pending = false;
        else
            pendingOnset = PendingOnset{true, sample, note, velocity};
        return;
    }
    pendingOnset.pending = false;
    handleLeadNote(sample, note, continuation, velocity);
}

void ChoirEngine::onPhrase(std::int64_t sample, bool starts) {
    if (params.source != choice::kLiveInput)
        return;
    if (starts) {
        phraseOpen = true;
        phraseStart = sample;
        return;
    }
    // Breaths go first because scheduleBreaths skips singers whose targetNote is -1, and the empty
    // set applied at the end of this method puts released singers in that state.
    scheduleBreaths(sample, -1, false);
    if (params.mode == choice::kMidiMode)
        return;
    if (params.answer) {
        planLiveAnswer(sample); // the choir keeps singing until its answer is done
        return;
    }
    applySectionNotes(SectionNotes{}, sample, false, 0.0f);
}

void ChoirEngine::schedulePhone(Phoneme phoneme, std::int64_t t, float strength, int eventIndex) noexcept {
    const PhonemeInfo& info = phonemeInfo(phoneme);
    ++phoneCount;
    const bool voiced = info.voiced != 0;
    // On entering a voiced stretch each active singer gets one timing offset, kept until the next
    // stretch. sendSectionNotes uses it for new attacks, so drawing it again at each phoneme would
    // pull notes and phonemes apart.
    if (voiced && !inVoiced) {
        ++voicedCount;
        for (int i = 0; i < kSingers; ++i) {
            const auto u = static_cast<std::size_t>(i);
            if (active[u])
                voicedOffsetMs[u] = HumanPerformanceModel::note(performers[u].identity,
                                                                macros[static_cast<std::size_t>(i / kSeats)],
                                                                static_cast<std::uint32_t>(voicedCount), strength,
                                                                false)
                                        .timingMs;
        }
    }
    inVoiced = voiced;
    lastPhoneme = phoneme;
    lastPhonemeStrength = strength;

    const std::int64_t nominal = t + leadDelay;
    const auto minSpacing = static_cast<std::int64_t>(0.002 * sampleRate);
    const auto cls = static_cast<int>(info.phonemeClass);
    for (int i = 0; i < kSingers; ++i) {
        const auto u = static_cast<std::size_t>(i);
        if (!active[u])
            continue;
        const auto s = static_cast<std::size_t>(i / kSeats);
        SingerPerformer& performer = performers[u];
        PerformanceEvent event;
        event.type = PerformanceEvent::Type::Phoneme;
        event.phoneme = phoneme;
        event.strength = strength;
        event.key = static_cast<std::uint32_t>(eventIndex);
        event.noNoise = params.mode == choice::kMidiMode && sectionNotes.count[s] == 0;
        float offsetMs = 0.0f;
        // The class picks the source of the delay: release timing, the shared voiced offset with
        // or without a vowel lag, or a consonant draw. Stronger diction shortens releases, with a
        // factor of 1.15 at 0 and 0.35 at 1.
        if (cls <= 1) {
            const ReleaseDeviations release =
                HumanPerformanceModel::release(performer.identity, macros[s], static_cast<std::uint32_t>(eventIndex));
            event.releaseOffsetMs = release.timingMs;
            event.releaseMs = release.releaseMs * (1.15f - 0.8f * macros[s].diction);
            offsetMs = release.timingMs;
        } else if (cls <= 3) {
            offsetMs = performer.identity.vowelLagMs * macros[s].human * 0.5f + voicedOffsetMs[u];
        } else if (cls <= 5) {
            offsetMs = voicedOffsetMs[u];
        } else {
            const ConsonantDeviations consonant = HumanPerformanceModel::consonant(
                performer.identity, macros[s], static_cast<std::uint32_t>(eventIndex), phoneme);
            event.consonantOffsetMs = consonant.timingMs;
            event.consonantLevel = consonant.level;
            event.consonantLength = consonant.lengthScale;
            offsetMs = consonant.timingMs;
        }
        const std::int64_t shifted = nominal + std::llround(offsetMs * 0.001 * sampleRate);
        // The latest of three times wins: the human timing, 2 ms after this singer's last phoneme
        // so that large shifts can't swap two of them, and the start of the block. lateSamples is
        // measured from the unshifted time and is negative for an early singer.
        const std::int64_t time = std::max({shifted, lastEventTime[u] + minSpacing, blockStart});
        lastEventTime[u] = time;
        event.time = time;
        event.lateSamples = static_cast<std::int32_t>(time - nominal);
        performer.pushEvent(event);
        // Staying within the reserved capacity keeps push_back from allocating on the audio
        // thread.
        if (phoneLogOn && phoneLog.size() < phoneLog.capacity())
            phoneLog.push_back(ScheduledPhone{i, time, eventIndex, static_cast<std::uint8_t>(phoneme)});
    }
}

// Plans a breath for each active singer who is sounding, or for all active ones with force. A next
// that isn't after t, such as the -1 from onPhrase, puts no further limit on the start.
void ChoirEngine::scheduleBreaths(std::int64_t t, std::int64_t next, bool force) noexcept {
    ++breathCount;
    for (int i = 0; i < kSingers; ++i) {
        const auto u = static_cast<std::size_t>(i);
        if (!active[u] || (!force && targetNote[u] < 0))
            continue;
        PerformanceMacros m = macros[static_cast<std::size_t>(i / kSeats)];
        if (params.source == choice::kLiveInput)
            m.breath *= 0.35f;
        const BreathPlan plan =
            BreathModel::phraseBreath(performers[u].identity, m, static_cast<std::uint32_t>(breathCount));
        if (!plan.breathe || plan.level <= 0.001f)
            continue;
        std::int64_t start = t + static_cast<std::int64_t>(plan.leadMs * 0.001 * sampleRate) + leadDelay;
        // Can move the breath later, towards next, but not earlier. With leadMs 100 and lengthMs
        // 300 it starts no sooner than 370 ms before next, which leaves 70 ms after a breath that
        // starts there.
        if (next > t)
            start = std::max(start, next + leadDelay -
                                        static_cast<std::int64_t>((0.3 * plan.leadMs + plan.lengthMs + 40.0) *
                                                                  0.001 * sampleRate));
        PerformanceEvent event;
        event.type = PerformanceEvent::Type::Breath;
        event.time = std::max(start, blockStart);
        event.key = static_cast<std::uint32_t>(breathCount);
        event.strength = 0.7f;
        event.breathLevel = plan.level;
        event.breathMs = plan.lengthMs;
        performers[u].pushEvent(event);
    }
}

// Brings one singer into whatever its section is singing at the moment; if that is nothing, the
// singer is marked silent and waits for the next note set.
void ChoirEngine::joinPerformer(int i) noexcept {
    if (i < 0 || i >= kSingers)
        return;
    const auto u = static_cast<std::size_t>(i);
    const int s = i / kSeats;
    const int j = i % kSeats;
    const auto su = static_cast<std::size_t>(s);
    SingerPerformer& performer = performers[u];
    performer.queued = 0; // the entry replaces whatever the singer still had queued
    lastEventTime[u] = blockStart;
    voicedOffsetMs[u] = 0.0f;
    const int n = sectionNotes.count[su];
    if (n <= 0) {
        targetNote[u] = -1;
        return;
    }
    // The entry is spread over 80 ms by a hash of the singer's identity and blockStart, so singers
    // joining together don't attack as one, yet the same inputs give the same entry.
    const double draw = keyhash::unit(keyhash::combine(performer.identity.hash, static_cast<std::uint64_t>(blockStart)));
    const std::int64_t entry = blockStart + static_cast<std::int64_t>(sampleRate * 0.08 * draw);
    // Drone notes are shared out by seat, as in the rotating deal of sendSectionNotes; elsewhere
    // the singer takes the section's first note.
    const int divisi = s == droneSection ? j % n : 0;
    const int target = singerTarget(s, j, choir.sections[su].active, sectionNotes.notes[su].data(), n, divisi);

    PerformanceEvent note;
    note.type = PerformanceEvent::Type::Note;
    note.time = entry;
    note.note = static_cast<float>(target);
    note.strength = 0.7f;
    note.key = static_cast<std::uint32_t>(i + noteSetCount);
    note.deviations = HumanPerformanceModel::note(performer.identity, macros[su],
                                                  static_cast<std::uint32_t>(i + noteSetCount), conductor.intensity,
                                                  false);
    performer.pushEvent(note);
    targetNote[u] = target;
    divisiIndex[u] = static_cast<std::uint8_t>(divisi);

    // The current phoneme is queued for the same moment, because otherwise the singer would hold a
    // note with no phoneme until the next one is scheduled.
    if (lastPhoneme != Phoneme::SIL) {
        PerformanceEvent phone;
        phone.type = PerformanceEvent::Type::Phoneme;
        phone.time = entry;
        phone.phoneme = lastPhoneme;
        phone.strength = lastPhonemeStrength;
        phone.key = static_cast<std::uint32_t>(phoneCount);
        const ConsonantDeviations consonant = HumanPerformanceModel::consonant(
            performer.identity, macros[su], static_cast<std::uint32_t>(phoneCount), lastPhoneme);
        phone.consonantOffsetMs = consonant.timingMs;
        phone.consonantLevel = consonant.level;
        phone.consonantLength = consonant.lengthScale;
        performer.pushEvent(phone);
    }
}

// Gives the singer's own note, or for some singers of the lowest active section an octave below
// the lowest note of the set.
int ChoirEngine::singerTarget(int section, int seat, int activeCount, const std::int8_t* notes, int n,
                              int divisi) const noexcept {
    if (notes == nullptr || n <= 0)
        return -1;
    const int note = notes[std::clamp(divisi, 0, std::max(n - 1, 0))];
    if (params.suboctave == 0 || activeCount <= 1)
        return note;
    int subSection = -1;
    for (int s = kSections - 1; s >= 0; --s)
        if (params.sections[static_cast<std::size_t>(s)].enable && choir.sections[static_cast<std::size_t>(s)].active > 0) {
            subSection = s;
            break;
        }
    if (section != subSection)
        return note;
    // How many singers double below: with eight active, 2 for kSubOctaveFew and 4 for
    // kSubOctaveHalf. Another setting leaves 0 and nobody is moved.
    int k = 0;
    if (params.suboctave == kSubOctaveFew)
        k = activeCount < 6 ? 1 : (activeCount + 2) / 4;
    else if (params.suboctave == kSubOctaveHalf)
        k = activeCount < 4 ? 1 : activeCount / 2;
    // Spreads k doublings over the seats by finding where the scaled count steps up. With k at 2
    // and eight singers, seats 3 and 7 are chosen.
    if (k * (seat + 1) / activeCount == k * seat / activeCount)
        return note;
    int lowest = notes[0];
    for (int x = 1; x < n; ++x)
        lowest = std::min<int>(lowest, notes[x]);
    // The floor comes before the drop, so the result isn't under 24: 48 gives 36 and 30 gives 24.
    return std::max(lowest, 36) - 12;
}

} // namespace quillmora

namespace quillmora {

// Puts the live input state back to before the first note. A leadNote of -1 switches off the clash
// checks, phraseOpen makes the next lead note open a phrase, and clearing inVoiced makes the next
// voiced phoneme draw new timing offsets.
void ChoirEngine::resetLiveSinging() noexcept {
    heldNotes.reset();
    sustainedNotes.reset();
    noteVelocity.fill(0);
    sustainDown = false;
    heldCount = 0;
    newNoteOn = false;
    allReleased = false;
    batchPending = false;
    batchFirst = 0;
    batchLast = 0;
    settledCount = 0;
    midiPrevious.clear();
    haveMidiPrevious = false;
    midiApplied.clear();
    leadNote = -1;
    lastNotesTime = 0;
    currentChord = Chord{};
    previousChord = Chord{};
    haveChord = false;
    chordChanges = 0;
    harmonyStep = 0;
    chordRoot = 0;
    phraseOpen = true;
    phraseStart = 0;
    leadMaxLevel = 0.0f;
    noteHistogram.fill(0.0f);
    liveKeyScore = 0.0f;
    keyFrameCount = 0;
    // Puts the key estimate back in its early stage, evaluated every 8th frame and accepted
    // without votes.
    keyVoicedFrames = 0;
    keyChangeVotes = 0;
    ambiguousMask = 0;
    inVoiced = false;
    lastPhoneme = Phoneme::SIL;
    lastPhonemeStrength = 0.0f;
}

} // namespace quillmora
