#pragma once

// What turns an analysed part into something a neural singer can sing, and what turns the singer's raw 48 kHz
// output back into the part as heard.
//
// Preparation decides what the singer sings: the lead's words laid onto the slot's own timing (and gated to
// where the lead really sings), a slowly moving sustained vowel for the non-word "Sing On" settings, or the
// content of the slot's own guide. It also derives the pitch at 100 frames a second, the seed, the quiet frames
// that need not be sung and the per-singer tuning switches. Shaping brings the raw output to the guide's rate,
// length and loudness, bends its envelope toward the guide (tone formants, vowel shaping, a made part's
// timbre), runs the tone's equaliser, removes hiss between the harmonics, cuts air, restores the level, mutes
// the performer's rests and mixes in the performer's own inhalations.
//
// Preparation runs on pool workers, one part per task: a task writes only its own table entry and its own
// slot's request entry; the lead tables are built before and only read, and the content of silence is made
// once under a guard. Shaping touches only its own buffers.

#include "engine/PhrasePrerender.h"
#include "params/EngineParams.h"
#include "studio/AiSinger.h"
#include "studio/SlotAnalysis.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quillmora::studio {

class StudioVoices;
struct StudioProgress;

inline constexpr std::uint64_t kVowelHashConstant = 0xf81aa490ed5cf810ull;
inline constexpr std::uint64_t kSeedHashConstant = 0x3e237ad53e79535eull;
inline constexpr double kContentRate = 50.0; // content frames a second

// Per content frame of the lead: its loudest 5 ms value, whether the lead sings there, and the frame whose
// content stands in for it.
struct LeadTables {
    std::vector<float> framePeak;
    std::vector<std::uint8_t> leadGate;
    std::vector<std::int32_t> sourceFrame;
    float threshold = -34.03f;
};
LeadTables buildLeadTables(const std::vector<float>& leadLoudness, int contentFrames);

// The number after ",<name>:" in a comma list ("alto_a:3,tenor_b:1.5"), held to lo..hi; `fallback` when the
// list is empty or "-", lacks the name, or the number is not finite.
float perSingerValue(const std::string& list, const std::string& name, float lo, float hi, float fallback = 0.0f);
// The switch lists' limits in dB.
inline constexpr float kMaxDehissDb = 40.0f;
inline constexpr float kMaxAirCutDb = 40.0f;

// What the shaping of the sung audio reads.
struct AiShaping {
    double rate = 48000.0; // the guide's rate
    std::uint8_t tone = 0;
    bool vowelShape = false;
    std::uint64_t choirSeed = 0;
    float contemporary = 0.0f;
    const PrerenderResult::Request* request = nullptr; // the gated copy when one was made
    float airCut = 0.0f; // dB
    float dehiss = 0.0f; // dB
    std::vector<std::uint8_t> quietFlags; // per 10 ms frame: nothing to sing around it
    std::vector<double> guideRms;         // per 10 ms
    std::int64_t guideSamples = 0;
    bool leadWords = false;
    bool vowels = false;
    bool breaths = false;
    std::unique_ptr<PrerenderResult::Request> gatedRequest;
    double contentLag = 0.0; // seconds added to the lead time when reading lead content
    double vowelStart = 0.0;
    const float* vowelTable = nullptr; // rows of 768
    int vowelCount = 0;
};

// One AI-sung part: what the singer consumes, what shaping reads, and why the singing failed.
struct AiPrep : AiSinger::Part {
    AiShaping shaping;
    std::string error;
    const PrerenderResult::Request* received = nullptr; // the slot's request before gating
};

// A request holds what the AI parts read of it.
bool usableRequest(const PrerenderResult::Request* r) noexcept;
// Whether the request's performer is quiet (level below 0.01, or resting) at curve frame p.
bool requestQuietAt(const PrerenderResult::Request& r, std::size_t p) noexcept;

// Everything the preparation reads, fixed for one render.
struct AiPrepContext {
    const std::vector<Part>* parts = nullptr;
    const PhraseCache* guides = nullptr;
    const StudioVoices* voices = nullptr;
    const std::vector<SingerInfo>* singers = nullptr;
    RequestTable* requests = nullptr; // a part's slot entry moves to its gated copy
    EngineParams params;
    const std::vector<float>* content = nullptr; // the lead's content, 768 a frame
    int contentFrames = 0;
    const LeadTables* tables = nullptr;
    const std::vector<float>* leadLoudness = nullptr;
    bool breathsOn = true;
    StudioProgress* progress = nullptr;
    float contemporary = 0.0f;
};

// The prepared parts of one render, one entry per part index, and the content of silence made on demand.
class AiPreparation {
public:
    explicit AiPreparation(AiPrepContext context);
    // Gives every slot whose request was gated its received request back, so that the table never points
    // into a dropped preparation.
    ~AiPreparation();
    AiPreparation(const AiPreparation&) = delete;
    AiPreparation& operator=(const AiPreparation&) = delete;

    // Part i's preparation, made on the first call that can make one and kept; null when the part cannot be
    // sung by the AI singer (singer unknown to it, no guide, or a guide whose content has no frames).
    AiPrep* prepare(int i);
    AiPrep* get(int i) noexcept { return table_[static_cast<std::size_t>(i)].get(); }
    const AiPrep* get(int i) const noexcept { return table_[static_cast<std::size_t>(i)].get(); }
    // Forgets part i's preparation (its singing gave nothing).
    void drop(int i) noexcept;
    int size() const noexcept { return static_cast<int>(table_.size()); }
    const AiPrepContext& context() const noexcept { return context_; }
    const std::vector<float>& silence();

private:
    AiPrepContext context_;
    std::vector<std::unique_ptr<AiPrep>> table_;
    std::once_flag silenceOnce_;
    std::vector<float> silence_;
};

// The AI pitch (Hz per 10 ms, 0 unvoiced) of `count` frames from a part's mel-frame pitch.
std::vector<float> aiPitch(const std::vector<float>& f0, std::size_t count);
// Guide RMS per 10 ms at `rate`: n / hop + 1 values.
std::vector<double> guideRmsOf(const std::vector<float>& guide, double rate);

// Shapes raw 48 kHz output for a part: `levelled` at the guide's rate and length following its loudness,
// `shaped` with the envelope, equaliser, de-hiss and air cut applied. `timbre` (may be null) is added to the
// correction when it holds 128 values per mel frame.
void shapeAiVoice(const std::vector<float>& audio, const Part& part, const AiShaping& shaping,
                  std::vector<float>& levelled, std::vector<float>& shaped, const std::vector<float>* timbre);
// The finished part: shapeAiVoice, then the level of `levelled`, then the breath step (printed with `profile`).
std::vector<float> shapeSungPart(const std::vector<float>& audio, const Part& part, const AiShaping& shaping,
                                 const std::vector<float>* timbre, bool profile);
// Mutes where the performer rests and adds its inhalation pieces; `offset` is the part's sample index of x[0].
// Returns (seconds muted, seconds of inhalation added).
std::pair<double, double> aiBreaths(std::vector<float>& x, const AiShaping& shaping, std::int64_t offset);
// The de-hiss pass alone (gain `dehissDb` above 8 kHz and between harmonics from 1.5 kHz).
void dehissVoice(std::vector<float>& x, double rate, const std::vector<float>& f0, int frames, float dehissDb);
// The air cut alone: a high shelf of -airCutDb at min(0.49 rate, 6000) Hz.
void cutAir(std::vector<float>& x, double rate, float airCutDb);

} // namespace quillmora::studio
