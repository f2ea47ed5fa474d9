/*
 * Defines the parameter table: each row holds an id, display name, type, range, default and unit,
 * plus a getter and setter that translate between a host float and one field of EngineParams.
 * Small accessor types name the field, function templates instantiated on them supply the
 * conversions, and TableBuilder packs the results into rows. The table is built once, on the first
 * paramTable() call, and findParam searches the finished rows. Setters replace non-finite input
 * with the field's default but do not clamp finite input to the row's range, so a caller that
 * needs the range enforced applies it first.
 */
#include "params/ParamTable.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

namespace quillmora {
namespace {

using Labels = std::span<const char* const>;

// In these label lists the position of a label is its row's host value and, less the row's Offset,
// the index that is stored. Inserting or reordering labels changes what existing values mean, so a
// new label belongs at the end.
constexpr const char* kModeNames[] = {"FOLLOW", "ARRANGE", "MIDI"};
constexpr const char* kSourceNames[] = {"LIVE INPUT", "CAPTURED", "STEP (MIDI words)"};
// Auto comes first, so the key row uses Offset 1: host 1 (C) stores 0 and host 12 (B) stores 11.
constexpr const char* kKeyNames[] = {"Auto", "C", "C#", "D", "Eb", "E", "F", "F#", "G", "Ab", "A", "Bb", "B"};
constexpr const char* kScaleNames[] = {"Major",      "Minor",  "Harmonic Minor",   "Dorian",
                                       "Mixolydian", "Lydian", "Phrygian",         "Major Pentatonic",
                                       "Minor Pentatonic",     "Chromatic"};
constexpr const char* kStyleNames[] = {"GOSPEL", "CINEMATIC", "SOUL",    "POP",  "CHURCH",
                                       "ANGELIC", "DARK",     "EPIC",    "CHAMBER", "GANG",
                                       "GOSPEL 7THS & 9THS",  "BARBERSHOP", "JAZZ CLOSE", "CHORD TRIO"};
// Two labels precede the sections, hence Offset 2 on the melody row: host 2 (Sopranos) stores 0
// and host 5 (Basses) stores 3, the same numbers that section<S> uses in buildTable.
constexpr const char* kMelodyNames[] = {"Auto (the harmony decides)", "Nobody (harmonise around me)", "Sopranos",
                                        "Altos", "Tenors", "Basses"};
constexpr const char* kDivisiNames[] = {"OFF", "AUTO", "ON"};
constexpr const char* kTakeNames[] = {"TAKE 1", "TAKE 2", "TAKE 3", "TAKE 4"};
constexpr const char* kVoiceSourceNames[] = {"LEAD VOCAL", "CHOIR SINGERS"};
constexpr const char* kRegisterNames[] = {"AROUND LEAD", "CHOIR RANGES"};
constexpr const char* kChoirTypeNames[] = {"MIXED CHOIR",  "GOSPEL",      "QUILLMORA",     "CHILDREN'S CHOIR",
                                           "WOMEN'S CHOIR", "MEN'S CHORUS", "POP BACKING",  "SOUL STACK",
                                           "CHAMBER CHOIR", "EPIC CHOIR",  "GANG VOCALS"};
constexpr const char* kLeadVoiceNames[] = {"AUTO", "MAN", "WOMAN", "CHILD"};
constexpr const char* kFollowStackNames[] = {"CUSTOM (per section)", "THIRDS ABOVE & BELOW", "TRIAD ABOVE",
                                             "TRIAD BELOW", "SIXTHS", "OCTAVES", "POWER (5ths)", "UNISON DOUBLES"};
constexpr const char* kQualityNames[] = {"LIVE", "STUDIO"};
constexpr const char* kFormationNames[] = {"CLASSICAL", "CINEMATIC", "GOSPEL", "CHAMBER",   "WALL",
                                           "CIRCLE",    "STADIUM",   "ANGEL",  "UNDERWORLD"};
constexpr const char* kStageModeNames[] = {"REALISTIC", "FREE"};
constexpr const char* kMicNames[] = {"AB (spaced omni)", "ORTF", "XY", "Mid/Side", "Decca Tree", "Binaural"};
// The built-in presets in preset order. Preset 6 keeps its original name here even where the menu renames it.
constexpr const char* kPresetNames[] = {
    "ABBEY 24",          "SUNDAY",           "HEAVEN",             "UNDERWORLD",       "70s SOUL",
    "STADIUM",           "WHISPER CHOIR",    "CHAMBER 8",          "POP STACK",        "EPIC 64",
    "QUILLMORA",         "CHILDREN'S CHOIR", "MEN'S CHORUS",       "GANG VOCALS",      "WOMEN'S CHOIR",
    "OPERA CHORUS",      "BAROQUE CHORUS",   "RENAISSANCE CONSORT", "GREGORIAN SCHOLA", "NUNS' SCHOLA",
    "MEDITATIVE CHANT",  "CONGREGATION",     "CAROLERS",           "WELSH MALE CHOIR", "SOUTH AFRICAN CHOIR",
    "DALMATIAN KLAPA",   "CORSICAN TRIO",    "SEA SHANTY CREW",    "FILMI CHORUS",     "MAQAM CHORUS",
    "SALSA CORO",        "BLUEGRASS TRIO",   "BROADWAY ENSEMBLE",  "VOCAL JAZZ GROUP", "TAVERN SINGALONG",
    "PROTEST MARCH",     "ARENA SINGALONG",  "BYZANTINE CHANT",    "GEORGIAN TRIO",    "BALKAN WOMEN",
    "NORDIC RITUAL",     "WESTERN CHANT",    "ORTHODOX BASSES",    "ARMY MEN'S CHOIR", "HUMMING CHORUS",
    "AAH PAD",           "OOH PAD"};
constexpr const char* kFollowNames[] = {"Off",     "Unison",   "Octave Up", "Octave Down", "3rd Up",
                                        "3rd Down", "4th Up",  "4th Down",  "5th Up",      "5th Down",
                                        "6th Up",  "6th Down", "7th Up",    "7th Down",    "Custom"};
constexpr const char* kDroneNames[] = {"OFF", "HOME NOTE", "HOME & FIFTH", "CHORD ROOTS"};
constexpr const char* kSubOctaveNames[] = {"OFF", "A FEW", "HALF THE BASSES"};
constexpr const char* kToneNames[] = {"NATURAL", "OPERATIC", "BELT", "OPEN CHEST", "NASAL"};
constexpr const char* kSingOnNames[] = {"WORDS", "AAH", "OOH", "OH", "MM (HUM)"};
constexpr const char* kAnswerTimingNames[] = {"RIGHT AFTER", "NEXT BEAT", "NEXT BAR",  "1 BAR LATER",
                                              "2 BARS LATER", "ECHO 1 WORD", "ECHO 1/8", "ECHO 1/4",
                                              "ECHO 1/2",    "ECHO 1 BAR",  "ECHO 2 BARS"};
constexpr const char* kEchoTimeNames[] = {"1/16", "1/8", "1/8 DOTTED", "1/4", "1/4 DOTTED", "1/2"};

// Field accessors: each names one stored field by its path through the record.
template <auto M>
struct Top {
    // The mutable overload serves the setters; the const one serves the getters and reads of
    // kDefaultParams.
    static auto& ref(EngineParams& p) { return p.*M; }
    static const auto& ref(const EngineParams& p) { return p.*M; }
};
template <auto M>
struct Room {
    static auto& ref(EngineParams& p) { return p.room.*M; }
    static const auto& ref(const EngineParams& p) { return p.room.*M; }
};
template <auto M>
struct Mic {
    static auto& ref(EngineParams& p) { return p.mics.*M; }
    static const auto& ref(const EngineParams& p) { return p.mics.*M; }
};
template <int S, auto M>
struct Sec {
    // S is a template argument because a row keeps plain function pointers, which cannot carry a
    // section number at run time. Each section therefore gets its own instantiated getters and
    // setters.
    static auto& ref(EngineParams& p) { return p.sections[S].*M; }
    static const auto& ref(const EngineParams& p) { return p.sections[S].*M; }
};

// ref returns a reference, so the reference and const are stripped here; otherwise the exact type
// comparisons in setIndex would match neither integer type.
template <class A>
using FieldType = std::remove_cvref_t<decltype(A::ref(std::declval<EngineParams&>()))>;

// A non-finite host value never reaches the record: the field falls back to its default.
template <class A>
void storeDefault(EngineParams& p) {
    // Copies the default in its stored form, so no Offset or unit conversion applies. The row's
    // defaultValue is in host units and is not consulted, so a changed default has to be changed
    // in both places.
    A::ref(p) = A::ref(kDefaultParams);
}

// Rounds to nearest with halves away from zero. The result is bounded so that any finite input converts
// without overflow; values that far out cannot be stored anyway.
std::int64_t roundHost(float v) {
    const double r = std::round(static_cast<double>(v));
    // The bound is 2^32 either way, wider than a 32-bit field, so setIndex still sees that a value
    // is out of range and can saturate it. It also leaves ample room in 64 bits for subtracting
    // the Offset.
    return static_cast<std::int64_t>(std::clamp(r, -4294967296.0, 4294967296.0));
}

template <class A, int Offset>
float getIndex(const EngineParams& p) {
    // Widening to 64 bits before adding Offset keeps a field at the 32-bit maximum from
    // overflowing.
    return static_cast<float>(static_cast<std::int64_t>(A::ref(p)) + Offset);
}

// Int and Choice rows. 8-bit fields keep the low byte of the rounded value, 32-bit fields saturate.
template <class A, int Offset>
void setIndex(EngineParams& p, float v) {
    // This test has to come before roundHost: clamping does not remove a NaN, and converting one
    // to an integer is undefined.
    if (!std::isfinite(v)) {
        storeDefault<A>(p);
        return;
    }
    using T = FieldType<A>;
    // Turns the host value back into the stored index, the inverse of getIndex. On the melody row
    // host 3 (Altos) becomes 1, while the two labels before the sections become -2 and -1.
    const std::int64_t i = roundHost(v) - Offset;
    // The low byte wraps rather than saturates: 300 is stored as 44 and -1 as 255.
    if constexpr (std::is_same_v<T, std::uint8_t>) {
        A::ref(p) = static_cast<std::uint8_t>(i & 0xff);
    } else {
        // A field of any other type stops the build here, so giving a record field a new integer
        // width means adding a branch for it first.
        static_assert(std::is_same_v<T, std::int32_t>);
        A::ref(p) = static_cast<std::int32_t>(std::clamp<std::int64_t>(i, INT32_MIN, INT32_MAX));
    }
}

template <class A>
float getFloat(const EngineParams& p) {
    return A::ref(p);
}

template <class A>
void setFloat(EngineParams& p, float v) {
    if (std::isfinite(v))
        A::ref(p) = v;
    else
        storeDefault<A>(p);
}

template <class A>
float getBool(const EngineParams& p) {
    // Reads back exactly 0 or 1, whatever host value between them was written.
    return A::ref(p) ? 1.0f : 0.0f;
}

template <class A>
void setBool(EngineParams& p, float v) {
    // The switch point is 0.5 inclusive, so 0.5 stores true and 0.49 stores false. A NaN would
    // compare as false, which is why it is sent to the field's default instead.
    if (std::isfinite(v))
        A::ref(p) = v >= 0.5f;
    else
        storeDefault<A>(p);
}

// Microphone levels: host dB, stored linear gain, with a hard mute at the bottom of the range.
template <class A>
float getMicLevel(const EngineParams& p) {
    const float gain = A::ref(p);
    // Gains up to 0.0011, about -59.2 dB, read as the bottom of the range. This also covers the
    // stored zero of a muted microphone, whose logarithm would otherwise be minus infinity.
    if (gain <= 0.0011f)
        return -60.0f;
    return static_cast<float>(20.0 * std::log10(std::max(static_cast<double>(gain), 1e-9)));
}

template <class A>
void setMicLevel(EngineParams& p, float dB) {
    if (!std::isfinite(dB)) {
        storeDefault<A>(p);
        return;
    }
    // Stores an exact zero, so the bottom of the range is silence rather than a gain of about
    // 0.001. A value slightly above the minimum, such as -59.95, still mutes.
    if (dB <= -59.9f) {
        A::ref(p) = 0.0f;
        return;
    }
    // Multiplying by 0.05 is dividing by 20, the amplitude form of the decibel: -6 dB gives about
    // 0.501 and +12 dB about 3.98. The power is taken in double, then narrowed, so the finiteness
    // check below looks at the value that would be stored.
    const float gain = static_cast<float>(std::pow(10.0, static_cast<double>(dB) * 0.05));
    // Absurd finite dB values would overflow to an infinite gain.
    if (std::isfinite(gain))
        A::ref(p) = gain;
    else
        storeDefault<A>(p);
}

float getReverb(const EngineParams& p) {
    return p.reverb * 100.0f;
}

void setReverb(EngineParams& p, float percent) {
    // The record holds a factor, so 150 percent is stored as 1.5. The fallback is already a factor
    // and must not be divided by 100.
    p.reverb = std::isfinite(percent) ? percent / 100.0f : kDefaultParams.reverb;
}

// Collects rows in call order. The typed helpers choose a getter and setter pair for the accessor
// A and pass everything to add, so ranges and defaults given to them are in host units, not in
// stored form.
class TableBuilder {
public:
    std::vector<ParamSpec> rows;

    template <class A>
    void real(std::string id, std::string name, float lo, float hi, float def, std::string unit = {}) {
        add(std::move(id), std::move(name), ParamType::Float, lo, hi, def, &getFloat<A>, &setFloat<A>, {},
            std::move(unit));
    }

    template <class A>
    void micLevel(std::string id, std::string name, float def) {
        // The range is fixed for every microphone, and its lower end is the value getMicLevel
        // reports for a mute. Changing the -60 here means changing it there as well, together with
        // the mute threshold in setMicLevel.
        add(std::move(id), std::move(name), ParamType::Float, -60.0f, 12.0f, def, &getMicLevel<A>,
            &setMicLevel<A>, {}, "dB");
    }

    template <class A>
    void integer(std::string id, std::string name, float lo, float hi, float def) {
        add(std::move(id), std::move(name), ParamType::Int, lo, hi, def, &getIndex<A, 0>, &setIndex<A, 0>, {}, {});
    }

    template <class A>
    void toggle(std::string id, std::string name, bool def) {
        // Hosts exchange floats for every type, so a switch is described as the range 0 to 1 and
        // its default is converted to match.
        add(std::move(id), std::move(name), ParamType::Bool, 0.0f, 1.0f, def ? 1.0f : 0.0f, &getBool<A>,
            &setBool<A>, {}, {});
    }

    // `Offset` is what the host value adds to the stored index (key and melody count an "automatic" first).
    template <class A, int Offset = 0>
    void choice(std::string id, std::string name, Labels labels, float def) {
        // The highest host value comes from the label count, so three mode names give the range 0
        // to 2. The list must not be empty, because the unsigned size minus one would wrap to a
        // huge maximum.
        add(std::move(id), std::move(name), ParamType::Choice, 0.0f, static_cast<float>(labels.size() - 1), def,
            &getIndex<A, Offset>, &setIndex<A, Offset>, labels, {});
    }

    void add(std::string id, std::string name, ParamType type, float lo, float hi, float def,
             float (*get)(const EngineParams&), void (*set)(EngineParams&, float), Labels labels, std::string unit) {
        ParamSpec s;
        // This has to run before id is moved from on the next line, or the comparison would see a
        // moved-from string. Numeric rows blend in a morph and the rest jump; the morph amount
        // itself is left out so that it does not blend its own value.
        s.morphable = (type == ParamType::Float || type == ParamType::Int) && id != "morph";
        s.id = std::move(id);
        s.name = std::move(name);
        s.type = type;
        s.minValue = lo;
        s.maxValue = hi;
        // Describes the default to readers of the table. The setters fall back to kDefaultParams
        // instead, so the two need to agree.
        s.defaultValue = def;
        s.choices.assign(labels.begin(), labels.end());
        s.numChoices = static_cast<std::int32_t>(labels.size());
        s.get = get;
        s.set = set;
        s.unit = std::move(unit);
        rows.push_back(std::move(s));
    }

    // Adds the 17 rows of one section with the same ranges and, apart from the follow interval,
    // the same defaults. The prefix includes its underscore, so "s_" and "enable" form s_enable,
    // the spelling that harmonyParamIds builds on its own.
    template <int S>
    void section(const std::string& prefix, const std::string& word, float followDefault) {
        using SP = SectionParams;
        const std::string w = word + " ";
        toggle<Sec<S, &SP::enable>>(prefix + "enable", w + "Enable", true);
        toggle<Sec<S, &SP::mute>>(prefix + "mute", w + "Mute", false);
        toggle<Sec<S, &SP::solo>>(prefix + "solo", w + "Solo", false);
        integer<Sec<S, &SP::people>>(prefix + "people", w + "People (0 = auto)", 0, 24, 0);
        real<Sec<S, &SP::level>>(prefix + "level", w + "Level", -60, 12, 0, "dB");
        real<Sec<S, &SP::width>>(prefix + "width", w + "Width", 0.2f, 3, 1, "x");
        real<Sec<S, &SP::posx>>(prefix + "posx", w + "Position X", -12, 12, 0, "m");
        real<Sec<S, &SP::posy>>(prefix + "posy", w + "Position Y", -12, 20, 0, "m");
        real<Sec<S, &SP::power>>(prefix + "power", w + "Power", -1, 1, 0);
        real<Sec<S, &SP::human>>(prefix + "human", w + "Human", -1, 1, 0);
        real<Sec<S, &SP::tight>>(prefix + "tight", w + "Tightness", -1, 1, 0);
        real<Sec<S, &SP::vibrato>>(prefix + "vibrato", w + "Vibrato", -1, 1, 0);
        real<Sec<S, &SP::diction>>(prefix + "diction", w + "Diction", -1, 1, 0);
        real<Sec<S, &SP::formant>>(prefix + "formant", w + "Formant", -1, 1, 0);
        integer<Sec<S, &SP::octave>>(prefix + "octave", w + "Octave", -1, 1, 0);
        // The default differs by section: 4 is 3rd Up for the sopranos, 1 is Unison for the altos,
        // 5 is 3rd Down for the tenors and 3 is Octave Down for the basses.
        choice<Sec<S, &SP::follow>>(prefix + "follow", w + "Follow Interval", kFollowNames, followDefault);
        integer<Sec<S, &SP::followcustom>>(prefix + "followcustom", w + "Follow Custom Steps", -14, 14, 0);
    }
};

std::vector<ParamSpec> buildTable() {
    using E = EngineParams;
    using R = RoomSettings;
    using M = MicSettings;
    TableBuilder t;
    // Reserving the full count up front avoids moving rows as the table grows. kNumParams also
    // sizes the flag array that morphParams indexes by row, so it has to be updated whenever a row
    // is added or removed.
    t.rows.reserve(kNumParams);

    // Defaults of choice rows are host values, that is label positions: 1 here is ARRANGE, and 4
    // on the style row is CHURCH.
    t.choice<Top<&E::mode>>("mode", "Mode", kModeNames, 1);
    t.choice<Top<&E::source>>("source", "Lyric Source", kSourceNames, 0);
    t.choice<Top<&E::key>, 1>("key", "Key", kKeyNames, 0);
    t.choice<Top<&E::scale>>("scale", "Scale", kScaleNames, 0);
    t.choice<Top<&E::style>>("style", "Arrangement Style", kStyleNames, 4);
    t.choice<Top<&E::melody>, 2>("melody", "Melody Voice", kMelodyNames, 0);
    t.toggle<Top<&E::followdiatonic>>("followdiatonic", "Follow Diatonic", true);
    t.choice<Top<&E::divisi>>("divisi", "Divisi", kDivisiNames, 1);
    t.real<Top<&E::unison>>("unison", "Unison Preference", 0, 1, 0);
    t.real<Top<&E::density>>("density", "Section Density", 0, 1, 1);
    t.choice<Top<&E::take>>("take", "Rehearse Take", kTakeNames, 0);
    t.toggle<Top<&E::midifill>>("midifill", "MIDI Fill Sections", true);
    t.integer<Top<&E::people>>("people", "People", 4, 64, 24);
    t.real<Top<&E::conductor>>("conductor", "Conductor", 0, 1, 0.5f);
    t.real<Top<&E::tightness>>("tightness", "Tightness", 0, 1, 0.65f);
    t.real<Top<&E::human>>("human", "Human", 0, 1, 0.6f);
    t.real<Top<&E::power>>("power", "Power", 0, 1, 0.5f);
    t.real<Top<&E::diction>>("diction", "Diction", 0, 1, 0.5f);
    t.real<Top<&E::vibrato>>("vibrato", "Vibrato", 0, 1, 0.5f);
    t.real<Top<&E::breath>>("breath", "Breath", 0, 1, 0.4f);
    t.real<Top<&E::expression>>("expression", "Expression Follow", 0, 1, 0.8f);
    t.real<Top<&E::pitchfollow>>("pitchfollow", "Pitch Contour Follow", 0, 1, 0.35f);
    t.choice<Top<&E::voicesource>>("voicesource", "Voice Source", kVoiceSourceNames, 0);
    t.choice<Top<&E::register_>>("register", "Register", kRegisterNames, 1);
    t.choice<Top<&E::choir>>("choir", "Choir Type", kChoirTypeNames, 0);
    t.choice<Top<&E::leadvoice>>("leadvoice", "Lead Voice", kLeadVoiceNames, 0);
    t.choice<Top<&E::followstack>>("followstack", "Harmony Stack", kFollowStackNames, 0);
    t.choice<Top<&E::quality>>("quality", "Quality", kQualityNames, 0);
    t.toggle<Top<&E::answer>>("answer", "Call & Response", false);
    t.choice<Top<&E::formation>>("formation", "Formation", kFormationNames, 0);
    t.real<Top<&E::spread>>("spread", "Spread", 0, 1, 0.6f);
    t.real<Top<&E::depth>>("depth", "Depth", 0, 1, 0.3f);
    t.choice<Top<&E::stagemode>>("stagemode", "Stage Mode", kStageModeNames, 0);
    t.real<Room<&R::roomsize>>("roomsize", "Room Size", 0, 1, 0.5f);
    t.real<Room<&R::roomabsorb>>("roomabsorb", "Room Absorption", 0, 1, 0.4f);
    t.real<Room<&R::roomdiffusion>>("roomdiffusion", "Room Diffusion", 0, 1, 0.7f);
    t.real<Room<&R::reverbtime>>("reverbtime", "Reverb Time", 0.2f, 8, 2, "s");
    t.real<Room<&R::roomearly>>("roomearly", "Early Reflections", 0, 1.5f, 0.7f);
    t.real<Room<&R::roomlate>>("roomlate", "Late Reverb", 0, 1.5f, 0.6f);
    t.choice<Mic<&M::mictype>>("mictype", "Main Mic Array", kMicNames, 0);
    t.real<Mic<&M::mainx>>("mainx", "Main Mic X", -10, 10, 0, "m");
    t.real<Mic<&M::mainy>>("mainy", "Main Mic Y", -10, 12, 0, "m");
    t.real<Mic<&M::mainz>>("mainz", "Main Mic Height", 1, 8, 3, "m");
    t.real<Mic<&M::mainspacing>>("mainspacing", "Main Mic Spacing", 0.1f, 3, 0.6f, "m");
    t.real<Mic<&M::roomx>>("roomx", "Room Mic X", -10, 10, 0, "m");
    t.real<Mic<&M::roomy>>("roomy", "Room Mic Y", -30, 0, -8, "m");
    t.real<Mic<&M::roomz>>("roomz", "Room Mic Height", 1, 12, 4.5f, "m");
    t.real<Mic<&M::roomspacing>>("roomspacing", "Room Mic Spacing", 0.5f, 10, 4, "m");
    t.real<Mic<&M::closedist>>("closedist", "Close Mic Distance", 0.3f, 4, 1.2f, "m");
    t.micLevel<Mic<&M::mainlevel>>("mainlevel", "Main Mic Level", 0);
    t.micLevel<Mic<&M::closelevel>>("closelevel", "Close Mic Level", -9);
    t.micLevel<Mic<&M::roomlevel>>("roomlevel", "Room Mic Level", -6);
    // Added directly because the percent conversion fits none of the helpers. The default of 100
    // corresponds to a stored factor of 1.
    t.add("reverb", "Reverb", ParamType::Float, 0, 150, 100, &getReverb, &setReverb, {}, "%");
    t.real<Top<&E::drylevel>>("drylevel", "Lead Vocal Level", -60, 6, 0, "dB");
    t.real<Top<&E::choirlevel>>("choirlevel", "Choir Level", -60, 12, 0, "dB");
    t.real<Top<&E::blend>>("blend", "Lead / Choir Blend", 0, 1, 0.5f);
    t.real<Top<&E::body>>("body", "Section Body Layer", 0, 1, 0);
    t.real<Top<&E::outgain>>("outgain", "Output Gain", -24, 12, 0, "dB");
    // The range follows the preset names: 47 labels allow 0 to 46. That list therefore has to stay
    // in preset order and grow along with the presets.
    t.choice<Top<&E::morphtarget>>("morphtarget", "Morph Target", kPresetNames, 0);
    t.real<Top<&E::morph>>("morph", "Morph Amount", 0, 1, 0);

    // The template number selects the entry of the sections array, while prefix and word only form
    // the id and the display name. A mismatch between them would compile and control the wrong
    // section.
    t.section<0>("s_", "Soprano", 4);
    t.section<1>("a_", "Alto", 1);
    t.section<2>("t_", "Tenor", 5);
    t.section<3>("b_", "Bass", 3);

    t.choice<Top<&E::drone>>("drone", "Drone", kDroneNames, 0);
    t.choice<Top<&E::suboctave>>("suboctave", "Sub-Octave Basses", kSubOctaveNames, 0);
    t.choice<Top<&E::tone>>("tone", "Tone", kToneNames, 0);
    t.choice<Top<&E::singon>>("singon", "Sing On", kSingOnNames, 0);
    t.real<Top<&E::stagesize>>("stagesize", "Close / Spread Out", 0, 1, 0.5f);
    t.real<Top<&E::leadx>>("leadx", "Lead Position X", -20, 20, 0, "m");
    t.real<Top<&E::leady>>("leady", "Lead Position Y", -20, 40, 0, "m");
    t.toggle<Top<&E::bypass>>("bypass", "Bypass Choir", false);
    t.toggle<Top<&E::leadmute>>("leadmute", "Lead Vocal Mute", false);
    t.toggle<Top<&E::leadsolo>>("leadsolo", "Lead Vocal Solo", false);
    t.choice<Top<&E::answertime>>("answertime", "Response Timing", kAnswerTimingNames, 0);
    t.toggle<Top<&E::copyruns>>("copyruns", "Copy the Lead's Runs", false);
    t.real<Top<&E::echo>>("echo", "Echo", 0, 1, 0);
    // Default 3 is the 1/4 label.
    t.choice<Top<&E::echotime>>("echotime", "Echo Time", kEchoTimeNames, 3);
    t.real<Top<&E::echofeedback>>("echofeedback", "Echo Feedback", 0, 0.85f, 0.3f);
    // A member of a local object is not moved implicitly on return, so without std::move the whole
    // vector would be copied.
    return std::move(t.rows);
}

} // namespace

const std::vector<ParamSpec>& paramTable() {
    // The language guarantees that this runs once even when several threads arrive together. The
    // first call allocates and builds strings, so it should happen before any time-critical code
    // needs the table.
    static const std::vector<ParamSpec> table = buildTable();
    return table;
}

// Compares ids one by one, case-sensitively, and returns the first match or null for an unknown
// id. The pointer stays valid until the program shuts down because the table never changes after
// it is built. The search is linear, so code that runs often should keep the pointer instead of
// looking it up again.
const ParamSpec* findParam(std::string_view id) {
    for (const ParamSpec& row : paramTable())
        if (row.id == id)
            return &row;
    return nullptr;
}

} // namespace quillmora
