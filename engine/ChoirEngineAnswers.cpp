// Call and response: with answers on and a mode other than MIDI the choir does not sing with the lead but
// answers it, singing each phrase back as the harmony it would have sung under it, right after the phrase, on
// the next beat or bar, a bar or two later, or as an echo running a word, a note value or a bar or two behind.
// Live phrases are recorded from the lead's notes and queued in four answer slots; a captured performance
// carries its answer spans, played from the timeline. While an answer plays, every singer reads the lead as it
// was when the phrase was sung (its lead lag is the answer's delay). Audio thread only.

#include "engine/ChoirEngine.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

namespace quillmora {

namespace {

// Compared with the mode parameter in playCapturedAnswers: in this mode a captured answer replays
// the take's arrangement steps, in follow mode its lead notes.
constexpr std::uint8_t kArrange = 1;

// Values of the answertime parameter. 2 and 10 have no name here but are valid: 2 lands on the
// next bar line, because gridStart then uses the bar as its unit and adds nothing, and 10 takes
// the default case of echoDelay, two bars.
constexpr int kRightAfter = 0;
constexpr int kNextBeat = 1;
constexpr int kOneBarLater = 3;
constexpr int kTwoBarsLater = 4;
constexpr int kEchoWord = 5;
constexpr int kEchoEighth = 6;
constexpr int kEchoQuarter = 7;
constexpr int kEchoHalf = 8;
constexpr int kEchoBar = 9;

// Relies on the numeric order: every value from kEchoWord up is an echo, so a new timing that
// waits for the phrase to end must be numbered below 5.
bool echoTiming(int timing) noexcept { return timing >= kEchoWord; }

} // namespace

// The result is in engine samples. At hop 64 the frame history is the tighter bound, 235929
// samples; from hop 128 up the delay line's 471859 holds.
std::int64_t ChoirEngine::answerDelayLimit() const noexcept {
    // 0.9 of the frame history, and 0.9 of the lead delay line's reach.
    return std::min<std::int64_t>(static_cast<std::int64_t>(static_cast<double>(hop) * 3686.4), 471859);
}

double ChoirEngine::samplesPerBeat() const noexcept {
    if (tempoAnchorValid && anchorBpm > 1.0)
        return sampleRate * 60.0 / anchorBpm;
    // Without a usable tempo a beat lasts half a second, as at 120 BPM, so the echo note values
    // still have a length.
    return 0.5 * sampleRate;
}

// Finds the first grid point at or after engine sample d, or -1 without a tempo. At 48 kHz, 120
// BPM and 4/4, anchored at zero, d = 100000 is beat 4.17: the next beat is 5 (sample 120000), the
// next bar is beat 8 (192000), and one bar later is beat 12 (288000).
std::int64_t ChoirEngine::gridStart(std::int64_t d, int timing) const noexcept {
    if (!tempoAnchorValid || anchorBpm <= 1.0)
        return -1;
    const double spb = samplesPerBeat();
    const double bar = static_cast<double>(std::max(1, anchorNumerator)) * 4.0 / std::max(1, anchorDenominator);
    // Positions count quarter notes, so in 6/8 the beat unit is 0.5 and the bar is 3.
    const double unit = timing == kNextBeat ? 4.0 / std::max(1, anchorDenominator) : bar;
    const double b = static_cast<double>(d - anchorSample) / spb + anchorPpq;
    // The small subtraction keeps a d that already sits on a grid point there; otherwise a
    // rounding error just above the whole number would push it a full unit on.
    double point = std::ceil((b - anchorBarPpq) / unit - 0.000001) * unit + anchorBarPpq;
    if (timing == kOneBarLater)
        point += bar;
    else if (timing == kTwoBarsLater)
        point += 2.0 * bar;
    const std::int64_t start = anchorSample + std::llround(spb * (point - anchorPpq));
    return start >= 0 ? start : -1;
}

std::int64_t ChoirEngine::echoDelay(int timing, double wordSeconds) const noexcept {
    const double spb = samplesPerBeat() / sampleRate; // seconds
    const double barBeats = tempoAnchorValid && anchorBpm > 1.0
                                ? static_cast<double>(std::max(1, anchorNumerator)) * 4.0 / std::max(1, anchorDenominator)
                                : 4.0;
    double unit = wordSeconds;
    switch (timing) {
    case kEchoWord: unit = wordSeconds; break;
    case kEchoEighth: unit = 0.5 * spb; break;
    case kEchoQuarter: unit = spb; break;
    case kEchoHalf: unit = 2.0 * spb; break;
    case kEchoBar: unit = barBeats * spb; break;
    default: unit = 2.0 * barBeats * spb; break;
    }
    // An echo that would reach too far back is shortened to the limit, whereas planLiveAnswer
    // drops such an answer.
    return std::min(static_cast<std::int64_t>(std::llround(unit * sampleRate)), answerDelayLimit());
}

// Takes the median spacing of the latest word onsets as the length of a word, so one long pause or
// quick pair does not upset the echo.
double ChoirEngine::echoWordLength() const noexcept {
    std::array<double, 8> kept{};
    int k = 0;
    // Nine onsets give at most eight gaps, which is what kept can hold. echoOnsetCount keeps
    // counting up and is wrapped only when it indexes the ring.
    const int n = std::min(echoOnsetCount, 9);
    for (int i = 0; i + 1 < n; ++i) {
        const auto newer = static_cast<std::size_t>((echoOnsetCount - 1 - i) % 9);
        const auto older = static_cast<std::size_t>((echoOnsetCount - 2 - i) % 9);
        const double gap = static_cast<double>(echoOnsets[newer] - echoOnsets[older]) / sampleRate;
        // Gaps of 80 ms or less, or of 1.5 s and more, are left out of the median; if none
        // remains, 0.45 s stands in.
        if (gap > 0.08 && gap < 1.5)
            kept[static_cast<std::size_t>(k++)] = gap;
    }
    double w = 0.45;
    if (k > 0) {
        for (int a = 1; a < k; ++a) // at most eight intervals: an insertion sort
            for (int b = a; b > 0 && kept[static_cast<std::size_t>(b - 1)] > kept[static_cast<std::size_t>(b)]; --b)
                std::swap(kept[static_cast<std::size_t>(b - 1)], kept[static_cast<std::size_t>(b)]);
        // With an even count this is the upper of the two middle values: 0.3, 0.4, 0.5 and 0.6
        // give 0.5.
        w = kept[static_cast<std::size_t>(k / 2)];
    }
    return std::clamp(w, 0.18, 1.2);
}

// The engine's copy and the performers' copies must change together, since playAnswers compares
// only the engine's copy to decide whether a new lag has to be sent.
void ChoirEngine::setAnswerLag(float samples) noexcept {
    answerDelay = samples;
    for (SingerPerformer& p : performers)
        p.answerDelay = samples;
}

// Drops each queued answer and any echo still being recorded, then rests the sections at the given
// time. The lag stays as it is; playAnswers returns it to zero when it finds no answer left.
void ChoirEngine::cancelAnswers(std::int64_t time) noexcept {
    answerCount = 0;
    echoSlot = -1;
    for (int i = 0; i < kSingers; ++i) {
        const auto u = static_cast<std::size_t>(i);
        // Singers of the drone section keep their queued notes, so cancelling an answer does not
        // disturb the drone.
        if (wasActive[u] && i / kSeats != currentDroneSection)
            performers[u].queued = 0;
    }
    SectionNotes rest{};
    rest.clear();
    applySectionNotes(rest, time, false, 0.0f);
}

namespace {

// Appends a note to an answer, a quick continuation (with runs not copied) replacing the run note before it.
void recordAnswerNote(ChoirEngine::LiveAnswer& slot, const ChoirEngine::CapturedNote& n, bool copyRuns,
                      double rate) noexcept {
    if (slot.count > 0) {
        ChoirEngine::CapturedNote& last = slot.notes[static_cast<std::size_t>(slot.count - 1)];
        // Both notes must be continuations, so the note that starts a word is kept. As the
        // replacement also takes the newer time, a chain of run notes each under 0.12 s apart
        // (5760 samples at 48 kHz) shrinks to its last note.
        if (n.continuation != 0 && !copyRuns && last.continuation != 0 &&
            static_cast<double>(n.sample - last.sample) < 0.12 * rate) {
            last = n;
            return;
        }
    }
    // A full slot ignores further notes; the answer then holds its last pitch until its end.
    if (slot.count < ChoirEngine::LiveAnswer::kNotes)
        slot.notes[static_cast<std::size_t>(slot.count++)] = n;
}

} // namespace

// Takes one lead note. For an echo it goes straight into the open slot, since the echo starts
// before the phrase is over; otherwise it waits in the ring until planLiveAnswer knows the
// phrase's end.
void ChoirEngine::captureAnswerNote(std::int64_t sample, int note, bool continuation, float velocity) noexcept {
    if (note < 0)
        return;
    const int timing = std::clamp<int>(params.answertime, 0, 10);
    const CapturedNote n{sample, note, static_cast<std::uint8_t>(continuation ? 1 : 0), velocity};
    if (!echoTiming(timing)) {
        answerRing[static_cast<std::size_t>(answerRingCount % 256)] = n;
        ++answerRingCount;
        // Only notes at or after the last planning time count as new singing; an earlier one
        // belongs to the phrase that is already being answered.
        if (timing == kRightAfter && answerCount > 0 && sample >= lastAnswerPlan)
            cancelAnswers(sample); // the lead sings again: the answer gives way
        return;
    }
    // Run notes are not timed, as they would make the measured word length too short.
    if (!continuation) {
        echoOnsets[static_cast<std::size_t>(echoOnsetCount % 9)] = sample;
        ++echoOnsetCount;
    }
    // The first note of a phrase opens the slot and fixes the delay for the whole phrase, so later
    // changes in word spacing do not stretch an echo under way. With four answers waiting the note
    // is dropped.
    if (echoSlot < 0) {
        if (answerCount >= 4)
            return;
        const std::int64_t delay = echoDelay(timing, echoWordLength());
        const int slot = (answerFirst + answerCount) % 4;
        LiveAnswer& a = answerSlots[static_cast<std::size_t>(slot)];
        a.start = sample + delay;
        a.end = kOpenAnswerEnd;
        a.delay = delay;
        a.count = 0;
        a.played = 0;
        echoSlot = slot;
        ++answerCount;
    }
    recordAnswerNote(answerSlots[static_cast<std::size_t>(echoSlot)], n, params.copyruns, sampleRate);
}

// Called with the phrase's end t. An echo is only closed here; for the other timings the phrase is
// found in the ring, given a start time and copied into a slot.
void ChoirEngine::planLiveAnswer(std::int64_t t) noexcept {
    const int timing = std::clamp<int>(params.answertime, 0, 10);
    if (echoTiming(timing)) {
        if (echoSlot >= 0) {
            LiveAnswer& a = answerSlots[static_cast<std::size_t>(echoSlot)];
            a.end = t + a.delay;
            echoSlot = -1;
        }
        return;
    }
    // At most the last 2.5 s are answered, so a longer phrase comes back as its tail, from the
    // first word that starts within that span.
    const auto lookBack = static_cast<std::int64_t>(2.5 * sampleRate);
    const std::int64_t first = std::max<std::int64_t>(0, answerRingCount - 256);
    std::int64_t l = -1, firstAny = -1;
    for (std::int64_t k = first; k < answerRingCount; ++k) {
        const CapturedNote& n = answerRing[static_cast<std::size_t>(k % 256)];
        if (n.sample >= t || n.sample < phraseStart || n.sample < t - lookBack)
            continue;
        if (firstAny < 0)
            firstAny = n.sample;
        if (n.continuation == 0) {
            l = n.sample;
            break;
        }
    }
    // When the span holds only continuations, as in one long run, the answer starts at the
    // earliest of them.
    if (l < 0)
        l = firstAny;
    // Under 0.3 s of singing is too little to answer, and a fifth answer has no slot.
    if (l < 0 || static_cast<double>(t - l) < 0.3 * sampleRate || answerCount >= 4)
        return;

    // Leaves 0.12 s after the phrase, and after the previous answer when one is queued, so that
    // two answers do not overlap.
    const auto gap = static_cast<std::int64_t>(std::llround(0.12 * sampleRate));
    const LiveAnswer* previous =
        answerCount > 0 ? &answerSlots[static_cast<std::size_t>((answerFirst + answerCount - 1) % 4)] : nullptr;
    std::int64_t start = t + gap;
    if (previous != nullptr)
        start = std::max(start, previous->end + gap);
    if (timing != kRightAfter) {
        std::int64_t d = t + static_cast<std::int64_t>(std::llround(0.01 * sampleRate));
        if (previous != nullptr)
            d = std::max(previous->end + gap, d);
        const std::int64_t g = gridStart(d, timing);
        // Without a tempo the grid gives -1, and the start worked out for an immediate answer
        // stands.
        if (g >= 0)
            start = g;
    }
    // One delay shifts the whole phrase, keeping its rhythm. At 48 kHz a phrase from 96000 to
    // 192000 answered right after starts at 197760, so the delay is 101760 and the end 293760.
    const std::int64_t delay = start - l;
    if (delay > answerDelayLimit())
        return;

    lastAnswerPlan = t;
    LiveAnswer& a = answerSlots[static_cast<std::size_t>((answerFirst + answerCount) % 4)];
    a.start = start;
    a.end = start + (t - l);
    a.delay = delay;
    a.count = 0;
    a.played = 0;
    for (std::int64_t k = first; k < answerRingCount; ++k) {
        const CapturedNote& n = answerRing[static_cast<std::size_t>(k % 256)];
        if (n.sample >= l && n.sample < t)
            recordAnswerNote(a, n, params.copyruns, sampleRate);
    }
    ++answerCount;
}

void ChoirEngine::playAnswers() noexcept {
    const int timing = std::clamp<int>(params.answertime, 0, 10);
    // Echo slots and planned slots are filled in different ways, so crossing between the two kinds
    // drops what is queued.
    if (echoTiming(timing) != echoTiming(lastAnswerTiming)) {
        if (answerCount > 0)
            cancelAnswers(blockStart);
        echoSlot = -1;
    }
    lastAnswerTiming = timing;

    const bool on = params.answer && params.mode != choice::kMidiMode;
    if (on && params.source == choice::kCaptured)
        return; // the timeline playback plays a captured performance's answers
    if (!on || params.source != choice::kLiveInput) {
        if (answerCount > 0)
            cancelAnswers(blockStart);
        if (answerDelay != 0.0f)
            setAnswerLag(0.0f);
        return;
    }
    if (answerCount == 0) {
        if (answerDelay != 0.0f)
            setAnswerLag(0.0f);
        return;
    }
    // Only the oldest answer plays. Its lag is set as soon as it reaches the front, before its
    // first note is due.
    LiveAnswer& a = answerSlots[static_cast<std::size_t>(answerFirst)];
    if (answerDelay != static_cast<float>(a.delay))
        setAnswerLag(static_cast<float>(a.delay));
    const std::int64_t blockEnd = blockStart + blockSize;
    while (a.played < a.count) {
        const CapturedNote& n = a.notes[static_cast<std::size_t>(a.played)];
        if (n.sample + a.delay >= blockEnd)
            break;
        const bool first = a.played == 0;
        if (first)
            phraseOpen = true;
        // The answer's first note is sent as a new word even if it was recorded as a continuation,
        // because there is no earlier note in the answer to continue.
        handleLeadNote(n.sample + a.delay, n.note, first ? false : n.continuation != 0, n.velocity);
        ++a.played;
    }
    if (a.played >= a.count && a.end < blockEnd) {
        SectionNotes rest{};
        rest.clear();
        applySectionNotes(rest, a.end, false, 0.0f);
        answerFirst = (answerFirst + 1) % 4;
        --answerCount;
        if (answerCount == 0)
            setAnswerLag(0.0f);
    }
}

// Works in the performance's own samples: the block covers m up to s, and ratio is performance
// samples per engine sample. Whether a span sounds is worked out afresh in each block, so no
// playback position has to be kept.
void ChoirEngine::playCapturedAnswers(const EngineParams& p, double m, double s, double ratio) noexcept {
    const CapturedPerformance* perf = performance;
    if (perf == nullptr)
        return;
    const int timing = std::clamp<int>(p.answertime, 0, 10);
    const double rate = perf->sampleRate > 0.0 ? perf->sampleRate : sampleRate;
    const auto engineTime = [this, m, ratio](double x) {
        return blockStart + static_cast<std::int64_t>(std::llround((x - m) / ratio));
    };
    const bool grid = tempoAnchorValid && anchorBpm > 1.0;
    const bool barTimings = timing >= kNextBeat && timing <= kTwoBarsLater;
    // Bar timings without a tempo fall back to the plain answers and their stored delays.
    const std::vector<CapturedPerformance::Answer>& list =
        echoTiming(timing) ? perf->echoAnswers : (barTimings && grid ? perf->barAnswers : perf->answers);
    std::int64_t echo = 0;
    if (echoTiming(timing)) {
        const double w = std::clamp(perf->noteSpacing, 0.18, 1.2);
        // echoDelay gives engine samples; multiplying by ratio turns them into performance
        // samples, the unit of the spans.
        echo = std::llround(static_cast<double>(echoDelay(timing, w)) * ratio);
    }
    const int takeIndex = std::clamp<int>(p.take, 0, RehearsalTakes::kTakes - 1);
    const ChoirArrangement& take = perf->takes.takes[static_cast<std::size_t>(takeIndex)];
    const double limit = static_cast<double>(answerDelayLimit());
    float lag = 0.0f;

    for (const CapturedPerformance::Answer& span : list) {
        const double f = static_cast<double>(span.start);
        const double h = static_cast<double>(span.end);
        double e = static_cast<double>(span.delay);
        if (echoTiming(timing)) {
            e = static_cast<double>(echo);
        } else if (barTimings && grid) {
            const std::int64_t endTime = engineTime(h) + static_cast<std::int64_t>(std::llround(0.03 * sampleRate));
            const std::int64_t g = gridStart(endTime, timing);
            if (g < 0)
                continue;
            e = static_cast<double>(std::llround(static_cast<double>(g - engineTime(f)) * ratio));
        }
        if (e / ratio > limit)
            continue;
        // The lag is in place 0.3 s before the answer and stays 0.05 s beyond it. If two spans
        // claim the block, the later in the list wins.
        if (m >= f + e - 0.3 * rate && m < h + e + 0.05 * rate)
            lag = static_cast<float>(e / ratio);
        if (f + e >= s || m > h + e)
            continue;

        // The span's words, shifted like its notes: the singers' voicing follows their phonemes, so without
        // them the answer's notes would not sound.
        const std::vector<PhonemeEvent>& events = perf->timeline.events;
        // The binary search needs the events sorted by start. Beginning at m - e skips words whose
        // shifted time is already past.
        const double from = std::max(f, m - e);
        auto it = std::lower_bound(events.begin(), events.end(), from, [](const PhonemeEvent& ev, double x) {
            return static_cast<double>(ev.start) < x;
        });
        for (; it != events.end(); ++it) {
            const double at = static_cast<double>(it->start);
            if (at >= h || at + e >= s)
                break;
            const auto index = static_cast<int>(it - events.begin());
            schedulePhone(it->phoneme, engineTime(at + e), it->confidence > 0.0f ? it->confidence : 0.7f,
                          it->index >= 0 ? it->index : index);
        }

        if (p.mode == kArrange) {
            bool first = true;
            for (const ArrangementStep& st : take.steps) {
                const double at = static_cast<double>(st.start);
                if (at < f || at >= h)
                    continue;
                if (at + e >= m && at + e < s) {
                    if (first)
                        phraseOpen = true;
                    playStep(p, take, st, engineTime(at + e));
                }
                // Cleared for steps outside the block as well, so only the span's true first step
                // opens the phrase, not the first one in each block.
                first = false;
            }
        } else if (p.mode == choice::kFollowMode) {
            bool first = true;
            for (const LeadNote& n : perf->choirMelody) {
                const double at = static_cast<double>(n.start);
                if (at < f || at >= h)
                    continue;
                if (at + e >= m && at + e < s) {
                    if (first)
                        phraseOpen = true;
                    handleLeadNote(engineTime(at + e), n.note, first ? false : n.continuation != 0, n.velocity);
                }
                first = false;
            }
        }
        if (h + e >= m && h + e < s) {
            SectionNotes rest{};
            rest.clear();
            applySectionNotes(rest, engineTime(h + e), false, 0.0f);
        }
    }
    // Set once after all spans; with none near, lag is still 0 and the singers return to the
    // present.
    if (lag != answerDelay)
        setAnswerLag(lag);
}

} // namespace quillmora
