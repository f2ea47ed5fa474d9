/*
 * Builds, prices and picks four-part voicings for one harmonic step, and separately shifts a lead
 * note by an interval for a section that follows it. The context and style become a set of allowed
 * pitch classes; enumerate combines section notes from it in a fixed order and leaves each voicing
 * with its vertical cost in the member buffer candidates_. nextVoicing then adds the cost of
 * moving from the previous voicing and takes the cheapest, so each call overwrites the buffer of
 * the one before. Rewards are negative costs. Choices that look random come from hashes of seed,
 * chord, variant and step, so equal input gives equal output.
 */
#include "harmony/ChoirHarmonyEngine.h"

#include "analysis/Random.h"

#include <algorithm>
#include <cstdlib>

namespace quillmora {
namespace {

constexpr int kMaxOptions = 40; // 39 notes and the rest

inline bool isPower(const Chord& c) noexcept { return c.quality == ChordQuality::Power; }

inline int sign(int x) noexcept { return (x > 0) - (x < 0); }

// Roughly normal cost jitter (standard deviation 0.3) from the step's hash of seed, variant and step, and the
// voicing.
float jitter(std::uint64_t stepHash, const Voicing& v) noexcept {
    const std::uint64_t e = splitmix(combine(stepHash, static_cast<std::uint64_t>(v.packed())));
    // With draws uniform on 0..1, the sum of four has mean 2 and variance 4/12. Subtracting 2 and
    // multiplying by the square root of 3 gives deviation 1, then 0.3 scales it. The result cannot
    // leave about -1.04..1.04, so jitter reorders close candidates but cannot outweigh the large
    // penalties.
    const float sum = unit(splitmix(e + 0x777777777ull)) + unit(splitmix(e + 0xabcdef01ull)) +
                      unit(splitmix(e + 0x1234567ull)) + unit(splitmix(e));
    return (sum - 2.0f) * 1.7320508f * 0.3f;
}

// Leads above this are folded down by octaves before following (see followNote).
constexpr int kHighestPlainLead = 1011;

// Rows are indexed by the numeric value of FollowInterval, so the table must keep the enum's
// order. The octave rows have 0 steps because followNote moves octaves by semitones even in
// diatonic mode.
struct FollowShift {
    int semitones;
    int steps;
};

// Chromatic and diatonic shift of each follow interval (Off and Custom are handled by the caller).
constexpr FollowShift kFollowShifts[15] = {
    {0, 0}, {0, 0},  {12, 0}, {-12, 0}, {4, 2},  {-3, -2},  {5, 3},  {-5, -3},
    {7, 4}, {-7, -4}, {9, 5}, {-8, -5}, {10, 6}, {-10, -6}, {0, 0},
};

} // namespace

// The buffer gets its full size here, since enumerate writes through a raw pointer and never grows
// it.
ChoirHarmonyEngine::ChoirHarmonyEngine() : candidates_(kMaxCandidates) {}

// Below -1 the style decides; a result outside 0..3 from either source means no section carries
// the lead. With four sections, -2 yields the style's voice, while 7 yields -1.
int ChoirHarmonyEngine::melodySection(const HarmonyContext& ctx, const StyleProfile& style) noexcept {
    const int m = ctx.melodyVoice < -1 ? style.melodyVoice : ctx.melodyVoice;
    return m >= 0 && m < kNumSections ? m : -1;
}

// Leaves the step out on purpose: all steps with the same chordIndex share one hash, so added
// tones and the soprano's rest do not flicker within a chord. Callers mix in their own constants
// to get separate draws.
std::uint64_t ChoirHarmonyEngine::chordHash(const HarmonyContext& ctx) noexcept {
    return splitmix(combine(ctx.seed, static_cast<std::int32_t>(ctx.chordIndex)));
}

// Puts the root in every section, at the highest octave not above each limit. The limits fall from
// soprano to bass, so the parts cannot cross. For root C this gives 60, 60, 48, 48: 70 is 10
// semitones above a C, 63 is 3, 57 is 9 and 50 is 2.
Voicing ChoirHarmonyEngine::rootFallback(int root) noexcept {
    const int pc = pitchClass(root);
    const auto highestAtOrBelow = [pc](int limit) { return limit - pitchClass(limit - pc); };
    return Voicing(highestAtOrBelow(70), highestAtOrBelow(63), highestAtOrBelow(57), highestAtOrBelow(50));
}

ChoirHarmonyEngine::ToneSet ChoirHarmonyEngine::buildToneSet(const HarmonyContext& ctx,
                                                             const StyleProfile& style) noexcept {
    ToneSet set;
    const int melodyPc = pitchClass(ctx.melody);
    if (style.unison) {
        set.add(melodyPc, kRoleRoot, false);
        return set;
    }
    const Chord& chord = ctx.chord;
    const int tones = chord.numTones();
    for (int i = 0; i < tones; ++i)
        set.add(pitchClass(chord.tonePc(i)), chord.toneRole(i), false);

    // An uncertain chord keeps its own tones only; colour on top of a wrong guess would make it
    // worse.
    if (ctx.lowConfidence)
        return set;

    // A semitone (or major seventh) against the lead would clash, so such a tone is not added.
    const auto clashesWithMelody = [melodyPc](int pc) {
        const int d = pitchClass(pc - melodyPc);
        return d == 1 || d == 11;
    };
    const std::uint64_t d = chordHash(ctx);
    const int root = pitchClass(chord.root);
    const auto q = chord.quality;
    if ((q == ChordQuality::Major || q == ChordQuality::Minor || q == ChordQuality::Dim) &&
        style.addSeventhChance > 0.0f && style.addSeventhChance > unit(splitmix(d ^ 0x7777ull))) {
        // The key decides which seventh fits. In C major a C chord gets B, while a G chord skips F
        // sharp, which is not in the key, and gets F. With dominantSeventhOnly the C chord gets
        // none, because B flat is outside the key too.
        int seventh = -1;
        if (q == ChordQuality::Major && ctx.key.contains(root + 11) && !style.dominantSeventhOnly)
            seventh = pitchClass(root + 11);
        else if (ctx.key.contains(root + 10))
            seventh = pitchClass(root + 10);
        if (seventh >= 0 && !clashesWithMelody(seventh))
            set.add(seventh, kRoleSeventh, true);
    }
    // A sus2 chord already holds the ninth's pitch class. The draw uses a different constant from
    // the seventh's, so either tone can appear without the other.
    if (q != ChordQuality::Sus2 && q != ChordQuality::Sus4 && q != ChordQuality::Power && style.addNinthChance > 0.0f &&
        style.addNinthChance > unit(splitmix(d ^ 0x9999ull)) && ctx.key.contains(root + 2)) {
        const int ninth = pitchClass(root + 2);
        if (!clashesWithMelody(ninth))
            set.add(ninth, kRoleNinth, true);
    }
    return set;
}

namespace {

// The part of a note's vertical cost that depends only on its section (tessitura and range), and the note's
// place in the tone set. Enumeration works these out once per note option instead of once per combination.
struct NoteTerms {
    float tessitura = 0.0f;
    float range = 0.0f;
    int tone = -1; // index into the tone set, -1 when the pitch class is not in it
};

// What the vertical cost needs from the step, worked out once per step.
struct VerticalSetup {
    int melodySec = -1;
    int melodyPc = 0;
    int sopranoShouldSing = -1; // -1: no rule; 0 should rest; 1 should sing
    int leadingTone = 0;
    int root = 0;
    int bassPc = 0;
    bool slash = false;
    bool power = false;
    // Doubles as the filter in enumerate: a section not on the melody may only sing pitch classes
    // whose entry is not -1.
    std::int8_t toneOf[12] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
};

VerticalSetup verticalSetup(const HarmonyContext& ctx, const StyleProfile& style,
                            const ChoirHarmonyEngine::ToneSet& tones) noexcept {
    VerticalSetup v;
    v.melodySec = ChoirHarmonyEngine::melodySection(ctx, style);
    v.melodyPc = pitchClass(ctx.melody);
    // Decides once per chord whether the soprano sings, and verticalCost charges voicings that
    // disagree. A soprano carrying the lead is exempt, as is any style whose chance is 1 or more.
    if (style.sopranoSingChance < 1.0f && v.melodySec != kSoprano) {
        const std::uint64_t d = ChoirHarmonyEngine::chordHash(ctx);
        const float u = unit(splitmix(splitmix(d ^ ((d << 6) + (d >> 2) + 0xc3eb2136944309aaull))));
        v.sopranoShouldSing = u < style.sopranoSingChance ? 1 : 0;
    }
    v.leadingTone = pitchClass(pitchClass(ctx.key.tonic) + 11);
    v.root = pitchClass(ctx.chord.root);
    v.slash = ctx.chord.bass >= 0;
    v.bassPc = v.slash ? pitchClass(ctx.chord.bass) : v.root;
    v.power = isPower(ctx.chord);
    for (int i = 0; i < tones.count; ++i)
        v.toneOf[pitchClass(tones.tones[static_cast<std::size_t>(i)].pc)] = static_cast<std::int8_t>(i);
    return v;
}

NoteTerms noteTerms(int section, int note, const StyleProfile& style, const VerticalSetup& setup) noexcept {
    NoteTerms t;
    const SectionRange& r = sectionRange(section);
    const float target = static_cast<float>(r.centre()) + style.tessituraShift[static_cast<std::size_t>(section)];
    // The weight is the price of lying a whole octave from the section's target; 6 semitones away
    // costs half of it.
    t.tessitura = std::abs(static_cast<float>(note) - target) * style.tessituraWeight / 12.0f;
    const float e = r.excursion(note);
    // Past an excursion of 1 the whole amount is multiplied, not just the excess, so the cost
    // jumps: 1 costs one rangeWeight, 2 costs five.
    t.range = e * style.rangeWeight * (e > 1.0f ? 2.5f : 1.0f);
    t.tone = setup.toneOf[pitchClass(note)];
    return t;
}

// Vertical cost of four notes (-1 rests); terms[s] belongs to note[s] and is ignored for a rest.
float verticalCost(const int (&note)[4], const NoteTerms* const (&terms)[4], const VerticalSetup& setup,
                   const HarmonyContext& ctx, const StyleProfile& style,
                   const ChoirHarmonyEngine::ToneSet& tones) noexcept {
    float cost = 0.0f;
    int roleCount[5] = {0, 0, 0, 0, 0};
    bool toneSounded[ChoirHarmonyEngine::ToneSet::kMaxTones] = {};
    int sounding = 0;
    for (int s = 0; s < 4; ++s) {
        if (note[s] < 0) {
            cost += style.restCost[static_cast<std::size_t>(s)];
            continue;
        }
        ++sounding;
        const NoteTerms& t = *terms[s];
        cost += t.tessitura;
        cost += t.range;
        if (t.tone >= 0) {
            toneSounded[t.tone] = true;
            const int role = tones.tones[static_cast<std::size_t>(t.tone)].role;
            if (role >= 0 && role < 5)
                ++roleCount[role];
        }
    }

    // Far above the ordinary terms, so a solo or silent voicing wins only when there is hardly
    // anything else.
    if (sounding < 2)
        cost += 50.0f;

    if (setup.sopranoShouldSing >= 0 && (setup.sopranoShouldSing == 1) != (note[kSoprano] >= 0))
        cost += 4.0f;

    // A unison tone set holds one tone in the root role, so the rules on chord members, inversions
    // and cadences would say nothing useful there.
    if (!style.unison) {
        if (roleCount[kRoleRoot] == 0)
            cost += style.missingRootCost;
        if (roleCount[kRoleThird] == 0 && !setup.power)
            cost += style.missingThirdCost;
        if (roleCount[kRoleThird] > 1)
            cost += static_cast<float>(roleCount[kRoleThird] - 1) * style.doubledThirdCost;
        // The reward stops at two extra roots, so four roots earn no more than three.
        if (roleCount[kRoleRoot] > 1)
            cost -= static_cast<float>(std::min(roleCount[kRoleRoot] - 1, 2)) * style.doubledRootReward;
        if (roleCount[kRoleFifth] >= 2)
            cost -= style.doubledFifthReward;
        // Only a full four-part voicing is expected to have a voice free for the fifth.
        if (sounding == 4 && roleCount[kRoleFifth] == 0 && !setup.power)
            cost += 0.4f;

        for (int i = 0; i < tones.count; ++i) {
            const ChoirHarmonyEngine::ToneSet::Tone& tone = tones.tones[static_cast<std::size_t>(i)];
            const bool sounded = toneSounded[i];
            // The chord's own seventh is expected: singing it earns the full weight and omitting
            // it costs 0.3 of the weight. An added seventh is optional, so leaving it out is free
            // and singing it earns 0.8.
            if (tone.role == kRoleSeventh) {
                if (!tone.added)
                    cost += sounded ? -style.seventhWeight : 0.3f * style.seventhWeight;
                else if (sounded)
                    cost -= 0.8f * style.seventhWeight;
            } else if (tone.role == kRoleNinth && sounded) {
                cost -= style.ninthReward;
            }
            // An added colour tone rubs against a voice a step away from it.
            if (tone.added && sounded && style.lowIntervalCost >= 1.0f) {
                // Compares every voice on the added tone with every other sounding voice by real
                // distance, not pitch class. An added B at 59 under a C at 60 costs 1.5, but the
                // same C an octave higher costs nothing.
                for (int s = 0; s < 4; ++s) {
                    if (note[s] < 0 || pitchClass(note[s]) != tone.pc)
                        continue;
                    for (int o = 0; o < 4; ++o) {
                        if (o == s || note[o] < 0)
                            continue;
                        const int gap = std::abs(note[s] - note[o]);
                        if (gap == 1)
                            cost += 1.5f;
                        else if (gap == 2)
                            cost += 0.3f;
                    }
                }
            }
        }

        int leadingCount = 0;
        for (int s = 0; s < 4; ++s)
            if (note[s] >= 0 && pitchClass(note[s]) == setup.leadingTone)
                ++leadingCount;
        if (leadingCount >= 2)
            cost += 1.5f;

        // Searches from the bass upward, so when the bass rests the tenor, or whatever sounds
        // lowest, answers for the inversion.
        int lowest = -1;
        for (int s = 3; s >= 0; --s)
            if (note[s] >= 0) {
                lowest = s;
                break;
            }
        if (lowest >= 0) {
            const int p = pitchClass(note[lowest]);
            if (!setup.slash) {
                if (p != setup.root) {
                    const int role = tones.roleOf(p);
                    // Without a written bass, first inversion is the mildest departure from the
                    // root (0.6), the fifth at the bottom costs 1.0 and any other tone 1.3, all
                    // scaled by the style.
                    const float f = role == kRoleThird ? 0.6f : (role == kRoleFifth ? 1.0f : 1.3f);
                    cost += f * style.inversionCost;
                }
            } else if (p != setup.bassPc) {
                // A flat price that no style can soften, so the written bass of a slash chord
                // nearly always wins.
                cost += 15.0f;
            }
            // At a phrase end the lowest voice should land on the bass note, a bass section above
            // 50 pays 0.08 per semitone (55 costs 0.4), and a soprano on root or third earns a
            // little.
            if (ctx.phraseEnd) {
                if (p != setup.bassPc)
                    cost += style.cadenceBassCost;
                if (lowest == kBass && note[kBass] > 50)
                    cost += static_cast<float>(note[kBass] - 50) * 0.08f;
                if (note[kSoprano] >= 0) {
                    const int role = tones.roleOf(pitchClass(note[kSoprano]));
                    if (role == kRoleRoot || role == kRoleThird)
                        cost -= 0.3f;
                }
            }
        }
    }

    // Spacing of each voice against the nearest sounding voice above it.
    for (int s = 1; s < 4; ++s) {
        const int n = note[s];
        if (n < 0)
            continue;
        // Resting sections are skipped, so a silent alto does not hide a wide gap between soprano
        // and tenor.
        int above = -1;
        for (int u = s - 1; u >= 0; --u)
            if (note[u] >= 0) {
                above = note[u];
                break;
            }
        if (above < 0)
            continue;
        const int g = above - n;
        if (s != kBass && g > 12)
            cost += static_cast<float>(g - 12) * style.wideSpacingCost;
        if (s == kBass && g > 19)
            cost += static_cast<float>(g - 19) * 0.2f;
        if (g == 0 && !style.unison)
            cost += 1.2f;
        // Close intervals turn muddy low down, so the price grows as the lower note sinks. For 40
        // under 44 the factor is 8/12 + 1 = 1.67 times lowIntervalCost, and the next check adds
        // 0.5, making 2.17. Gaps of 5 and 6 pay only 0.4 of this first part.
        if (n < 48 && g >= 1 && g <= 6)
            cost += (static_cast<float>(48 - n) / 12.0f + 1.0f) * style.lowIntervalCost * (g < 5 ? 1.0f : 0.4f);
        if (n <= 40 && g >= 1 && g <= 11)
            cost += 0.5f * style.lowIntervalCost;
    }

    if (note[kSoprano] >= 0) {
        if (note[kTenor] >= 0 && note[kSoprano] - note[kTenor] < 13)
            cost -= style.closeSpacingReward;
        if (note[kBass] >= 0)
            cost += std::abs(static_cast<float>(note[kSoprano] - note[kBass]) - style.outerSpan) * style.outerSpanWeight;
    }

    if (!style.unison) {
        for (int s = 0; s < 4; ++s) {
            if (s == setup.melodySec || note[s] < 0)
                continue;
            const int d = pitchClass(note[s] - setup.melodyPc);
            // Without a melody section all four voices are checked for clashes. The charge for
            // doubling the lead's pitch class applies only to sections above the one carrying it,
            // since section numbers grow downward.
            if (d == 1 || d == 11)
                cost += style.melodyClashCost;
            else if (d == 0 && s < setup.melodySec)
                cost += 2.5f;
        }
    }
    return cost;
}

// What the transition cost needs from the previous voicing and the step, worked out once per step.
struct TransitionSetup {
    int from[4] = {-1, -1, -1, -1};
    int melodySec = -1;
    bool resolutions = false;    // chord changed after a previous step, not unison
    bool leadingToneRule = false; // the previous chord holds the leading tone and the new one the tonic
    bool fromLeadingTone[4] = {false, false, false, false};
    bool fromSeventh[4] = {false, false, false, false};
};

TransitionSetup transitionSetup(const Voicing& from, const HarmonyContext& ctx, const StyleProfile& style) noexcept {
    TransitionSetup t;
    t.melodySec = ChoirHarmonyEngine::melodySection(ctx, style);
    // The previous chord means something only when there was a previous step, so the resolution
    // rules are off otherwise.
    t.resolutions = ctx.chordChanged && ctx.hasPrevious && !style.unison;
    const int tonic = pitchClass(ctx.key.tonic);
    const int leadingTone = pitchClass(tonic + 11);
    // A typical case is G to C in C major: the first chord holds B, the second C.
    t.leadingToneRule = ctx.previousChord.roleOf(leadingTone) != -1 && ctx.chord.roleOf(tonic) != -1;
    for (int s = 0; s < 4; ++s) {
        t.from[s] = from[s];
        if (t.from[s] >= 0) {
            // Stays false for a section that rested, which has nothing to resolve.
            t.fromLeadingTone[s] = pitchClass(t.from[s]) == leadingTone;
            t.fromSeventh[s] = ctx.previousChord.roleOf(t.from[s]) == kRoleSeventh;
        }
    }
    return t;
}

float transitionCost(const TransitionSetup& setup, const Voicing& to, const HarmonyContext& ctx,
                     const StyleProfile& style) noexcept {
    const int melodySec = setup.melodySec;
    const int(&a)[4] = setup.from;
    int b[4];
    for (int s = 0; s < 4; ++s)
        b[s] = to[s];
    float cost = 0.0f;
    int dir[4] = {0, 0, 0, 0};
    bool both[4] = {false, false, false, false};
    int moved = 0;

    for (int s = 0; s < 4; ++s) {
        const bool wasSounding = a[s] >= 0;
        const bool isSounding = b[s] >= 0;
        if (!wasSounding && !isSounding)
            continue;
        // Entering or dropping out costs a flat 0.6. Because both[s] stays false and dir[s] stays
        // 0, the rules on parallels, overlap and resolution below ignore this section.
        if (wasSounding != isSounding) {
            cost += 0.6f;
            continue;
        }
        both[s] = true;
        const int m = b[s] - a[s];
        const int am = std::abs(m);
        if (s == melodySec || style.unison) {
            // The melody section should move with the lead.
            // In 64 bits: the lead's notes are whatever the caller's timeline holds.
            if (ctx.previousMelody >= 0) {
                // Charges the difference from the lead's own move. If the lead rises 2 while the
                // section falls 10 to another octave, that is 12 semitones at 0.25, or 3.0.
                const std::int64_t leadMove = std::int64_t{ctx.melody} - ctx.previousMelody;
                cost += static_cast<float>(std::abs(m - leadMove)) * 0.25f;
            }
        } else {
            // Holding a note always earns the common-tone reward, and more while the chord stays,
            // where moving has no harmonic reason.
            if (m == 0) {
                cost -= style.commonToneReward;
                if (!ctx.chordChanged)
                    cost -= style.holdReward;
            } else if (am <= 2) {
                cost += static_cast<float>(am) * style.stepCost;
            } else if (s != kBass) {
                // The first 2 semitones are priced as steps, the rest as a leap, and anything past
                // 7 once more. A move of 9 costs 2 stepCost + 7 leapCost + 2 largeLeapCost.
                cost += 2.0f * style.stepCost + static_cast<float>(am - 2) * style.leapCost;
                if (am > 7)
                    cost += static_cast<float>(am - 7) * style.largeLeapCost;
            } else {
                // Fourths and fifths are the bass's natural leaps, and an octave hardly counts as a large one.
                const float leap = static_cast<float>(am - 2) * style.bassLeapCost;
                cost += 2.0f * style.stepCost + ((am == 5 || am == 7) ? 0.5f * leap : leap);
                // An octave is 5 past the limit and pays 5 × 0.3 = 1.5 largeLeapCost; 11 semitones
                // pay the full 4.
                if (am > 7)
                    cost += static_cast<float>(am - 7) * style.largeLeapCost * (am == 12 ? 0.3f : 1.0f);
            }
            if ((s == kAlto || s == kTenor) && am >= 1 && am <= 2 && ctx.chordChanged)
                cost -= style.stepMotionReward;
        }
        dir[s] = sign(m);
        if (m != 0)
            ++moved;
    }

    for (int i = 0; i < 4; ++i) {
        for (int j = i + 1; j < 4; ++j) {
            if (!both[i] || !both[j] || dir[i] == 0 || dir[i] != dir[j])
                continue;
            // Reducing to pitch class catches compound intervals too. Soprano 67 over bass 48 is
            // 19 apart, which reduces to 7; moving to 69 over 50 keeps 7 in the same direction and
            // counts as parallel fifths. Held notes were dropped above, so a repeated fifth is
            // free.
            const int before = pitchClass(a[i] - a[j]);
            const int after = pitchClass(b[i] - b[j]);
            if (before == after && (before == 0 || before == 7))
                cost += style.parallelCost;
        }
    }

    // Counts only when every moving voice goes the same way; one voice moving against the others
    // cancels it.
    if (moved >= 3) {
        int up = 0;
        int down = 0;
        for (int s = 0; s < 4; ++s) {
            up += dir[s] > 0;
            down += dir[s] < 0;
        }
        if (up == moved || down == moved)
            cost += style.similarMotionCost * (moved == 4 ? 1.5f : 1.0f);
    }

    // A direction of 0 means held or not sounding on both sides, so the reward needs both outer
    // voices to really move.
    if (dir[kSoprano] * dir[kBass] < 0)
        cost -= style.contraryReward;

    for (int s = 0; s < 3; ++s) {
        if (!both[s])
            continue;
        int lower = -1;
        for (int t = s + 1; t < 4; ++t)
            if (both[t]) {
                lower = t;
                break;
            }
        if (lower < 0)
            continue;
        // Catches a voice passing where its neighbour just was, even if the new voicing itself has
        // no crossing. Alto 60 to 64 with tenor 55 to 62 pays, since 62 lies above the alto's old
        // 60.
        if (a[s] < b[lower])
            cost += style.overlapCost;
        if (b[s] < a[lower])
            cost += style.overlapCost;
    }

    if (setup.resolutions) {
        for (int s = 0; s < 4; ++s) {
            if (s == melodySec || !both[s])
                continue;
            const int m = b[s] - a[s];
            // The leading tone should rise exactly one semitone; the outer voices pay double the
            // inner ones because a miss is heard most there. A seventh may hold or fall by 1 or 2.
            if (setup.leadingToneRule && setup.fromLeadingTone[s] && m != 1)
                cost += (s == kSoprano || s == kBass ? 1.0f : 0.5f) * style.leadingToneCost;
            if (setup.fromSeventh[s] && m != 0 && m != -1 && m != -2)
                cost += style.seventhResolutionCost;
        }
    }

    // Silence weakens the memory of the last voicing, so rewards shrink along with penalties.
    if (ctx.afterRest)
        cost *= 0.4f;
    return cost;
}

} // namespace

// Prices a single voicing with the same helpers enumerate uses, so the two agree except for the
// jitter, which is not added here. Terms of resting sections keep their defaults and are not read.
float ChoirHarmonyEngine::vertical(const Voicing& v, const HarmonyContext& ctx, const StyleProfile& style,
                                   const ToneSet& tones) noexcept {
    const VerticalSetup setup = verticalSetup(ctx, style, tones);
    int note[4];
    NoteTerms terms[4];
    const NoteTerms* termOf[4];
    for (int s = 0; s < 4; ++s) {
        note[s] = v[s];
        if (note[s] >= 0)
            terms[s] = noteTerms(s, note[s], style, setup);
        termOf[s] = &terms[s];
    }
    return verticalCost(note, termOf, setup, ctx, style, tones);
}

float ChoirHarmonyEngine::transition(const Voicing& from, const Voicing& to, const HarmonyContext& ctx,
                                     const StyleProfile& style) noexcept {
    return transitionCost(transitionSetup(from, ctx, style), to, ctx, style);
}

StyleProfile ChoirHarmonyEngine::perturbStyle(const StyleProfile& style, int variant) noexcept {
    StyleProfile p = style;
    // Only the low two bits choose the change: variants 0 and 4 leave the profile alone, 1 and 5
    // share one. Such pairs still differ in enumerate, whose jitter hashes the full variant
    // number.
    switch (variant & 3) {
    case 1:
        p.inversionCost *= 0.45f;
        p.commonToneReward *= 0.8f;
        break;
    case 2:
        p.outerSpan += 5.0f;
        p.tessituraShift[kSoprano] += 2.0f;
        // This can also widen the search: a cost of 0.4 becomes 0.24, which falls below the 0.25
        // threshold in enumerate and raises its spacing limit from 21 to 26.
        p.wideSpacingCost *= 0.6f;
        p.closeSpacingReward *= 0.5f;
        break;
    case 3:
        p.commonToneReward *= 0.5f;
        p.stepMotionReward += 0.4f;
        // The checks for zero keep a style that never uses a feature from gaining it through a
        // variant.
        if (p.passingChance > 0.0f)
            p.passingChance = std::min(p.passingChance + 0.25f, 0.8f);
        if (p.addSeventhChance > 0.0f)
            p.addSeventhChance = std::min(p.addSeventhChance + 0.2f, 1.0f);
        if (p.addNinthChance > 0.0f)
            p.addNinthChance = std::min(p.addNinthChance + 0.15f, 1.0f);
        break;
    default:
        break;
    }
    return p;
}

// Returns how many entries of candidates_ are valid, or 0 when some section has no option at all.
// Notes run from high to low with the rest last, and since callers keep the first of equal costs,
// this order settles ties.
int ChoirHarmonyEngine::enumerate(const HarmonyContext& ctx, const StyleProfile& style) noexcept {
    count_ = 0;
    const ToneSet tones = buildToneSet(ctx, style);
    const VerticalSetup setup = verticalSetup(ctx, style, tones);

    int options[4][kMaxOptions];
    NoteTerms terms[4][kMaxOptions];
    int optionCount[4] = {0, 0, 0, 0};
    for (int s = 0; s < 4; ++s) {
        const SectionRange& r = sectionRange(s);
        // A melody section is tied to the lead's pitch class, not its octave, so it may sing the
        // lead in any octave within its range.
        const bool onMelody = s == setup.melodySec || style.unison;
        int& n = optionCount[s];
        for (int note = r.highest; note >= r.lowest && n < kMaxOptions - 1; --note) {
            const int pc = pitchClass(note);
            if (onMelody ? pc == setup.melodyPc : setup.toneOf[pc] >= 0) {
                terms[s][n] = noteTerms(s, note, style, setup);
                options[s][n++] = note;
            }
        }
        // A rest cost of 100 or more bans resting outright, and the melody section may never rest.
        // The loop above stops one short of kMaxOptions to leave room for this entry.
        if (style.restCost[static_cast<std::size_t>(s)] < 100.0f && s != setup.melodySec)
            options[s][n++] = -1;
        if (n == 0)
            return 0;
    }

    const int limit = style.wideSpacingCost < 0.25f ? 26 : 21;
    const bool jittered = ctx.variant > 0;
    // The first two rounds of the jitter hash depend only on the step.
    const std::uint64_t stepHash =
        splitmix(combine(splitmix(combine(ctx.seed, static_cast<std::int32_t>(ctx.variant))),
                         static_cast<std::int32_t>(ctx.step)));
    Candidate* out = candidates_.data();

    int note[4];
    const NoteTerms* termOf[4];
    for (int i0 = 0; i0 < optionCount[0]; ++i0) {
        const int s = options[0][i0];
        note[0] = s;
        termOf[0] = &terms[0][i0];
        for (int i1 = 0; i1 < optionCount[1]; ++i1) {
            const int a = options[1][i1];
            // Equal notes pass, since unisons are priced rather than banned; crossings and gaps
            // over the limit are cut here, before the inner loops multiply them. A rest on either
            // side disables the check.
            if (a >= 0 && s >= 0 && (a > s || s - a > limit))
                continue;
            note[1] = a;
            termOf[1] = &terms[1][i1];
            // Carries the nearest sounding note above down to the next section; it is -1 when
            // everything above rests.
            const int aboveT = a >= 0 ? a : s;
            for (int i2 = 0; i2 < optionCount[2]; ++i2) {
                const int t = options[2][i2];
                if (t >= 0 && aboveT >= 0 && (t > aboveT || aboveT - t > limit))
                    continue;
                note[2] = t;
                termOf[2] = &terms[2][i2];
                const int aboveB = t >= 0 ? t : aboveT;
                for (int i3 = 0; i3 < optionCount[3]; ++i3) {
                    const int b = options[3][i3];
                    if (b >= 0 && aboveB >= 0 && (b > aboveB || aboveB - b >= 29))
                        continue;
                    note[3] = b;
                    termOf[3] = &terms[3][i3];
                    const Voicing v(s, a, t, b);
                    float cost = verticalCost(note, termOf, setup, ctx, style, tones);
                    // Variant 0 stays free of jitter, so it gives the plain cheapest result.
                    if (jittered)
                        cost += jitter(stepHash, v);
                    out[count_] = Candidate{v, cost};
                    // Stopping at a full buffer prevents a write past its end. The soprano runs
                    // from its top note down in the outer loop, so what is lost is the voicings
                    // with a lower or resting soprano.
                    if (++count_ == kMaxCandidates)
                        return count_;
                }
            }
        }
    }
    return count_;
}

Voicing ChoirHarmonyEngine::nextVoicing(const HarmonyContext& ctx, ArrangementStyle style,
                                        const Voicing* previous) noexcept {
    const StyleProfile profile = perturbStyle(styleProfile(style), ctx.variant);
    const int n = enumerate(ctx, profile);
    // With nothing to choose from, the choir holds its last voicing, or sings bare roots if there
    // is none.
    if (n == 0)
        return previous != nullptr ? *previous : rootFallback(ctx.chord.root);

    const Candidate* c = candidates_.data();
    int best = 0;
    if (previous == nullptr) {
        for (int i = 1; i < n; ++i)
            if (c[i].cost < c[best].cost)
                best = i;
        return c[best].voicing;
    }
    const TransitionSetup setup = transitionSetup(*previous, ctx, profile);
    float bestCost = 0.0f;
    for (int i = 0; i < n; ++i) {
        const float cost = c[i].cost + transitionCost(setup, c[i].voicing, ctx, profile);
        // The first candidate sets the starting cost because rewards can push totals below zero,
        // so 0 would be no valid start. The strict comparison keeps the earlier of two equals.
        if (i == 0 || cost < bestCost) {
            best = i;
            bestCost = cost;
        }
    }
    return c[best].voicing;
}

// Returns -1, meaning no note, when following is off, the interval value is out of range or the
// lead is negative. Free mode keeps the true interval within 24..108, while the other mode folds
// the note into the section's range.
int ChoirHarmonyEngine::followNote(int lead, FollowInterval interval, int customShift, const KeyScale& key,
                                   bool diatonic, int section, bool free) noexcept {
    const int iv = static_cast<int>(interval);
    if (iv == 0 || iv > static_cast<int>(FollowInterval::Custom) || lead < 0)
        return -1;
    // Far beyond any sung interval; keeps the note arithmetic clear of overflow.
    const int custom = std::clamp(customShift, -127, 127);
    // A lead far above any voice is moved down whole octaves first, to where the same arithmetic cannot
    // overflow; every result is already clamped or folded into a range far below, so it comes out the same.
    if (lead > kHighestPlainLead)
        lead = kHighestPlainLead - 11 + pitchClass(lead - (kHighestPlainLead - 11));
    // A custom shift counts as semitones in chromatic mode and as scale steps in diatonic mode, so
    // +2 is a whole tone in one and a third in the other.
    const int semitones = interval == FollowInterval::Custom ? custom : kFollowShifts[iv].semitones;
    const int steps = interval == FollowInterval::Custom ? custom : kFollowShifts[iv].steps;

    if (free) {
        // Transposes the nearest scale note and then puts the lead's offset from it back, so bends
        // outside the scale survive. If 61 snaps to 60 in C major, a third up gives 64, and adding
        // 1 gives 65.
        const int o = key.nearestScaleNote(lead);
        const int result = diatonic && iv >= static_cast<int>(FollowInterval::ThirdUp)
                               ? key.diatonicTranspose(o, steps) + (lead - o)
                               : lead + semitones;
        return std::clamp(result, 24, 108);
    }

    int l;
    if (!diatonic)
        l = lead + semitones;
    else if (iv <= static_cast<int>(FollowInterval::OctaveDown))
        l = key.nearestScaleNote(lead) + semitones;
    else
        l = key.diatonicTranspose(lead, steps);

    // Adding 11 before dividing rounds up, so the fewest whole octaves are used and the pitch
    // class survives the fold: 12 semitones over the stretch limit drop one octave, 13 drop (13 +
    // 11) / 12 = 2.
    const SectionRange& r = sectionRange(section);
    if (l > r.highStretch)
        l -= 12 * ((l - r.highStretch + 11) / 12);
    if (l < r.lowStretch)
        l += 12 * ((r.lowStretch - l + 11) / 12);
    return std::clamp(l, r.lowest, r.highest);
}

} // namespace quillmora
