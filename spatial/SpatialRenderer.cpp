// Preparation, configuration with its change detection, and the outside-input checks of the spatial renderer.
// The taps live in SpatialTaps.cpp, the per-block rendering and mixing in SpatialMix.cpp.

#include "spatial/SpatialRenderer.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quillmora {

namespace {

// Farther than any hall: coordinates beyond it are held at it, so squared distances stay finite.
constexpr float kFarthest = 10000.0f;
// A linear level far above any parameter's (+60 dB), yet small enough that every sum stays finite.
constexpr float kLoudestLevel = 1000.0f;

// Used by prepare() until setStage() supplies real centres: metres, spread from left to right at 4
// m on the choir's side of the origin.
constexpr Vec3 kDefaultCentres[SpatialRenderer::kSections] = {
    {-3.0f, 4.0f, 1.6f}, {-1.0f, 4.0f, 1.6f}, {1.0f, 4.0f, 1.6f}, {3.0f, 4.0f, 1.6f}};

// A setting that is not a number falls back to the renderer's default; one beyond the hall's reach is held at it.
float usableCoordinate(float v, float fallback) {
    // Has to come before the clamp, which would pass a NaN straight through; infinities take the
    // fallback as well.
    if (!std::isfinite(v))
        return fallback;
    return std::clamp(v, -kFarthest, kFarthest);
}

// Levels are linear gains: a broken one mutes rather than guesses, a huge one is held where sums stay finite.
float usableLevel(float v) {
    if (!std::isfinite(v))
        return 0.0f;
    return std::clamp(v, 0.0f, kLoudestLevel);
}

// Leaves no NaN in the result, because setRoom() compares it with the stored room and a NaN never
// equals itself, which would ask for a rebuild on every call. The room size is not bounded here;
// RoomGeometry::fromSettings does that.
RoomSettings usableRoom(const RoomSettings& r) {
    const RoomSettings d{};
    RoomSettings u;
    u.roomsize = std::isfinite(r.roomsize) ? r.roomsize : d.roomsize;
    u.roomabsorb = std::isfinite(r.roomabsorb) ? r.roomabsorb : d.roomabsorb;
    u.roomdiffusion = std::isfinite(r.roomdiffusion) ? r.roomdiffusion : d.roomdiffusion;
    u.reverbtime = std::isfinite(r.reverbtime) ? r.reverbtime : d.reverbtime;
    u.roomearly = usableLevel(r.roomearly);
    u.roomlate = usableLevel(r.roomlate);
    return u;
}

// Finite values matter here for the field-by-field comparison in setMics(). Levels end up in
// 0..1000, so -1 becomes 0 and 5000 becomes 1000.
MicSettings usableMics(const MicSettings& m) {
    const MicSettings d{};
    MicSettings u;
    u.mictype = m.mictype;
    u.mainx = usableCoordinate(m.mainx, d.mainx);
    u.mainy = usableCoordinate(m.mainy, d.mainy);
    u.mainz = usableCoordinate(m.mainz, d.mainz);
    u.mainspacing = usableCoordinate(m.mainspacing, d.mainspacing);
    u.roomx = usableCoordinate(m.roomx, d.roomx);
    u.roomy = usableCoordinate(m.roomy, d.roomy);
    u.roomz = usableCoordinate(m.roomz, d.roomz);
    u.roomspacing = usableCoordinate(m.roomspacing, d.roomspacing);
    u.closedist = usableCoordinate(m.closedist, d.closedist);
    u.closeMicHeight = usableCoordinate(m.closeMicHeight, d.closeMicHeight);
    u.mainlevel = usableLevel(m.mainlevel);
    u.closelevel = usableLevel(m.closelevel);
    u.roomlevel = usableLevel(m.roomlevel);
    return u;
}

// A point with any coordinate that is not a number is no position at all: the caller's fallback stands.
Vec3 usablePoint(const Vec3& p, const Vec3& fallback) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
        return fallback;
    return {std::clamp(p.x, -kFarthest, kFarthest),
            std::clamp(p.y, -kFarthest, kFarthest),
            std::clamp(p.z, -kFarthest, kFarthest)};
}

// A facing is a direction only: its length means nothing, and without one the source faces the audience.
Vec3 usableFacing(const Vec3& f) {
    const Vec3 p = usablePoint(f, Vec3{0.0f, -1.0f, 0.0f});
    const float len = length(p);
    if (!(len > 1e-6f))
        return {0.0f, -1.0f, 0.0f};
    return {p.x / len, p.y / len, p.z / len};
}

// build() runs last, once all the fields of the array are in place.
void buildArray(MicArray& array, MicType type, float x, float y, float height, float spacing) {
    array.type = type;
    array.x = x;
    array.y = y;
    array.height = height;
    array.aim = 0.0f;
    array.spacing = spacing;
    array.build();
}

// Allocates, so it belongs to prepare(); clearRing() zeroes the same storage without changing its
// size.
void sizeRing(SpatialRenderer::StereoRing& ring, int size) {
    ring.left.assign(static_cast<std::size_t>(size), 0.0f);
    ring.right.assign(static_cast<std::size_t>(size), 0.0f);
}

void clearRing(SpatialRenderer::StereoRing& ring) {
    std::fill(ring.left.begin(), ring.left.end(), 0.0f);
    std::fill(ring.right.begin(), ring.right.end(), 0.0f);
}

} // namespace

SpatialRenderer::SpatialRenderer() = default;

SpatialRenderer::~SpatialRenderer() = default;

// Constant-power pan: the squares of the two gains sum to 1. Position -1 gives (1, 0), 0 gives
// about 0.707 each and +1 gives (0, 1). Callers hold the position within -1..1, since beyond it
// one gain turns negative.
void SpatialRenderer::panGains(float position, float& left, float& right) {
    constexpr float quarterPi = std::numbers::pi_v<float> / 4.0f;
    left = std::sin((1.0f - position) * quarterPi); // = cos((position + 1) pi/4)
    right = std::sin((1.0f + position) * quarterPi);
}

// Keeps a write at writePos + delay + i, with the extra sample a gliding tap spills over, inside
// the half ring ahead of the read position. With a ring of 32768 and blocks of 512 it is 16384 -
// 512 - 4 = 15868 samples. Even the longest block, a quarter ring, leaves 8188.
int SpatialRenderer::maxDelay() const { return ringSize / 2 - blockSize - 4; }

void SpatialRenderer::prepare(double rate, int block) {
    sampleRate = rate;
    // The size must be a power of two, because positions wrap with & ringMask. Either size holds
    // about 0.68 s, at 48 kHz and 96 kHz respectively.
    ringSize = rate > 60000.0 ? 65536 : 32768;
    ringMask = ringSize - 1;
    // A block longer than a quarter ring would leave no room for any delay at all.
    blockSize = std::clamp(block, 16, ringSize / 4);
    for (auto& section : sectionRings)
        for (auto& ring : section)
            sizeRing(ring, ringSize);
    sizeRing(mainReflections, ringSize);
    sizeRing(roomReflections, ringSize);
    // Fresh slots, so earlier placements are gone and each singer has to be placed again.
    // finishBlock() takes an empty list to mean that nothing is prepared yet.
    singers.assign(kSlots, SingerState{});
    for (auto& s : scratch)
        s.assign(static_cast<std::size_t>(blockSize), 0.0f);
    // renderSinger() cuts this into one block per filter lane, so kDirectTaps + 2 must not fall
    // below its kBankLanes.
    directInputs.assign(static_cast<std::size_t>((kDirectTaps + 2) * blockSize), 0.0f);
    // The first half holds the near parts of a gliding tap, the second half the far parts;
    // glideWhole holds the whole delay of each sample.
    glideParts.assign(static_cast<std::size_t>(2 * blockSize), 0.0f);
    glideWhole.assign(static_cast<std::size_t>(blockSize), 0);
    late.prepare(rate);
    for (int s = 0; s < kSections; ++s)
        sectionCentres[s] = kDefaultCentres[s];
    rebuildPending = true;
    // Needs the section centres set and the late reverb prepared above, since it reads the former
    // and configures the latter.
    rebuildArrays();
    reset();
}

// Silences all sound in flight but keeps settings, positions and buffer sizes. Clearing primed
// makes the next renderSinger() compute the taps afresh and start without a change-over.
void SpatialRenderer::reset() {
    for (auto& section : sectionRings)
        for (auto& ring : section)
            clearRing(ring);
    clearRing(mainReflections);
    clearRing(roomReflections);
    for (auto& slot : singers) {
        slot.primed = false;
        slot.dirty = true;
        slot.fading = false;
        slot.fade = 1.0f;
        slot.reflectionState = 0.0f;
        // Reflection taps have no filter state to clear here: they share the slot's
        // reflectionState.
        for (int t = 0; t < kDirectTaps; ++t)
            slot.taps[t].lpState = 0.0f;
    }
    late.reset();
    writePos = 0;
}

// Derives microphones, walls and late reverb from the stored settings and stage. Every slot is
// then marked dirty, so a sounding singer reaches the new taps through a change-over rather than a
// click.
void SpatialRenderer::rebuildArrays() {
    buildArray(mainArray, MicType{mics.mictype}, mics.mainx, mics.mainy, mics.mainz, mics.mainspacing);
    buildArray(roomArray, MicType::AB, mics.roomx, mics.roomy, mics.roomz, mics.roomspacing);

    for (int s = 0; s < kSections; ++s) {
        const Vec3 q = sectionCentres[s];
        // Unit vector in plan from the section towards the origin. A centre at (-3, 4) has e = 5
        // and direction (0.6, -0.8), so a distance of 1 m puts the microphone at (-2.4, 3.2). A
        // centre on the origin has no such direction and uses the audience's.
        const float e = std::sqrt(q.x * q.x + q.y * q.y);
        float ux = 0.0f;
        float uy = -1.0f;
        if (e > 1e-6f) {
            ux = -q.x / e;
            uy = -q.y / e;
        }
        Capsule& c = closeMics[s];
        c.pos = Vec3{q.x + mics.closedist * ux, q.y + mics.closedist * uy, mics.closeMicHeight};
        // Points back at the section centre, height difference included; the fallback covers a
        // microphone standing exactly on it.
        const Vec3 aim = q - c.pos;
        const float len = length(aim);
        c.facing = len > 1e-6f ? Vec3{aim.x / len, aim.y / len, aim.z / len} : Vec3{0.0f, -1.0f, 0.0f};
        c.pattern = CapsulePattern::Cardioid;
        c.headShadow = false;
        // Pans the section as seen from the main array. The 2 m floor keeps a narrow or empty
        // stage from dividing by almost nothing; x = -3 on a stage reaching 4 m, with the array at
        // 0, gives -0.75.
        const float pan = (q.x - mics.mainx) / std::max(stageMaxAbsX, 2.0f);
        panGains(pan < -1.0f ? -1.0f : std::min(pan, 1.0f), c.gainL, c.gainR);
    }

    geometry = RoomGeometry::fromSettings(room, stageMaxY, stageMaxAbsX);
    // The walls move outwards until they enclose the microphones: a room pair 40 m apart at x = 0
    // puts the side wall at least 20.5 m out. xMin mirrors xMax afterwards, keeping the room
    // symmetric.
    geometry.xMax = std::max({geometry.xMax, mics.roomspacing / 2.0f + std::abs(mics.roomx) + 0.5f,
                              std::abs(mics.mainx) + 1.5f});
    geometry.yMin = std::min({geometry.yMin, mics.roomy - 1.0f, mics.mainy - 1.0f});
    geometry.xMin = -geometry.xMax;
    geometry.ceiling = std::max({geometry.ceiling, mics.mainz + 0.5f, mics.roomz + 0.5f});
    // Comes after the walls and ceiling are final, as it receives the geometry.
    late.configure(room, geometry);

    for (auto& slot : singers)
        slot.dirty = true;
    rebuildPending = false;
}

void SpatialRenderer::setRoom(const RoomSettings& r) {
    const RoomSettings u = usableRoom(r);
    if (u == room && !rebuildPending)
        return;
    // finishBlock() reads roomearly and roomlate straight from here, so those levels act from the
    // next block, while the geometry waits for the rebuild.
    room = u;
    rebuildPending = true;
}

void SpatialRenderer::setMics(const MicSettings& m) {
    const MicSettings u = usableMics(m);
    // Must be worked out before mics is overwritten. Levels are left out because they move no
    // microphone; roomlevel is simply applied in finishBlock().
    const bool geometryChanged = u.mictype != mics.mictype || u.mainx != mics.mainx || u.mainy != mics.mainy ||
                                 u.mainz != mics.mainz || u.mainspacing != mics.mainspacing ||
                                 u.roomx != mics.roomx || u.roomy != mics.roomy || u.roomz != mics.roomz ||
                                 u.roomspacing != mics.roomspacing || u.closedist != mics.closedist ||
                                 u.closeMicHeight != mics.closeMicHeight;
    // The close-mic gains are matched against the main level, so both levels shape the taps.
    if (u.mainlevel != mics.mainlevel || u.closelevel != mics.closelevel)
        for (auto& slot : singers)
            slot.dirty = true;
    mics = u;
    if (geometryChanged)
        rebuildPending = true;
}

void SpatialRenderer::setStage(const Vec3* centres, float maxY, float maxAbsX) {
    const float y = usableCoordinate(maxY, stageMaxY);
    const float x = usableCoordinate(maxAbsX, stageMaxAbsX);
    // Extents within 5 cm and centres within 2 cm ask for no rebuild, which would send every
    // singer through a change-over.
    const bool extentsChanged = std::abs(y - stageMaxY) > 0.05f || std::abs(x - stageMaxAbsX) > 0.05f;
    bool centresMoved = false;
    if (centres != nullptr) {
        for (int s = 0; s < kSections; ++s) {
            const Vec3 c = usablePoint(centres[s], sectionCentres[s]);
            if (length(c - sectionCentres[s]) > 0.02f)
                centresMoved = true;
            sectionCentres[s] = c;
        }
    }
    stageMaxY = y;
    stageMaxAbsX = x;
    if (centresMoved || extentsChanged)
        rebuildPending = true;
    // Also carries out what setRoom() and setMics() left pending, so call those first and this
    // last; one rebuild then covers all the changes.
    if (rebuildPending)
        rebuildArrays();
}

void SpatialRenderer::setSingerPosition(int index, int section, const Vec3& pos, const Vec3& facing, bool jump) {
    if (index < 0 || index >= static_cast<int>(singers.size()))
        return;
    SingerState& slot = singers[static_cast<std::size_t>(index)];
    slot.section = std::clamp(section, 0, kSections - 1);
    // An unusable position leaves the singer heading for the previous target.
    slot.target = usablePoint(pos, slot.target);
    slot.facing = usableFacing(facing);
    // A jump or a first placement takes the position at once and starts without a change-over.
    // Otherwise only the target moves, and renderSinger() follows once it lies more than 5 mm
    // away.
    if (jump || !slot.primed || !slot.placed) {
        slot.pos = slot.target;
        slot.primed = false;
    }
    slot.placed = true;
}

void SpatialRenderer::setSingerFocus(int index, float focus) {
    if (index < 0 || index >= static_cast<int>(singers.size()))
        return;
    SingerState& slot = singers[static_cast<std::size_t>(index)];
    const float f = focus > 0.0f ? std::min(focus, 1.0f) : 0.0f; // not-a-number counts as no focus
    // Repeating the same focus costs nothing; a real change is picked up by renderSinger() once
    // any running change-over has ended.
    if (f != slot.focus) {
        slot.focus = f;
        slot.dirty = true;
    }
}

} // namespace quillmora
