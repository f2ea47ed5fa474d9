#pragma once

// The closed phoneme inventory every part of the choir speaks in: English phonemes under their ARPAbet
// names plus silence and breath, their properties, and the reference vocal tracts that vowels, liquids,
// glides and nasals are sung through. Pure constant data; every lookup is allocation-free and safe on the
// audio thread.

#include <cstdint>
#include <string>

namespace quillmora {

// The value is the row of kInfo.
enum class Phoneme : std::uint8_t {
    SIL, BREATH,
    AA, AE, AH, AO, EH, ER, IH, IY, OW, UH, UW,
    AY, AW, EY, OY,
    L, R, W, Y,
    M, N, NG,
    V, Z, ZH, DH,
    F, S, SH, TH, HH,
    B, D, G,
    P, T, K,
    CH, JH
};

inline constexpr int kPhonemeCount = 41;
inline constexpr int kTractCount = 18;

enum class PhonemeClass : std::uint8_t {
    Silence = 0,
    Breath = 1,
    Vowel = 2,
    Diphthong = 3,
    LiquidGlide = 4,
    Nasal = 5,
    VoicedFricative = 6,
    UnvoicedFricative = 7,
    Sibilant = 8,
    VoicedStop = 9,
    UnvoicedStop = 10,
    Affricate = 11
};

// The noise source a phoneme uses; the numbering is shared with the renderers' noise units.
enum class NoiseKind : std::int32_t {
    None = 0,
    Hiss = 1,       // S, Z
    Hush = 2,       // SH, ZH
    FV = 3,         // F, V
    TH = 4,         // TH, DH
    Aspiration = 5, // HH
    BurstTD = 6,    // T, D
    BurstKG = 7,    // K, G
    BurstPB = 8,    // P, B
    Affricate = 9,  // CH, JH
    Breath = 10
};

struct PhonemeInfo {
    const char* name;
    PhonemeClass phonemeClass;
    std::uint8_t voiced;     // 1 = voiced
    std::uint8_t continuant; // 1 = can be held (all but stops and affricates)
    std::int32_t tract;      // kReference row, -1 none
    std::int32_t tract2;     // glide target of a diphthong, -1 none
    NoiseKind noise;
    float voicing;           // proportion of voiced excitation, 0..1
    float durationMs;        // default duration when laid out from typed lyrics
};

struct ReferenceTract {
    float f1, f2, f3;     // formant frequencies, Hz
    float gainDb;         // relative level
    float bandwidthScale; // formant bandwidth multiplier
};

namespace phoneme_table {
using PC = PhonemeClass;
using NK = NoiseKind;
} // namespace phoneme_table

inline constexpr PhonemeInfo kInfo[kPhonemeCount] = {
    {"SIL", phoneme_table::PC::Silence, 0, 1, -1, -1, phoneme_table::NK::None, 0.0f, 80.0f},
    {"BREATH", phoneme_table::PC::Breath, 0, 1, -1, -1, phoneme_table::NK::Breath, 0.0f, 320.0f},
    {"AA", phoneme_table::PC::Vowel, 1, 1, 0, -1, phoneme_table::NK::None, 1.0f, 220.0f},
    {"AE", phoneme_table::PC::Vowel, 1, 1, 1, -1, phoneme_table::NK::None, 1.0f, 220.0f},
    {"AH", phoneme_table::PC::Vowel, 1, 1, 2, -1, phoneme_table::NK::None, 1.0f, 180.0f},
    {"AO", phoneme_table::PC::Vowel, 1, 1, 3, -1, phoneme_table::NK::None, 1.0f, 220.0f},
    {"EH", phoneme_table::PC::Vowel, 1, 1, 4, -1, phoneme_table::NK::None, 1.0f, 200.0f},
    {"ER", phoneme_table::PC::Vowel, 1, 1, 5, -1, phoneme_table::NK::None, 1.0f, 200.0f},
    {"IH", phoneme_table::PC::Vowel, 1, 1, 6, -1, phoneme_table::NK::None, 1.0f, 170.0f},
    {"IY", phoneme_table::PC::Vowel, 1, 1, 7, -1, phoneme_table::NK::None, 1.0f, 220.0f},
    {"OW", phoneme_table::PC::Vowel, 1, 1, 8, -1, phoneme_table::NK::None, 1.0f, 220.0f},
    {"UH", phoneme_table::PC::Vowel, 1, 1, 9, -1, phoneme_table::NK::None, 1.0f, 170.0f},
    {"UW", phoneme_table::PC::Vowel, 1, 1, 10, -1, phoneme_table::NK::None, 1.0f, 220.0f},
    {"AY", phoneme_table::PC::Diphthong, 1, 1, 0, 6, phoneme_table::NK::None, 1.0f, 260.0f},
    {"AW", phoneme_table::PC::Diphthong, 1, 1, 0, 9, phoneme_table::NK::None, 1.0f, 260.0f},
    {"EY", phoneme_table::PC::Diphthong, 1, 1, 4, 7, phoneme_table::NK::None, 1.0f, 250.0f},
    {"OY", phoneme_table::PC::Diphthong, 1, 1, 3, 7, phoneme_table::NK::None, 1.0f, 260.0f},
    {"L", phoneme_table::PC::LiquidGlide, 1, 1, 11, -1, phoneme_table::NK::None, 0.75f, 65.0f},
    {"R", phoneme_table::PC::LiquidGlide, 1, 1, 12, -1, phoneme_table::NK::None, 0.75f, 65.0f},
    {"W", phoneme_table::PC::LiquidGlide, 1, 1, 13, -1, phoneme_table::NK::None, 0.7f, 60.0f},
    {"Y", phoneme_table::PC::LiquidGlide, 1, 1, 14, -1, phoneme_table::NK::None, 0.7f, 55.0f},
    {"M", phoneme_table::PC::Nasal, 1, 1, 15, -1, phoneme_table::NK::None, 0.5f, 75.0f},
    {"N", phoneme_table::PC::Nasal, 1, 1, 16, -1, phoneme_table::NK::None, 0.5f, 70.0f},
    {"NG", phoneme_table::PC::Nasal, 1, 1, 17, -1, phoneme_table::NK::None, 0.5f, 80.0f},
    {"V", phoneme_table::PC::VoicedFricative, 1, 1, 2, -1, phoneme_table::NK::FV, 0.4f, 65.0f},
    {"Z", phoneme_table::PC::VoicedFricative, 1, 1, 6, -1, phoneme_table::NK::Hiss, 0.35f, 80.0f},
    {"ZH", phoneme_table::PC::VoicedFricative, 1, 1, 6, -1, phoneme_table::NK::Hush, 0.35f, 85.0f},
    {"DH", phoneme_table::PC::VoicedFricative, 1, 1, 2, -1, phoneme_table::NK::TH, 0.4f, 50.0f},
    {"F", phoneme_table::PC::UnvoicedFricative, 0, 1, -1, -1, phoneme_table::NK::FV, 0.0f, 85.0f},
    {"S", phoneme_table::PC::Sibilant, 0, 1, -1, -1, phoneme_table::NK::Hiss, 0.0f, 100.0f},
    {"SH", phoneme_table::PC::Sibilant, 0, 1, -1, -1, phoneme_table::NK::Hush, 0.0f, 105.0f},
    {"TH", phoneme_table::PC::UnvoicedFricative, 0, 1, -1, -1, phoneme_table::NK::TH, 0.0f, 75.0f},
    {"HH", phoneme_table::PC::UnvoicedFricative, 0, 1, -1, -1, phoneme_table::NK::Aspiration, 0.0f, 65.0f},
    {"B", phoneme_table::PC::VoicedStop, 1, 0, 2, -1, phoneme_table::NK::BurstPB, 0.2f, 55.0f},
    {"D", phoneme_table::PC::VoicedStop, 1, 0, 6, -1, phoneme_table::NK::BurstTD, 0.2f, 50.0f},
    {"G", phoneme_table::PC::VoicedStop, 1, 0, 9, -1, phoneme_table::NK::BurstKG, 0.2f, 60.0f},
    {"P", phoneme_table::PC::UnvoicedStop, 0, 0, -1, -1, phoneme_table::NK::BurstPB, 0.0f, 70.0f},
    {"T", phoneme_table::PC::UnvoicedStop, 0, 0, -1, -1, phoneme_table::NK::BurstTD, 0.0f, 65.0f},
    {"K", phoneme_table::PC::UnvoicedStop, 0, 0, -1, -1, phoneme_table::NK::BurstKG, 0.0f, 75.0f},
    {"CH", phoneme_table::PC::Affricate, 0, 0, -1, -1, phoneme_table::NK::Affricate, 0.0f, 100.0f},
    {"JH", phoneme_table::PC::Affricate, 1, 0, 6, -1, phoneme_table::NK::Affricate, 0.2f, 85.0f},
};

// Rows 0..10 are the monophthong vowels in Phoneme order AA..UW; 11..17 the liquids, glides and nasals.
inline constexpr ReferenceTract kReference[kTractCount] = {
    {730.0f, 1090.0f, 2440.0f, 0.0f, 1.0f},  {660.0f, 1720.0f, 2410.0f, 0.0f, 1.0f},
    {640.0f, 1190.0f, 2390.0f, 0.0f, 1.0f},  {570.0f, 840.0f, 2410.0f, 0.0f, 1.0f},
    {530.0f, 1840.0f, 2480.0f, 0.0f, 1.0f},  {490.0f, 1350.0f, 1690.0f, 0.0f, 1.0f},
    {390.0f, 1990.0f, 2550.0f, 0.0f, 1.0f},  {270.0f, 2290.0f, 3010.0f, 0.0f, 1.0f},
    {450.0f, 880.0f, 2400.0f, 0.0f, 1.0f},   {440.0f, 1020.0f, 2240.0f, 0.0f, 1.0f},
    {300.0f, 870.0f, 2240.0f, 0.0f, 1.0f},   {360.0f, 1150.0f, 2750.0f, -3.0f, 1.2f},
    {420.0f, 1300.0f, 1650.0f, -3.0f, 1.2f}, {290.0f, 650.0f, 2200.0f, -4.0f, 1.2f},
    {270.0f, 2150.0f, 3000.0f, -4.0f, 1.2f}, {250.0f, 1050.0f, 2150.0f, -8.0f, 2.2f},
    {250.0f, 1500.0f, 2500.0f, -8.0f, 2.2f}, {250.0f, 1900.0f, 2700.0f, -8.0f, 2.2f},
};

// Row of p; anything outside the inventory reads as SIL.
const PhonemeInfo& phonemeInfo(Phoneme p) noexcept;
const PhonemeInfo& phonemeInfo(int p) noexcept;

// Exact, case-sensitive name match; no match (or an empty name) gives SIL.
Phoneme phonemeFromName(const std::string& name) noexcept;

// Row t of kReference, t clamped to 0..17.
const ReferenceTract& referenceTract(int t) noexcept;

// The vowel, liquid, glide or nasal that sings tract t (t clamped to 0..17).
Phoneme tractTargetPhoneme(int t) noexcept;

} // namespace quillmora
