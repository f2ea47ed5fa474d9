// The drone: the lowest sounding section holds the home note (with its fifth, or the current chord root)
// instead of its harmony, sung by every singer in rotation, and rings on for a while after the others rest.
// Audio thread only.

#include "engine/ChoirEngine.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>

namespace quillmora {

namespace {

constexpr std::uint8_t kAroundLead = 0;
constexpr std::uint8_t kHomeAndFifth = 2;
constexpr std::uint8_t kChordRoots = 3;
// Bottom of each section's twelve-note window, in semitones from the lead's centre: with the
// centre at 60, section 3 gets 46 to 57.
constexpr int kWindowLow[4] = {-2, -6, -10, -14};
constexpr int kTrustedKeyFrames = 250;

// In C++ a remainder keeps the sign of the dividend, so adding 12 lifts negative ones: -3 gives 9.
int mod12(int x) noexcept { return ((x % 12) + 12) % 12; }

} // namespace

void ChoirEngine::applyDrone(std::int64_t time, bool release, float strength) noexcept {
    int s = -1;
    for (int k = kSections - 1; k >= 0; --k)
        if (params.sections[static_cast<std::size_t>(k)].enable && choir.sections[static_cast<std::size_t>(k)].active > 0) {
            s = k;
            break;
        }
    if (s < 0)
        return;
    const auto u = static_cast<std::size_t>(s);
    const bool sounds = sectionNotes.count[u] > 0;
    if (release) {
        // Only the first release call sets the end time; repeated calls do not push it back, and
        // the notes stay in sectionNotes. At 48 kHz the formula gives about 9.7, held to 3
        // seconds; at 192 kHz it gives about 1.5.
        if (sounds && droneReleaseAt < 0) {
            const double r = std::clamp(524288.0 / sampleRate - 1.2, 0.5, 3.0);
            droneReleaseAt = time + static_cast<std::int64_t>(r * sampleRate);
        }
        return;
    }
    droneReleaseAt = -1;
    // A live key needs 250 voiced frames before it can start the drone, but a drone already
    // sounding carries on and may still change its note.
    const bool trusted = params.key >= 0 || params.source != choice::kLiveInput || keyVoicedFrames >= kTrustedKeyFrames;
    if (!trusted && !sounds)
        return;
    std::array<std::int8_t, SectionNotes::kMaxNotes> notes{-1, -1, -1};
    const int count = droneNotes(s, notes.data());
    // Unchanged notes are not sent again, so a held drone is not restarted. Unused places hold -1
    // so that whole arrays can be compared.
    if (count == sectionNotes.count[u] && notes == sectionNotes.notes[u])
        return;
    sectionNotes.notes[u] = notes;
    sectionNotes.count[u] = static_cast<std::uint8_t>(count);
    droneSection = s;
    sendSectionNotes(s, notes.data(), count, time, sounds, strength, true);
}

int ChoirEngine::droneNotes(int s, std::int8_t* out) const noexcept {
    s = std::clamp(s, 0, kSections - 1);
    const auto u = static_cast<std::size_t>(s);
    const KeyScale key = harmonyKey();
    const int d = params.drone == kChordRoots && chordRoot >= 0 ? chordRoot : mod12(key.tonic);

    const bool leadBound = leadVoiceInUse() && (leadSource.histogramTotal() > 25.0f || leadNote >= 0);
    const int c = leadCentre();
    int lo = 0;
    int hi = 0;
    if (leadBound && params.register_ == kAroundLead) {
        lo = c + kWindowLow[s];
        hi = lo + 11;
    } else {
        const SectionVoice& voice = choirTypeProfile(static_cast<ChoirType>(params.choir)).sections[u];
        lo = voice.low;
        hi = voice.high;
        if (leadBound) {
            // When the top is cut to c + 19, the bottom gives way to c + 7 or lower, so the range
            // still holds every pitch class.
            if (hi > c + 19)
                lo = std::min(lo, c + 7);
            hi = std::min(hi, c + 19);
            if (lo < c - 13) {
                lo = c - 13;
                hi = std::max(hi, c - 1);
            }
        }
    }

    // m is the lowest note of the wanted pitch class from lo upwards; its octave neighbours
    // compete with it on cost. With lo 40, hi 52 and d 3, m is 51 and the target 43.6: 51 costs
    // 7.4, but 39 only 4.6, since up to two semitones below lo carry no penalty, so 39 wins.
    const int m = lo + mod12(d - lo);
    const float target = static_cast<float>(lo) + 0.3f * static_cast<float>(hi - lo);
    const int lo2 = lo - 2;
    const auto cost = [&](int x, bool belowAtOrUnder, bool belowTerm) {
        float k = std::fabs(static_cast<float>(x) - target);
        if (belowTerm && (belowAtOrUnder ? x <= lo2 : x < lo2))
            k += 3.0f * static_cast<float>(lo2 - x);
        if (x > hi)
            k += 3.0f * static_cast<float>(x - hi);
        return k;
    };
    const float costM = cost(m, false, false);
    const float costDown = cost(m - 12, false, true);
    const float costUp = cost(m + 12, true, true);
    int choice = m;
    if (costUp < costM && costUp < costDown)
        choice = m + 12;
    else if (costDown <= costM)
        choice = m - 12;

    const int octave = params.sections[u].octave;
    const int first = std::clamp(choice + 12 * octave, 24, 108);
    out[0] = static_cast<std::int8_t>(first);
    if (params.drone != kHomeAndFifth)
        return 1;
    // A fifth more than two semitones above the shifted top is sung an octave lower: with first at
    // 48, hi at 52 and no octave shift, 55 exceeds 54 and becomes 43.
    const int second = first + 7 > hi + 12 * octave + 2 ? first - 5 : first + 7;
    out[1] = static_cast<std::int8_t>(std::clamp(second, 24, 108));
    return 2;
}

} // namespace quillmora
