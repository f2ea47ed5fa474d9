/*
 * Turns pitch hops into note decisions with a small state machine whose counters and pitch buffer
 * persist between calls. With no note sounding, process gathers three agreeing pitches before
 * starting one; with a note sounding, it tolerates small deviations and switches only after a new
 * pitch has held. prepare fits the hop limits to the frame rate and clears that state, so calling
 * it mid-note drops the note without a note-off.
 */
#include "analysis/NoteTracker.h"

#include "analysis/PitchMath.h"

#include <algorithm>
#include <cmath>

namespace quillmora {

namespace {

// Nearest integer, halves away from zero.
std::int32_t roundMidi(float m) noexcept { return static_cast<std::int32_t>(std::lround(m)); }

float centsOf(float semitones) noexcept { return std::clamp(100.0f * semitones, -200.0f, 200.0f); }

} // namespace

void NoteTracker::prepare(float frameRate) noexcept {
    const float rate = std::isfinite(frameRate) && frameRate >= 1.0f ? frameRate : 1.0f;
    // Truncated, with a floor of 4: 250 frames per second give 11.25, so 11 hops; 100 give 4.5, so
    // 4.
    changeHops = static_cast<std::int32_t>(0.045f * rate);
    if (changeHops < 5)
        changeHops = 4;
    maxWeakHops = static_cast<std::int32_t>(0.06f * rate);
    if (maxWeakHops < 7)
        maxWeakHops = 6;
    reset();
}

void NoteTracker::reset() noexcept {
    active = false;
    note = -1;
    candidate = -1;
    candidateHops = 0;
    candidateStart = 0;
    unvoicedHops = 0;
    onsetCount = 0;
    onsetStart = 0;
    voicedStart = -1;
    weakHops = 0;
    lastMidi = 60.0f;
    onsetPitch[0] = onsetPitch[1] = onsetPitch[2] = 0.0f;
}

NoteDecision NoteTracker::process(std::int32_t hop, float hz, bool voiced, float clarity) noexcept {
    NoteDecision decision;

    if (!voiced || !(hz > 0.0f) || !std::isfinite(hz)) {
        onsetCount = 0;
        candidateHops = 0;
        weakHops = 0;
        voicedStart = -1;
        // One or two unvoiced hops leave the note sounding. The third ends it, dated back to the
        // first: hops 10, 11, 12 end it at 10.
        if (active && ++unvoicedHops >= 3) {
            active = false;
            candidate = -1;
            decision.noteOff = true;
            decision.hop = hop - 2;
        }
        return decision;
    }

    unvoicedHops = 0;
    const float m = fractionalMidi(hz);

    if (active) {
        const float dm = std::fabs(m - lastMidi);
        lastMidi = m;
        float d = m - static_cast<float>(note);
        // Wider than the half semitone of rounding, so pitch near a boundary does not flip notes:
        // 60.6 stays on 60.
        if (std::fabs(d) <= 0.62f) {
            // Back on the note: a later excursion to the same neighbour is dated from its own start.
            candidateHops = 0;
            candidate = -1;
        } else {
            const std::int32_t r = roundMidi(m);
            if (r != candidate) {
                candidate = r;
                candidateStart = hop;
                candidateHops = dm < 0.22f ? 1 : 0;
            } else if (dm < 0.22f) {
                // A hop that jumped 0.22 semitone or more pauses the count without clearing it.
                ++candidateHops;
            }
            if (candidateHops >= changeHops && r != note) {
                note = r;
                candidateHops = 0;
                decision.noteOn = true;
                decision.note = r;
                decision.hop = candidateStart;
                decision.continuation = true;
                d = m - static_cast<float>(r);
            }
        }
        decision.cents = centsOf(d);
        return decision;
    }

    if (voicedStart < 0)
        voicedStart = hop;
    // Weak hops share one allowance per voiced stretch and discard pitches already gathered; once
    // it is spent, they count towards the onset.
    if (clarity < 0.9f) {
        const std::int32_t waited = weakHops++;
        if (waited < maxWeakHops) {
            onsetCount = 0;
            lastMidi = m;
            return decision;
        }
    }

    if (onsetCount < 3) {
        if (onsetCount == 0)
            onsetStart = hop;
        onsetPitch[onsetCount++] = m;
        if (onsetCount < 3)
            return decision;
    } else {
        onsetPitch[0] = onsetPitch[1];
        onsetPitch[1] = onsetPitch[2];
        onsetPitch[2] = m;
        onsetStart = hop - 2;
    }

    const float lo = std::min({onsetPitch[0], onsetPitch[1], onsetPitch[2]});
    const float hi = std::max({onsetPitch[0], onsetPitch[1], onsetPitch[2]});
    // Pitches still sliding start no note; the window of three moves on by one hop and is tested
    // again.
    if (hi - lo >= 0.9f) {
        lastMidi = m;
        return decision;
    }

    // The sum less both extremes leaves the middle value: 59.8, 60.1 and 60.3 give 60.1, so note
    // 60.
    const float median = onsetPitch[0] + onsetPitch[1] + onsetPitch[2] - hi - lo;
    note = roundMidi(median);
    active = true;
    candidate = -1;
    candidateHops = 0;
    onsetCount = 0;
    std::int32_t start = onsetStart;
    // Backdates the note over skipped weak or sliding hops, unless the voiced stretch began too
    // long before.
    if (voicedStart >= 0 && onsetStart - voicedStart <= 2 * maxWeakHops)
        start = voicedStart;
    decision.noteOn = true;
    decision.note = note;
    decision.hop = start;
    decision.continuation = false;
    decision.cents = centsOf(m - static_cast<float>(note));
    lastMidi = m;
    return decision;
}

} // namespace quillmora
