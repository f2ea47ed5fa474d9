// Once per engine block, before MIDI and the lead analysis: the block's parameters become the conductor's
// state, the singers each section sings with, the sections' performance macros, gains and formants, the stage
// with every singer's place and focus, the room and microphones of both renderers, the lead's place on the
// stage, and the entry of newly seated singers. Unchanged settings repeat at no cost: the stage is laid out
// again only when its inputs, the seats or the home focus changed. Audio thread; nothing allocates.

#include "engine/ChoirEngine.h"

#include "harmony/ArrangementStyles.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace quillmora {

namespace {

float clamp01(float x) noexcept { return std::clamp(x, 0.0f, 1.0f); }

float smoothstep01(float u) noexcept {
    u = clamp01(u);
    return u * u * (3.0f - 2.0f * u);
}

// Focus floor from a distance beyond the first 0.4 m, reaching 1 at 2 m.
float focusOf(float distance) noexcept { return smoothstep01((distance - 0.4f) / 1.6f); }

PerformanceMacros sectionMacros(const EngineParams& p, const SectionParams& x, const StyleProfile& st,
                                const ChoirTypeProfile& ct, const ConductorState& c) noexcept {
    PerformanceMacros m;
    m.human = clamp01(p.human + 0.5f * x.human);
    const float t = p.tightness + 0.5f * x.tight;
    const float loose = t < 0.0f ? 1.0f : 1.0f - std::min(1.0f, t);
    m.looseness = clamp01(loose + st.loosenessOffset + c.loosenessOffset + ct.loosenessOffset);
    m.power = clamp01(p.power + 0.5f * x.power + st.powerOffset + c.powerOffset + ct.powerOffset);
    m.diction = clamp01(p.diction + 0.5f * x.diction + st.dictionOffset + c.dictionOffset + ct.dictionOffset);
    m.vibrato = clamp01(p.vibrato + 0.5f * x.vibrato);
    m.vibratoDepth = st.vibratoScale * c.vibratoDepth * ct.vibratoScale;
    m.raggedness = std::max(0.0f, st.raggednessOffset + ct.raggedness);
    m.chest = std::clamp(st.chestOffset + ct.chestOffset, -1.0f, 1.0f);
    m.breath = clamp01(p.breath + st.breathOffset + ct.breathOffset);
    return m;
}

} // namespace

void ChoirEngine::updateConfiguration(const EngineParams& p) noexcept {
    const StyleProfile& st = styleProfile(static_cast<ArrangementStyle>(p.style));
    conductor = ConductorState::fromMacro(p.conductor);
    const ChoirTypeProfile& ct = choirTypeProfile(static_cast<ChoirType>(p.choir));

    // Who sings: the total shared between the sections that take part, then the conductor's fraction of it.
    std::array<float, kSections> weights{};
    std::array<int, kSections> fixed{};
    std::array<bool, kSections> takesPart{};
    for (int s = 0; s < kSections; ++s) {
        const auto u = static_cast<std::size_t>(s);
        takesPart[u] = p.sections[u].enable && ct.sections[u].weight > 0.0f;
        weights[u] = ct.sections[u].weight * st.sectionBalance[u];
        fixed[u] = p.sections[u].people;
    }
    std::array<int, kSections> counts{};
    Choir::distributePeople(p.people, weights, fixed, takesPart, counts);
    choir.setActive(counts, conductor.activeFraction);

    bool noSolo = true;
    for (const SectionParams& x : p.sections)
        noSolo = noSolo && !x.solo;
    for (int s = 0; s < kSections; ++s) {
        const auto u = static_cast<std::size_t>(s);
        const SectionParams& x = p.sections[u];
        macros[u] = sectionMacros(p, x, st, ct, conductor);
        // A muted section stays silent even when soloed.
        const bool heard = x.enable && !x.mute && (noSolo || x.solo);
        // Levels at the bottom of the range (-59.9 dB or less) are silence, as for every level parameter.
        sectionGain[u] = heard && x.level > -59.9f ? std::pow(10.0f, x.level / 20.0f) : 0.0f;
        formantFactor[u] = std::exp2(0.2f * x.formant);
    }

    bool seatsChanged = false;
    for (int s = 0; s < kSections; ++s) {
        const int seated = choir.sections[static_cast<std::size_t>(s)].active;
        for (int j = 0; j < kSeats; ++j) {
            const auto i = static_cast<std::size_t>(s * kSeats + j);
            const bool on = j < seated;
            if (on == active[i])
                continue;
            active[i] = on;
            seatsChanged = true;
            if (on) {
                wasActive[i] = true;
                joinPending[i] = true;
                jumpPending[i] = true;
            } else {
                performers[i].silence();
                targetNote[i] = -1;
            }
        }
    }

    StageSettings settings;
    settings.formation = static_cast<Formation>(p.formation);
    settings.spread = p.spread;
    settings.depth = p.depth;
    settings.stagemode = p.stagemode;
    settings.stagesize = p.stagesize;
    settings.mainx = p.mics.mainx;
    settings.mainy = p.mics.mainy;
    for (int s = 0; s < kSections; ++s) {
        const auto u = static_cast<std::size_t>(s);
        settings.width[u] = p.sections[u].width;
        settings.posx[u] = p.sections[u].posx;
        settings.posy[u] = p.sections[u].posy;
    }

    float focusFloor = 0.0f;
    if (p.homeMicSet)
        focusFloor = focusOf(std::hypot(p.mics.mainx - p.homeMicX, p.mics.mainy - p.homeMicY));
    bool relayout = !stageLaidOut || seatsChanged || !(settings == laidStage);
    if (focusFloor != homeFocus) {
        homeFocus = focusFloor;
        relayout = true;
    }
    if (relayout)
        layOutStage(settings);

    RoomSettings room = p.room;
    room.roomlate *= conductor.lateReverbScale;
    MicSettings mics = p.mics;
    mics.closelevel *= conductor.closeMicScale;
    mics.roomlevel *= conductor.roomMicScale;
    spatial.setRoom(room);
    spatial.setMics(mics);
    spatial.setStage(sectionCentres.data(), stageMaxY, stageMaxAbsX);

    placeLead(p, room, mics);

    for (int i = 0; i < kSingers; ++i) {
        const auto u = static_cast<std::size_t>(i);
        if (!joinPending[u])
            continue;
        joinPending[u] = false;
        if (active[u])
            joinPerformer(i);
    }
}

void ChoirEngine::layOutStage(const StageSettings& settings) noexcept {
    laidStage = settings;
    int counts[kSections];
    for (int s = 0; s < kSections; ++s)
        counts[s] = choir.sections[static_cast<std::size_t>(s)].active;
    stage.layout(counts, settings);

    // Only the very first layout after a reset puts everyone in place at once.
    const bool jumpAll = !stageLaidOut && blockStart == 0;

    const float k = std::clamp(settings.stagesize, 0.0f, 1.0f);
    const float w = k >= 0.5f ? std::pow(2.5f, 2.0f * (k - 0.5f)) : std::pow(0.45f, 2.0f * (0.5f - k));

    float maxY = 1.0f;
    float maxAbsX = 1.0f;
    for (int s = 0; s < kSections; ++s) {
        sectionCentres[static_cast<std::size_t>(s)] = stage.centres[s];
        const int seated = std::clamp(counts[s], 0, kSeats);
        for (int j = 0; j < seated; ++j) {
            const int i = s * kSeats + j;
            const auto u = static_cast<std::size_t>(i);
            const Vec3& pos = stage.positions[s][j];
            spatial.setSingerPosition(i, s, pos, stage.facings[s][j], jumpAll || jumpPending[u]);
            jumpPending[u] = false;
            maxY = std::max(maxY, pos.y);
            maxAbsX = std::max(maxAbsX, std::fabs(pos.x));

            // A singer dragged away from its seat stands out from the blend, measured at the stage's scale.
            const StageModel::Offset& o = stage.offsets[i];
            const float r = std::sqrt((o.x * w) * (o.x * w) + o.y * o.y * w);
            spatial.setSingerFocus(i, std::max(homeFocus, focusOf(r)));
        }
    }
    stageMaxY = maxY;
    stageMaxAbsX = maxAbsX;
    stageLaidOut = true;
}

void ChoirEngine::placeLead(const EngineParams& p, const RoomSettings& room, const MicSettings& mics) noexcept {
    if (!(std::hypot(p.leadx, p.leady) >= 0.005f) && !leadPlaced)
        return;
    leadSpatial.setRoom(room);
    leadSpatial.setMics(mics);
    leadSpatial.setStage(sectionCentres.data(), stageMaxY, stageMaxAbsX);

    const Vec3 pos{p.mics.mainx + p.leadx, p.mics.mainy + 0.4f + p.leady, 1.6f};
    const float dx = p.mics.mainx - pos.x;
    const float dy = p.mics.mainy - pos.y;
    const float d = std::hypot(dx, dy);
    const Vec3 facing = d > 0.01f ? Vec3{dx / d, dy / d, 0.0f} : Vec3{0.0f, -1.0f, 0.0f};
    leadSpatial.setSingerPosition(0, 0, pos, facing, !leadPlaced);
    leadSpatial.setSingerFocus(0, 1.0f);
    leadSpatial.lateBalance = std::clamp(leadSpatial.singers[0].focusPan, -1.0f, 1.0f);
    leadPlaced = true;
}

} // namespace quillmora
