/*
 * Turns one note per section into several, then divides a number of singers among a number of
 * notes. Expansion copies the sounding notes first and then tries the doublings in a fixed order,
 * each gated by a style threshold and by the room left in its section, so an earlier doubling can
 * use up the place of a later one. Allocation is separate arithmetic: it sizes up to three groups
 * and writes them out as consecutive runs of singers. Neither function keeps state between calls.
 */
#include "harmony/Divisi.h"

#include "harmony/ChoirHarmonyEngine.h"

#include <algorithm>
#include <cmath>

namespace quillmora {

void ChoirHarmonyEngine::expandDivisi(const Voicing& v, const HarmonyContext& ctx, ArrangementStyle style,
                                      SectionNotes& out) noexcept {
    out.clear();
    for (int s = 0; s < kNumSections; ++s)
        if (v[s] >= 0)
            out.add(s, v[s]);

    // Written as a negated comparison so that a NaN amount also stops here, with just the plain
    // voicing in out.
    if (ctx.divisi == DivisiMode::Off || !(ctx.divisiAmount >= 0.34f))
        return;
    const int maxNotes = ctx.divisiAmount < 0.67f ? 2 : 3;
    const float level = ctx.divisi == DivisiMode::On ? 1.0f : ctx.conductor;

    const StyleProfile& p = styleProfile(style);
    const ToneSet tones = buildToneSet(ctx, p);
    const int melodyPc = pitchClass(ctx.melody);
    const auto usable = [&](int note) {
        return p.unison ? pitchClass(note) == melodyPc : tones.indexOf(pitchClass(note)) >= 0;
    };
    // Reads the live count, so it must be asked again before each add. The rest test matters too:
    // a resting bass of -1 would pass the later test for below 56 and add note 6.
    const auto hasRoom = [&](int s) { return v[s] >= 0 && out.count[static_cast<std::size_t>(s)] < maxNotes; };

    const int sop = v[kSoprano];
    const int alto = v[kAlto];
    const int ten = v[kTenor];
    const int bass = v[kBass];

    if (p.divisiBassOctave <= level && hasRoom(kBass) && bass >= 48)
        out.add(kBass, bass - 12);
    if (p.divisiSopranoOctave <= level && hasRoom(kSoprano) && sop < 71)
        out.add(kSoprano, sop + 12);
    // The splits take the first usable note of a short scan; if the section already holds it, nothing is added.
    if (p.divisiSopranoSplit <= level && hasRoom(kSoprano)) {
        // The cap keeps the added note at or below 82: from 79 only 82 is tried, and from 80 the
        // scan is empty.
        for (int n = sop + 3; n <= std::min(sop, 77) + 5; ++n)
            if (usable(n)) {
                out.add(kSoprano, n);
                break;
            }
    }
    if (p.divisiTenorSplit <= level && hasRoom(kTenor)) {
        for (int n = ten + 3; n <= std::min(ten, 64) + 5; ++n)
            if (usable(n) && n != alto) {
                out.add(kTenor, n);
                break;
            }
    }
    if (p.divisiAltoSplit <= level && hasRoom(kAlto)) {
        for (int n = alto - 3; n >= std::max(alto, 58) - 5; --n)
            if (usable(n) && n != ten) {
                out.add(kAlto, n);
                break;
            }
    }
    // Skips usable, which in a unison style accepts only the melody's pitch class and would refuse
    // this fifth.
    if (p.unison && level >= 0.75f && hasRoom(kBass) && bass < 56)
        out.add(kBass, bass + 7);
}

void DivisiAllocator::allocate(std::int32_t singers, std::int32_t notes, DivisiMode mode, float spread,
                               std::int8_t* assignment, std::int32_t* groups) noexcept {
    groups[0] = groups[1] = groups[2] = 0;
    if (singers <= 0)
        return;
    if (notes <= 0) {
        std::fill(assignment, assignment + singers, static_cast<std::int8_t>(-1));
        return;
    }
    if (mode == DivisiMode::Off || notes == 1) {
        std::fill(assignment, assignment + singers, static_cast<std::int8_t>(0));
        groups[0] = singers;
        return;
    }

    const int m = std::min(singers, notes);
    const int k = std::min(m, 3);
    const float s = spread >= 0.0f ? std::min(spread, 1.0f) : 0.0f; // NaN reads as 0
    const float firstShare = (1.0f - 1.0f / static_cast<float>(k)) * s + 1.0f / static_cast<float>(k);
    int g0 = static_cast<int>(std::lround(firstShare * static_cast<float>(singers)));
    // Leaves at least one singer for each other group: 8 singers on 3 notes at spread 1 round to
    // 8, cut to 6, giving 6, 1, 1.
    g0 = std::clamp(g0, 1, singers - k + 1);
    int g1 = 0;
    int g2 = 0;
    if (m > 1) {
        const int r = singers - g0;
        // Division rounding up, so the earlier group takes the odd singer: 8 singers on 3 notes at
        // spread 0 give 3, then 3 of the remaining 5, then 2. The guard on m keeps k - 1 above
        // zero.
        g1 = (r + k - 2) / (k - 1);
        if (m != 2)
            g2 = (r - g1 + k - 3) / (k - 2);
    }
    groups[0] = g0;
    groups[1] = g1;
    groups[2] = g2;

    int i = 0;
    for (int n = 0; n < g0 && i < singers; ++n)
        assignment[i++] = 0;
    for (int n = 0; n < g1 && i < singers; ++n)
        assignment[i++] = 1;
    for (int n = 0; n < g2 && i < singers; ++n)
        assignment[i++] = 2;
    while (i < singers)
        assignment[i++] = 0;
}

} // namespace quillmora
