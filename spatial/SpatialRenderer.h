#pragma once

// Places mono sources in the modelled hall and mixes them through the microphones into stereo buses. Every
// source has a slot of 34 delay taps: its direct sound at the main array's capsules, at the four close mics and
// at the room pair, a focus tap that pans a copy of the main pickup, and six first-order wall reflections heard
// by the main and the room pair. Taps add into fourteen accumulate-ahead stereo rings (main, close and room per
// section, and the early reflections of each array); `finishBlock` reads the block out of them into four
// section buses and a room bus that also carries the late reverberation.
//
// The choir engine stages its 96 singers in slots 0-95 and the four section body layers in 96-99; the lead has
// a renderer of its own. Everything after `prepare` runs on the audio thread inside the engine block and
// allocates nothing, locks nothing and waits for nothing. Positions, facings, focus, levels and room settings
// arrive from outside (the stage, dragged singers, host parameters), so each setter accepts only finite values
// within the hall's reach: one bad number must not turn into a NaN that spreads through every bus.

#include "params/EngineParams.h"
#include "spatial/LateReverb.h"
#include "spatial/MicArray.h"
#include "spatial/RoomGeometry.h"
#include "spatial/Vec3.h"

#include <vector>

namespace quillmora {

class SpatialRenderer {
public:
    static constexpr int kSlots = 100;
    static constexpr int kTaps = 34;
    static constexpr int kReflections = 6;
    static constexpr int kScratch = 8;
    static constexpr int kSections = 4;
    static constexpr int kDirectTaps = 10; // taps 0-9 carry the direct sound and have their own low-pass
    static constexpr int kFocusTap = 9;
    static constexpr int kFirstReflectionTap = 10;
    static constexpr float kChangeOverSeconds = 0.03f;

    // One path from the source to the rings: a delay and a gain per channel with the values before the last
    // recomputation, from which a change-over fades or glides, and a one-pole low-pass for direct paths.
    struct Tap {
        int delayL = 0;
        int prevDelayL = 0;
        int delayR = 0;
        int prevDelayR = 0;
        float gainL = 0.0f;
        float gainR = 0.0f;
        float prevGainL = 0.0f;
        float prevGainR = 0.0f;
        float lpCoef = 1.0f;
        float lpState = 0.0f;
        bool active = false;
    };

    struct SingerState {
        bool placed = false;
        bool primed = false;
        bool dirty = true;
        bool fading = false;
        float fade = 1.0f;
        int section = 0;
        float focus = 0.0f;
        float focusPan = 0.0f;
        Vec3 pos{0.0f, 0.0f, 0.0f};
        Vec3 target{0.0f, 0.0f, 0.0f};
        Vec3 facing{0.0f, -1.0f, 0.0f};
        Tap taps[kTaps];
        float reflectionCoef = 1.0f;
        float reflectionState = 0.0f;
        // Read by the engine's debug snapshot only.
        float mainDistance = 0.0f;
        float closeDistance = 0.0f;
        float mainGain = 0.0f;
        float reflectionGain = 0.0f;
        float cutoff = 20000.0f;
    };

    struct StereoRing {
        std::vector<float> left;
        std::vector<float> right;
    };

    SpatialRenderer();
    ~SpatialRenderer();
    SpatialRenderer(const SpatialRenderer&) = delete;
    SpatialRenderer& operator=(const SpatialRenderer&) = delete;

    // Allocates everything for the rate and the largest block, rebuilds the arrays and room, and silences.
    void prepare(double sampleRate, int blockSize);
    // Silences rings, filters and reverb; every placed slot keeps its position and starts afresh.
    void reset();

    // Configuration, pushed every engine block in this order; repeated unchanged settings cost nothing.
    void setRoom(const RoomSettings& room);
    void setMics(const MicSettings& mics);
    // centres points at the four section centres.
    void setStage(const Vec3* centres, float maxY, float maxAbsX);

    void setSingerPosition(int index, int section, const Vec3& pos, const Vec3& facing, bool jump);
    void setSingerFocus(int index, float focus);

    // Adds one slot's block of n mono samples into the rings; n is at most the prepared block size.
    void renderSinger(int index, const float* in, int n);
    // Reads the block out of every ring into the section buses and the room bus (all ten overwritten), with
    // the early reflections and the late tail, and moves on to the next block.
    void finishBlock(float* sections[4][2], float* room[2], int n);

    // Rebuilds the arrays, close mics, room and reverb from the current settings and marks every slot dirty.
    void rebuildArrays();
    // The direct path from the slot's source to one capsule; sets the tap's current values only. Each output
    // pointer may be null.
    void computeDirectTap(Tap& tap, const SingerState& slot, const Capsule& capsule, float gainScale,
                          float* outDistance, float* outGain, float* outCutoff) const;
    // All 34 taps of a slot from its position, facing, focus and section. Used by `renderSinger`.
    void computeTaps(SingerState& slot);
    // Constant-power pan of a position -1 (left) .. 1 (right): cos and sin of (position + 1) pi/4, written so
    // that either end gives exactly 0 to the other side.
    static void panGains(float position, float& left, float& right);
    // The longest delay a tap may have, in samples: every write of a block stays within half a ring.
    int maxDelay() const;

    double sampleRate = 48000.0;
    int blockSize = 512;
    int ringSize = 32768;
    int ringMask = 32767;
    int writePos = 0;
    RoomSettings room{};
    MicSettings mics{};
    RoomGeometry geometry{};
    MicArray mainArray{};
    MicArray roomArray{};
    Capsule closeMics[kSections]{};
    Vec3 sectionCentres[kSections]{};
    float stageMaxY = 8.0f;
    float stageMaxAbsX = 6.0f;
    bool rebuildPending = true;
    float minDistance = 0.3f;
    float lateBalance = 0.0f;
    bool distanceReflections = false;
    bool compensateDelay = false;
    std::vector<SingerState> singers;
    StereoRing sectionRings[kSections][3]; // main, close, room
    StereoRing mainReflections;
    StereoRing roomReflections;
    LateReverb late;
    std::vector<float> scratch[kScratch];
    // Work buffers beside the scratch: the direct taps' low-passed inputs (all filters of a slot run side by
    // side, one block each, the last one a sink for unused lanes) and a gliding tap's split samples.
    std::vector<float> directInputs;
    std::vector<float> glideParts;
    std::vector<int> glideWhole;

private:
    // Whether a tap adds anything this block: active, and with a gain now or, during a change-over, before.
    static bool heard(const Tap& tap, bool fading);
    // Adds an already filtered input through one tap, holding, gliding or crossfading it.
    void writeTap(StereoRing& ring, Tap& tap, const float* in, int n, bool fading, float from, float to);
};

} // namespace quillmora
