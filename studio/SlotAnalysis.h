#pragma once

// What the studio render knows of every sung slot once its guide is rendered: the guide's mel spectrum at
// 44.1 kHz, its pitch and level per mel frame, its median note, a 5 ms loudness envelope and how far it trails
// the lead. Every later stage reads these fields instead of touching the guide again. A second, independent
// pass classes each content frame of the lead by timbre.
//
// Both passes run on the studio worker pool, one index per task; a task touches only its own record (or its
// own element), and the guides, requests and lead envelope are only read while they run.

#include "engine/PhraseCache.h"
#include "engine/PhrasePrerender.h"
#include "studio/CompactGuides.h"
#include "params/VoiceEnums.h"
#include "studio/TimbreProfiles.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace quillmora::studio {

struct StudioProgress;

// The render's working record of one sung slot.
struct Part {
    std::int32_t slot = 0;
    std::int32_t section = 0; // slot / 24
    std::uint8_t kind = 0;    // VoiceKind of the section in the choir type: 0 women, 1 men, 2 children
    std::vector<float> audio; // the guide at 44.1 kHz, only while the slot is analysed
    std::vector<float> mel;   // 128 x frames, band-major, hop 512 at 44.1 kHz
    std::vector<float> f0;    // Hz per mel frame, 0 where unvoiced
    std::vector<float> levels; // dB per mel frame
    std::vector<float> pitchTrack; // Hz at 100 frames a second, only when the pitch came from tracking
    std::vector<float> clarity;    // alongside pitchTrack
    std::vector<float> loudness;   // ln RMS at hop 220 (5 ms at 44.1 kHz)
    std::int32_t frames = 0;       // mel frames
    float medianNote = 60.0f;      // MIDI note of the voiced frames
    double lag = 0.0;              // seconds the guide trails the lead
    std::int32_t singer = -1;      // cast singer's index in the profiles
    float tract = 1.0f;            // vocal-tract factor
};

inline constexpr double kAnalysisRate = 44100.0;
inline constexpr int kLoudnessHop = 220;
inline constexpr int kLoudnessWindow = 1024;
inline constexpr int kMaxLag = 16; // loudness hops, about 80 ms

using RequestTable = std::array<const PrerenderResult::Request*, PhraseCache::kTracks>;

// One record for every slot with a guide track, in slot order, with its section and the section's voice kind.
std::vector<Part> partsOf(const PhraseCache& guides, ChoirType choir);
std::vector<Part> partsOf(const CompactGuides& guides, ChoirType choir);

// count values: value i is the RMS of the `window` samples from i x hop - window / 2 on, samples outside x
// counting as zero.
std::vector<float> rmsEnvelope(const std::vector<float>& x, int window, int hop, int count);

// The loudness envelope (ln of RMS + 1e-5, window 1024, hop 220) of 44.1 kHz audio: n / 220 + 1 values.
std::vector<float> loudnessEnvelope(const std::vector<float>& x44k);

// Whether a request's phoneme is sung with the voice on (vowels, diphthongs, liquids and glides, nasals,
// voiced fricatives and stops).
bool voicedPhoneme(std::uint8_t phoneme) noexcept;

// The delay (in loudness hops, 0..16) at which `loudness` best follows `lead`.
int loudnessLag(const std::vector<float>& loudness, const std::vector<float>& lead);

// Analyses one slot from its guide track at `guideRate` and its request (may be null). With `profile` each
// step's time is printed.
void analyseSlot(Part& part, const std::vector<float>& guide, double guideRate,
                 const PrerenderResult::Request* request, const std::vector<float>& leadLoudness, bool profile);

// Where the slot analysis publishes its progress: when `publish` is set, each finished task stores
// start + (0.28 - start) x done / parts into the fraction.
struct SlotProgress {
    StudioProgress* progress = nullptr;
    std::atomic<int>* done = nullptr;
    bool publish = false;
    float start = 0.0f;
};

// Every part on `workers` threads.
void analyseSlots(std::vector<Part>& parts, const PhraseCache& guides, const RequestTable& requests,
                  const std::vector<float>& leadLoudness, int workers, bool profile, const SlotProgress& progress);
// The same from compact guides at `guideRate`, each task decoding only its own slot.
void analyseSlots(std::vector<Part>& parts, const CompactGuides& guides, double guideRate,
                  const RequestTable& requests, const std::vector<float>& leadLoudness, int workers, bool profile,
                  const SlotProgress& progress);

// The timbre class of each of `frames` content frames (768 values each), on `workers` threads.
std::vector<std::int32_t> classifyContent(const TimbreProfiles& profiles, const std::vector<float>& content,
                                          int frames, int workers);

} // namespace quillmora::studio
