#include "spatial/RoomGeometry.h"

#include <algorithm>
#include <cmath>

namespace quillmora {

namespace {

// Bounds a setting into [lo, hi]; a NaN setting takes the lower bound rather than travelling into the room.
float boundedSetting(float v, float lo, float hi) noexcept {
    if (!(v > lo))
        return lo;
    return v < hi ? v : hi;
}

} // namespace

RoomGeometry RoomGeometry::fromSettings(const RoomSettings& room, float maxY, float maxAbsX) {
    const float s = boundedSetting(room.roomsize, 0.0f, 1.0f);
    const float nominalHeight = 3.5f + 18.5f * s;
    const float nominalWidth = 8.0f + 32.0f * s;
    const float nominalLength = 10.0f + 50.0f * s;

    // fmax lets a NaN extent fall back to the nominal room.
    const float halfWidth = std::fmax(maxAbsX + 1.5f, 0.5f * nominalWidth);
    const float front = std::fmax(maxY + 1.5f, 0.4f * nominalLength);
    const float back = -0.6f * nominalLength;

    RoomGeometry g;
    g.width = 2.0f * halfWidth;
    g.length = front - back;
    g.height = nominalHeight;
    g.ceiling = nominalHeight;
    g.xMin = -halfWidth;
    g.xMax = halfWidth;
    g.yMin = back;
    g.yMax = front;

    const float r = 0.8f * room.roomabsorb + 0.08f;
    if (r < 0.0f)
        g.reflection = 1.0f;
    else
        g.reflection = std::sqrt(1.0f - (r < 0.95f ? r : 0.95f)); // a NaN absorption bounces as the 0.95 cap

    g.rt60 = boundedSetting(room.reverbtime, 0.2f, 10.0f);

    // In double, so that a stage reaching very far out still gives a (long) finite path instead of inf / inf.
    const double w = g.width, l = g.length, h = nominalHeight;
    const double volume = w * l * h;
    const double surface = 2.0 * (w * l + h * w + l * h);
    g.meanFreePathMs = static_cast<float>((4.0 * volume / surface) / kSpeedOfSound * 1000.0);
    return g;
}

} // namespace quillmora
