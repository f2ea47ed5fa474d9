#pragma once

// The modelled hall as a rectangular room around the stage: side walls, the wall behind the microphones (the
// back of the hall, negative y), the wall behind the choir, floor and ceiling, with the amplitude factor of one
// wall bounce, the bounded reverb time and the mean free path that sizes the late reverberation's delay lines.
// A pure function of the room settings and the stage's extent; safe on the audio thread.

#include "params/EngineParams.h"

namespace quillmora {

inline constexpr float kSpeedOfSound = 343.0f; // metres per second

struct RoomGeometry {
    float width = 20.0f;   // 2 x half-width
    float length = 30.0f;  // yMax - yMin
    float height = 10.0f;  // from the room size alone
    float xMin = -10.0f;
    float xMax = 10.0f;
    float yMin = -18.0f;   // back of the hall, behind the microphones
    float yMax = 12.0f;    // behind the choir
    float ceiling = 10.0f; // for the image sources; the renderer may raise it above its microphones
    float reflection = 0.8f;
    float rt60 = 2.0f;             // seconds
    float meanFreePathMs = 30.0f;  // travel time of the mean free path

    // maxY: the largest y of any placed singer; maxAbsX: the largest |x|. The walls stand at least 1.5 m beyond
    // the outermost singers at the sides and behind the choir.
    static RoomGeometry fromSettings(const RoomSettings& room, float maxY, float maxAbsX);
};

} // namespace quillmora
