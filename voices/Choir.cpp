/*
 * Holds the fixed table of choir types and the arithmetic that turns a wish for a number of people
 * into singers per section. A caller looks up a type's profile, gives its section weights to
 * distributePeople, and passes the resulting counts to setActive, which decides how many of each
 * section sing. Seeding is independent of this: it fills every persona slot whatever the counts
 * are, so changing the counts later needs no new personas. The head counts work on fixed-size
 * arrays and limit bad numbers instead of reporting them.
 */
#include "voices/Choir.h"

#include "harmony/ArrangementStyles.h"

#include <algorithm>
#include <cmath>

namespace quillmora {

namespace {

constexpr VoiceKind W = VoiceKind::Women;
constexpr VoiceKind M = VoiceKind::Men;
constexpr VoiceKind C = VoiceKind::Children;

// The profile keeps the style as a plain index, so each row converts its enum value here.
constexpr std::int32_t style(ArrangementStyle s) { return static_cast<std::int32_t>(s); }

// Rows are looked up by the numeric value of ChoirType, so their order must follow that enum. The
// numbers after the sections fill the profile's fields in declaration order: singers, style,
// vibrato scale, then the offsets up to shout. A vibrato scale of 1 with zero offsets, as in the
// first row, leaves the performance uncoloured. Sections of weight 0 still carry a kind and a
// range.
constexpr std::array<ChoirTypeProfile, 11> kProfiles = {{
    {"MIXED CHOIR", "Women on soprano and alto, men on tenor and bass: the classic SATB concert choir",
     {{{"Sopranos", W, 1.0f, 62, 79}, {"Altos", W, 1.0f, 55, 72}, {"Tenors", M, 1.0f, 48, 67},
       {"Basses", M, 1.0f, 41, 60}}},
     32, style(ArrangementStyle::Church), 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
    {"GOSPEL",
     "A mass choir in three parts (women soprano and alto, men high tenor), chest voice, slides, wide vibrato, "
     "loose and loud",
     {{{"Sopranos", W, 1.0f, 64, 79}, {"Altos", W, 1.1f, 57, 74}, {"Tenors", M, 0.9f, 52, 69},
       {"Basses", M, 0.0f, 41, 60}}},
     40, style(ArrangementStyle::Gospel), 1.45f, 0.15f, 0.25f, 0.05f, 0.25f, 0.4f, 0.1f, 0.0f},
    {"QUILLMORA",
     "Boy trebles on the top line, men on alto (countertenor), tenor and bass: pure, straight, precise",
     {{{"Trebles", C, 2.4f, 64, 81}, {"Altos (men)", M, 0.8f, 55, 72}, {"Tenors", M, 0.8f, 48, 67},
       {"Basses", M, 1.0f, 41, 60}}},
     24, style(ArrangementStyle::Church), 0.15f, -0.2f, -0.1f, 0.0f, -0.1f, -0.2f, 0.1f, 0.0f},
    {"CHILDREN'S CHOIR",
     "Girls and boys in three equal-voice parts, most of them on the top line: light, bright, straight, a little "
     "loose",
     {{{"Sopranos", C, 1.4f, 64, 79}, {"Second sopranos", C, 1.0f, 60, 76}, {"Altos", C, 0.8f, 57, 72},
       {"-", C, 0.0f, 55, 70}}},
     48, style(ArrangementStyle::Angelic), 0.25f, 0.12f, -0.2f, 0.15f, 0.35f, 0.0f, 0.0f, 0.0f},
    {"WOMEN'S CHOIR", "Four women's parts (SSAA)",
     {{{"Soprano 1", W, 1.0f, 65, 81}, {"Soprano 2", W, 1.0f, 62, 77}, {"Alto 1", W, 1.0f, 60, 76},
       {"Alto 2", W, 0.9f, 57, 72}}},
     24, style(ArrangementStyle::Angelic), 0.7f, 0.0f, -0.05f, 0.05f, 0.0f, 0.0f, 0.0f, 0.0f},
    {"MEN'S CHORUS", "Four men's parts (TTBB): first and second tenors, baritones, basses",
     {{{"Tenor 1", M, 1.0f, 52, 69}, {"Tenor 2", M, 1.0f, 48, 66}, {"Baritones", M, 1.0f, 45, 62},
       {"Basses", M, 1.1f, 40, 58}}},
     28, style(ArrangementStyle::Church), 0.8f, 0.0f, 0.1f, 0.0f, 0.0f, 0.1f, 0.0f, 0.0f},
    {"POP BACKING", "A handful of session singers, women and men, tight and close-miked, straight tone",
     {{{"High", W, 1.0f, 62, 77}, {"Middle", W, 1.0f, 57, 72}, {"Low", M, 1.0f, 50, 67}, {"-", M, 0.0f, 43, 60}}},
     6, style(ArrangementStyle::Pop), 0.3f, -0.2f, 0.0f, 0.0f, -0.1f, 0.2f, 0.15f, 0.0f},
    {"SOUL STACK", "Close three-part soul harmony, mostly women, warm vibrato",
     {{{"High", W, 1.0f, 64, 79}, {"Middle", W, 1.0f, 58, 74}, {"Low", M, 0.8f, 52, 68}, {"-", M, 0.0f, 43, 60}}},
     5, style(ArrangementStyle::Soul), 0.9f, -0.05f, 0.1f, 0.05f, 0.1f, 0.25f, 0.05f, 0.0f},
    {"CHAMBER CHOIR", "A dozen trained singers, women and men, precise and transparent",
     {{{"Sopranos", W, 1.0f, 62, 79}, {"Altos", W, 1.0f, 55, 72}, {"Tenors", M, 1.0f, 48, 67},
       {"Basses", M, 1.0f, 41, 60}}},
     12, style(ArrangementStyle::Chamber), 0.5f, -0.2f, -0.05f, 0.0f, -0.05f, 0.0f, 0.1f, 0.0f},
    {"EPIC CHOIR", "A mass choir for film: dozens of women and men, heavy low end, powerful",
     {{{"Sopranos", W, 0.9f, 62, 81}, {"Altos", W, 0.8f, 55, 72}, {"Tenors", M, 1.0f, 48, 69},
       {"Basses", M, 1.3f, 40, 60}}},
     64, style(ArrangementStyle::Epic), 0.9f, 0.05f, 0.2f, 0.0f, 0.1f, 0.2f, 0.0f, 0.0f},
    {"GANG VOCALS",
     "A crowd of women and men shouting the line together: unison and octaves, chest voice, loose, no vibrato, "
     "punchy",
     {{{"Women", W, 0.9f, 55, 72}, {"Men", M, 1.1f, 47, 64}, {"More men", M, 1.1f, 45, 62},
       {"Low men", M, 0.35f, 43, 60}}},
     24, style(ArrangementStyle::Gang), 0.05f, 0.3f, 0.45f, -0.1f, 0.6f, 0.6f, 0.3f, 1.0f},
}};

// Parallel to kProfiles and in the same order: a type added there needs its value here at the same
// position, for example 0.75 at index 10 for the gang.
constexpr std::array<float, 11> kContemporaryVoices = {0.25f, 1.0f, 0.0f, 0.0f, 0.25f, 0.25f,
                                                       1.0f,  1.0f, 0.0f, 0.0f, 0.75f};

constexpr int kMaxSingers = 4 * kMaxSingersPerSection;

} // namespace

// A negative value becomes huge in the unsigned cast, so it too lands on the last row.
const ChoirTypeProfile& choirTypeProfile(ChoirType type) noexcept {
    return kProfiles[std::min<std::size_t>(static_cast<std::size_t>(type), kProfiles.size() - 1)];
}

// Unlike the profile lookup, an index past the end gives 0 here and not the last row's 0.75.
float contemporaryVoices(ChoirType type) noexcept {
    const auto i = static_cast<std::size_t>(type);
    return i < kContemporaryVoices.size() ? kContemporaryVoices[i] : 0.0f;
}

Choir::Choir() noexcept {
    // The members start as neutral personas with zero counts; seeding then fills every slot.
    setSeed(0x5b9f3e26u, 12);
}

void Choir::setSeed(std::uint64_t newSeed, int count) noexcept { setSeed(newSeed, {count, count, count, count}); }

// All 24 slots of a section are generated even when fewer voices are recorded; the count is only
// passed on to the generator. The requested and active numbers are not written.
void Choir::setSeed(std::uint64_t newSeed, const std::array<int, 4>& counts) noexcept {
    seed = newSeed;
    for (int s = 0; s < 4; ++s) {
        ChoirSection& cs = sections[static_cast<std::size_t>(s)];
        cs.section = s;
        for (int i = 0; i < kMaxSingersPerSection; ++i)
            cs.singers[static_cast<std::size_t>(i)] =
                SingerIdentity::generate(newSeed, s, i, counts[static_cast<std::size_t>(s)]);
    }
}

// Largest-remainder sharing: give each automatic section the floor of its share, then hand out
// what is left. With 24 people and weights 2.4, 0.8, 0.8, 1.0 the shares are 11.52, 3.84, 3.84,
// 4.8; the floors make 21, and the three left go to alto, tenor and bass, giving 11, 4, 4, 5.
void Choir::distributePeople(int total, const std::array<float, 4>& weights, const std::array<int, 4>& fixed,
                             const std::array<bool, 4>& enabled, std::array<int, 4>& out) noexcept {
    // Cleared before the inputs are read, so `out` must not be the same array as `fixed`.
    out = {0, 0, 0, 0};
    int remainder = std::clamp(total, 0, kMaxSingers);

    std::array<bool, 4> automatic{};
    int automaticCount = 0;
    float weightSum = 0.0f;
    for (std::size_t s = 0; s < 4; ++s) {
        if (!enabled[s])
            continue;
        // Zero or a negative fixed count means automatic.
        if (fixed[s] > 0) {
            out[s] = std::min(fixed[s], kMaxSingersPerSection);
            remainder -= out[s];
        } else {
            automatic[s] = true;
            ++automaticCount;
            // A negative weight counts as 0, and so does a NaN, because std::max returns its first
            // argument when the comparison is false.
            weightSum += std::max(0.0f, weights[s]);
        }
    }
    // Fixed counts may use up the total or exceed it; the remainder is then 0 or negative, the
    // automatic sections stay at 0 and the fixed ones are not cut back.
    if (automaticCount == 0 || remainder <= 0)
        return;

    // With enough people every automatic section gets at least one, even at weight 0. With 3
    // people for 4 sections nobody is guaranteed a place.
    const int minimum = remainder >= automaticCount ? 1 : 0;
    std::array<float, 4> share{};
    int assigned = 0;
    for (std::size_t s = 0; s < 4; ++s) {
        if (!automatic[s])
            continue;
        // When no automatic section has any weight, the rest is split evenly, which also avoids
        // dividing by zero.
        share[s] = weightSum > 0.0f ? std::max(0.0f, weights[s]) * static_cast<float>(remainder) / weightSum
                                    : static_cast<float>(remainder) / static_cast<float>(automaticCount);
        const int floor = static_cast<int>(std::floor(share[s]));
        out[s] = std::min(std::max(floor, minimum), kMaxSingersPerSection);
        assigned += out[s];
    }

    // Round up the sections that lost most to the floor; on a tie the lower section wins.
    while (assigned < remainder) {
        int best = -1;
        float bestGap = 0.0f;
        for (std::size_t s = 0; s < 4; ++s) {
            if (!automatic[s] || out[s] >= kMaxSingersPerSection)
                continue;
            // The gap turns negative once a section holds more than its share, so the loop can
            // keep going after one section is full. Weights 3, 1, 1, 1 with 60 people start at 24,
            // 10, 10, 10 and end at 24, 12, 12, 12.
            const float gap = share[s] - static_cast<float>(out[s]);
            if (best < 0 || gap > bestGap) {
                best = static_cast<int>(s);
                bestGap = gap;
            }
        }
        if (best < 0)
            break; // every automatic section is full: the choir stays smaller than asked
        ++out[static_cast<std::size_t>(best)];
        ++assigned;
    }

    // The minimum of one may have over-served small sections; take back from the most over-served.
    while (assigned > remainder) {
        int best = -1;
        float bestGap = 0.0f;
        for (std::size_t s = 0; s < 4; ++s) {
            // Sections at one singer are passed over, so the guaranteed minimum survives. Weights
            // 10, 0.1, 0.1, 0.1 with 10 people start at 9, 1, 1, 1 and end at 7, 1, 1, 1.
            if (!automatic[s] || out[s] <= 1)
                continue;
            const float gap = share[s] - static_cast<float>(out[s]);
            if (best < 0 || gap < bestGap) {
                best = static_cast<int>(s);
                bestGap = gap;
            }
        }
        if (best < 0)
            break;
        --out[static_cast<std::size_t>(best)];
        --assigned;
    }
}

int Choir::setActive(const std::array<int, 4>& counts, float fraction) noexcept {
    // Written so that a NaN fraction counts as 0 rather than reaching the integer conversion.
    const float f = fraction > 0.0f ? (fraction < 1.0f ? fraction : 1.0f) : 0.0f;
    int sum = 0;
    for (std::size_t s = 0; s < 4; ++s) {
        ChoirSection& cs = sections[s];
        cs.requested = std::clamp(counts[s], 0, kMaxSingersPerSection);
        cs.active = static_cast<int>(std::round(static_cast<float>(cs.requested) * f));
        // A section that was asked for is never silenced by the fraction: 6 singers at 0.25 round
        // from 1.5 to 2, and at 0 one still sings.
        if (cs.requested > 0)
            cs.active = std::max(cs.active, 1);
        sum += cs.active;
    }
    return sum;
}

} // namespace quillmora
