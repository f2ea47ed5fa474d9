#include "spatial/MicArray.h"

#include <cmath>

namespace quillmora {

namespace {

constexpr float kPi = 3.14159265358979f;
constexpr float kHalfGain = 0.7071f; // mid/side decode weight

} // namespace

void MicArray::build() noexcept {
    for (Capsule& c : capsules)
        c = Capsule{};
    count = 2;

    const float theta = aim * kPi / 180.0f;
    const float s = std::sin(theta);
    const float c = std::cos(theta);
    const Vec3 forward{s, c, 0.0f};
    const Vec3 right{c, -s, 0.0f};
    const Vec3 left{-c, s, 0.0f};
    const Vec3 centre{x, y, height};

    Capsule& a = capsules[0];
    Capsule& b = capsules[1];
    a.gainL = 1.0f;
    a.gainR = 0.0f;
    b.gainL = 0.0f;
    b.gainR = 1.0f;

    switch (type) {
    case MicType::AB:
        a.pos = centre - (spacing * 0.5f) * right;
        b.pos = centre + (spacing * 0.5f) * right;
        a.facing = forward;
        b.facing = forward;
        break;
    case MicType::Ortf:
        // Two cardioids 17 cm apart, each turned 55 degrees out from the aim.
        a.pattern = CapsulePattern::Cardioid;
        b.pattern = CapsulePattern::Cardioid;
        a.pos = centre - 0.085f * right;
        b.pos = centre + 0.085f * right;
        a.facing = {0.57357645f * s - 0.81915206f * c, 0.81915206f * s + 0.57357645f * c, 0.0f};
        b.facing = {0.57357645f * s + 0.81915206f * c, 0.57357645f * c - 0.81915206f * s, 0.0f};
        break;
    case MicType::XY:
        // Coincident cardioids at 90 degrees to each other.
        a.pattern = CapsulePattern::Cardioid;
        b.pattern = CapsulePattern::Cardioid;
        a.pos = centre;
        b.pos = centre;
        a.facing = {0.70710677f * (s - c), 0.70710677f * (s + c), 0.0f};
        b.facing = {0.70710677f * (s + c), 0.70710677f * (c - s), 0.0f};
        break;
    case MicType::MidSide:
        // The side figure-eight faces left, so a source on the left adds to the left channel.
        a.pattern = CapsulePattern::Cardioid;
        a.pos = centre;
        a.facing = forward;
        a.gainL = kHalfGain;
        a.gainR = kHalfGain;
        b.pattern = CapsulePattern::FigureEight;
        b.pos = centre;
        b.facing = left;
        b.gainL = kHalfGain;
        b.gainR = -kHalfGain;
        break;
    case MicType::DeccaTree: {
        const float half = spacing > 0.5f ? spacing : 0.5f;
        a.pos = centre - half * right;
        b.pos = centre + half * right;
        a.facing = forward;
        b.facing = forward;
        Capsule& m = capsules[2];
        m.pos = centre + 0.75f * forward;
        m.facing = forward;
        m.gainL = 0.5f;
        m.gainR = 0.5f;
        count = 3;
        break;
    }
    default: // Binaural, and any type beyond the list
        a.pattern = CapsulePattern::Subcardioid;
        b.pattern = CapsulePattern::Subcardioid;
        a.pos = centre - 0.0875f * right;
        b.pos = centre + 0.0875f * right;
        a.facing = left;
        b.facing = right;
        a.headShadow = true;
        b.headShadow = true;
        break;
    }

    // The rotated facings are unit vectors already; normalising keeps them so whatever the rounding.
    for (int i = 0; i < count; ++i) {
        Capsule& cap = capsules[i];
        const float len = length(cap.facing);
        if (len > 0.0f)
            cap.facing = cap.facing / len;
    }
}

} // namespace quillmora
