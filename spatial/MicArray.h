#pragma once

// The microphones that hear the hall. A capsule is one microphone: where it stands, where it points, its polar
// pattern, how its signal is panned into a stereo bus, and whether it sits on a head that shades the treble
// from behind. A microphone array is two capsules (three for the Decca tree) built from a type, a centre, an
// aim and a spacing. Building is plain arithmetic on fixed storage, so the audio thread may rebuild an array.

#include "spatial/Vec3.h"

#include <cstdint>

namespace quillmora {

// Values as the main-array type parameter's choices. Values above Binaural build the binaural pair.
enum class MicType : std::uint8_t {
    AB = 0,        // spaced omnis
    Ortf = 1,
    XY = 2,
    MidSide = 3,
    DeccaTree = 4,
    Binaural = 5,
};

// Values outside Subcardioid..FigureEight behave as omni.
enum class CapsulePattern : std::uint8_t {
    Omni = 0,
    Subcardioid = 1,
    Cardioid = 2,
    Hypercardioid = 3,
    FigureEight = 4,
};

// p in the response p + (1 - p) cos(angle from the facing); negative behind a hypercardioid or figure-eight.
constexpr float patternCoefficient(CapsulePattern pattern) noexcept {
    switch (pattern) {
    case CapsulePattern::Subcardioid: return 0.7f;
    case CapsulePattern::Cardioid: return 0.5f;
    case CapsulePattern::Hypercardioid: return 0.25f;
    case CapsulePattern::FigureEight: return 0.0f;
    default: return 1.0f;
    }
}

// How much of a diffuse (reverberant) field the pattern picks up relative to an omni.
constexpr float diffuseFactor(CapsulePattern pattern) noexcept {
    switch (pattern) {
    case CapsulePattern::Subcardioid: return 0.81f;
    case CapsulePattern::Cardioid: return 0.58f;
    case CapsulePattern::Hypercardioid: return 0.5f;
    case CapsulePattern::FigureEight: return 0.58f;
    default: return 1.0f;
    }
}

// The response of a pattern to sound arriving at an angle whose cosine is cosAngle.
constexpr float patternResponse(CapsulePattern pattern, float cosAngle) noexcept {
    const float p = patternCoefficient(pattern);
    return p + (1.0f - p) * cosAngle;
}

struct Capsule {
    Vec3 pos{};
    Vec3 facing{0.0f, 1.0f, 0.0f}; // unit length
    CapsulePattern pattern = CapsulePattern::Omni;
    float gainL = 1.0f; // share of the capsule's signal in the left channel of its bus
    float gainR = 0.0f;
    bool headShadow = false;
};

struct MicArray {
    MicType type = MicType::AB;
    float x = 0.0f; // centre, metres
    float y = 0.0f;
    float height = 3.0f;
    float aim = 0.0f; // degrees; 0 faces +y (the stage), positive turns toward +x
    float spacing = 0.6f;
    Capsule capsules[3];
    int count = 2;

    // Recomputes capsules and count from type, centre, height, aim and spacing. Capsule 0 is the left one.
    void build() noexcept;
};

} // namespace quillmora
