/*
 * Renders one singer in blocks, either from recorded units or by re-singing the lead's own voice.
 * Timed events wait in a sorted queue; process applies the due ones, picks the lead frame at the
 * singer's current delay, and derives vowel, followed noise, pitch and level before one of the two
 * voices renders and the tone filter finishes the block. Control values move once per call, with
 * the call's length as time step. The sample rate and the identity have to be in place before
 * reset, which derives its starting state from both.
 */
#include "voices/SingerPerformer.h"

#include "analysis/Random.h"
#include "voices/LeadSource.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>

namespace quillmora {

namespace {

// Each tag is combined with the singer's hash to seed one consumer, so that the performer, the two
// voices and the tract offset get separate random values from one identity.
constexpr std::uint64_t kPerformerTag = 0x50455246ull; // PERF
constexpr std::uint64_t kVoiceTag = 0x564F4943ull;     // VOIC
constexpr std::uint64_t kLeadVoiceTag = 0x4C564F43ull; // LVOC
constexpr std::uint64_t kTractTag = 0x54524143ull;     // TRAC

// Reference tract of each SingOn choice; Words never reads its entry.
constexpr std::array<std::uint8_t, 5> kSingOnTract = {2, 0, 10, 8, 15};
// Lead-voice breath and formant factors by voice kind (women, men, children).
constexpr std::array<float, 3> kLeadBreath = {0.0198f, 0.0066f, 0.0264f};
constexpr std::array<float, 3> kLeadFormant = {1.17f, 1.0f, 1.33f};

// Has static lifetime, so the functions that return a frame by reference can hand it out when
// there is no lead to read.
const ArticFrame kSilentFrame{};

// lo for v below lo or not a number, hi above hi.
inline float clampf(float v, float lo, float hi) noexcept { return v > lo ? (v < hi ? v : hi) : lo; }
inline float clamp01(float v) noexcept { return clampf(v, 0.0f, 1.0f); }
// Expects x in 0..1, so callers clamp first; the slope is zero at both ends.
inline float smoothstep(float x) noexcept { return x * x * (3.0f - 2.0f * x); }

// Share of the way x moves towards its target in dt seconds with time constant t.
inline float approach(float dt, float t) noexcept { return 1.0f - std::exp(-dt / t); }

// A value outside the three kinds takes the nearest one, which keeps the lookups in the lead
// tables in bounds.
inline std::size_t kindIndex(VoiceKind kind) noexcept {
    const auto k = static_cast<std::int32_t>(kind);
    return static_cast<std::size_t>(k < 0 ? 0 : (k > 2 ? 2 : k));
}

// A negative choice becomes a huge unsigned number and so falls back to entry 0 like one past the
// end.
inline std::size_t singOnIndex(SingOn s) noexcept {
    const auto k = static_cast<std::size_t>(s);
    return k < kSingOnTract.size() ? k : 0;
}

// Middle of the diction term shared by the followed noise and the re-sung lead's consonants.
inline float dictionFactor(float diction) noexcept {
    // Diction 0 gives 0.3, 0.5 gives 0.7, and 1 or more gives 1.1; negative values stay at 0.3.
    return diction < 0.0f ? 0.3f : 0.8f * std::min(1.0f, diction) + 0.3f;
}

} // namespace

// The frames form a ring indexed by frame number modulo capacity. A request outside the stored
// span gets the nearest frame still held: with capacity 64 and newest 100, the oldest is 37, so
// asking for 20 returns frame 37 and asking for 120 returns frame 100.
const ArticFrame& LeadFrameView::frame(std::int64_t k) const noexcept {
    if (!holdsFrames())
        return kSilentFrame;
    const std::int64_t oldest = std::max<std::int64_t>(0, newest - capacity + 1);
    const std::int64_t i = std::clamp(k, oldest, newest);
    return frames[static_cast<std::size_t>(i % capacity)];
}

// Sets up the damped spring that process steps towards the target note. Up to 2.5 semitones the
// full time applies; wider distances shorten it, down to 0.3 of it. For 5 semitones and 80 ms the
// time is 40 ms and omega 65 per second. No overshoot means critical damping (2 omega); 14 cents
// gives 1.1 omega, and omega is the floor. As the distance is measured again on each call, the
// glide slows down while it closes in.
SingerPerformer::Glide SingerPerformer::glideFor(float distance, float ms, float overshootCents) noexcept {
    const float span = clampf(2.5f / std::max(std::fabs(distance), 0.01f), 0.3f, 1.0f);
    Glide g{};
    g.timeMs = std::max(12.0f, ms * span);
    g.omega = 2.6f / (g.timeMs * 0.001f);
    const float z = 1.0f - 0.45f * overshootCents / 14.0f;
    g.damping = z < 0.5f ? g.omega : 2.0f * g.omega * std::min(z, 1.0f);
    return g;
}

// The rate is stored before reset runs, because reset designs the tone filter with it.
void SingerPerformer::prepare(double rate) {
    sampleRate = rate;
    renderer.prepare(rate);
    leadVoice.prepare(rate);
    reset();
}

// The new persona has to be stored before reset, which takes the resting pitch, vibrato, breathing
// interval and all random seeds from it.
void SingerPerformer::setIdentity(const SingerIdentity& persona, const SourceIdentity* source) noexcept {
    identity = persona;
    renderer.setIdentity(source);
    reset();
}

// Returns to a silent singer whose random state depends on the identity alone, so the same events
// and contexts after a reset draw the same values again.
void SingerPerformer::reset() noexcept {
    queued = 0;

    phoneme = Phoneme::SIL;
    voicing = 0.0f;
    tract = -1;
    vowelWeights = {1.0f, 0.0f, 0.0f};
    vowels = {2, 2, 2};
    releaseMs = 90.0f;
    attackMs = 40.0f;

    delay = 0.0f;
    lateSamples = 0.0f;
    answerDelay = 0.0f;
    silent = true;

    noteOn = false;
    legato = false;
    // With no note yet, the pitch rests halfway through the comfortable range.
    const float middle = static_cast<float>((identity.range.comfortLow + identity.range.comfortHigh) / 2);
    pitch = middle;
    targetNote = middle;
    pitchVelocity = 0.0f;
    deviations = NoteDeviations{};
    noteLevel = 1.0f;
    noteAge = 0.0f;
    noteCount = 0;

    drift = jitter = wobble = 0.0f;
    leadFollowCents = followedTuning = 0.0f;
    leadCentsBand = Biquad{};
    // A rate of zero makes the next re-sung call design the band filter afresh.
    leadCentsBandRate = 0.0f;
    vowelBins.fill(0.0f);
    hissTimer = 0.0f;
    followLevel = 0.0f;
    // Starting at the persona's own phase keeps singers who reset together from swinging in step.
    vibratoPhase = identity.vibratoPhase;
    vibratoRate = identity.vibratoRateHz;
    vibratoDepth = 0.0f;
    level = 0.0f;
    sounding = false;
    expressionLevel = 0.7f;
    breathing = Breathing::Singing;
    staggerGain = 1.0f;
    staggerTimer = breathTimer = unvoicedLeadTimer = 0.0f;
    breathCounter = 0;
    staggerSeconds = BreathModel::staggerInterval(identity, 0);
    pitchErrorCents = latenessMs = 0.0f;

    const std::uint64_t hash = identity.hash;
    random = splitmix(splitmix(combine(hash, kPerformerTag))) | 1ull;
    renderer.reset(splitmix(combine(hash, kVoiceTag)));
    leadVoice.reset(splitmix(combine(hash, kLeadVoiceTag)));
    // Matches the tilt singFromLead computes at power 0.5. The applied values are remembered so
    // that the colour is set again there only after a real change.
    colourTilt = 3.0f * identity.colour;
    colourKind = VoiceKind::Men;
    colourShout = 0.0f;
    leadVoice.setColour(hash, colourTilt, colourKind, 0.0f);
    smoothedShift = 0.0f;
    // Taken from the hash, not from the running generator, so it is the same after every reset. A
    // unit value of 0.75 gives 0.0225, a tract factor of 1.0225.
    tractOffset_ = (2.0f * unit(splitmix(combine(hash, kTractTag))) - 1.0f) * 0.045f;

    tone = VoiceTone::Natural;
    toneEq.set(tone, toneKind, sampleRate);
    for (auto& s : toneEq.sections)
        s.reset();
    formantShift = 1.0f;
    breathScale = 1.0f;
}

// Inserts from the back, moving later events up one place. The comparison is strict, so events
// with equal times keep the order they were pushed in, which matters when a note and its phoneme
// share a time. A full queue refuses the event and returns false.
bool SingerPerformer::pushEvent(const PerformanceEvent& event) noexcept {
    if (queued >= kQueueSize)
        return false;
    auto i = static_cast<std::size_t>(queued);
    while (i > 0 && queue[i - 1].time > event.time) {
        queue[i] = queue[i - 1];
        --i;
    }
    queue[i] = event;
    ++queued;
    renderer.wake();
    return true;
}

// Fades out instead of cutting: the level is left alone and falls over the next process calls. The
// queue is emptied so that no waiting note can reopen the gate.
void SingerPerformer::silence() noexcept {
    queued = 0;
    noteOn = false;
    voicing = 0.0f;
    releaseMs = 60.0f;
    phoneme = Phoneme::SIL;
    renderer.releaseNoise();
}

// The generator is rebuilt around the stored state for each draw, and the advanced state has to be
// written back or every draw would be the same.
float SingerPerformer::normal() noexcept {
    Xorshift64Star g{random};
    const float v = g.normal();
    random = g.state;
    return v;
}

// A random walk pulled back towards zero. Scaling the noise by the square root of dt keeps the
// long-term spread near s whatever the call length; with dt 0.01 and tau 1.6, the noise per step
// is about 0.11 s and the pull 0.6 percent. This holds while dt is well below tau, which is as
// short as 0.03 s for the jitter.
void SingerPerformer::wander(float& x, float s, float tau, float dt) noexcept {
    x += s * std::sqrt(2.0f * dt / tau) * normal() - dt * x / tau;
}

// Notes and releases steer pitch and the note gate, while phonemes steer voicing, tract, noises
// and the attack and release times. With recorded units and no followed lead, both are needed:
// outside a drone section, a held note without voicing keeps the gate shut.
void SingerPerformer::applyEvent(const PerformanceEvent& e, const PerformerContext& ctx) noexcept {
    switch (e.type) {
    case PerformanceEvent::Type::Note:
        deviations = e.deviations;
        noteLevel = e.noteLevel;
        targetNote = e.note;
        // A singer still clearly audible moves on from the current pitch. A legato note also keeps
        // its age, so the vibrato does not fade in again.
        if (noteOn && level > 0.25f) {
            // Glide from where the pitch is.
            legato = e.legato;
            if (!e.legato) {
                noteAge = 0.0f;
                ++noteCount;
            }
        } else {
            // From near silence the pitch starts below the note by the scoop: note 60 with 30
            // cents starts at 59.7, at rest, and glides up.
            pitch = e.note - e.deviations.scoopCents / 100.0f;
            pitchVelocity = 0.0f;
            legato = false;
            noteAge = 0.0f;
            ++noteCount;
        }
        noteOn = true;
        return;
    case PerformanceEvent::Type::Release:
        noteOn = false;
        releaseMs = e.releaseMs;
        return;
    case PerformanceEvent::Type::Breath:
        // A breath that falls into a held, voiced note is dropped.
        if (noteOn && voicing > 0.0f)
            return;
        renderer.triggerNoise(NoiseUnit::Breath, e.breathLevel, 1.0f, e.breathMs, e.key);
        return;
    case PerformanceEvent::Type::Phoneme:
        break;
    default:
        return; // not an event this performer knows
    }

    phoneme = e.phoneme;
    latenessMs = static_cast<float>(e.lateSamples * 1000.0 / sampleRate);
    const PhonemeInfo& info = phonemeInfo(e.phoneme);
    const PhonemeClass cls = info.phonemeClass;
    const bool vowel = cls == PhonemeClass::Vowel || cls == PhonemeClass::Diphthong;

    // Phonemes here only open or close the singer. Tract -1 leaves the vowel to the lead frames,
    // and no consonant noise is triggered.
    if (ctx.followLead || ctx.leadVoiceSource != nullptr) {
        // The vowel itself comes from the lead.
        if (cls == PhonemeClass::Silence || cls == PhonemeClass::Breath) {
            silent = true;
            releaseMs = e.releaseMs;
            tract = -1;
            voicing = 0.0f;
            return;
        }
        // An unvoiced consonant after a silence does not open the singer yet; the first voiced
        // phoneme does. Inside a phrase it leaves the singer open.
        if (info.voiced != 0)
            silent = false;
        if (vowel) {
            lateSamples = static_cast<float>(e.lateSamples);
            // A vowel sung out of near silence gets the note's own attack; one that continues a
            // sound takes 18 ms.
            attackMs = level < 0.1f ? deviations.attackMs : 18.0f;
        }
        tract = -1;
        voicing = silent ? 0.0f : 1.0f;
        return;
    }

    renderer.releaseNoise();
    // Strength 0 gives 0.5, 0.5 gives 0.85, and 1 or more gives 1.2; a negative strength counts as
    // 0.
    const float s = e.strength < 0.0f ? 0.5f : 0.5f + 0.7f * std::min(1.0f, e.strength);
    const bool noise = !e.noNoise && ctx.singOn == SingOn::Words && !ctx.droneSection;
    const auto kind = static_cast<NoiseUnit>(info.noise);
    const auto trigger = [&](float noiseLevel, float holdMs) {
        if (noise)
            renderer.triggerNoise(kind, noiseLevel * e.consonantLevel, e.consonantLength, holdMs, e.key);
    };

    switch (cls) {
    case PhonemeClass::Silence:
    case PhonemeClass::Breath:
        voicing = 0.0f;
        releaseMs = e.releaseMs;
        break;
    case PhonemeClass::Vowel:
    case PhonemeClass::Diphthong: {
        // Looks at the voicing the previous phoneme left behind, so it has to run before voicing
        // is set to 1.
        attackMs = voicing < 0.1f ? deviations.attackMs : 18.0f;
        voicing = 1.0f;
        tract = -1;
        const auto t = static_cast<std::uint8_t>(std::clamp(info.tract, 0, kTractCount - 1));
        vowels = {t, t, t};
        vowelWeights = {1.0f, 0.0f, 0.0f};
        lateSamples = static_cast<float>(e.lateSamples);
        break;
    }
    case PhonemeClass::LiquidGlide:
    case PhonemeClass::Nasal:
        // The consonant's tract overrides any vowel from the lead until a vowel sets it back to
        // -1.
        voicing = info.voicing;
        tract = info.tract;
        releaseMs = 40.0f;
        attackMs = 25.0f;
        lateSamples = static_cast<float>(e.lateSamples);
        break;
    case PhonemeClass::VoicedFricative:
        voicing = info.voicing;
        tract = info.tract;
        releaseMs = 40.0f;
        attackMs = 25.0f;
        trigger(0.42f * s, -1.0f);
        break;
    case PhonemeClass::UnvoicedFricative:
    case PhonemeClass::Sibilant:
        // The voice closes quickly under the noise. The tract is left as it was, so the fading
        // voice keeps its shape.
        voicing = 0.0f;
        releaseMs = 30.0f;
        trigger(s, -1.0f);
        break;
    case PhonemeClass::VoicedStop:
    case PhonemeClass::UnvoicedStop:
    case PhonemeClass::Affricate:
        // Voiced stops keep part of the voice under a weaker burst; unvoiced ones close it and use
        // the full strength.
        if (info.voiced != 0) {
            voicing = info.voicing;
            tract = info.tract;
            releaseMs = 20.0f;
            attackMs = 12.0f;
            trigger(0.45f * s, 24.0f);
        } else {
            voicing = 0.0f;
            releaseMs = 20.0f;
            trigger(s, -1.0f);
        }
        break;
    }
}

// Adding half a hop rounds to the nearest frame. With hop 256, block start 48000, delay 480 and
// latency 1024, the position is 46496, and 46624 / 256 gives frame 182. Positions before the start
// use frame 0, and a hop of zero counts as 1 to keep the division valid.
const ArticFrame& SingerPerformer::leadFrame(const PerformerContext& ctx, float withDelay) const noexcept {
    if (ctx.lead == nullptr)
        return kSilentFrame;
    const std::int64_t hop = std::max<std::int32_t>(1, ctx.lead->hop);
    const std::int64_t at = ctx.blockStart - static_cast<std::int64_t>(withDelay) - ctx.leadLatency + hop / 2;
    return ctx.lead->frame(std::max<std::int64_t>(0, at / hop));
}

// Chooses three tracts and their weights in order of priority: a consonant's tract, then the
// lead's vowel. A fixed SingOn vowel replaces either one, unless the lead is re-sung. If the lead
// is not clear enough, the last vowel is held.
void SingerPerformer::mixVowels(const ArticFrame& frame, const PerformerContext& ctx, float dt) noexcept {
    if (tract >= 0) {
        const auto t = static_cast<std::uint8_t>(std::min(tract, kTractCount - 1));
        vowels = {t, t, t};
        vowelWeights = {1.0f, 0.0f, 0.0f};
    } else if (!ctx.followLead) {
        if (frame.clarity > 0.3f) {
            vowels = frame.vowelTract;
            vowelWeights = frame.vowelWeight;
        }
    } else if (frame.clarity > 0.45f) {
        // The lead's three weighted tracts are spread over bins and smoothed with a 70 ms time
        // constant, so a changing vowel crosses over gradually instead of jumping. Tracts beyond
        // the bins are left out.
        std::array<float, kVowelBins> heard{};
        for (std::size_t j = 0; j < 3; ++j)
            if (frame.vowelTract[j] < kVowelBins)
                heard[frame.vowelTract[j]] += frame.vowelWeight[j];
        const float a = approach(dt, 0.07f);
        float sum = 0.0f;
        for (std::size_t b = 0; b < vowelBins.size(); ++b) {
            vowelBins[b] += a * (heard[b] - vowelBins[b]);
            sum += std::max(0.0f, vowelBins[b]);
        }
        // Picks the three strongest bins, each once. Weights are shares of the sum of all bins, so
        // they can add up to less than 1: bins 0.5, 0.3, 0.1 and 0.1 give 0.5, 0.3 and 0.1.
        // Starting the search below zero lets an empty bin fill a place, and the test on the sum
        // avoids dividing by nothing.
        if (sum > 1e-4f) {
            std::array<bool, kVowelBins> taken{};
            for (std::size_t r = 0; r < 3; ++r) {
                std::size_t best = 0;
                float bestValue = -1.0f;
                for (std::size_t b = 0; b < vowelBins.size(); ++b) {
                    const float v = std::max(0.0f, vowelBins[b]);
                    if (!taken[b] && v > bestValue) {
                        best = b;
                        bestValue = v;
                    }
                }
                taken[best] = true;
                vowels[r] = static_cast<std::uint8_t>(best);
                vowelWeights[r] = bestValue / sum;
            }
        }
    }
    if (ctx.leadVoiceSource == nullptr && ctx.singOn != SingOn::Words) {
        const std::uint8_t t = kSingOnTract[singOnIndex(ctx.singOn)];
        vowels = {t, t, t};
        vowelWeights = {1.0f, 0.0f, 0.0f};
    }
}

void SingerPerformer::followNoise(const ArticFrame& frame, const PerformerContext& ctx, float dt) noexcept {
    // The zeros have to be sent, or noise followed earlier would keep its last level. followLevel
    // can stay as it is, since process does not read it in these cases.
    if (!ctx.followLead || ctx.leadVoiceSource != nullptr || ctx.droneSection) {
        renderer.followNoise(0.0f, 0.0f);
        return;
    }
    const float reference = std::max(1e-4f, ctx.leadReference);
    const auto gate = [](float r) {
        // Shuts at 30 dB below the reference and is fully open at 18 dB below; 24 dB below gives
        // one half. This keeps the lead's quiet background out of the choir.
        return smoothstep(clamp01((20.0f * std::log10(std::max(r, 1e-6f)) + 30.0f) / 12.0f));
    };
    const float rS = frame.sBand / reference;
    const float rH = frame.shBand / reference;
    // Full up to clarity 0.2 and gone at 0.5, so the brightness of a clear vowel is not copied as
    // a hiss.
    const float unvoiced = 1.0f - smoothstep(clamp01((frame.clarity - 0.2f) / 0.3f));
    const float human = clamp01(ctx.macros.human);
    const bool open = ctx.active && ctx.singOn == SingOn::Words && frame.phoneme != Phoneme::BREATH;
    const float common =
        open ? dictionFactor(ctx.macros.diction) * ((identity.consonantStrength - 1.0f) * human + 1.0f) : 0.0f;
    float levelS = rS * gate(rS) * unvoiced * common;
    float levelSh = 0.8f * rH * gate(rH) * unvoiced * common;
    // A hiss that goes on too long fades: the lead is likely holding a noise the choir should not copy.
    hissTimer = levelS + levelSh > 0.01f ? hissTimer + dt : std::max(0.0f, hissTimer - 4.0f * dt);
    // After 0.29 s of hiss the fade has reached about 0.37. The timer runs back four times as fast
    // as it fills, so a short gap does not restore the full allowance.
    if (hissTimer > 0.22f) {
        const float fade = std::exp(-(hissTimer - 0.22f) / 0.07f);
        levelS *= fade;
        levelSh *= fade;
    }
    renderer.followNoise(levelS, levelSh);

    // Opens between clarity 0.3 and 0.55, rising faster than it falls. It becomes the level gate
    // for a followed lead, so this method has to run before the level step of process.
    const float target = smoothstep(clamp01((frame.clarity - 0.3f) * 4.0f));
    followLevel += approach(dt, target > followLevel ? 0.012f : 0.035f) * (target - followLevel);
}

// Cycles through singing, 0.12 s of fading, 0.26 s of breath and 0.15 s of return. It affects the
// sound through staggerGain, which process multiplies into the level target on the next call.
void SingerPerformer::breathe(const PerformerContext& ctx, const ArticFrame& frame, float target,
                              float dt) noexcept {
    const bool resing = ctx.leadVoiceSource != nullptr;
    switch (breathing) {
    case Breathing::Singing: {
        staggerGain = 1.0f;
        if (resing && frame.clarity <= 0.4f && !ctx.droneSection)
            unvoicedLeadTimer += dt;
        else
            unvoicedLeadTimer = 0.0f;
        // When the lead is re-sung, only its clear stretches count as singing. Short gaps merely
        // pause the stagger timer; a real rest or 0.4 s without a clear lead restarts it, as the
        // singer could breathe there.
        const bool singing = level > 0.3f && (!resing || ctx.droneSection || frame.clarity > 0.4f);
        if (singing) {
            staggerTimer += dt;
            if (ctx.staggerAllowed && ctx.macros.breath > 0.02f && staggerTimer > staggerSeconds)
                breathing = Breathing::BreathingOut;
        } else if ((target <= 0.0f && level < 0.05f && staggerTimer > 0.0f) ||
                   (resing && unvoicedLeadTimer > 0.4f)) {
            staggerTimer = 0.0f;
            staggerSeconds = BreathModel::staggerInterval(identity, static_cast<std::uint32_t>(breathCounter));
        }
        break;
    }
    case Breathing::BreathingOut:
        staggerGain -= dt / 0.12f;
        if (staggerGain <= 0.0f) {
            staggerGain = 0.0f;
            breathing = Breathing::Breath;
            breathTimer = 0.0f;
            // Sent once, on the change of state, so that the breath is not triggered again on each
            // call while the gain is zero.
            renderer.triggerNoise(NoiseUnit::Breath, 0.5f * ctx.macros.breath * identity.breathNeed, 1.0f, 200.0f,
                                  static_cast<unsigned>(breathCounter));
        }
        break;
    case Breathing::Breath:
        breathTimer += dt;
        if (breathTimer >= 0.26f)
            breathing = Breathing::ComingBack;
        break;
    case Breathing::ComingBack:
        staggerGain += dt / 0.15f;
        if (staggerGain >= 1.0f) {
            staggerGain = 1.0f;
            breathing = Breathing::Singing;
            staggerTimer = 0.0f;
            // Counted before the next interval is asked for, so that the interval belongs to the
            // new breath.
            ++breathCounter;
            staggerSeconds = BreathModel::staggerInterval(identity, static_cast<std::uint32_t>(breathCounter));
        }
        break;
    }
}

// Translates persona, macros and expression into one control frame for the unit renderer. The
// frame stays constant for the whole call, even when it is split into several renderer blocks.
void SingerPerformer::singFromUnits(float* out, int n, const PerformerContext& ctx, float f0,
                                    float dynamic) noexcept {
    const float human = clamp01(ctx.macros.human);
    const float loose = clamp01(ctx.macros.looseness);
    const float power = ctx.macros.power;
    VoiceFrame v;
    v.f0 = f0;
    v.amplitude = level;
    // Power sets the base, and expression above or below 0.6 moves it: power 0.5, dynamic 0.8 and
    // persona dynamics 1 give 0.62. The floor of 0.22 applies only if the power itself is above
    // it, so a very soft setting stays soft.
    float effort = clamp01(power + 0.6f * (dynamic - 0.6f) * identity.dynamics);
    if (effort < 0.22f && power > 0.22f)
        effort = 0.22f;
    v.effort = effort;
    // Power below 0.5 adds breath, above it takes some away. The tone's scale comes after the
    // clamp, so it can lift the result past 1.
    v.breathiness = clamp01((0.4f * human + 0.6f) * identity.breathiness + 0.5f * (0.5f - power)) * breathScale;
    v.brightness = identity.colour * (0.5f + 0.5f * human);
    for (std::size_t j = 0; j < 3; ++j) {
        v.vowelWeights[j] = vowelWeights[j];
        v.vowels[j] = vowels[j];
    }
    v.formantScale = identity.tractScale * ctx.sectionFormant * formantShift;
    v.f1Scale = identity.f1Scale;
    v.f2Scale = identity.f2Scale;
    v.f3Scale = identity.f3Scale;
    // Adds in decibels around a dynamic of 0.7: 0.9 gives +4 dB. At human 0, half of the singer's
    // level offset still applies.
    v.gain = std::pow(10.0f, (20.0f * (dynamic - 0.7f) + (0.5f + 0.5f * human) * identity.levelDb) / 20.0f);
    v.glideMs = (0.5f * loose + 0.8f) * (14.0f * (1.0f - identity.softness) + 14.0f);
    for (int o = 0; o < n; o += UnitRenderer::kMaxBlock)
        renderer.render(out + o, std::min(UnitRenderer::kMaxBlock, n - o), v);
}

// Has the lead voice sing at this singer's pitch with its own formants and colour, then adds any
// noise of the unit renderer. process calls it only when a lead source is set, because the pointer
// is used without a check.
void SingerPerformer::singFromLead(float* out, int n, const PerformerContext& ctx, float f0,
                                   int captureAt) noexcept {
    const PerformanceMacros& m = ctx.macros;
    const float human = clamp01(m.human);
    const float power = clamp01(m.power);
    const float gain = std::pow(10.0f, (0.5f + 0.5f * human) * identity.levelDb / 20.0f);
    const std::size_t kind = kindIndex(ctx.voiceKind);
    const float dt = static_cast<float>(n / sampleRate);

    // The shift is smoothed over 0.1 s so that a leap between lead and singer does not make the
    // formants jump. An octave up raises them by 2^0.04, about 2.8 percent, and wider shifts add
    // nothing more.
    smoothedShift += approach(dt, 0.1f) * (leadVoice.shiftSemitones() - smoothedShift);
    const float transpose = std::exp2(0.04f * clampf(smoothedShift, -12.0f, 12.0f) / 12.0f);
    const float formants = formantShift * transpose * ctx.sectionFormant * (1.0f + tractOffset_) * identity.tractScale;

    LeadVoice::Control c;
    c.pitchHz = f0;
    // Power moves the voiced part from -3 dB at 0 to +3 dB at 1.
    c.voicedGain = level * gain * std::pow(10.0f, 6.0f * (power - 0.5f) / 20.0f);
    const bool consonants = ctx.active && noteOn && !ctx.droneSection;
    // Consonants do not pass through level, so staggerGain is applied here directly; without it
    // they would sound on during a staggered breath.
    c.unvoicedGain = consonants ? gain * staggerGain * (1.0f + (identity.consonantStrength - 1.0f) * human) *
                                      dictionFactor(m.diction) * ctx.sizeGain
                                : 0.0f;
    // The lead's own formant scale is divided out, with a floor of 0.5 that keeps the division
    // bounded.
    c.formantRatio = formants * kLeadFormant[kind] / std::max(0.5f, ctx.leadFormantScale);
    c.delay = std::max(static_cast<float>(-0.01 * sampleRate), delay);
    c.jitter = 0.002f * human + 0.0015f;
    c.breathiness = kLeadBreath[kind] * (1.5f * identity.breathiness + 0.7f) * clampf(1.2f - 0.6f * power, 0.5f, 1.2f) *
                    breathScale;
    c.sustain = ctx.droneSection ? 1 : 0;
    c.singOn = static_cast<std::uint8_t>(ctx.singOn);
    c.voiceKind = static_cast<std::uint8_t>(ctx.voiceKind);
    c.formantScale = formants;
    c.holdSeconds = 0.16f;
    c.holdLevel = 0.4f;

    const float tilt = 3.0f * identity.colour + 10.0f * (power - 0.5f);
    // Compared with the last applied tilt, not the last call's, so slow movement adds up until it
    // passes 0.25. Raising power by 0.03 adds 0.3 and is enough.
    if (std::fabs(tilt - colourTilt) > 0.25f || ctx.voiceKind != colourKind || ctx.shout != colourShout) {
        colourTilt = tilt;
        colourKind = ctx.voiceKind;
        colourShout = ctx.shout;
        leadVoice.setColour(identity.hash, tilt, ctx.voiceKind, power * ctx.shout);
    }
    leadVoice.render(out, n, ctx.blockStart, ctx.leadLatency, *ctx.leadVoiceSource, c);

    // Consonant and breath noises of the unit renderer sound on top of the re-sung lead.
    renderer.followNoise(0.0f, 0.0f);
    if (!renderer.noiseActive())
        return;
    VoiceFrame v;
    v.f0 = f0;
    // No voiced part is asked for, as the lead voice already sings it; pitch and vowels are still
    // filled in for the renderer.
    v.amplitude = 0.0f;
    v.effort = m.power;
    v.breathiness = 0.2f;
    v.brightness = 0.0f;
    for (std::size_t j = 0; j < 3; ++j) {
        v.vowelWeights[j] = vowelWeights[j];
        v.vowels[j] = vowels[j];
    }
    v.glideMs = 18.0f;
    std::array<float, UnitRenderer::kMaxBlock> noise{};
    for (int o = 0; o < n; o += UnitRenderer::kMaxBlock) {
        const int count = std::min(UnitRenderer::kMaxBlock, n - o);
        renderer.render(noise.data(), count, v);
        for (int i = 0; i < count; ++i)
            out[o + i] += noise[static_cast<std::size_t>(i)];
        if (captureAt >= 0) {
            // Keeps the copy inside the span process reserved and cleared. If no noise is active,
            // that span remains zero.
            const int room = std::min(count, kCaptureSize - captureAt - o);
            if (room > 0)
                std::copy(noise.begin(), noise.begin() + room, capture.begin() + captureAt + o);
        }
    }
}

// Renders n samples into out and advances the singer by the same time. The step order matters:
// events change the targets, the delay selects the lead frame, and vowel, pitch and level are
// derived from that frame before the voice renders.
void SingerPerformer::process(float* out, int n, const PerformerContext& ctx) noexcept {
    if (out == nullptr || n <= 0)
        return;
    const float dt = static_cast<float>(n / sampleRate);
    const bool resing = ctx.leadVoiceSource != nullptr;

    // 1. Reserve this call's capture samples.
    int captureAt = -1;
    if (capturing) {
        const int count = std::min(n, kCaptureSize);
        // A block that does not fit at the end starts again at the front, so its samples stay
        // contiguous.
        if (capturePosition < 0 || capturePosition + count > kCaptureSize)
            capturePosition = 0;
        captureAt = capturePosition;
        std::fill_n(capture.begin() + captureAt, count, 0.0f);
        capturePosition += count;
    }

    // 2. Due events, in time order.
    const std::int64_t end = ctx.blockStart + n;
    while (queued > 0 && queue[0].time < end) {
        // Copied out first, because moving the queue down overwrites the front entry. An event
        // anywhere in the block takes effect for the whole block.
        const PerformanceEvent e = queue[0];
        std::copy(queue.begin() + 1, queue.begin() + queued, queue.begin());
        --queued;
        applyEvent(e, ctx);
    }

    // 3. Tone.
    if (ctx.tone != tone || (ctx.tone != VoiceTone::Natural && ctx.voiceKind != toneKind)) {
        // Voice kind matters only for tones other than Natural, so a change of kind under Natural
        // does not set the filter again.
        tone = ctx.tone;
        toneKind = ctx.voiceKind;
        toneEq.set(tone, toneKind, sampleRate);
        const ToneSettings settings = toneSettings(tone, toneKind);
        formantShift = settings.formantShift;
        breathScale = settings.breathScale;
    }

    // 4. The lead frame the singer listens to, through its slewed delay.
    const float wanted = lateSamples + answerDelay;
    // The delay may move by a quarter sample per sample, 16 for a block of 64.
    float step = 0.25f * static_cast<float>(n);
    if (resing) {
        const ArticFrame& before = leadFrame(ctx, delay);
        // In the re-sung voice a moving delay bends the pitch, so the limit is 3 percent, about
        // half a semitone. While the lead is quiet and unclear at the old position, -1 stands for
        // jumping straight to the wanted delay.
        step = before.clarity < 0.2f && before.rms < 0.05f * ctx.leadReference ? -1.0f : 0.03f * static_cast<float>(n);
    }
    delay = step < 0.0f ? wanted : delay + clampf(wanted - delay, -step, step);
    const ArticFrame& frame = leadFrame(ctx, delay);

    // 5. Idle.
    const bool wantsToSound = resing ? (noteOn && ctx.active)
                                     : (ctx.followLead && ctx.active && frame.rms > 0.02f * ctx.leadReference);
    // Idle only once every tail has ended: no queued event, no level, both renderers at rest and
    // no breath under way. The vibrato phase runs on so that a later entry does not depend on a
    // frozen phase.
    if (queued == 0 && level <= 1e-5f && !wantsToSound && (voicing == 0.0f || ctx.followLead || resing) &&
        renderer.isIdle() && leadVoice.idle() && breathing == Breathing::Singing) {
        std::fill_n(out, n, 0.0f);
        vibratoPhase += dt * vibratoRate;
        vibratoPhase -= std::floor(vibratoPhase);
        renderer.followNoise(0.0f, 0.0f);
        followLevel = 0.0f;
        return;
    }

    // 6, 7. Vowel and noise.
    mixVowels(frame, ctx, dt);
    followNoise(frame, ctx, dt);

    // 8. Expression and pitch.
    const PerformanceMacros& m = ctx.macros;
    const float human = clamp01(m.human);
    const float loose = clamp01(m.looseness);
    // Expression blends from the set intensity to the lead's loudness: intensity 0.6, loudness 0.9
    // and expression 0.5 aim at 0.75. When the lead falls silent the last value is held, except at
    // expression 0, where it settles on the intensity.
    if (frame.clarity > 0.3f || frame.loudness > 0.05f)
        expressionLevel += approach(dt, 0.06f) *
                           (ctx.intensity + (frame.loudness - ctx.intensity) * ctx.expression - expressionLevel);
    else if (!(ctx.expression > 0.0f))
        expressionLevel += approach(dt, 0.06f) * (ctx.intensity - expressionLevel);
    const float dynamic = clamp01(deviations.loudness * expressionLevel * noteLevel);

    const Glide glide = glideFor(targetNote - pitch, legato ? deviations.settleMs : deviations.scoopMs,
                                 deviations.overshootCents);
    // Two half steps, each updating velocity before position, keep the spring steadier in long
    // blocks than one full step would.
    const float h = 0.5f * dt;
    const float w2 = glide.omega * glide.omega;
    const float va = pitchVelocity + h * (w2 * (targetNote - pitch) - glide.damping * pitchVelocity);
    const float pa = pitch + h * va;
    const float vb = va + h * (w2 * (targetNote - pa) - glide.damping * va);
    pitch = pa + h * vb;
    pitchVelocity = vb;

    wander(drift, identity.driftCents * (1.6f * loose + 0.6f) * (0.5f + 0.5f * human) * (1.0f + 2.0f * m.raggedness),
           1.6f, dt);
    // Drift, jitter and wobble draw from the same generator, so changing their order or skipping
    // one changes all later values.
    wander(jitter, (5.0f / 5.5f) * identity.driftCents * (0.5f + 0.5f * human), 0.03f, dt);
    wander(wobble, (0.7f * human + 0.3f) * identity.vibratoWobble, 0.5f, dt);
    // The limit keeps vibrato rate within 7.2 percent and depth within 21 percent of the note's
    // values.
    wobble = clampf(wobble, -0.6f, 0.6f);

    vibratoRate = deviations.vibratoRateHz * (1.0f + 0.12f * wobble);
    vibratoPhase += vibratoRate * dt;
    vibratoPhase -= std::floor(vibratoPhase);
    // With an onset of 300 ms the vibrato is at half depth at 450 ms and full at 600 ms.
    const float fadeIn = smoothstep(clamp01((noteAge * 1000.0f - deviations.vibratoOnsetMs) / 300.0f));
    vibratoDepth = deviations.vibratoDepthCents * (1.0f + 0.35f * wobble) * fadeIn;
    const float vibrato = std::sin(2.0f * std::numbers::pi_v<float> * vibratoPhase) * vibratoDepth;
    noteAge += dt;

    float heard = 0.0f;
    if (frame.clarity > 0.3f) {
        const float limit = resing ? 150.0f : 70.0f;
        heard = clampf(frame.cents, -limit, limit);
    }
    float follow = ctx.pitchFollow;
    float followTime = 0.04f;
    if (resing) {
        // Without copied runs, deviations up to 30 cents pass in full and those from 70 cents are
        // ignored; 50 cents are halved to 25. Small inflections follow the lead while slides and
        // ornaments do not.
        if (!ctx.copyRuns)
            heard = clampf((1.0f - smoothstep(clamp01((std::fabs(heard) - 30.0f) / 40.0f))) * heard, -30.0f, 30.0f);
        // The lead's vibrato is the singer's own business: take out the vibrato-rate part of its deviation.
        const float callRate = static_cast<float>(sampleRate / n);
        // The filter sees one value per call, so its rate is calls per second: 750 for blocks of
        // 64 at 48000. It is designed again when that rate changes by more than 1, and its centre
        // stays below half the rate.
        if (leadCentsBandRate <= 0.0f || std::fabs(callRate - leadCentsBandRate) > 1.0f) {
            leadCentsBand.c = BiquadCoefs::bandPass(callRate, std::min(5.5f, 0.49f * callRate), 0.9f);
            leadCentsBandRate = callRate;
        }
        heard -= 0.8f * leadCentsBand.process(heard);
        leadCentsBand.flush();
        follow = clamp01(2.9f * ctx.pitchFollow);
        if (ctx.copyRuns)
            followTime = 0.015f;
    }
    // An unclear lead sets the heard deviation to zero, and the smoothing eases the pitch back
    // instead of snapping it.
    leadFollowCents += approach(dt, followTime) * (heard * follow - leadFollowCents);

    float tuning = 0.0f;
    if (ctx.followExpression) {
        // Tuning arrives in hundredths of a cent, so 150 means 1.5 cents. The last value holds
        // while the lead is unclear.
        if (frame.clarity > 0.3f)
            followedTuning += approach(dt, 0.3f) * (static_cast<float>(frame.tuning) / 100.0f - followedTuning);
        tuning = followedTuning;
    }
    // All deviations add up in cents on top of the gliding note; note 69 with none of them gives
    // 440 Hz.
    const float cents = tuning + vibrato + drift + deviations.pitchCents + jitter + leadFollowCents;
    const float f0 = 440.0f * std::exp2((pitch + cents / 100.0f - 69.0f) / 12.0f);
    pitchErrorCents = (pitch - targetNote) * 100.0f + cents;

    // 9. Level.
    float gate = 0.0f;
    // A re-sung lead or a drone is open for the whole note. Otherwise the phoneme's voicing
    // decides, or the lead's clarity when it is followed. With no note the gate is shut.
    if (noteOn) {
        if (resing || ctx.droneSection)
            gate = 1.0f;
        else if (!ctx.followLead)
            gate = voicing;
        else
            gate = silent ? 0.0f : followLevel;
    }
    const float target = gate * staggerGain;
    const float ms = target > level ? (resing ? 6.0f : attackMs) : releaseMs;
    // Dividing by 3 makes the given time the point where about 95 percent of the way is done: 40
    // ms uses a time constant of 13.3 ms. Times below 4 ms count as 4.
    level += approach(dt, std::max(ms, 4.0f) / 3.0f * 0.001f) * (target - level);
    // An exponential fade never quite reaches zero, so the rest is cut off.
    if (level < 1e-5f && target <= 0.0f)
        level = 0.0f;
    sounding = level > 0.3f;

    // 10. Staggered breathing.
    breathe(ctx, frame, target, dt);

    // 11, 12. The voice.
    if (resing)
        singFromLead(out, n, ctx, f0, captureAt);
    else
        singFromUnits(out, n, ctx, f0, dynamic);

    // 13. Tone.
    toneEq.processInPlace(out, n);
    toneEq.flush();
}

} // namespace quillmora
