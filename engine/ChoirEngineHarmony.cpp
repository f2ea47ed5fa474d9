// Live harmony: which notes the sections sing around a live lead (following it by a fixed stack, or voicing a
// chord from held keys, the side chain or the chord follower), how any set of section notes is made safe and
// singable, and how a section's notes become note and release events for its singers. Audio thread only.

#include "engine/ChoirEngine.h"

#include "analysis/Random.h"
#include "engine/StudioSingers.h"
#include "harmony/ArrangementStyles.h"
#include "harmony/KeyEstimation.h"
#include "spatial/KeyHash.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>

namespace quillmora {

namespace {

constexpr std::uint8_t kLeadVocal = 0;
constexpr std::uint8_t kAroundLead = 0;
constexpr std::uint8_t kChoirRanges = 1;
constexpr std::uint8_t kChordRoots = 3;

// Diatonic steps of S, A, T and B for each fixed follow stack (row 0, per-section intervals, is never read).
constexpr int kStacks[8][4] = {
    {0, 0, 0, 0}, {2, 0, -2, -7}, {4, 2, 0, -7}, {0, -2, -4, -7},
    {5, 0, -5, -7}, {7, 0, -7, -14}, {4, 0, -3, -7}, {0, 0, 0, 0},
};
// Replacements for a clashing note in order of preference: thirds, sixths, then the fourth and
// fifth. consonantWithLead keeps the first of equally near ones, so this order breaks ties. Unison
// is absent because it is the fallback there.
constexpr int kConsonantOffsets[6] = {3, 4, 8, 9, 5, 7};
// Bottom of each section's one-octave window, S to B, relative to the lead's centre. With a centre
// of 60 the soprano window is 58 to 69 and the bass window 46 to 57.
constexpr int kWindowLow[4] = {-2, -6, -10, -14};

int mod12(int x) noexcept { return ((x % 12) + 12) % 12; }

// Semitones above the lead (modulo 12) that clash with it.
bool clashesWithLead(int note, int lead) noexcept {
    const int d = mod12(note - lead);
    return d == 1 || d == 2 || d == 6 || d == 10 || d == 11;
}

} // namespace

// The first source that applies wins: params.key when set, the key of a non-empty captured
// performance, the live estimate once it has some confidence, then the default KeyScale.
// harmonyAmbiguousMask makes the same choice between performance and live data, so keep the two in
// step or mask and key will describe different singing.
KeyScale ChoirEngine::harmonyKey() const noexcept {
    if (params.key >= 0)
        return KeyScale{params.key, static_cast<ScaleType>(params.scale)};
    if (params.source != choice::kLiveInput && performance != nullptr && !performance->timeline.events.empty())
        return performance->key;
    if (liveKeyConfidence > 0.0f)
        return liveKey;
    return KeyScale{};
}

std::uint16_t ChoirEngine::harmonyAmbiguousMask() const noexcept {
    if (params.key >= 0 || params.mode == choice::kMidiMode)
        return 0;
    if (params.source != choice::kLiveInput && performance != nullptr && !performance->timeline.events.empty())
        return performance->ambiguous;
    return ambiguousMask;
}

bool ChoirEngine::leadVoiceInUse() const noexcept {
    if (params.voicesource != kLeadVocal || params.source == choice::kStep)
        return false;
    if (params.source == choice::kCaptured)
        return performance != nullptr && performance->sibilanceMeasured && !leadAudioMissing;
    return true;
}

// The histogram is used above a total of 25; until then the last lead note stands in, which is -1
// when none has arrived. Callers therefore check first that one of the two is available, as
// applySectionNotes and foldIntoVoicing do.
int ChoirEngine::leadCentre() const noexcept {
    if (leadSource.histogramTotal() > 25.0f)
        return static_cast<int>(std::lround(leadSource.centreMidi()));
    return leadNote;
}

// Turns one lead note into a note set. Follow mode derives each section from the note itself,
// while arrange mode picks a chord, voices it and splits it for divisi; both end in
// applySectionNotes.
void ChoirEngine::handleLeadNote(std::int64_t time, int note, bool continuation, float velocity) noexcept {
    if (params.mode == choice::kMidiMode) {
        leadNote = note;
        return;
    }
    const KeyScale key = harmonyKey();
    SectionNotes notes;

    const auto followChord = [&](int leadPitch) {
        if (!(chordFollower.key == key))
            chordFollower.setKey(key);
        chordFollower.majorDominant = singsLeadingTone(noteHistogram.data(), key);
        chordFollower.avoid = harmonyAmbiguousMask();
        return chordFollower.onLeadNote(leadPitch, phraseOpen);
    };

    if (params.mode == choice::kFollowMode) {
        const bool voiceInUse = leadVoiceInUse();
        for (int s = 0; s < kSections; ++s) {
            const SectionParams& section = params.sections[static_cast<std::size_t>(s)];
            int result = -1;
            // Stacks 1 to 7 take their steps from kStacks with the diatonic argument forced to
            // true; other values use the section's own interval and the diatonic parameter. A
            // negative result adds no note, so the section rests.
            if (params.followstack != 0 && params.followstack < 8)
                result = ChoirHarmonyEngine::followNote(note, FollowInterval::Custom,
                                                        kStacks[params.followstack][s], key, true, s, voiceInUse);
            else
                result = ChoirHarmonyEngine::followNote(note, static_cast<FollowInterval>(section.follow),
                                                        section.followcustom, key, params.followdiatonic, s,
                                                        voiceInUse);
            if (result >= 0)
                notes.add(s, result);
        }
        chordSource = 0;
        if (params.drone == kChordRoots)
            chordRoot = followChord(note).root;
    } else if (params.mode == choice::kArrangeMode) {
        // A quick step that still fits keeps the present notes. leadNote moves on but
        // lastNotesTime does not, so the hold is measured from the last applied set and a long run
        // can't freeze the harmony.
        if (holdVoicing(time, note, continuation)) {
            phraseOpen = false;
            leadNote = note;
            return;
        }
        Chord chord;
        bool weak = false;
        const std::bitset<128> sounding = heldNotes | sustainedNotes;
        // Chord sources in order of priority: at least two held or sustained keys, then a side
        // chain whose detector is above 0.25, then the follower. A single key falls through to the
        // other two.
        if (sounding.count() >= 2) {
            std::uint16_t mask = 0;
            int lowest = -1;
            for (int k = 0; k < 128; ++k)
                if (sounding.test(static_cast<std::size_t>(k))) {
                    mask = static_cast<std::uint16_t>(mask | (1u << (k % 12)));
                    if (lowest < 0)
                        lowest = k;
                }
            chord = Chord::fromPitchClasses(mask, lowest % 12);
            chord.confidence = 1.0f;
            chordSource = 1;
        } else if (sideChainActive && chordDetector.confidence > 0.25f) {
            chord = chordDetector.chord;
            chordSource = 2;
            weak = chord.confidence < 0.4f;
        } else {
            chord = followChord(note);
            chordSource = 0;
            weak = params.key < 0 && liveKeyConfidence < 0.4f;
        }

        // Compared before currentChord is overwritten below; ctx.previousChord relies on the same
        // order. With no earlier chord the result is true, so the first chord after a reset counts
        // as a change and gets chordIndex 1.
        const bool changed = !(haveChord && chord.sameAs(currentChord));
        chordRoot = chord.root;
        HarmonyContext ctx;
        ctx.key = key;
        ctx.chord = chord;
        ctx.previousChord = currentChord;
        ctx.hasPrevious = haveChord;
        ctx.chordChanged = changed;
        ctx.melody = note;
        ctx.previousMelody = leadNote;
        ctx.phraseStart = phraseOpen;
        ctx.afterRest = phraseOpen;
        ctx.lowConfidence = weak;
        if (changed) {
            ++chordChanges;
            previousChord = currentChord;
            currentChord = chord;
        }
        ctx.chordIndex = chordChanges;
        ctx.conductor = params.conductor;
        ctx.variant = params.take;
        ctx.seed = mix(keyhash::combine(params.seed, static_cast<std::uint64_t>(params.take)));
        ctx.step = harmonyStep++;
        ctx.melodyVoice = params.melody;
        ctx.divisi = static_cast<DivisiMode>(params.divisi);
        ctx.divisiAmount = params.density;

        const auto style = static_cast<ArrangementStyle>(params.style);
        voicing = harmony.nextVoicing(ctx, style, haveVoicing ? &voicing : nullptr);
        haveVoicing = true;
        haveChord = true;
        ChoirHarmonyEngine::expandDivisi(voicing, ctx, style, notes);
        debugWork.chordConfidence = chord.confidence;
        chord.nameTo(debugWork.chordName, sizeof(debugWork.chordName));
    }

    // leadNote has to change here: after ctx.previousMelody, which needs the old note, and before
    // applySectionNotes, whose folding and clash checks measure against the new one.
    phraseOpen = false;
    leadNote = note;
    applySectionNotes(notes, time, continuation, std::clamp(0.4f * velocity + 0.6f, 0.3f, 1.0f));
}

// True when the sounding notes can stay under a continuing lead note less than 0.18 s after the
// last note set, 8640 samples at 48 kHz. In any octave, a semitone or tritone against the new note
// forbids it, and so does a whole tone when the lead voice is in use. With no section notes there
// is nothing to hold, so the result is false.
bool ChoirEngine::holdVoicing(std::int64_t time, int note, bool continuation) const noexcept {
    if (!continuation || note < 0 || static_cast<double>(time - lastNotesTime) >= 0.18 * sampleRate)
        return false;
    const bool voiceInUse = leadVoiceInUse();
    bool any = false;
    for (int s = 0; s < kSections; ++s)
        for (int k = 0; k < sectionNotes.count[static_cast<std::size_t>(s)]; ++k) {
            any = true;
            const int d = mod12(sectionNotes.notes[static_cast<std::size_t>(s)][static_cast<std::size_t>(k)] - note);
            if (d == 1 || d == 6 || d == 11)
                return false;
            if (voiceInUse && (d == 2 || d == 10))
                return false;
        }
    return any;
}

// Replaces doubtful notes, moves the set into register and sends what changed. A count of 0 is a
// rest, so an empty set releases the sections. They run from soprano to bass, which
// foldIntoVoicing relies on: its ceiling reads the section above after that one has been updated.
void ChoirEngine::applySectionNotes(const SectionNotes& notes, std::int64_t time, bool legato,
                                    float strength) noexcept {
    ++noteSetCount;
    lastNotesTime = time;

    // The drone goes to the lowest section that is enabled and has singers. That section's entry
    // in the note set is ignored and applyDrone takes over.
    int droneAt = -1;
    if (params.drone != 0 && params.mode != choice::kMidiMode && params.source != choice::kStep)
        for (int s = kSections - 1; s >= 0; --s)
            if (params.sections[static_cast<std::size_t>(s)].enable && choir.sections[static_cast<std::size_t>(s)].active > 0) {
                droneAt = s;
                break;
            }
    bool allRest = true;
    for (const std::uint8_t c : notes.count)
        allRest = allRest && c == 0;

    // Folding around the lead needs a known position; without it leadCentre would return -1 and
    // the windows would sit at the bottom of the MIDI range. Follow mode is excluded and uses
    // foldIntoVoicing or the plain section range, depending on the register setting.
    const bool leadKnown = leadSource.histogramTotal() > 25.0f || leadNote >= 0;
    const bool aroundLead = params.register_ == kAroundLead && params.voicesource == kLeadVocal &&
                            params.source != choice::kStep &&
                            (params.source != choice::kCaptured ||
                             (performance != nullptr && performance->sibilanceMeasured && !leadAudioMissing)) &&
                            params.mode != choice::kFollowMode && leadKnown;
    const bool intoVoicing = !aroundLead && params.register_ == kChoirRanges;

    for (int s = 0; s < kSections; ++s) {
        const auto u = static_cast<std::size_t>(s);
        if (s == droneAt) {
            applyDrone(time, allRest, strength);
            continue;
        }
        const int n = std::min<int>(notes.count[u], SectionNotes::kMaxNotes);
        std::array<std::int8_t, SectionNotes::kMaxNotes> out{-1, -1, -1};
        for (int k = 0; k < n; ++k)
            out[static_cast<std::size_t>(k)] = static_cast<std::int8_t>(safeNote(notes.notes[u][static_cast<std::size_t>(k)]));
        const int octave = params.sections[u].octave;
        if (aroundLead) {
            foldAroundLead(s, out.data(), n, octave);
        } else if (intoVoicing) {
            foldIntoVoicing(s, out.data(), n, octave);
        } else {
            const SectionRange& range = sectionRange(s);
            for (int k = 0; k < n; ++k) {
                int x = out[static_cast<std::size_t>(k)] + 12 * octave;
                while (x > range.highest)
                    x -= 12;
                while (x < range.lowest)
                    x += 12;
                out[static_cast<std::size_t>(k)] = static_cast<std::int8_t>(x);
            }
        }
        // A legato set identical to the stored one sends nothing and the section sings on. Without
        // legato even equal notes go out again, as new attacks.
        const bool send = n != sectionNotes.count[u] || !legato || out != sectionNotes.notes[u];
        if (!send)
            continue;
        sectionNotes.notes[u] = out;
        sectionNotes.count[u] = static_cast<std::uint8_t>(n);
        sendSectionNotes(s, out.data(), n, time, legato, strength, false);
    }
}

// Replaces a note whose pitch class is marked ambiguous. It tries one semitone up and down, then
// two, and takes the first that is unambiguous, in the key and free of a clash with the lead.
int ChoirEngine::safeNote(int a) const noexcept {
    const std::uint16_t mask = harmonyAmbiguousMask();
    if (params.key >= 0 || params.mode == choice::kMidiMode || mask == 0 || ((mask >> mod12(a)) & 1u) == 0)
        return a;
    const KeyScale key = harmonyKey();
    for (const int d : {1, -1, 2, -2}) {
        const int c = a + d;
        if (((mask >> mod12(c)) & 1u) != 0 || !key.contains(c))
            continue;
        if (leadNote >= 0 && clashesWithLead(c, leadNote))
            continue;
        return c;
    }
    if (leadNote >= 0) {
        // Nothing fitted, so the note moves the shortest way to the lead's pitch class, between -5
        // and +6 semitones. From 61 with a lead of 68 the difference of 7 becomes -5, giving 56.
        int d = mod12(leadNote - a);
        if (d >= 7)
            d -= 12;
        return a + d;
    }
    return a;
}

// Gives a clashing note a new pitch class at most two semitones away, or the lead's own note if no
// candidate fits. The result lies near the lead, not in the octave of the input, so callers fold
// it afterwards: with a lead of 60 in C major and an empty mask, 74 becomes 64.
int ChoirEngine::consonantWithLead(int a) const noexcept {
    if (!leadVoiceInUse() || leadNote < 0 || !clashesWithLead(a, leadNote))
        return a;
    const KeyScale key = harmonyKey();
    const std::uint16_t mask = harmonyAmbiguousMask();
    int best = -1;
    int bestDistance = 3;
    for (const int offset : kConsonantOffsets) {
        const int pc = mod12(leadNote + offset);
        if (!key.contains(pc) || ((mask >> pc) & 1u) != 0)
            continue;
        int d = std::abs(pc - mod12(a));
        d = std::min(d, 12 - d);
        if (d < bestDistance) {
            bestDistance = d;
            best = leadNote + offset;
        }
    }
    return best >= 0 ? best : leadNote;
}

// Picks the cheapest of three octaves for each note. With centre and lead at 60, the alto's low is
// 54 and note 64 offers 52, 64 and 76. With no previous note 64 wins at cost 0; after a previous
// 52 it costs 6 against 4, so the section stays at 52.
void ChoirEngine::foldAroundLead(int s, std::int8_t* notes, int n, int octave) const noexcept {
    const auto u = static_cast<std::size_t>(s);
    const int low = leadCentre() + kWindowLow[s];
    const int current = sectionNotes.count[u];
    for (int i = 0; i < n; ++i) {
        const int p = consonantWithLead(notes[i]);
        const int e = mod12(p - low);
        const int candidates[3] = {low + e - 12, low + e, low + e + 12};
        const float window[3] = {2.0f * static_cast<float>(12 - e), 0.0f, 2.0f * static_cast<float>(e + 1)};
        const bool havePrevious = current > 0;
        // Stored notes include the section's octave setting, so it is taken off before comparing
        // with candidates that don't have it yet. If the section had fewer notes than now, the
        // extra ones compare with its last one.
        const int f = havePrevious ? sectionNotes.notes[u][static_cast<std::size_t>(std::min(current - 1, i))] - 12 * octave : 0;
        float cost[3];
        for (int c = 0; c < 3; ++c) {
            const int x = candidates[c];
            float k = window[c];
            if (leadNote >= 0) {
                const int L = leadNote;
                const int G = std::abs(x - L);
                if (G == 1)
                    k += 14.0f;
                else if (G == 2)
                    k += 6.0f;
                // The soprano pays for lying more than two semitones under the lead, the tenor for
                // more than two above it and the bass for less than three below it. A unison costs
                // the tenor 4 but the bass 7, because both bass rules apply.
                if (s == 0 && x < L - 2)
                    k += 2.0f;
                if (s == 2) {
                    if (x > L + 2)
                        k += 3.0f;
                    if (x == L)
                        k += 4.0f;
                }
                if (s == 3) {
                    if (x > L - 3)
                        k += 3.0f;
                    if (x == L)
                        k += 4.0f;
                }
                if (G > 14)
                    k += 3.0f * static_cast<float>(G - 14);
            }
            if (havePrevious)
                k += 0.5f * static_cast<float>(std::abs(x - f));
            cost[c] = k;
        }
        int chosen = candidates[0];
        if (cost[2] < cost[0] && cost[2] < cost[1])
            chosen = candidates[2];
        else if (cost[1] < cost[0])
            chosen = candidates[1];
        notes[i] = static_cast<std::int8_t>(std::clamp(chosen + 12 * octave, 24, 108));
    }
}

// Places notes in the range the choir type gives the section, weighing register, movement from the
// last notes, the section above and closeness to the lead.
void ChoirEngine::foldIntoVoicing(int s, std::int8_t* notes, int n, int octave) const noexcept {
    const auto u = static_cast<std::size_t>(s);
    const ChoirTypeProfile& type = choirTypeProfile(static_cast<ChoirType>(params.choir));
    const SectionVoice& voice = type.sections[u];
    int lo = voice.low;
    int hi = voice.high;
    const bool trained = studioTrainedSingers();
    const bool leadAware = leadVoiceInUse() && (leadSource.histogramTotal() > 25.0f || leadNote >= 0);
    if (leadAware && !trained) {
        const int c = leadCentre();
        // Moves the range towards the lead, and a range changed here still spans at least 12
        // semitones. Centre 50 turns 60 to 81 into 57 to 69; centre 65 turns 40 to 60 into 52 to
        // 64.
        int hi2 = std::min(hi, c + 19);
        int lo2 = hi > c + 19 ? std::min(lo, c + 7) : lo;
        if (lo2 < c - 13) {
            lo2 = c - 13;
            hi2 = std::max(hi2, c - 1);
        }
        lo = lo2;
        hi = hi2;
    }
    const float below = voice.kind != VoiceKind::Men && trained ? 20.0f : 2.0f;
    int ceiling = 200;
    // The ceiling is the lowest note of the section above, which discourages crossing voices; 200
    // stands for no ceiling and lies above any MIDI note.
    if (s > 0) {
        const auto above = static_cast<std::size_t>(s - 1);
        for (int k = 0; k < sectionNotes.count[above]; ++k)
            ceiling = std::min<int>(ceiling == 200 ? 127 : ceiling, sectionNotes.notes[above][static_cast<std::size_t>(k)]);
        if (sectionNotes.count[above] == 0)
            ceiling = 200;
    }
    const StyleProfile& style = styleProfile(static_cast<ArrangementStyle>(params.style));
    const SectionRange& range = sectionRange(s);
    const int current = sectionNotes.count[u];
    for (int i = 0; i < n; ++i) {
        const int note = notes[i];
        const int p = consonantWithLead(note);
        const float centre = static_cast<float>(lo + hi) * 0.5f;
        float target = centre;
        // Carries the note's relative height in the comfortable range over to lo and hi: halfway
        // up one lands halfway up the other, and the clamp allows 30 percent beyond either end. A
        // unison style aims at the centre, whatever octave the note came in.
        if (!style.unison) {
            const float span = static_cast<float>(std::max(range.comfortHigh - range.comfortLow, 1));
            target = static_cast<float>(lo) +
                     static_cast<float>(hi - lo) *
                         std::clamp(static_cast<float>(note - range.comfortLow) / span, -0.3f, 1.3f);
        }
        const bool havePrevious = current > 0;
        const int f = havePrevious ? sectionNotes.notes[u][static_cast<std::size_t>(std::min(current - 1, i))] - 12 * octave : 0;

        // The first note of p's pitch class at or above lo - 12.
        const int first = lo - 12 + mod12(p - (lo - 12));
        int chosen = -1;
        if (first <= hi + 12) {
            float bestCost = 0.0f;
            // Tries octave by octave from below lo and stops after the first one above hi. With 57
            // to 69 and pitch class 4 the candidates are 52, 64 and 76. Equal costs keep the lower
            // one.
            for (int j = first;; j += 12) {
                float cost = 0.15f * std::fabs(static_cast<float>(j) - centre) +
                             0.4f * std::fabs(static_cast<float>(j) - target);
                if (j < lo)
                    cost += below * static_cast<float>(lo - j);
                if (j > hi)
                    cost += 2.0f * static_cast<float>(j - hi);
                if (havePrevious)
                    cost += 0.5f * static_cast<float>(std::abs(j - f));
                // Unlike the other terms, this one includes the octave setting, since the ceiling
                // comes from stored notes that already have it.
                if (j + 12 * octave > ceiling)
                    cost += 20.0f * static_cast<float>(j + 12 * octave - ceiling);
                if (leadAware && leadNote >= 0) {
                    const int g = std::abs(j - leadNote);
                    if (g == 1)
                        cost += 14.0f;
                    else if (g == 2)
                        cost += 6.0f;
                }
                if (chosen < 0 || cost < bestCost) {
                    chosen = j;
                    bestCost = cost;
                }
                if (j > hi)
                    break;
            }
        }
        if (chosen < 0)
            chosen = lo + mod12(p - lo);
        notes[i] = static_cast<std::int8_t>(std::clamp(chosen + 12 * octave, 24, 108));
    }
}

// Deals a section's notes to its active seats, with at most one event per singer. targetNote holds
// what a singer is singing, -1 for silence, and decides between a tied note, a new attack, a
// release and nothing.
void ChoirEngine::sendSectionNotes(int s, const std::int8_t* notes, int n, std::int64_t time, bool legato,
                                   float strength, bool rotate) noexcept {
    const auto su = static_cast<std::size_t>(s);
    const int k = std::clamp(choir.sections[su].active, 0, kSeats);
    if (k < 1)
        return;
    std::array<std::int8_t, kSeats> seats{};
    // With rotate the notes go round the seats in turn: five singers and two notes give 0, 1, 0,
    // 1, 0. An empty set gives -1 everywhere, which leads to the release branch.
    if (rotate || n <= 0) {
        for (int j = 0; j < k; ++j)
            seats[static_cast<std::size_t>(j)] = n > 0 ? static_cast<std::int8_t>(j % n) : std::int8_t{-1};
    } else {
        std::array<std::int32_t, 3> groups{};
        DivisiAllocator::allocate(k, n, static_cast<DivisiMode>(params.divisi), params.unison, seats.data(),
                                  groups.data());
    }
    for (int j = 0; j < k; ++j) {
        const int i = s * kSeats + j;
        const auto u = static_cast<std::size_t>(i);
        SingerPerformer& performer = performers[u];
        const int index = seats[static_cast<std::size_t>(j)];
        if (index >= 0 && n > 0) {
            const int target = singerTarget(s, j, k, notes, n, index);
            const bool sings = targetNote[u] >= 0;
            if (sings && legato && target == targetNote[u])
                continue;
            const bool tied = legato && sings;
            PerformanceEvent event;
            event.type = PerformanceEvent::Type::Note;
            event.note = static_cast<float>(target);
            event.strength = strength;
            event.legato = tied;
            event.key = static_cast<std::uint32_t>(noteSetCount);
            event.deviations = HumanPerformanceModel::note(performer.identity, macros[su],
                                                           static_cast<std::uint32_t>(noteSetCount), strength, tied);
            // A new attack uses the offset schedulePhone drew for this voiced stretch, so that a
            // singer's note and phoneme stay aligned; a tied note has its own draw. The maximum
            // with blockStart keeps an early offset from landing before the current block.
            const float offsetMs = tied ? event.deviations.timingMs : voicedOffsetMs[u];
            event.time = std::max(blockStart, time + leadDelay +
                                                  std::lround(offsetMs * 0.001f * static_cast<float>(sampleRate)));
            performer.pushEvent(event);
            targetNote[u] = target;
            divisiIndex[u] = static_cast<std::uint8_t>(index);
        } else if (targetNote[u] >= 0) {
            const ReleaseDeviations release =
                HumanPerformanceModel::release(performer.identity, macros[su], static_cast<std::uint32_t>(noteSetCount));
            PerformanceEvent event;
            event.type = PerformanceEvent::Type::Release;
            event.key = static_cast<std::uint32_t>(noteSetCount);
            event.releaseOffsetMs = release.timingMs;
            event.releaseMs = release.releaseMs;
            event.time = std::max(blockStart, time + leadDelay +
                                                  static_cast<std::int64_t>(release.timingMs * 0.001 * sampleRate));
            performer.pushEvent(event);
            targetNote[u] = -1;
        }
    }
}

} // namespace quillmora
