#pragma once

// Constant tables that shape every arrangement: the fourteen arrangement styles (one StyleProfile row each) and
// the MIDI range of each choir section. Both are immutable and may be read from any thread; the style table is
// built on first use, so the engine calls styleProfile once before real-time use.

#include <array>
#include <cstdint>

#include "harmony/Sections.h"

namespace quillmora {

// Sections are numbered the same way everywhere; -1 marks a resting section.
inline constexpr int kSoprano = 0;
inline constexpr int kAlto = 1;
inline constexpr int kTenor = 2;
inline constexpr int kBass = 3;

enum class ArrangementStyle : std::uint8_t {
    Gospel = 0,
    Cinematic = 1,
    Soul = 2,
    Pop = 3,
    Church = 4,
    Angelic = 5,
    Dark = 6,
    Epic = 7,
    Chamber = 8,
    Gang = 9,
    GospelSeventhsNinths = 10,
    Barbershop = 11,
    JazzClose = 12,
    ChordTrio = 13,
};

inline constexpr int kNumArrangementStyles = 14;

// One style's weights. Costs are added to a voicing's cost and rewards subtracted (lower is better). Arrays of
// four are indexed by section. Copy a row before perturbing it; the table itself never changes.
struct StyleProfile {
    const char* name = "";
    std::int32_t melodyVoice = 0; // section carrying the melody when the melody setting is Auto
    bool unison = false;          // every section sings the melody's pitch class

    float rangeWeight = 0.0f;
    float tessituraWeight = 0.0f; // per octave from the section's tessitura centre
    std::array<float, 4> tessituraShift{};
    float missingRootCost = 0.0f;
    float missingThirdCost = 0.0f; // not applied to power chords
    float seventhWeight = 0.0f;
    float addSeventhChance = 0.0f;
    bool dominantSeventhOnly = false; // an added seventh on a major triad is never the major seventh
    float addNinthChance = 0.0f;
    float ninthReward = 0.0f;
    float doubledThirdCost = 0.0f;
    float doubledRootReward = 0.0f;
    float doubledFifthReward = 0.0f;
    float inversionCost = 0.0f;
    float wideSpacingCost = 0.0f; // below 0.25 also widens the spacing limits
    float closeSpacingReward = 0.0f;
    float outerSpan = 0.0f; // target soprano-bass distance in semitones
    float outerSpanWeight = 0.0f;
    float lowIntervalCost = 0.0f; // at least 1 also turns on the clash cost of added sevenths and ninths
    float melodyClashCost = 0.0f;
    std::array<float, 4> restCost{}; // 100 or more: the section never rests
    float sopranoSingChance = 1.0f;
    float commonToneReward = 0.0f;
    float holdReward = 0.0f;
    float stepCost = 0.0f;
    float leapCost = 0.0f;
    float bassLeapCost = 0.0f;
    float largeLeapCost = 0.0f;
    float parallelCost = 0.0f;
    float similarMotionCost = 0.0f;
    float contraryReward = 0.0f;
    float overlapCost = 0.0f;
    float leadingToneCost = 0.0f;
    float seventhResolutionCost = 0.0f;
    float stepMotionReward = 0.0f;
    float passingChance = 0.0f;
    float cadenceBassCost = 0.0f;
    // Divisi level at which each doubling appears; 2 means never.
    float divisiBassOctave = 2.0f;
    float divisiSopranoOctave = 2.0f;
    float divisiSopranoSplit = 2.0f;
    float divisiTenorSplit = 2.0f;
    float divisiAltoSplit = 2.0f;
    std::array<float, 4> sectionBalance{}; // share of the singers per section; sums to 1
    // Folded by the choir engine into each section's performance macros.
    float loosenessOffset = 0.0f;
    float vibratoScale = 1.0f;
    float chestOffset = 0.0f;
    float dictionOffset = 0.0f;
    float powerOffset = 0.0f;
    float breathOffset = 0.0f;
    float raggednessOffset = 0.0f;
};

// The style's row; values above the last style read as "CHORD TRIO". Valid for the life of the program.
const StyleProfile& styleProfile(ArrangementStyle style) noexcept;

// MIDI range of a section. No section ever sings outside lowest..highest; the comfortable range is
// comfortLow..comfortHigh with stretch zones out to lowStretch and highStretch.
struct SectionRange {
    int lowest;
    int lowStretch;
    int comfortLow;
    int comfortHigh;
    int highStretch;
    int highest;

    constexpr int centre() const noexcept { return (comfortLow + comfortHigh) / 2; }

    // How far a note lies outside the comfortable range, in widths of the stretch zone on that side
    // (0 inside it).
    constexpr float excursion(int note) const noexcept {
        if (note < comfortLow) {
            const int width = comfortLow - lowStretch;
            return static_cast<float>(comfortLow - note) / static_cast<float>(width < 2 ? 1 : width);
        }
        if (note > comfortHigh) {
            const int width = highStretch - comfortHigh;
            return static_cast<float>(note - comfortHigh) / static_cast<float>(width < 2 ? 1 : width);
        }
        return 0.0f;
    }

    constexpr bool contains(int note) const noexcept { return note >= lowest && note <= highest; }
    constexpr bool comfortable(int note) const noexcept { return note >= comfortLow && note <= comfortHigh; }
};

inline constexpr std::array<SectionRange, kNumSections> kSectionRanges = {{
    {57, 59, 62, 79, 82, 86}, // soprano
    {52, 53, 55, 72, 75, 79}, // alto
    {45, 47, 48, 67, 69, 72}, // tenor
    {36, 38, 41, 60, 62, 65}, // bass
}};

// Range of a section, the index clamped to 0..3.
constexpr const SectionRange& sectionRange(int section) noexcept {
    return kSectionRanges[section < 0 ? 0 : (section > 3 ? 3 : section)];
}

} // namespace quillmora
