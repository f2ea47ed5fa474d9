#pragma once

// The instrument's one audio processor: it owns the host parameters, the real-time choir engine, the worker
// thread with its job queue, the timer and every piece of state that the worker, the bank loader, the audio
// thread, the timer and the editor share.
//
// Threads: construction, destruction, presets and the timer run on the message thread; `snapshotParams`,
// `setStatus` and `queueJob` on any thread; the bank loader and the worker on their own threads. Locks, taken
// in this order and never two of the loader's at once: `jobLock`, `statusFileLock`, `stateLock`, the swaps'
// retire mutexes, the process-wide studio-voice lock. The audio thread takes none.

#include "analysis/PhonemeTimeline.h"
#include "analysis/TimelineAnalysis.h"
#include "studio/LeadContent.h"
#include "studio/LeadSpan.h"
#include "studio/StudioRender.h"
#include "studio/StudioVoices.h"
#include "engine/ChoirEngine.h"
#include "engine/PhraseCache.h"
#include "engine/RealtimeSwap.h"
#include "harmony/CapturedPerformance.h"
#include "harmony/ChoirArrangement.h"
#include "params/EngineParams.h"
#include "voices/SingerSourceBank.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace quillmora {

// Codes of the worker's jobs.
enum WorkerJob : int {
    kJobAnalyseCapture = 1,
    kJobLoadVocalFile = 2,
    kJobRearrange = 3,
    kJobDemoVocal = 6,
    kJobStudioRender = 7,
    kJobExport = 8,
    kJobLoadStudioVoices = 10,
};

// One raw-value pointer per parameter-table row, in table order, found through `lookup`. A row that `lookup`
// does not find is named in `missing` and gets a pointer to a constant slot holding the row's default, so the
// audio thread never reads through a null pointer; a complete layout leaves `missing` empty.
std::vector<std::atomic<float>*> bindRawParams(const std::function<std::atomic<float>*(const juce::String&)>& lookup,
                                               std::vector<juce::String>& missing);

class QuillmoraProcessor final : public juce::AudioProcessor, public juce::Thread, public juce::Timer {
public:
    // The learned vocal as the audio thread plays it: mono at the device rate.
    struct PlayerAudio {
        std::vector<float> samples;
    };
    // What the editor draws of the learned vocal.
    struct VocalOverview {
        std::vector<float> peaks;
        double seconds = 0.0;
        juce::String title, detail, lyricsText;
        int noteCount = 0;
        int wordCount = 0;
        bool typed = false;
    };
    struct NoteDisplay {
        std::vector<float> pitch;
        std::vector<LeadNote> notes;
        double sampleRate = 48000.0;
        std::int64_t length = 0;
        juce::String description;
        std::array<float, 4> takeScores{};
    };
    // One exported stem.
    struct ExportFile {
        juce::String name;
        juce::File file;
    };
    // One singer's stage offset in metres. The editor moves it on the message thread while the export key reads
    // it on the worker, so both coordinates are atomics; otherwise it reads, copies and assigns as a plain
    // (x, y) pair.
    struct SingerOffset {
        std::atomic<float> first{0.0f}, second{0.0f};
        SingerOffset() = default;
        SingerOffset(const SingerOffset& other) noexcept : first(other.first.load()), second(other.second.load()) {}
        SingerOffset& operator=(const SingerOffset& other) noexcept { return *this = other.load(); }
        SingerOffset& operator=(std::pair<float, float> xy) noexcept {
            first.store(xy.first);
            second.store(xy.second);
            return *this;
        }
        std::pair<float, float> load() const noexcept { return {first.load(), second.load()}; }
        operator std::pair<float, float>() const noexcept { return load(); }
        friend bool operator==(const SingerOffset& a, const std::pair<float, float>& b) noexcept {
            return a.load() == b;
        }
    };
    class BankLoader;

    QuillmoraProcessor();
    ~QuillmoraProcessor() override;

    // --- Host-facing interface ---------------------------------------------------------------------------
    const juce::String getName() const override;
    void prepareToPlay(double sampleRate, int samplesPerBlock) override;
    void releaseResources() override;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram(int index) override;
    const juce::String getProgramName(int index) override;
    void changeProgramName(int index, const juce::String& name) override;
    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;
    void run() override;
    void timerCallback() override;

    // --- Parameters and presets (message thread unless noted) ---------------------------------------------
    // Any thread, lock-free: the host values as an engine record, with the seed, the morph and the home
    // microphone position.
    void snapshotParams(EngineParams& params) const;
    // Sends a value in the parameter's own range to the host parameter `id` inside a change gesture.
    void setParam(const juce::String& id, float value);
    void applyPreset(int index);
    void applyVariation(int variation);

    // --- Status ---------------------------------------------------------------------------------------------
    void setStatus(const juce::String& text);
    // A status line that announces a ready choir, published together with the studio state it stands for
    // (a negative state leaves the studio state as it is), so the status file never shows the one without the
    // other. Any later `setStatus` ends the announcement.
    void announceChoirReady(const juce::String& text, int newStudioState);
    // Replaces a standing announcement of a ready choir by `text`; any other status line stays.
    void withdrawChoirAnnouncement(const juce::String& text);
    juce::String status() const;
    void writeStatusFile(bool ready);

    // --- Work for other threads -------------------------------------------------------------------------------
    void queueJob(int code);
    void loadBankFolder(const juce::File& folder);
    void loadPendingBanks(juce::Thread& thread);
    // --- Audio callback and worker (PluginProcessorAudio.cpp, PluginProcessorWorker.cpp) ----------------------
    // Worker thread: runs the job of one code with the device rate copied at its start.
    void runJob(int code, double deviceRate, juce::AudioFormatManager& formats);
    // Worker thread, while a take is captured (or a test standing in for it while the worker is held in a job):
    // follows the growing take with the sung-span gate, the live analysis and the content encoded ahead,
    // starting all three afresh after a restart.
    void followTake();
    // Audio thread: appends one chunk of `monoInput` to the take, or ends the take when the host jumped or
    // stopped or the buffer is full.
    void captureChunk(int offset, int length, bool timed, bool playing, std::int64_t hostTime) noexcept;
    // Whether a take is captured untimed from the press whatever the play head says: in the standalone
    // application, whose wrapper reports a time in samples but never plays, a timed take would wait for ever.
    bool capturesUntimed() const noexcept { return wrapperType == wrapperType_Standalone; }

    // The jobs the worker has taken off the queue to run, per code (index = code): how often, with which device
    // rate and as which of all jobs taken, the last time, and how often such a job has ended. Written under
    // jobLock (the ends after the job, without it), so that together with `jobQueue` it shows every code
    // queued so far, and a code is still to run or running while it is queued or has more runs than ends.
    struct JobRecord {
        std::atomic<int> runs{0};
        std::atomic<int> ends{0};
        std::atomic<double> lastRate{0.0};
        std::atomic<std::uint64_t> lastOrder{0};
    };
    std::array<JobRecord, kJobLoadStudioVoices + 1> jobRecords;
    std::uint64_t jobsTaken = 0; // under jobLock
    // For tests that need the worker held inside a job: set under jobLock, called on the worker with each job's
    // code just before the job runs. Empty in the product.
    std::function<void(int)> jobStarting;
    // No device rate is known before the first prepareToPlay, yet jobs queued at construction run at once at
    // the default rate; those whose result is made at the device rate are noted (under jobLock) with that
    // rate, to run again when the device turns out to run at another one. The flag is read by the restore too.
    std::atomic<bool> deviceRateKnown{false};
    std::vector<std::pair<int, double>> guessedRateJobs;

    // --- Learning and its jobs (PluginProcessorLearning.cpp), saved state (PluginProcessorState.cpp) ------------
    void jobAnalyseCapture(double deviceRate);
    void jobLoadVocalFile(double deviceRate, juce::AudioFormatManager& formats);
    void jobRearrange(double deviceRate);
    void jobDemoVocal(double deviceRate);
    void jobLoadStudioVoices();
    // Worker thread, at the end of each learn job: counts it in `learnsEnded` (and in `learnsFailed` when
    // nothing was learned).
    void endLearn(bool learned);
    // Any thread: the current parameters as performance-building options.
    PerformanceBuildOptions currentOptions() const;
    // Worker thread: cuts a mono take at the device rate to its sung span, analyses and arranges it, stores
    // it in the Vocals folder, publishes it and asks for a studio render. `analysis` and `ahead` are the live
    // objects of a take (null without), built from take sample `aheadStart` on. False, with the status line
    // saying why, when nothing was learned; everything learned before then stays as it was.
    bool learnTake(std::vector<float> audio, std::int64_t hostStart, bool live, const juce::String& label,
                   std::unique_ptr<TimelineAnalysis> analysis, std::unique_ptr<studio::ContentAhead> ahead,
                   std::int64_t aheadStart, double deviceRate);
    // Worker thread: hands a performance to the engine, keeps a stamped copy and refreshes what the editor and
    // the status file show; with `audio`, hands that to the audio thread as the learned vocal.
    void publishPerformance(std::unique_ptr<CapturedPerformance> newPerformance, const std::vector<float>* audio);
    // Any thread: the texts of the stored timeline's syllables, in order (empty without a timeline).
    juce::StringArray getWordSyllables() const;
    // Called by prepareToPlay with the device rate, after it has set `sampleRate` and while no callback runs:
    // brings the learned vocal (a restored one waiting for the device, or one held at another rate) to that
    // rate. Takes stateLock; resamples at most one vocal.
    void adoptDeviceRate(double rate);
    // The learned vocal as restored from its file, at the file's rate, until the device rate is known; the
    // rate `studioVocalSamples` is at (0 without); whether the audio thread was handed that vocal; whether a
    // device has prepared the processor. Under stateLock.
    std::vector<float> restoredVocal;
    double restoredVocalRate = 0.0;
    double studioVocalRate = 0.0;
    bool vocalWithAudioThread = false;

    // --- Studio render flow (PluginProcessorRender.cpp), export (PluginProcessorExport.cpp), timer ------------
    void renderStudio();
    void forgetRender();
    std::uint64_t settingsKey() const;
    // Caller holds stateLock.
    void keepRender(std::shared_ptr<const PhraseCache> render);
    void jobStudioRender(double deviceRate);
    void exportAudio();
    void jobExport(double deviceRate);
    // Any thread: the key of everything an export depends on; equal keys mean a finished export still holds
    // what the choir sings.
    std::uint64_t currentExportKey() const;
    // Message thread: one tick of the timer at `nowMs` on the high-resolution millisecond clock.
    void timerTick(double nowMs);

    // Kept renders hold at most this much track audio beyond the newest one.
    static constexpr std::uint64_t kKeptRenderBytes = 1610612736ull;
    // Bytes of track audio a render holds.
    static std::uint64_t renderBytes(const PhraseCache& render);
    // Drops, from the first entry after the front at which the running size passes `budgetBytes`, that entry
    // and all after it; the front entry always stays.
    static void trimRenders(std::vector<std::shared_ptr<const PhraseCache>>& renders, std::uint64_t budgetBytes);
    // Whether a kept render fits a render request: same key and lead start, and a rate within 0.5 Hz.
    static bool cacheMatches(const PhraseCache& render, std::uint64_t key, std::int64_t leadStart, double rate);
    // Seconds as minutes and two-digit seconds, the whole seconds truncated: 75.9 gives "1:15".
    static juce::String renderTimeText(double seconds);
    // The export's base name: the preset's name, with its harmony variation's name when that adds anything.
    static juce::String exportBaseName(int presetIndex, int variation);
    // The file name of one stem of an export with base name `base`.
    static juce::String stemName(const juce::String& base, const juce::String& stem);

    // Test seam: when set, the studio-render job calls it in place of `studio::renderStudio`.
    using StudioRenderEntry = std::function<studio::StudioResult(
        const studio::StudioVoices&, const studio::StudioJob&, std::unique_ptr<CapturedPerformance>,
        std::shared_ptr<const SingerSourceBank>, studio::StudioProgress*)>;
    StudioRenderEntry studioRenderSeam;

    // Parameter-table ids that no host parameter answered at construction; empty in a sound build.
    const std::vector<juce::String>& missingParams() const noexcept { return missingParamIds; }

    // Process-wide.
    static std::atomic<int>& liveProcessors();
    static std::mutex& studioVoicesLock();
    static std::shared_ptr<const studio::StudioVoices>& studioVoicesHolder();

    // --- State, in declaration order --------------------------------------------------------------------------
    juce::AudioProcessorValueTreeState parameters;
    ChoirEngine engine;
    std::vector<std::atomic<float>*> rawParams;
    double sampleRate = 48000.0;
    std::atomic<std::uint64_t> seed{0x5b9f3e26};
    std::atomic<int> currentPreset{0};
    std::atomic<int> currentVariation{0};
    juce::AudioBuffer<float> scratchBuffer;
    std::vector<float> monoInput;
    std::vector<float> sidechainInput;
    std::vector<MidiEvent> midiEvents;
    std::vector<float> captureBuffer;
    std::atomic<int> learnState{0};
    std::atomic<bool> analysing{false};
    VocalOverview vocalOverview;
    juce::String userChoirName;
    std::atomic<int> captureLength{0};
    std::atomic<std::int64_t> captureHostStart{0};
    std::atomic<double> hostBpm{0.0}, hostPpq{0.0}, hostBarStartPpq{0.0};
    std::atomic<std::int64_t> hostTimeSamples{0};
    std::atomic<int> hostTimeSigNumerator{4}, hostTimeSigDenominator{4};
    RealtimeSwap<PlayerAudio> playerSwap;
    std::recursive_mutex jobLock;
    std::vector<int> jobQueue;
    juce::String pendingVocalFile;
    juce::String pendingBankFolder;
    juce::WaitableEvent jobEvent{false};
    std::atomic<bool> statusDirty{false};
    std::atomic<bool> studioVoicesRequested{false};
    std::unique_ptr<BankLoader> bankLoader;
    std::atomic<bool> bankLoading{false};
    std::atomic<bool> bankRequested{false};
    mutable std::recursive_mutex stateLock;
    // Held across a status file's snapshot and its write, so a later state is never overwritten by an
    // earlier one that another thread was still writing.
    std::mutex statusFileLock;
    juce::String lyrics, chords;
    juce::String performanceSummary;
    juce::String statusText;
    bool statusAnnouncesChoir = false; // statusText says the choir is ready; guarded by stateLock
    juce::String bankName;
    juce::String vocalFile, bankFolder;
    double secondsPerChord = 2.0;
    std::unique_ptr<PhonemeTimeline> timeline;
    std::int64_t timelineHostStart = 0;
    bool timelineLyricsOnly = false;
    PerformanceBuildOptions performanceOptions;
    bool performanceReady = false;
    NoteDisplay noteDisplay;
    std::array<std::vector<ArrangementStep>, 4> takeSteps;
    juce::String arrangementDigest, timelineDigest;
    juce::File statusFile;
    std::array<SingerOffset, ChoirEngine::kSingers> singerOffsets{};
    std::vector<float> studioVocalSamples;
    std::vector<float> studioVocalContent;
    juce::String studioVocalPath;
    int studioVocalFrames = 0;
    std::int64_t studioVocalStart = 0, studioVocalTrim = 0;
    std::unique_ptr<CapturedPerformance> performance;
    std::shared_ptr<const SingerSourceBank> bank;
    std::shared_ptr<const PhraseCache> currentRender;
    std::atomic<std::uint64_t> renderSettingsKey{0};
    std::atomic<bool> liveLead{true};
    std::atomic<std::int64_t> leadPosition{0};
    std::vector<std::shared_ptr<const PhraseCache>> keptRenders;
    std::unique_ptr<TimelineAnalysis> liveAnalysis;
    std::unique_ptr<studio::ContentAhead> contentAhead;
    std::unique_ptr<studio::LeadSpan> leadSpan;
    std::vector<float> trimmedLead;
    std::atomic<bool> captureRestart{false};
    // Learn jobs (a take, a vocal file, the demo) that have ended, and those of them that learned nothing;
    // written by the worker, read by observers such as the headless progress report.
    std::atomic<int> learnsEnded{0}, learnsFailed{0};
    std::uint64_t performanceCount = 0;
    std::atomic<int> exportState{0};
    std::atomic<float> exportProgress{0.0f};
    std::atomic<std::uint64_t> exportedKey{0}, exportRequestKey{0};
    std::atomic<bool> exportFolderKept{false};
    juce::File exportFolder;
    double exportWaitStart = 0.0;
    std::vector<ExportFile> exportFiles;
    studio::StudioProgress studioProgress;
    std::atomic<float> studioReadyFraction{0.0f}, studioRangeFrom{0.0f}, studioRangeTo{0.0f};
    std::atomic<int> studioState{0};
    double renderWaitStart = 0.0;

private:
    std::vector<juce::String> missingParamIds;

    static BusesProperties processorBuses();

    // Under jobLock: the loader has served every request unless one arrived meanwhile.
    void finishBankRequests();
    // Waits for a thread of ours to stop, without ever killing it: every long job polls for exit.
    static void joinThread(juce::Thread& thread, juce::WaitableEvent& wake, int patienceMs);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(QuillmoraProcessor)
};

// The editor lives in the library above this one, so it registers how it is made; until it does (tests of
// the processor alone), the processor offers JUCE's generic editor.
using EditorFactory = std::function<juce::AudioProcessorEditor*(QuillmoraProcessor&)>;
void setEditorFactory(EditorFactory factory);

// Any thread: the process-wide studio voices, loaded first when `load` is set and none are held; null with the
// loader's reason in `message` when there are none.
std::shared_ptr<const studio::StudioVoices> sharedStudioVoices(juce::String& message, bool load);

// The bank-loading thread: serves `loadBankFolder` requests one after another.
class QuillmoraProcessor::BankLoader final : public juce::Thread {
public:
    explicit BankLoader(QuillmoraProcessor& processor);
    ~BankLoader() override;
    void run() override;

    QuillmoraProcessor& owner;
    juce::WaitableEvent wake{false};
};

} // namespace quillmora
