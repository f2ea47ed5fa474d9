#pragma once

// Drives a prepared choir engine through a whole job faster than real time, on the calling thread (never the
// audio thread): the lead and an optional side chain fed in blocks, timed MIDI, a hook that may change the
// parameters before each block, a synthesised host transport, progress reports, and the 14 output channels
// collected with the engine's latency removed, so that result sample i is the engine's answer to input sample
// i. The engine is used exactly as the audio thread uses it, through `ChoirEngine::process`.

#include "engine/ChoirEngine.h"

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace quillmora {

// A MIDI event of a job, timed in seconds from the job's first sample; the MidiEvent takes the low 8 bits.
struct OfflineMidi {
    double time = 0.0;
    std::int32_t kind = MidiEvent::NoteOn;
    std::int32_t note = 60;
    std::int32_t value = 100;
};

struct OfflineJob {
    std::vector<float> leadAudio;      // mono, at the engine's rate
    std::vector<float> sidechainAudio; // empty = no side chain
    EngineParams params{};             // copied once; the block hook may change the copy
    std::vector<OfflineMidi> midi;     // any order
    double duration = 0.0;             // seconds rendered when above 0
    double tail = 0.0;                 // otherwise: seconds rendered after the lead's end
    int blockLength = 512;             // samples per process call; below 1 counts as 1
    std::uint8_t transportPlaying = 0; // the transport's positionValid and playing
    std::int64_t startSample = 0;      // host sample of the job's first sample
    double tempo = 0.0;                // bpm; above 0 the transport carries tempo and beat position
    double ppqAtStart = 0.0;
    double barStart = 0.0;
    int signatureNumerator = 4;
    int signatureDenominator = 4;
    std::function<void(double seconds, EngineParams&)> blockHook; // before each block
    std::function<void(double seconds)> progressHook;            // after each block
    bool stems = false;                                          // collect the output channels
};

struct OfflineResult {
    double sampleRate = 48000.0;
    // Mix pair, soprano, alto, tenor and bass pairs, room pair, lead-on-stage pair; empty without stems.
    std::array<std::vector<float>, ChoirEngine::kChannels> channels;
};

// The engine must be prepared and given its bank, performance and hooks; it is reset here and otherwise left
// as it was set up. Lengths come from the job's duration, or from the lead's length plus the tail; a length
// that does not fit memory (a NaN, negative or absurd duration) renders nothing.
OfflineResult renderOffline(ChoirEngine& engine, const OfflineJob& job);

} // namespace quillmora
