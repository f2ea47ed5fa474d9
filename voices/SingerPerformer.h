#pragma once

// One virtual singer at work: a queue of timed events (phonemes, notes, releases, breaths) applied in time
// order, and the block rendering that turns the singer's note, vowel and level, its personal habits and,
// where asked, the lead it listens to into the voice of its unit renderer or of its lead voice. Everything
// after `prepare` runs on the audio thread (or one offline-render thread) without allocation or locks.

#include "analysis/Biquad.h"
#include "analysis/Phoneme.h"
#include "analysis/PhonemeTimeline.h"
#include "params/VoiceEnums.h"
#include "voices/Choir.h"
#include "voices/HumanModels.h"
#include "voices/LeadVoice.h"
#include "voices/SingerIdentity.h"
#include "voices/SingerRenderer.h"
#include "voices/ToneEq.h"
#include "voices/UnitRenderer.h"

#include <array>
#include <cstdint>

namespace quillmora {

class LeadSource;
struct SourceIdentity;

// A timed instruction for one singer, copied whole into its queue.
struct PerformanceEvent {
    enum class Type : std::uint8_t { Phoneme = 0, Note = 1, Release = 2, Breath = 3 };

    Type type = Type::Phoneme;
    std::int64_t time = 0;         // engine sample at which it applies
    std::int32_t lateSamples = 0;  // phoneme events: how late it was scheduled; the lead-following delay
    std::uint32_t key = 0;         // the models' key; the noise units' random seed
    Phoneme phoneme = Phoneme::SIL;
    float strength = 1.0f;         // 0..1
    bool noNoise = false;          // sing the phoneme without its consonant noise
    float consonantOffsetMs = 0.0f; // already added into `time`
    float consonantLevel = 1.0f;
    float consonantLength = 1.0f;
    float releaseOffsetMs = 0.0f;  // already added into `time`
    float releaseMs = 90.0f;
    float note = 60.0f;            // MIDI, fractional allowed
    bool legato = false;           // tied to the sounding note
    float noteLevel = 1.0f;
    NoteDeviations deviations{};
    float breathLevel = 0.0f;
    float breathMs = 300.0f;
};

// The lead's analysis frames as a ring: frame k sits at frames[k mod capacity], and the frames from
// newest - capacity + 1 up to newest are held (none while newest is negative). A read-only view; whoever
// owns the ring keeps it alive and writes it only between the performers' calls.
struct LeadFrameView {
    const ArticFrame* frames = nullptr;
    std::int32_t capacity = 0;
    std::int32_t hop = 192; // samples per frame
    std::int64_t newest = -1;

    bool holdsFrames() const noexcept { return frames != nullptr && capacity > 0 && newest >= 0; }
    // Frame k limited to the frames held; the silent default frame while none is held.
    const ArticFrame& frame(std::int64_t k) const noexcept;
};

// Filled by the choir engine for each singer before `process`; one record reused for all singers.
struct PerformerContext {
    const LeadFrameView* lead = nullptr; // the lead frames the singer listens to; may be null
    std::int64_t blockStart = 0;         // engine sample of the sub-block's first sample
    std::int32_t leadLatency = 0;        // samples the lead frames lag behind the engine time
    PerformanceMacros macros{};          // of the singer's section
    float sectionFormant = 1.0f;
    float expression = 0.0f;
    float pitchFollow = 0.0f;
    float intensity = 0.7f;
    bool staggerAllowed = false;         // at least three singers sing in the section
    bool followLead = false;             // follow the lead's frames
    float leadReference = 0.05f;         // lead level taken as full
    bool active = false;                 // cast and singing in the current mode
    const LeadSource* leadVoiceSource = nullptr; // set: re-sing the lead's own audio
    float sizeGain = 0.55f;
    bool copyRuns = false;
    VoiceKind voiceKind = VoiceKind::Women;
    float leadFormantScale = 1.17f;
    float shout = 0.0f;
    bool followExpression = false;
    bool droneSection = false;
    VoiceTone tone = VoiceTone::Natural;
    SingOn singOn = SingOn::Words;
};

class SingerPerformer {
public:
    static constexpr int kQueueSize = 64;
    static constexpr int kCaptureSize = 1024;
    static constexpr int kVowelBins = 11; // vowel tracts 0..10

    // Breathing states of the staggered breath.
    enum class Breathing : std::int32_t { Singing = 0, BreathingOut = 1, Breath = 2, ComingBack = 3 };

    // The pitch spring of one call: glide time, angular frequency and damping.
    struct Glide {
        float timeMs;
        float omega;   // rad/s
        float damping; // the velocity term
    };
    // distance = target - pitch (semitones); ms = the note's settle time when tied, else its scoop time.
    static Glide glideFor(float distance, float ms, float overshootCents) noexcept;

    SingerPerformer() = default;
    SingerPerformer(const SingerPerformer&) = delete;
    SingerPerformer& operator=(const SingerPerformer&) = delete;

    void prepare(double rate);
    void reset() noexcept;
    // Copies the persona, binds the voice (null unbinds), then resets.
    void setIdentity(const SingerIdentity& persona, const SourceIdentity* source) noexcept;

    // Queues after every event with the same or an earlier time. False (event dropped) when the queue is full.
    bool pushEvent(const PerformanceEvent& event) noexcept;
    void silence() noexcept;

    // Overwrites out[0..n) with the singer's voice for the sub-block starting at ctx.blockStart.
    void process(float* out, int n, const PerformerContext& ctx) noexcept;

    // The singer's state, readable by its owner.
    double sampleRate = 48000.0;
    SingerIdentity identity{};

    UnitRenderer renderer;
    LeadVoice leadVoice;
    ToneEq toneEq;
    VoiceTone tone = VoiceTone::Natural; // what the equaliser was designed for
    VoiceKind toneKind = VoiceKind::Women;
    float formantShift = 1.0f;
    float breathScale = 1.0f;

    std::array<PerformanceEvent, kQueueSize> queue{};
    std::int32_t queued = 0;

    // Phoneme.
    Phoneme phoneme = Phoneme::SIL;
    float voicing = 0.0f;    // target of the voiced level
    std::int32_t tract = -1; // reference tract of a sounding consonant, -1 none
    std::array<float, 3> vowelWeights{1.0f, 0.0f, 0.0f};
    std::array<std::uint8_t, 3> vowels{2, 2, 2};
    float releaseMs = 90.0f;
    float attackMs = 40.0f;

    // Lead-following delay, samples.
    float delay = 0.0f;
    float lateSamples = 0.0f;
    float answerDelay = 0.0f; // written by the engine while the choir answers a phrase
    bool silent = true;       // the lead is silent or breathing

    // Note.
    bool noteOn = false;
    bool legato = false;
    float targetNote = 60.0f;
    float pitch = 60.0f;
    float pitchVelocity = 0.0f;
    NoteDeviations deviations{};
    float noteLevel = 1.0f;
    float noteAge = 0.0f; // seconds
    std::int32_t noteCount = 0;

    // Expression.
    float drift = 0.0f, jitter = 0.0f, wobble = 0.0f;       // cents, cents, fraction
    float leadFollowCents = 0.0f, followedTuning = 0.0f;    // cents
    Biquad leadCentsBand{};
    float leadCentsBandRate = 0.0f;                         // call rate it was designed for, 0 = none
    std::array<float, kVowelBins> vowelBins{};
    float hissTimer = 0.0f;
    float followLevel = 0.0f;
    float vibratoPhase = 0.0f;
    float vibratoRate = 5.5f;    // Hz, last used
    float vibratoDepth = 0.0f;   // cents, last used
    float level = 0.0f;          // the voice envelope
    bool sounding = false;       // level above 0.3
    float expressionLevel = 0.7f;
    Breathing breathing = Breathing::Singing;
    float staggerGain = 1.0f;
    float staggerTimer = 0.0f;
    float breathTimer = 0.0f;
    float unvoicedLeadTimer = 0.0f;
    std::int32_t breathCounter = 0;
    float staggerSeconds = 0.0f; // current interval
    float smoothedShift = 0.0f;  // semitones the lead voice transposed by, smoothed
    float colourTilt = 0.0f;     // the lead voice's last colouring
    VoiceKind colourKind = VoiceKind::Men;
    float colourShout = 0.0f;
    std::uint64_t random = 1;
    float pitchErrorCents = 0.0f; // displayed
    float latenessMs = 0.0f;      // displayed

    // Capture of the noise added on top of a re-sung lead (for the phrase pre-renderer).
    bool capturing = false;
    std::int32_t capturePosition = 0;
    std::array<float, kCaptureSize> capture{};

private:
    void applyEvent(const PerformanceEvent& event, const PerformerContext& ctx) noexcept;
    float normal() noexcept;
    // Ornstein-Uhlenbeck step of x with time constant tau and scale s.
    void wander(float& x, float s, float tau, float dt) noexcept;
    const ArticFrame& leadFrame(const PerformerContext& ctx, float withDelay) const noexcept;
    void mixVowels(const ArticFrame& frame, const PerformerContext& ctx, float dt) noexcept;
    void followNoise(const ArticFrame& frame, const PerformerContext& ctx, float dt) noexcept;
    void breathe(const PerformerContext& ctx, const ArticFrame& frame, float target, float dt) noexcept;
    void singFromUnits(float* out, int n, const PerformerContext& ctx, float f0, float dynamic) noexcept;
    void singFromLead(float* out, int n, const PerformerContext& ctx, float f0, int captureAt) noexcept;

    float tractOffset_ = 0.0f; // fixed per-singer formant offset of the re-sung lead
};

} // namespace quillmora
