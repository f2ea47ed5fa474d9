#pragma once

// The real-time choir: one object that owns everything the audio thread needs to turn a lead vocal, MIDI and
// the host transport into a staged choir. It holds the lead analysis, the conducting state, 96 singer
// performers (four sections of 24 seats), the stage with the choir's spatial renderer (100 slots: the singers
// and four section body layers) and the lead's own renderer, the output storage, the slots through which
// control threads hand it banks, performances and phrase caches, and the debug snapshot the editor reads.
//
// Threads: construction, `prepare`, `reset` and destruction run on a control thread while no block runs.
// During playback only the audio thread touches the engine, except for the hand-over operations (publishing
// through the swaps, `collectGarbage`, the singer-offset commands), `getDebug`, and reading `cacheMatches`.
// All storage is sized in `prepare`; nothing the audio thread runs afterwards allocates, frees, locks or waits.
//
// The engine is large (96 performers inline, about two megabytes): always create it on the heap.

#include "analysis/Biquad.h"
#include "analysis/PhonemeTimeline.h"
#include "analysis/VocalAnalyzer.h"
#include "engine/EngineDebug.h"
#include "engine/PhraseCache.h"
#include "engine/PrerenderedSinger.h"
#include "engine/RealtimeSwap.h"
#include "engine/SingerCommands.h"
#include "harmony/CapturedPerformance.h"
#include "harmony/ChoirHarmonyEngine.h"
#include "harmony/ChordInference.h"
#include "harmony/Divisi.h"
#include "harmony/KeyScale.h"
#include "harmony/SidechainChordDetector.h"
#include "params/EngineParams.h"
#include "spatial/SpatialRenderer.h"
#include "spatial/StageModel.h"
#include "engine/SectionBody.h"
#include "spatial/Vec3.h"
#include "voices/Choir.h"
#include "voices/HumanModels.h"
#include "voices/LeadSource.h"
#include "voices/SingerPerformer.h"
#include "voices/SingerSourceBank.h"

#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace quillmora {

// One MIDI event of a block handed to `process`.
struct MidiEvent {
    enum Kind : std::uint8_t { NoteOff = 0, NoteOn = 1, Sustain = 2, AllNotesOff = 3 };

    std::int32_t sampleOffset = 0; // within the block handed to `process`
    std::uint8_t kind = NoteOn;
    std::uint8_t note = 60;
    std::uint8_t value = 100; // velocity, or the controller value of Sustain; a NoteOn with 0 is a note off
};

// The host transport at the first sample of a block.
struct TransportInfo {
    bool positionValid = false;
    bool playing = false;
    std::int64_t samplePosition = 0; // timeline sample of the block's first sample
    bool tempoValid = false;
    double bpm = 120.0;
    double ppqPosition = 0.0;  // quarter notes at samplePosition
    double barStartPpq = 0.0;  // quarter-note position of the last bar start
    std::int32_t timeSigNumerator = 4;
    std::int32_t timeSigDenominator = 4;
};

class ChoirEngine final : public AnalyzerSink {
public:
    static constexpr int kSingers = 96;
    static constexpr int kSections = 4;
    static constexpr int kSeats = kMaxSingersPerSection;
    static constexpr int kChannels = 14;
    static constexpr int kChoirBuses = 10;
    static constexpr int kFrameHistory = 4096;
    static constexpr int kMidiQueue = 512;
    static constexpr int kAirBands = 4;
    static constexpr int kAirShelves = 10;
    // The bank sung until a control thread hands one over.
    static constexpr int kDevelopmentSingers = 12;
    static constexpr std::uint64_t kDevelopmentSeed = 0x71e0b5c3ull;

    // The adopted bank: freeing a reference only drops one share of the bank.
    struct BankRef {
        std::shared_ptr<const SingerSourceBank> bank;
    };
    // The adopted phrase cache and the shift in samples that moves it along the host timeline. `fadeFrom`, when
    // set, is the cache this one replaces: the reference keeps it alive while the audio thread fades from its
    // tracks. `serial` numbers the publications, so the audio thread can say which fade it has finished.
    struct CacheRef {
        std::shared_ptr<const PhraseCache> cache;
        std::int64_t startShift = 0;
        std::shared_ptr<const PhraseCache> fadeFrom;
        std::uint64_t serial = 0;
    };
    // How long a replacing cache takes over from the one it replaces: far longer than a click, far shorter than
    // a note, so the change of take is neither heard as a step nor as two takes at once.
    static constexpr double kCacheFadeSeconds = 0.03;
    // A phoneme scheduled for a singer, kept for phrase pre-rendering.
    struct ScheduledPhone {
        std::int32_t singer = 0;
        std::int64_t time = 0;
        std::int32_t eventIndex = 0;
        std::uint8_t phoneme = 0;
    };
    // A MIDI event waiting with its engine-clock time.
    struct QueuedMidi {
        std::int64_t time = 0;
        std::uint8_t kind = MidiEvent::NoteOn;
        std::uint8_t note = 60;
        std::uint8_t value = 100;
    };
    // A run note of the lead waiting to be confirmed.
    struct PendingOnset {
        bool pending = false;
        std::int64_t sample = 0;
        std::int32_t note = -1;
        float velocity = 0.0f;
    };

    ChoirEngine();
    ~ChoirEngine() override;
    ChoirEngine(const ChoirEngine&) = delete;
    ChoirEngine& operator=(const ChoirEngine&) = delete;
    ChoirEngine(ChoirEngine&&) = delete;
    ChoirEngine& operator=(ChoirEngine&&) = delete;

    // Control thread, no block running. Sizes everything for a rate and the largest host block (0 or less
    // counts as 1), adopts what was handed over (the development bank when no bank ever was), seeds the choir
    // and resets. A rate outside 1 kHz..1 MHz (or NaN) is taken as 48 kHz.
    void prepare(double sampleRate, int hostBlock);
    // Back to the just-prepared state at engine clock 0; the adopted bank, performance and cache, the choir
    // seed and the identities stay.
    void reset();

    // Hand-over, control threads. A null bank is ignored; a null performance becomes an empty one; a null
    // cache becomes an empty one that never matches. Ownership of what is handed over passes to the engine.
    void setSharedBank(std::shared_ptr<const SingerSourceBank> bank);
    void setPerformance(std::unique_ptr<CapturedPerformance> performance);
    void setPhraseCache(std::unique_ptr<PhraseCache> cache);
    // `fadeFrom` names the cache this one replaces: when the engine is playing exactly that cache (at the same
    // start shift) as it adopts this one, every cached singer fades from its old track to its new one over
    // kCacheFadeSeconds; otherwise (or when fadeFrom is null or the cache itself) the new cache simply takes
    // over. The old cache lives until the fade is over and `collectGarbage` has retired it.
    void setSharedPhraseCache(std::shared_ptr<const PhraseCache> cache, std::int64_t startShift,
                              std::shared_ptr<const PhraseCache> fadeFrom = nullptr);
    // Frees what the audio thread has finished with: the bank's, the performance's and the cache's swap. Once
    // a fade is over it hands the same cache over again without its fade source, so that the replaced cache
    // is released (and freed here, at a later call) rather than kept for as long as the new one plays.
    void collectGarbage();
    // The one control thread that drives this engine. A single offset is dropped when 4096 commands wait;
    // clearing all offsets is never lost.
    void setSingerOffset(int singer, float x, float y);
    void clearSingerOffsets();

    static std::uint64_t performanceDigest(const CapturedPerformance& performance) noexcept;
    static std::uint64_t phraseCacheKey(const CapturedPerformance& performance, const EngineParams& params,
                                        const SingerSourceBank* bank) noexcept;

    // Any thread: the newest complete debug snapshot.
    void getDebug(EngineDebug& out) const noexcept;

    // Audio thread, once per engine block after the mix: fills the snapshot and publishes it.
    void fillDebug() noexcept;
    // Audio thread, at the start of an engine block: applies every queued singer-offset command to the stage;
    // any command marks the stage layout stale. Returns the number applied.
    int applySingerCommands() noexcept;
    // Audio thread, at the start of an engine block: adopts a handed-over phrase cache reference and keeps its
    // cache and start shift, starting a fade when it replaces the cache being played; otherwise moves a running
    // fade on by one engine block. Returns whether the reference changed.
    bool adoptCache() noexcept;
    void advanceCacheFade() noexcept;
    // Audio thread, once per engine block with the block's parameters: whether the adopted cache fits the
    // adopted performance, parameters, bank and rate (stored in `cacheMatches` for control threads), and
    // from that `playFromCache`. Returns the match, which with `cacheOnly` also accepts a cache placed at the
    // performance's start on the host timeline.
    bool decideCachePlayback() noexcept;
    // Audio thread: every performer gets its persona and source voice for the current choir, bank and choir
    // type.
    void assignIdentities() noexcept;
    // Audio thread, at the start of an engine block: adopts a handed-over bank. A bank other than the one in
    // use reseeds the choir (same seed, the new bank's source counts), recasts every singer and lets every
    // active singer join again. Returns whether the bank changed.
    bool adoptBank() noexcept;

    // Audio thread (or one offline thread). Any number of samples per call: the engine works in fixed blocks
    // of `blockSize` and returns its 14 channels `blockSize` + `slack` samples late. input and sideChain may be
    // null (silence); outputs holds 14 channel pointers, each of which may be null (not written); event offsets
    // are relative to this call's first sample. Allocates nothing, locks nothing.
    void process(const float* input, const float* sideChain, float* const* outputs, int numSamples,
                 const EngineParams& params, const MidiEvent* events, int numEvents, const TransportInfo& transport);

    // Audio thread, at the end of an engine block: the choir's air shelf on the ten choir buses (clears
    // `dryChoir`), then the lead, the echo and the output mix of the block's parameters into `channelBlock`.
    void applyChoirAir(const EngineParams& blockParams, int count) noexcept;
    void mixOutput(int count) noexcept;

    // Lead analysis callbacks (the analyser calls them while it processes the block).
    void onFrame(std::int64_t frameIndex, const ArticFrame& frame) override;
    void onPhoneme(const PhonemeEvent& event) override;
    void onNote(std::int64_t sample, int note, bool continuation, float velocity) override;
    void onPhrase(std::int64_t sample, bool starts) override;

    // Hooks and switches.
    std::function<void(int singer, const float* samples, int count, std::int64_t hostSample)> singerTap;
    bool captureOnly = false; // render the singers only: no bodies, staging, room or air
    bool cacheOnly = false;   // singers sound only from a matching phrase cache
    std::bitset<kSingers> singerMask = std::bitset<kSingers>().set();

    // Cache playback, captured-timeline playback, step lyrics and answers.
    std::array<PrerenderedSingerRenderer, kSingers> prerendered; // bound to the adopted cache's tracks
    bool timelinePlaying = false;  // the captured timeline is being followed
    double timelinePos = 0.0;      // timeline sample reached at the end of the previous block
    std::int32_t eventCursor = 0;  // next phoneme event, lead note, arrangement step and lyric phrase to play
    std::int32_t noteCursor = 0;
    std::int32_t stepCursor = 0;
    std::int32_t phraseCursor = 0;
    bool breathAhead = false;      // a lead-in breath is still to be scheduled after a relocation
    std::int32_t timelineChordChanges = 0;
    // Step lyrics: one syllable of the performance per fresh MIDI chord. MIDI mode sets the trigger and release
    // with their engine times.
    struct StepPhone {
        std::int64_t time = 0;
        Phoneme phoneme = Phoneme::SIL;
    };
    static constexpr int kStepPhones = 32;
    bool stepTrigger = false;
    std::int64_t stepTriggerTime = 0;
    bool stepRelease = false;
    std::int64_t stepReleaseTime = 0;
    std::int64_t lastStepTrigger = 0;
    std::int32_t stepSyllableCounter = 0;
    std::array<StepPhone, kStepPhones> stepPhones{};
    std::int32_t stepPhoneCount = 0; // oldest dropped when full
    bool stepSounding = false;
    std::int64_t stepReleaseAt = -1;
    void scheduleStepPhone(Phoneme phoneme, std::int64_t time, float strength) noexcept;
    // Back to no timeline followed, no step syllable sounding, no queued answer and no lead lag.
    void resetCapturedPlayback() noexcept;

    // Timeline helpers: a frame into the history (bridging short gaps), silent frames for the block, the stop
    // of everything sounding on a jump or a stop, and one arrangement step of a take sung at an engine time.
    void writeHistoryFrame(std::int64_t index, const ArticFrame& frame) noexcept;
    void writeSilentFrames() noexcept;
    void interruptTimeline() noexcept;
    void countChordChange(const ChoirArrangement& take, int stepIndex) noexcept;
    void playStep(const EngineParams& blockParams, const ChoirArrangement& take, const ArrangementStep& step,
                  std::int64_t time) noexcept;
    void playCapturedAnswers(const EngineParams& blockParams, double blockStartPos, double blockEndPos,
                             double ratio) noexcept;

    // Answers: the lead's notes recorded for phrase answers and echoes, up to four queued answer slots.
    struct CapturedNote {
        std::int64_t sample = 0;
        std::int32_t note = -1;
        std::uint8_t continuation = 0;
        float velocity = 0.0f;
    };
    struct LiveAnswer {
        static constexpr int kNotes = 128;
        std::int64_t start = 0; // engine sample the answer starts at
        std::int64_t end = 0;   // engine sample it ends at; open while an echo is still recorded
        std::int64_t delay = 0; // samples between the lead's notes and their answer
        std::int32_t count = 0;
        std::int32_t played = 0;
        std::array<CapturedNote, kNotes> notes{};
    };
    static constexpr std::int64_t kOpenAnswerEnd = (std::int64_t{1} << 61) - 1;
    std::array<LiveAnswer, 4> answerSlots{};
    std::int32_t answerFirst = 0;
    std::int32_t answerCount = 0;
    std::int64_t lastAnswerPlan = 0;
    std::int32_t echoSlot = -1;
    std::array<CapturedNote, 256> answerRing{};
    std::int64_t answerRingCount = 0;
    std::array<std::int64_t, 9> echoOnsets{};
    std::int32_t echoOnsetCount = 0;
    std::int32_t lastAnswerTiming = 0;
    float answerDelay = 0.0f;

    // The longest delay an answer may have, in samples.
    std::int64_t answerDelayLimit() const noexcept;
    // Samples per beat of the grid (0.5 s without one) and the grid unit in beats for a response timing.
    double samplesPerBeat() const noexcept;
    // The first grid point at or after engine sample d for a phrase timing (NEXT BEAT to 2 BARS LATER), as an
    // engine sample; -1 without a valid grid or when it would lie before the clock's origin.
    std::int64_t gridStart(std::int64_t d, int timing) const noexcept;
    // The delay of an echo timing in samples, for a word length in seconds.
    std::int64_t echoDelay(int timing, double wordSeconds) const noexcept;
    // The word length of ECHO 1 WORD from the recent onsets (median spacing, 0.45 s without any).
    double echoWordLength() const noexcept;
    // A live lead note while answers are on; a live phrase end.
    void captureAnswerNote(std::int64_t sample, int note, bool continuation, float velocity) noexcept;
    void planLiveAnswer(std::int64_t phraseEnd) noexcept;
    void cancelAnswers(std::int64_t time) noexcept;
    void setAnswerLag(float samples) noexcept;

    // Timing and sizes.
    double sampleRate = 48000.0;
    std::int32_t hop = 192;
    std::int32_t subBlock = 32;
    std::int32_t leadDelay = 4320;
    std::int32_t analysisLag = 960;
    std::int32_t blockSize = 128;
    std::int32_t hostBlock = 512;
    std::int32_t slack = 0;
    float leadPeakDecay = 0.9999f;
    std::int32_t historyHop = 192;

    // Block state.
    std::int64_t blockStart = 0;
    bool blockPending = false;
    std::int64_t samplesIn = 0;
    std::int64_t blockBeganAt = 0;
    std::array<std::int32_t, kSingers> pendingSingers{};
    std::int32_t pendingCount = 0;
    std::int32_t pendingDone = 0;
    PerformerContext context{};
    LeadFrameView historyView{};
    EngineParams incomingParams{};
    EngineParams params{};
    std::int32_t inputFill = 0;
    bool sideChainActive = false;
    std::array<QueuedMidi, kMidiQueue> midiQueue{};
    std::int32_t midiQueueCount = 0;
    TransportInfo transport{};
    std::uint8_t lastMode = 1;
    std::uint8_t lastSource = 0;
    std::uint8_t lastVoiceSource = 0;
    std::uint8_t lastChoir = 0;
    std::int64_t hostOffset = 0;
    bool tempoAnchorValid = false;
    double anchorBpm = 120.0;
    double anchorPpq = 0.0;
    double anchorBarPpq = 0.0;
    std::int64_t anchorSample = 0;
    std::int32_t anchorNumerator = 4;
    std::int32_t anchorDenominator = 4;
    // Block-wide values beside the performers' context: the section gain ramps of the block, the host sample
    // of the block's start, the section holding the drone (-1 none) and the singers heard in the block.
    std::array<float, kSections> sectionGainStart{};
    std::array<float, kSections> sectionGainStep{};
    std::int64_t hostBlockStart = 0;
    std::int32_t currentDroneSection = -1;
    std::int32_t audibleCount = 0;

    // Audio storage, sized by prepare.
    std::vector<float> inputBlock, sidechainBlock, leadBlock;
    std::array<std::vector<float>, kChannels> channelBlock;
    std::array<std::vector<float>, kChannels> outputRings;
    std::int32_t ringMask = 0;
    std::int64_t ringWritePos = 0;
    std::int64_t ringReadPos = 0;
    std::vector<float> singerBuffer;
    std::array<std::vector<float>, kChoirBuses> choirBus; // S, A, T, B pairs, then the room pair
    std::vector<float> dryChoir;
    std::vector<float> leadDelayLine;
    std::int32_t leadDelayPos = 0;
    std::vector<float> leadOut;
    std::array<std::array<std::vector<float>, 2>, kSections> leadSectionBus;
    std::array<std::vector<float>, 2> leadRoomBus;
    std::array<std::vector<float>, 2> echoRing;
    std::int32_t echoPos = 0;
    // Per echo ring the two one-pole states of the repeat's band (3.5 kHz low-pass, then 250 Hz).
    std::array<std::array<float, 2>, 2> echoLowpass{};

    // Analysis and conducting.
    VocalAnalyzer analyzer;
    LeadSource leadSource;
    std::vector<ArticFrame> frameHistory; // kFrameHistory frames after prepare
    ArticFrame silentFrame{};
    std::int64_t lastFrameIndex = -1;
    float leadPeakLevel = 0.0f;
    PendingOnset pendingOnset{};
    KeyScale liveKey{};
    float liveKeyConfidence = 0.0f;
    bool leadAudioMissing = false;
    float leadAudioScore = 0.0f;
    float midiVelocity = 0.8f;
    std::int32_t droneSection = -1;
    std::int64_t droneReleaseAt = -1;
    ChromaChordDetector chordDetector;
    ChoirHarmonyEngine harmony;
    LiveChordFollower chordFollower;
    SectionNotes sectionNotes{};
    std::int32_t chordSource = 0;
    Voicing voicing{};
    bool haveVoicing = false;
    std::int32_t voicedCount = 0;
    std::int32_t phoneCount = 0;
    std::int32_t breathCount = 0;
    std::int32_t noteSetCount = 0;
    std::int32_t stepSyllable = 0;
    Choir choir;
    StageModel stage;
    StageSettings laidStage{};
    bool stageLaidOut = false;
    std::array<Vec3, kSections> sectionCentres{};
    float stageMaxY = 1.0f;
    float stageMaxAbsX = 1.0f;
    float homeFocus = 0.0f;
    std::array<SingerPerformer, kSingers> performers;
    std::array<bool, kSingers> active{};
    std::array<bool, kSingers> wasActive{};
    std::array<bool, kSingers> joinPending{};
    std::array<bool, kSingers> jumpPending{};
    std::array<std::int32_t, kSingers> targetNote{};
    std::array<std::uint8_t, kSingers> divisiIndex{};
    std::array<float, kSingers> voicedOffsetMs{};
    std::array<std::int64_t, kSingers> lastEventTime{};
    std::array<PerformanceMacros, kSections> macros{};
    ConductorState conductor{};
    std::array<float, kSections> sectionGain{};
    std::array<float, kSections> formantFactor{1.0f, 1.0f, 1.0f, 1.0f};
    std::array<float, kSections> appliedSectionGain{};
    std::vector<ScheduledPhone> phoneLog;
    bool phoneLogOn = false;

    // Staging and output mix.
    std::array<SectionBodyVoice, kSections> bodies{};
    std::array<float, kSections> bodyLevel{};
    SpatialRenderer spatial;     // the choir: singers in slots 0-95, section bodies in 96-99
    SpatialRenderer leadSpatial; // the lead on the stage, slot 0
    bool leadPlaced = false;
    float leadStageAmount = 0.0f;
    float choirGainState = 0.0f;
    float leadGainState = 0.0f;
    float roomSendState = 1.0f;
    std::array<Biquad, kAirBands> airBands{};
    std::array<Biquad, kAirShelves> airShelves{};
    std::array<float, 2> airEnergy{};
    float airSeconds = 0.0f;
    float airGainDb = 0.0f;
    float airAppliedDb = 1.0f; // 1 marks the air analysis filters as not yet designed

    // Hand-over.
    RealtimeSwap<BankRef> bankSwap;
    RealtimeSwap<CapturedPerformance> performanceSwap;
    RealtimeSwap<CacheRef> cacheSwap;
    const SingerSourceBank* bank = nullptr;
    const CapturedPerformance* performance = nullptr;
    const CacheRef* cacheRef = nullptr;
    const PhraseCache* cache = nullptr;
    std::int64_t cacheStart = 0;
    // The cache fade, audio thread: its length in samples (set in `prepare`), how far the current block starts
    // into it, and whether one runs. `fadeReleased` tells control threads the serial of the last reference
    // whose fade source the audio thread no longer reads.
    std::int64_t cacheFadeLength = 1440;
    std::int64_t cacheFadeAt = 0;
    bool cacheFading = false;
    std::atomic<std::uint64_t> fadeReleased{0};
    // Control threads, under `cachePublishLock`: the serial of the last publication, and while the last one
    // carries a fade source, that cache and shift, to be handed over again without it once the fade is over.
    std::mutex cachePublishLock;
    std::uint64_t cacheSerial = 0;
    std::uint64_t fadeTargetSerial = 0;
    std::shared_ptr<const PhraseCache> fadeTarget;
    std::int64_t fadeTargetShift = 0;
    std::atomic<bool> cacheMatches{false};
    bool playFromCache = false;
    SingerCommandRing commands;

    // Live singing: MIDI tracking, the lead-audio check, lead callbacks and live harmony.
    std::bitset<128> heldNotes{};
    std::bitset<128> sustainedNotes{};
    std::array<std::uint8_t, 128> noteVelocity{};
    bool sustainDown = false;
    std::int32_t heldCount = 0;
    // The MIDI events the latest engine block applied, in order.
    std::array<QueuedMidi, kMidiQueue> midiTaken{};
    std::int32_t midiTakenCount = 0;
    bool newNoteOn = false;
    bool allReleased = false;
    bool batchPending = false;
    std::int64_t batchFirst = 0;
    std::int64_t batchLast = 0;
    std::int32_t settledCount = 0;
    SectionNotes midiPrevious{};
    bool haveMidiPrevious = false;
    SectionNotes midiApplied{};
    std::int32_t leadNote = -1;
    std::int64_t lastNotesTime = 0;
    Chord currentChord{};
    Chord previousChord{};
    bool haveChord = false;
    std::int32_t chordChanges = 0;
    std::int32_t harmonyStep = 0;
    std::int32_t chordRoot = 0;
    bool phraseOpen = true;
    std::int64_t phraseStart = 0;
    float leadMaxLevel = 0.0f;
    std::array<float, 12> noteHistogram{};
    float liveKeyScore = 0.0f;
    std::int32_t keyFrameCount = 0;
    std::int32_t keyVoicedFrames = 0;
    std::int32_t keyChangeVotes = 0;
    std::uint16_t ambiguousMask = 0;
    bool inVoiced = false;
    Phoneme lastPhoneme = Phoneme::SIL;
    float lastPhonemeStrength = 0.0f;

    // Debug snapshot: written during the block, published whole at its end.
    EngineDebug debugWork{};
    SequencedSnapshot<EngineDebug> debugPublished;

private:
    // Per-section source counts of the adopted bank, at least 1 each.
    std::array<int, kSections> sourceCounts() const noexcept;

    // The block pipeline: one piece of at most `hostBlock` samples, and the stages of one engine block.
    void processPiece(const float* input, const float* sideChain, float* const* outputs, int n,
                      const EngineParams& pieceParams, const MidiEvent* events, int numEvents,
                      const TransportInfo& pieceTransport) noexcept;
    void beginEngineBlock(std::int64_t samplesAtBlockEnd) noexcept;
    void renderPendingPerformers(int upTo) noexcept;
    void finishEngineBlock() noexcept;
    // Every performer that sang stops, with no target note and no section notes left.
    void silenceSingers() noexcept;
    // A change of mode, lyric source or voice source: what was sounding stops and playback starts afresh.
    void interruptPlayback() noexcept;
    // The section that holds the drone in this block, -1 none.
    int blockDroneSection() const noexcept;
    void releaseDrone() noexcept;
    void fillBlockContext() noexcept;
    void fillSingerContext(int singer) noexcept;
    // Writes singer i's block from the adopted cache's track, following its ready stretches.
    void playCachedBlock(int singer) noexcept;

    // Per-block configuration: conductor, active singers, macros, gains, stage, rooms, the lead's place, joins.
    void updateConfiguration(const EngineParams& blockParams) noexcept;
    void layOutStage(const StageSettings& settings) noexcept;
    void placeLead(const EngineParams& blockParams, const RoomSettings& room, const MicSettings& mics) noexcept;

    // Musical behaviour that arrives with the lead callbacks, MIDI, live harmony, timeline playback, answers
    // and section bodies; minimal here.
    void handleMidi(const EngineParams& blockParams) noexcept;
    void checkLeadAudio() noexcept;
    void playStepLyrics(const EngineParams& blockParams) noexcept;
    void playTimeline(const EngineParams& blockParams) noexcept;
    void playAnswers() noexcept;
    void sendSectionNotes(int section, const std::int8_t* notes, int count, std::int64_t time, bool legato,
                          float strength, bool rotation) noexcept;
    void renderSectionBodies(const EngineParams& blockParams) noexcept;
    void joinPerformer(int singer) noexcept;

    // Live singing helpers.
    void handleLeadNote(std::int64_t time, int note, bool continuation, float velocity) noexcept;
    void applySectionNotes(const SectionNotes& notes, std::int64_t time, bool legato, float strength) noexcept;
    int safeNote(int note) const noexcept;
    KeyScale harmonyKey() const noexcept;
    std::uint16_t harmonyAmbiguousMask() const noexcept;
    bool leadVoiceInUse() const noexcept;
    bool holdVoicing(std::int64_t time, int note, bool continuation) const noexcept;
    void foldAroundLead(int section, std::int8_t* notes, int count, int octave) const noexcept;
    void foldIntoVoicing(int section, std::int8_t* notes, int count, int octave) const noexcept;
    int consonantWithLead(int note) const noexcept;
    int leadCentre() const noexcept;
    void schedulePhone(Phoneme phoneme, std::int64_t time, float strength, int eventIndex) noexcept;
    void scheduleBreaths(std::int64_t time, std::int64_t nextStart, bool force) noexcept;
    void applyDrone(std::int64_t time, bool release, float strength) noexcept;
    // Back to no held keys, no lead note, no chord and no key estimate.
    void resetLiveSinging() noexcept;

public:
    // The drone's pitches for a section (1 or 2, written to out) and the rest of the live-singing helpers tests
    // reach directly.
    int droneNotes(int section, std::int8_t* out) const noexcept;

public:
    // The note one singer sings of its section's notes: the divisi note, or the sub-octave for the seats that
    // take it.
    int singerTarget(int section, int seat, int activeCount, const std::int8_t* notes, int noteCount,
                     int divisi) const noexcept;
};

} // namespace quillmora
