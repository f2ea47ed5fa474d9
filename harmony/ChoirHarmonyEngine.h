#pragma once

// Four-part choir voicing. For one harmonic moment (key, chord, lead note, phrase position) the engine builds the
// pitch classes the choir may use, lists every admissible soprano-alto-tenor-bass combination inside the section
// ranges, and scores each on its own (vertical cost) and against the previous voicing (transition cost), with
// the weights of an arrangement style. Lower cost is better; ties keep the earliest candidate in enumeration
// order, and every random choice is a hash of the context, so the same inputs always give the same voicing.
//
// After construction nothing here allocates or locks: nextVoicing, followNote and expandDivisi run on the audio
// thread. One engine must not be used from two threads at once.

#include "harmony/ArrangementStyles.h"
#include "harmony/Divisi.h"
#include "harmony/KeyScale.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillmora {

struct ChoirArrangement;
struct PhonemeTimeline;

// Four MIDI notes in section order; -1 rests. Stored whole as one 32-bit value, soprano in the lowest byte.
struct Voicing {
    std::int8_t soprano = -1;
    std::int8_t alto = -1;
    std::int8_t tenor = -1;
    std::int8_t bass = -1;

    constexpr Voicing() noexcept = default;
    constexpr Voicing(int s, int a, int t, int b) noexcept
        : soprano(static_cast<std::int8_t>(s)), alto(static_cast<std::int8_t>(a)), tenor(static_cast<std::int8_t>(t)),
          bass(static_cast<std::int8_t>(b)) {}

    constexpr int operator[](int section) const noexcept {
        switch (section) {
        case 0: return soprano;
        case 1: return alto;
        case 2: return tenor;
        default: return bass;
        }
    }

    constexpr void set(int section, int note) noexcept {
        const auto n = static_cast<std::int8_t>(note);
        switch (section) {
        case 0: soprano = n; break;
        case 1: alto = n; break;
        case 2: tenor = n; break;
        default: bass = n; break;
        }
    }

    constexpr std::uint32_t packed() const noexcept {
        return static_cast<std::uint32_t>(static_cast<std::uint8_t>(soprano)) |
               static_cast<std::uint32_t>(static_cast<std::uint8_t>(alto)) << 8 |
               static_cast<std::uint32_t>(static_cast<std::uint8_t>(tenor)) << 16 |
               static_cast<std::uint32_t>(static_cast<std::uint8_t>(bass)) << 24;
    }

    static constexpr Voicing fromPacked(std::uint32_t v) noexcept {
        return Voicing(static_cast<std::int8_t>(v & 0xff), static_cast<std::int8_t>((v >> 8) & 0xff),
                       static_cast<std::int8_t>((v >> 16) & 0xff), static_cast<std::int8_t>(v >> 24));
    }

    constexpr bool operator==(const Voicing&) const noexcept = default;
};

// Everything the engine knows about one step.
struct HarmonyContext {
    KeyScale key;
    Chord chord;
    Chord previousChord;
    bool hasPrevious = false;   // a previous step exists
    bool chordChanged = true;   // the chord differs from the previous step's
    std::int32_t melody = 60;   // lead note of this step
    std::int32_t previousMelody = -1;
    bool phraseStart = false;
    bool phraseEnd = false;
    bool afterRest = false;     // the step follows a gap of more than 0.3 s
    bool lowConfidence = false; // chord confidence below 0.4: no seventh or ninth is added
    std::int32_t chordIndex = 0; // chord changes before this step; drives the per-chord random choices
    float conductor = 0.5f;      // conductor macro 0..1; the divisi level in AUTO mode
    std::int32_t variant = 0;    // take variant: low two bits perturb the style, above 0 adds cost jitter
    std::uint64_t seed = 1;
    std::int32_t step = 0;
    std::int32_t melodyVoice = -2; // below -1: the style's melody section; -1 (or above 3): no section sings it
    DivisiMode divisi = DivisiMode::Auto;
    float divisiAmount = 1.0f; // 0..1
};

enum class FollowInterval : std::uint8_t {
    Off = 0,
    Unison = 1,
    OctaveUp = 2,
    OctaveDown = 3,
    ThirdUp = 4,
    ThirdDown = 5,
    FourthUp = 6,
    FourthDown = 7,
    FifthUp = 8,
    FifthDown = 9,
    SixthUp = 10,
    SixthDown = 11,
    SeventhUp = 12,
    SeventhDown = 13,
    Custom = 14,
};

class ChoirHarmonyEngine {
public:
    static constexpr int kMaxCandidates = 8192;

    // The pitch classes a step may use, in insertion order, each at most once.
    struct ToneSet {
        struct Tone {
            std::int32_t pc = 0;
            std::int32_t role = 0; // kRoleRoot .. kRoleNinth
            std::uint8_t added = 0; // a seventh or ninth added by the engine
        };
        static constexpr int kMaxTones = 8;
        std::array<Tone, kMaxTones> tones{};
        std::int32_t count = 0;

        int indexOf(int pc) const noexcept {
            for (int i = 0; i < count; ++i)
                if (tones[static_cast<std::size_t>(i)].pc == pc)
                    return i;
            return -1;
        }
        // Role of a pitch class in the set, -1 when absent.
        int roleOf(int pc) const noexcept {
            const int i = indexOf(pc);
            return i < 0 ? -1 : tones[static_cast<std::size_t>(i)].role;
        }
        // Appends unless the pitch class is present or the set is full.
        void add(int pc, int role, bool isAdded) noexcept {
            if (count >= kMaxTones || indexOf(pc) >= 0)
                return;
            tones[static_cast<std::size_t>(count++)] = Tone{pc, role, static_cast<std::uint8_t>(isAdded ? 1 : 0)};
        }
    };

    struct Candidate {
        Voicing voicing;
        float cost = 0.0f;
    };

    ChoirHarmonyEngine();

    static ToneSet buildToneSet(const HarmonyContext& ctx, const StyleProfile& style) noexcept;
    static float vertical(const Voicing& v, const HarmonyContext& ctx, const StyleProfile& style,
                          const ToneSet& tones) noexcept;
    // Cost of moving from one voicing to the next; ctx is the next voicing's step.
    static float transition(const Voicing& from, const Voicing& to, const HarmonyContext& ctx,
                            const StyleProfile& style) noexcept;

    // Fills the candidate buffer with every admissible voicing and its cost (vertical plus the variant's
    // jitter); returns the count, at most kMaxCandidates. Candidates stay readable until the next call.
    int enumerate(const HarmonyContext& ctx, const StyleProfile& style) noexcept;
    const Candidate* candidates() const noexcept { return candidates_.data(); }
    int candidateCount() const noexcept { return count_; }

    // The voicing of one step: the cheapest candidate, counting the move from `previous` when given.
    Voicing nextVoicing(const HarmonyContext& ctx, ArrangementStyle style, const Voicing* previous = nullptr) noexcept;

    // Arranges a whole take offline (defined with ChoirArrangement, which callers include). Uses the candidate
    // buffer, so the engine must not voice live meanwhile.
    ChoirArrangement arrange(const PhonemeTimeline& timeline, const std::vector<ChordSpan>& chords, KeyScale key,
                             ArrangementStyle style, std::int32_t variant, std::uint64_t seed, float conductor,
                             DivisiMode divisi, float divisiAmount, std::int32_t melodySection,
                             const std::vector<const ChoirArrangement*>& earlierTakes = {});

    // The note a section following the lead by a fixed interval sings, or -1. `free` skips the folding into the
    // section's range (the result is only kept within 24..108).
    static int followNote(int lead, FollowInterval interval, int customShift, const KeyScale& key, bool diatonic,
                          int section, bool free) noexcept;

    // Grows a voicing into section notes with the style's octave and chord-tone doublings, reading the style's
    // own table row.
    static void expandDivisi(const Voicing& v, const HarmonyContext& ctx, ArrangementStyle style,
                             SectionNotes& out) noexcept;

    // The style row as perturbed by a take variant (variant & 3); 0 leaves it unchanged.
    static StyleProfile perturbStyle(const StyleProfile& style, int variant) noexcept;
    // The section that carries the melody in this step, or -1.
    static int melodySection(const HarmonyContext& ctx, const StyleProfile& style) noexcept;
    // Hash behind the per-chord random choices.
    static std::uint64_t chordHash(const HarmonyContext& ctx) noexcept;
    // What a step sings when nothing admissible exists: every section on the chord root, the highest such note
    // at or below 70, 63, 57 and 50.
    static Voicing rootFallback(int root) noexcept;

private:
    std::vector<Candidate> candidates_;
    int count_ = 0;
};

} // namespace quillmora
