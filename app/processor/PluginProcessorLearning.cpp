// Learning a vocal and the jobs that lead to it: the captured take, a vocal file, the demo vocal, the
// re-arrangement of the stored timeline and the early load of the studio voices. All run on the worker.

#include "app/processor/LearnedVocal.h"
#include "app/processor/PluginProcessor.h"
#include "app/processor/ProductFolders.h"
#include "engine/PerformanceKeys.h"
#include "voices/DemoVocal.h"
#include "wav/Wav.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

namespace quillmora {

namespace {

// Turns a mono vocal into the current performance and starts its choir render. The capture, file
// and demo jobs each prepare samples at the device rate and hand them to learnTake, then report
// the outcome through endLearn. learnTake trims and analyses the take, stores the timeline and
// samples under stateLock, publishes the performance and queues the render last, because the
// render job reads what was stored. jobRearrange enters halfway: it rebuilds from the stored
// timeline and publishes without new audio. Content features are computed on a second thread
// beside the analysis and joined before they are stored.
constexpr const char* kCapturedLabel = "captured vocal";
constexpr const char* kDemoLabel = "demo vocal (synthetic development lead)";
constexpr const char* kNothingHeard = "Nothing was heard: the audio input is muted or silent.";
constexpr const char* kSwitchInputOn =
    " Switch it on under Options, Audio/MIDI Settings (untick \"Mute audio input\").";

// No stretch of the take is loud enough for the sung-span gate, which is the least the analysis can use.
bool nothingHeard(const std::vector<float>& take, double rate) {
    studio::LeadSpan gate(rate);
    gate.scan(take.data(), static_cast<std::int64_t>(take.size()));
    return gate.first < 0;
}

const char* const kSharpNames[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};

// Decides the MINOR or MAJOR suffix of the overview's estimated key; a scale not listed here reads
// as major.
bool isMinorScale(ScaleType scale) {
    return scale == ScaleType::Minor || scale == ScaleType::HarmonicMinor || scale == ScaleType::Dorian ||
           scale == ScaleType::Phrygian || scale == ScaleType::MinorPentatonic;
}

juce::String text(const char* s) { return s != nullptr ? juce::String::fromUTF8(s) : juce::String(); }

// The content thread of one take, joined however the learning ends.
class ContentThread {
public:
    // The thread starts at construction, so whatever the work captures by reference must be
    // declared before this object. Locals are destroyed in reverse order, which makes the join
    // happen while those captures still exist.
    template <typename Work>
    explicit ContentThread(Work work) : thread_(std::move(work)) {}
    // Covers the early returns: destroying a std::thread that is still joinable would terminate
    // the process.
    ~ContentThread() { join(); }
    void join() {
        // False after the first join, so an explicit join followed by the destructor's is
        // harmless.
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::thread thread_;
};

} // namespace

// Gathers the build options from two places: the parameters through a snapshot, and the texts and
// chord length under stateLock. The lock is recursive, so a caller may already hold it.
PerformanceBuildOptions QuillmoraProcessor::currentOptions() const {
    EngineParams params;
    snapshotParams(params);
    PerformanceBuildOptions options;
    options.style = static_cast<ArrangementStyle>(params.style);
    options.key = params.key;
    options.scale = static_cast<ScaleType>(params.scale);
    options.seed = seed.load();
    options.conductor = params.conductor;
    options.divisi = static_cast<DivisiMode>(params.divisi);
    options.density = params.density;
    options.melodyVoice = params.melody;
    options.recordedChords.clear();
    options.copyRuns = params.copyruns;
    const std::lock_guard<std::recursive_mutex> lock(stateLock);
    options.lyrics = lyrics.toStdString();
    options.chordText = chords.toStdString();
    options.secondsPerChord = secondsPerChord;
    return options;
}

// Returns false for a take that is too short, silent (live takes) or not analysable, each time
// before the stored timeline, vocal or performance is touched, so the previous vocal stays in
// place. The analysis and ahead arguments are optional work done during capture; aheadStart is the
// take sample at which that work began.
bool QuillmoraProcessor::learnTake(std::vector<float> audio, std::int64_t hostStart, bool live,
                                   const juce::String& label, std::unique_ptr<TimelineAnalysis> analysis,
                                   std::unique_ptr<studio::ContentAhead> ahead, std::int64_t aheadStart,
                                   double deviceRate) {
    analysing.store(true);
    // Clears the flag on every return path. It is declared before the content thread, so it is
    // destroyed after it and the flag stays up until that thread has been joined.
    struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag.store(false); }
    } done{analysing};

    // A rate that is not a number makes every take too short rather than reaching the conversions below.
    const double shortest = std::trunc(0.2 * deviceRate);
    // At 48000 Hz the least is 9600 samples. The negated comparison is what rejects NaN, since any
    // comparison with NaN is false. A rate of 0 gives a minimum of 0 and passes the first test, so
    // the second one stops it.
    if (!(static_cast<double>(audio.size()) >= shortest) || !(deviceRate > 0.0)) {
        setStatus("Nothing to learn (" + label + " is too short).");
        return false;
    }
    // A live take of digital silence most often means the input is muted (the standalone wrapper starts with
    // it muted against feedback) or not connected: say so rather than learning silence.
    if (live && nothingHeard(audio, deviceRate)) {
        setStatus(juce::String(kNothingHeard) + (capturesUntimed() ? kSwitchInputOn : ""));
        return false;
    }

    // Receives where the returned span begins within the take; the host position and the check on
    // the ahead work both depend on it.
    std::int64_t offset = 0;
    std::vector<float> span =
        studio::spanOfLead(audio.data(), static_cast<std::int64_t>(audio.size()), deviceRate, offset);
    // The take can be long and is no longer needed. Clearing alone would keep its capacity through
    // the analysis.
    audio.clear();
    audio.shrink_to_fit();
    // A live take moves forward by the part trimmed off its front: a take from host sample 96000
    // with 4800 samples trimmed starts at 100800. A file or the demo keeps the start it was given.
    const std::int64_t start = live ? addSamples(hostStart, offset) : hostStart;
    // Work done during capture fits only if it began at the span's first sample; otherwise its
    // positions would be shifted against the span, so both parts are dropped and computed afresh.
    if (aheadStart != offset) {
        analysis.reset();
        ahead.reset();
    }

    setStatus("Analysing " + label + " (" +
              juce::String(static_cast<double>(span.size()) / deviceRate, 1) + " s)...");

    PerformanceBuildOptions options = currentOptions();
    // Typed words are held back so that the first build, whose timeline is stored, comes from the
    // singing alone. The clear is needed because a moved-from string has no guaranteed content.
    std::string typedLyrics = std::move(options.lyrics);
    options.lyrics.clear();

    // Content features for the studio render, computed beside the analysis; the span is read by both and
    // written by neither until the join.
    std::vector<float> content;
    int contentFrames = 0;
    const int threads = liveLead.load() ? studio::studioThreadsWaiting() : 0;
    // Captures locals by reference: until the join, content, contentFrames and ahead belong to
    // this thread and span must not be changed or moved.
    ContentThread contentThread([&span, &content, &contentFrames, &ahead, threads, deviceRate] {
        juce::String message;
        const std::shared_ptr<const studio::StudioVoices> voices = sharedStudioVoices(message, true);
        // Without voices the content stays empty with 0 frames, which the render job takes as no
        // content supplied. Learning itself goes on, and that job reports the missing voices.
        if (voices == nullptr)
            return;
        if (ahead != nullptr)
            content = ahead->finish(*voices, span, contentFrames, threads);
        else
            content = studio::leadContent(*voices, span, deviceRate, contentFrames, threads);
    });

    // The builder takes an int count, so a longer span is cut at 2147483647 samples, about 12.4
    // hours at 48000 Hz.
    const int count = static_cast<int>(std::min<std::size_t>(span.size(), std::numeric_limits<int>::max()));
    std::unique_ptr<CapturedPerformance> built;
    // The early analysis is reused only at the same rate, within half a hertz, and if it was fed
    // no more samples than the span holds. Having heard 480000 samples of a span of 470000, it
    // would describe audio beyond the end.
    if (analysis != nullptr && std::abs(analysis->sampleRate() - deviceRate) <= 0.5 &&
        static_cast<std::size_t>(analysis->fed()) <= span.size())
        built = buildPerformance(span.data(), count, deviceRate, options, *analysis);
    else
        built = buildPerformance(span.data(), count, deviceRate, options);
    analysis.reset();
    // Returning here still waits for the content thread, through its destructor.
    if (built == nullptr) {
        setStatus("Nothing to learn (" + label + " could not be analysed).");
        return false;
    }

    {
        // This is the timeline before typed words are applied, so jobRearrange can later lay
        // edited lyrics over what was sung. It must be stored before publishing, which computes
        // the timeline digest from it.
        const std::lock_guard<std::recursive_mutex> lock(stateLock);
        timeline = std::make_unique<PhonemeTimeline>(built->timeline);
        timelineHostStart = start;
        timelineLyricsOnly = false;
    }

    // The second build lays the typed words over the sung timeline. If it yields nothing, the
    // performance without them is kept.
    if (!typedLyrics.empty()) {
        options.lyrics = std::move(typedLyrics);
        if (auto withWords = buildPerformanceFromTimeline(built->timeline, options, true))
            built = std::move(withWords);
    }
    // Set after the possible replacement, so whichever performance survives carries the start.
    built->origin = start;

    {
        // The span is copied, not moved, because the content thread is still reading it. The old
        // content is emptied together with the sample change, so features of one vocal are never
        // paired with samples of another.
        const std::lock_guard<std::recursive_mutex> lock(stateLock);
        studioVocalSamples = span;
        studioVocalRate = deviceRate;
        restoredVocal.clear();
        restoredVocalRate = 0.0;
        studioVocalStart = start;
        studioVocalTrim = offset;
        studioVocalContent.clear();
        studioVocalFrames = 0;
        keptRenders.clear();
    }

    const juce::File folder = vocalsFolder();
    folder.createDirectory();
    const juce::File file = folder.getChildFile(learnedVocalName(span));
    // The name is derived from the samples, so an existing file is taken as this vocal and not
    // written again. A failed write does not fail the learning.
    if (file.existsAsFile() || writeWavMono(file.getFullPathName().toStdString(), span, deviceRate)) {
        const std::lock_guard<std::recursive_mutex> lock(stateLock);
        studioVocalPath = file.getFullPathName();
    }

    // Published before the join, so the new performance is available without waiting for the
    // content features.
    publishPerformance(std::move(built), &span);
    setStatus("Learned: " + label + ". Rendering the choir...");

    // Nothing may read content or contentFrames before this point. Storing them ahead of
    // renderStudio lets the queued job pick them up instead of computing them again.
    contentThread.join();
    {
        const std::lock_guard<std::recursive_mutex> lock(stateLock);
        studioVocalContent = std::move(content);
        studioVocalFrames = contentFrames;
    }
    renderStudio();
    return true;
}

// Keeps one copy for the display and the keys and hands the original to the engine. A non-null
// audio means a newly learned vocal; null means a new arrangement of the vocal already held.
void QuillmoraProcessor::publishPerformance(std::unique_ptr<CapturedPerformance> newPerformance,
                                            const std::vector<float>* audio) {
    if (newPerformance == nullptr)
        return;
    // The digest first: the settings and studio keys start from the kept copy's digest, so a copy without
    // one would key every performance alike.
    stampPerformance(*newPerformance);
    {
        const std::lock_guard<std::recursive_mutex> lock(stateLock);
        ++performanceCount;
        performance = std::make_unique<CapturedPerformance>(*newPerformance);
        const CapturedPerformance& p = *performance;
        const PhonemeTimeline& t = p.timeline;
        performanceSummary = juce::String::fromUTF8(p.summary().c_str());
        performanceOptions = p.options;
        performanceReady = true;

        // The display is refilled in the same locked section as the performance, so a reader
        // holding stateLock sees both from one take.
        noteDisplay.pitch.clear();
        noteDisplay.notes = t.notes;
        noteDisplay.sampleRate = p.sampleRate;
        noteDisplay.length = t.totalSamples;
        noteDisplay.description = juce::String::fromUTF8(t.describe().c_str());
        noteDisplay.takeScores.fill(0.0f);

        vocalOverview = VocalOverview{};
        // The floor of 1.0 avoids a division by zero; 480000 samples at 48000 Hz give 10 seconds.
        vocalOverview.seconds = static_cast<double>(t.totalSamples) / std::max(p.sampleRate, 1.0);
        vocalOverview.title = text(noteName(p.key.tonic)) + " " + text(scaleName(p.key.scale));
        // The estimated key is shown only for a sung performance with notes. The double remainder
        // brings any tonic into 0 to 11: -1 becomes 11 (B) and 14 becomes 2 (D).
        if (!p.typed && !t.notes.empty())
            vocalOverview.detail = juce::String(kSharpNames[((p.estimatedKey.tonic % 12) + 12) % 12]) +
                                   (isMinorScale(p.estimatedKey.scale) ? " MINOR" : " MAJOR");
        vocalOverview.wordCount = static_cast<int>(t.phrases.size());
        vocalOverview.noteCount = static_cast<int>(t.notes.size());
        vocalOverview.lyricsText = noteDisplay.description;
        vocalOverview.typed = p.typed;

        if (audio != nullptr)
            vocalWithAudioThread = true;
        // The overview was reset above, so a re-arrangement has to draw its peaks again from the
        // stored samples.
        vocalOverview.peaks = vocalPeaks(audio != nullptr ? *audio : studioVocalSamples);

        for (int k = 0; k < RehearsalTakes::kTakes; ++k) {
            const ChoirArrangement& take = p.takes.takes[static_cast<std::size_t>(k)];
            takeSteps[static_cast<std::size_t>(k)] = take.steps;
            noteDisplay.takeScores[static_cast<std::size_t>(k)] = take.score.overall;
        }
        arrangementDigest = hexDigest(arrangementDigestOf(p.takes));
        timelineDigest = hexDigest(timeline != nullptr ? timelineDigestOf(*timeline) : kEmptyTimelineDigest);
    }
    // The player gets its own copy of the samples, since the caller's span is a local. A
    // re-arrangement leaves the player's audio as it is.
    if (audio != nullptr)
        playerSwap.publish(std::make_unique<PlayerAudio>(PlayerAudio{*audio}));
    // Ownership passes to the engine here, so the kept copy has to be made earlier.
    engine.setPerformance(std::move(newPerformance));
    statusDirty.store(true);
}

// Copies the syllable texts in timeline order under the lock; without a timeline the list is
// empty.
juce::StringArray QuillmoraProcessor::getWordSyllables() const {
    juce::StringArray words;
    const std::lock_guard<std::recursive_mutex> lock(stateLock);
    if (timeline != nullptr)
        for (const Syllable& syllable : timeline->syllables)
            words.add(juce::String::fromUTF8(syllable.text.c_str()));
    return words;
}

// Called once at the end of each learning job, early failures included. A failed job raises both
// counters, a successful one only learnsEnded.
void QuillmoraProcessor::endLearn(bool learned) {
    // The failure first, so that an observer that sees the job ended also sees how it ended.
    if (!learned)
        learnsFailed.fetch_add(1);
    learnsEnded.fetch_add(1);
}

void QuillmoraProcessor::jobAnalyseCapture(double deviceRate) {
    std::vector<float> take;
    {
        // The clamp keeps the copy inside the buffer. A length of 0 gives an empty take, which
        // learnTake turns down as too short.
        const int n = std::clamp(captureLength.load(), 0, static_cast<int>(captureBuffer.size()));
        take.assign(captureBuffer.begin(), captureBuffer.begin() + n);
    }
    // Raised before learnState drops to 0, so an observer finds no gap between capturing and
    // analysing.
    analysing.store(true);
    learnState.store(0);

    // Work done during capture counts only if no restart is flagged, both parts exist and the gate
    // has found singing.
    const bool usable = !captureRestart.load() && liveAnalysis != nullptr && contentAhead != nullptr &&
                        leadSpan != nullptr && leadSpan->first >= 0;
    // The ahead work starts pre samples before the gate's first: with first at 48000 and pre at
    // 4800 that is 43200. learnTake compares this with the offset of its own trim.
    const std::int64_t aheadStart = usable ? leadSpan->first - leadSpan->pre : 0;
    std::unique_ptr<TimelineAnalysis> analysis;
    std::unique_ptr<studio::ContentAhead> ahead;
    if (usable) {
        analysis = std::move(liveAnalysis);
        ahead = std::move(contentAhead);
    }
    const bool learned = learnTake(std::move(take), captureHostStart.load(), true, kCapturedLabel,
                                   std::move(analysis), std::move(ahead), aheadStart, deviceRate);
    // Whether handed over or not, the capture's helpers are dropped so that none carries over into
    // another take.
    liveAnalysis.reset();
    contentAhead.reset();
    leadSpan.reset();
    trimmedLead.clear();
    endLearn(learned);
    if (learned) {
        // A learned take replaces a loaded file.
        const std::lock_guard<std::recursive_mutex> lock(stateLock);
        vocalFile.clear();
    }
}

void QuillmoraProcessor::jobLoadVocalFile(double deviceRate, juce::AudioFormatManager& formats) {
    juce::String path;
    {
        // Copied under jobLock, because the pending path is shared with whoever requests the load.
        const std::lock_guard<std::recursive_mutex> lock(jobLock);
        path = pendingVocalFile;
    }
    // JUCE returns an absolute path unchanged from getChildFile, so only a relative one is
    // resolved against the working directory.
    const juce::File file = path.isNotEmpty() ? juce::File::getCurrentWorkingDirectory().getChildFile(path)
                                              : juce::File();
    const juce::String name = file.getFileName();

    std::vector<float> mono;
    double fileRate = 0.0;
    juce::String why;
    // The empty path is tested first, so the reader is not called for it. This early return must
    // count the job as ended itself.
    if (path.isEmpty() || !readVocalFile(file, formats, mono, fileRate, &why)) {
        setStatus("Could not read " + name + (why.isNotEmpty() ? ": " + why : juce::String()));
        endLearn(false);
        return;
    }
    // learnTake expects samples at the device rate. A 44100 Hz file is resampled for a 48000 Hz
    // device, while a difference of up to 1 Hz is left alone.
    if (std::abs(fileRate - deviceRate) > 1.0)
        mono = resampleVocal(mono, fileRate, deviceRate);

    // The file becomes the session's vocal file only once it has been learned, so a file that fails leaves
    // the previous vocal, its file and its performance as they were.
    const bool learned = learnTake(std::move(mono), 0, false, name, nullptr, nullptr, 0, deviceRate);
    if (learned) {
        const std::lock_guard<std::recursive_mutex> lock(stateLock);
        vocalFile = file.getFullPathName();
    }
    endLearn(learned);
}

// Applies changed options or lyrics without analysing audio again. With no timeline, or if the
// build yields nothing, the current performance stays.
void QuillmoraProcessor::jobRearrange(double deviceRate) {
    std::unique_ptr<PhonemeTimeline> stored;
    std::int64_t hostStart = 0;
    bool lyricsOnly = false;
    {
        const std::lock_guard<std::recursive_mutex> lock(stateLock);
        if (timeline == nullptr)
            return;
        // The copy lets the build run without holding stateLock.
        stored = std::make_unique<PhonemeTimeline>(*timeline);
        hostStart = timelineHostStart;
        lyricsOnly = timelineLyricsOnly;
    }
    const PerformanceBuildOptions options = currentOptions();
    std::unique_ptr<CapturedPerformance> built;
    // A timeline that came from lyrics alone is rebuilt from the current words, as there is no
    // singing to keep. If the words have since been emptied, the stored timeline is used instead.
    if (lyricsOnly && !options.lyrics.empty())
        built = buildPerformanceFromLyrics(options.lyrics, deviceRate, options);
    else
        built = buildPerformanceFromTimeline(std::move(*stored), options, true);
    if (built == nullptr)
        return;
    built->origin = hostStart;
    publishPerformance(std::move(built), nullptr);
    setStatus("Arrangement updated (" + text(styleProfile(options.style).name) + ").");
}

// The demo is synthesised at the device rate, so it needs no resampling. Once learned, it clears
// the vocal file, which no longer describes the current vocal.
void QuillmoraProcessor::jobDemoVocal(double deviceRate) {
    setStatus("Synthesising the development demo vocal...");
    DemoVocal demo = renderDemoVocal(demoWeWillRiseAgain(), deviceRate);
    const bool learned = learnTake(std::move(demo.audio), 0, false, kDemoLabel, nullptr, nullptr, 0, deviceRate);
    if (learned) {
        const std::lock_guard<std::recursive_mutex> lock(stateLock);
        vocalFile.clear();
    }
    endLearn(learned);
}

// The returned pointer is dropped on purpose: sharedStudioVoices keeps the set process-wide while
// a processor lives, so a later learning or render finds it loaded. A failure is silent here and
// is reported by the render job when it asks again.
void QuillmoraProcessor::jobLoadStudioVoices() {
    juce::String message;
    sharedStudioVoices(message, true);
}

} // namespace quillmora
