/*
 * Builds the processor, answers the host's queries, applies presets and harmony variations,
 * reports status and loads source banks on a thread of their own. Parameter values travel through
 * one table: applyPreset and applyVariation push them to the host parameters, and snapshotParams
 * gathers them back into an EngineParams record through pointers bound at construction. A bank
 * request goes from loadBankFolder through flags under jobLock to the BankLoader thread, which
 * fetches the bank from a process-wide cache or from disk and hands it to the engine. Text and
 * shared results are guarded by stateLock, and writeStatusFile takes a consistent picture of them
 * for outside readers. Destruction stops the timer first, then the loader, then the worker,
 * because both threads use the processor's members.
 */
#include "app/processor/PluginProcessor.h"

#include "app/processor/ParameterLayout.h"
#include "app/processor/ProductFolders.h"
#include "params/ChoirPresets.h"
#include "params/HarmonyVariations.h"
#include "params/Morph.h"
#include "params/ParamTable.h"
#include "voices/BankDiscovery.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>

namespace quillmora {

namespace {

constexpr const char* kDevelopmentBankName =
    "QUILLMORA Development Bank [DEVELOPMENT ONLY] - synthetic singers, 12 per section";
constexpr const char* kReadyText = "Ready. Development bank active.";
// Extensions are listed without their dot and separated by semicolons, the form in which
// isVocalFile splits and compares them.
constexpr const char* kVocalExtensions = "wav;wave;aif;aiff;aifc;flac;mp3;m4a;aac;caf;ogg";

} // namespace

// Only the main input and the Choir output are on by default; the host has to enable the others.
// Order matters: isBusesLayoutSupported treats index 0 in each direction as the main bus and
// applies different rules to the rest.
juce::AudioProcessor::BusesProperties QuillmoraProcessor::processorBuses() {
    const auto stereo = juce::AudioChannelSet::stereo();
    return BusesProperties()
        .withInput("Input", stereo, true)
        .withInput("Sidechain", stereo, false)
        .withOutput("Choir", stereo, true)
        .withOutput("Soprano", stereo, false)
        .withOutput("Alto", stereo, false)
        .withOutput("Tenor", stereo, false)
        .withOutput("Bass", stereo, false)
        .withOutput("Room", stereo, false)
        .withOutput("Lead", stereo, false);
}

namespace {

// An environment switch; unset and empty are the same.
juce::String environment(const char* name) { return juce::SystemStats::getEnvironmentVariable(name, {}); }

// A path as a user types it: absolute, "~" for the home folder, or relative to the working folder.
juce::File pathFromText(const juce::String& text) {
    return juce::File::getCurrentWorkingDirectory().getChildFile(text);
}

// Checks existence and extension only; the content is not opened. The dot is dropped and case
// ignored, so "Take.WAV" is compared as "WAV" and matches "wav". A file without an extension is
// refused.
bool isVocalFile(const juce::File& file) {
    if (!file.existsAsFile())
        return false;
    const juce::String extension = file.getFileExtension().fromFirstOccurrenceOf(".", false, false);
    return !extension.isEmpty() && juce::StringArray::fromTokens(kVocalExtensions, ";", "").contains(extension, true);
}

// Lower-case hex without prefix or padding: 255 gives "ff" and 0 gives "0". A 64-bit key needs at
// most 16 digits and the terminator, which fits the 24-byte buffer.
juce::String hexKey(std::uint64_t key) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%llx", static_cast<unsigned long long>(key));
    return juce::String(buffer);
}

// Turns a studioState code into the word written to the status file; 0 and codes outside 1 to 3
// read as "none".
const char* studioStateName(int state) {
    switch (state) {
    case 1: return "rendering";
    case 2: return "ready";
    case 3: return "failed";
    default: return "none";
    }
}

} // namespace

std::vector<std::atomic<float>*> bindRawParams(const std::function<std::atomic<float>*(const juce::String&)>& lookup,
                                               std::vector<juce::String>& missing) {
    const auto& table = paramTable();
    // Defaults of every row, for rows without a host parameter: read-only after first use.
    static const std::unique_ptr<std::atomic<float>[]> fallback = [&table] {
        // Atomics can be neither copied nor moved, so the slots live in one fixed heap array.
        // Being static, it outlives every processor, and the pointers handed out below stay valid.
        auto slots = std::make_unique<std::atomic<float>[]>(table.size());
        const EngineParams defaults;
        for (std::size_t i = 0; i < table.size(); ++i)
            slots[i].store(table[i].get(defaults));
        return slots;
    }();
    std::vector<std::atomic<float>*> out;
    out.reserve(table.size());
    // Exactly one pointer is appended per row, found or not, so index i in the result belongs to
    // row i of the table. snapshotParams pairs the two by index and would set wrong fields if a
    // row were skipped.
    for (std::size_t i = 0; i < table.size(); ++i) {
        std::atomic<float>* value = lookup(juce::String(table[i].id));
        if (value == nullptr) {
            missing.push_back(juce::String(table[i].id));
            value = &fallback[i];
        }
        out.push_back(value);
    }
    return out;
}

// --- Construction and destruction ----------------------------------------------------------------------------

QuillmoraProcessor::QuillmoraProcessor()
    : juce::AudioProcessor(processorBuses()),
      juce::Thread("Quillmora worker"),
      parameters(*this, nullptr, "PARAMS", createLayout()) {
    // Counted here and released in the destructor, which uses the count to tell when the last
    // processor goes.
    liveProcessors().fetch_add(1);

    // Needs the parameter tree, which the initialiser list has already built from createLayout.
    rawParams = bindRawParams([this](const juce::String& id) { return parameters.getRawParameterValue(id); },
                              missingParamIds);
    // A row without a host parameter is a build fault; the tests check that none is missing.
    jassert(missingParamIds.empty());

    // Reserves the queue's full size up front, so filling the list up to that many events does not
    // allocate.
    midiEvents.reserve(ChoirEngine::kMidiQueue);

    {
        const std::lock_guard<std::recursive_mutex> lock(stateLock);
        statusText = kReadyText;
        bankName = kDevelopmentBankName;
    }
    currentVariation.store(preset(0).defaultVariation);
    engine.cacheOnly = true;

    // The value 1 is in the parameter's own range and is converted to the 0 to 1 scale that the
    // host call expects.
    if (auto* quality = parameters.getParameter("quality"))
        quality->setValueNotifyingHost(quality->convertTo0to1(1.0f));

    startThread(juce::Thread::Priority::low);
    startTimer(200);

    const juce::String statusPath = environment("QUILLMORA_STATUS_FILE");
    if (statusPath.isNotEmpty())
        statusFile = pathFromText(statusPath);

    // The value of this variable does not matter: any non-empty text, even "0", queues the demo.
    if (environment("QUILLMORA_AUTOLOAD_DEMO").isNotEmpty())
        queueJob(kJobDemoVocal);

    const juce::String vocalPath = environment("QUILLMORA_AUTOLOAD_FILE");
    if (vocalPath.isNotEmpty()) {
        const juce::File vocal = pathFromText(vocalPath);
        if (isVocalFile(vocal)) {
            forgetRender();
            {
                // The path is stored before the job is queued, so the worker finds it when it
                // takes the job. A path that isVocalFile refuses queues nothing.
                const std::lock_guard<std::recursive_mutex> lock(jobLock);
                pendingVocalFile = vocal.getFullPathName();
            }
            queueJob(kJobLoadVocalFile);
        }
    }

    const juce::String bankPath = environment("QUILLMORA_AUTOLOAD_BANK");
    // A path given here takes precedence over the banks folder. When it is set but names no
    // folder, loadBankFolder ignores it and the banks folder is not searched either.
    if (bankPath.isNotEmpty()) {
        loadBankFolder(pathFromText(bankPath));
    } else {
        const juce::File banks = banksFolder();
        if (banks.isDirectory()) {
            juce::Array<juce::File> folders =
                banks.findChildFiles(juce::File::findDirectories, false, "*", juce::File::FollowSymlinks::yes);
            // Directory listings come in no guaranteed order, so sorting by full path, ignoring
            // case, makes the choice below repeatable.
            std::stable_sort(folders.begin(), folders.end(), [](const juce::File& a, const juce::File& b) {
                return a.getFullPathName().compareIgnoreCase(b.getFullPathName()) < 0;
            });
            // The first folder holding a bank.json wins and the search ends there. With "alto"
            // lacking that file and "Bass" and "Tenor" having it, "Bass" is loaded.
            for (const juce::File& folder : folders) {
                if (folder.getChildFile("bank.json").existsAsFile()) {
                    loadBankFolder(folder);
                    break;
                }
            }
        }
    }
}

// The exit flag is set before the wake-up, so a thread sleeping on its event sees the flag as soon
// as it wakes. The patience only bounds the first wait; the call returns once the thread has
// ended, however long that takes.
void QuillmoraProcessor::joinThread(juce::Thread& thread, juce::WaitableEvent& wake, int patienceMs) {
    thread.signalThreadShouldExit();
    wake.signal();
    if (thread.waitForThreadToExit(patienceMs))
        return;
    // Past its patience the thread is still inside a job that polls for exit; killing it could leave a lock
    // held or a shared object half-written, so it is waited for until it leaves.
    while (!thread.waitForThreadToExit(1000))
        wake.signal();
}

QuillmoraProcessor::~QuillmoraProcessor() {
    // Stopped first so that no timer callback runs while the threads and members are being taken
    // down.
    stopTimer();
    if (bankLoader != nullptr)
        joinThread(*bankLoader, bankLoader->wake, 4000);
    // Raised before the join so that a studio render in progress is told to stop; the worker's
    // exit flag alone is separate from this one.
    studioProgress.cancel.store(1);
    joinThread(*this, jobEvent, 30000);

    // fetch_sub returns the count before the subtraction, so 1 means this was the last processor.
    // The shared voices are moved out under the lock and released after it, so freeing them does
    // not hold the lock.
    if (liveProcessors().fetch_sub(1) == 1) {
        std::shared_ptr<const studio::StudioVoices> last;
        {
            const std::lock_guard<std::mutex> lock(studioVoicesLock());
            last = std::move(studioVoicesHolder());
        }
        last.reset();
    }
}

std::atomic<int>& QuillmoraProcessor::liveProcessors() {
    static std::atomic<int> count{0};
    return count;
}

// Guards the pointer that studioVoicesHolder returns by reference; take it before reading or
// replacing that pointer.
std::mutex& QuillmoraProcessor::studioVoicesLock() {
    static std::mutex lock;
    return lock;
}

// Holds one reference for the whole process. Anyone who copied the pointer under the lock keeps
// the voices alive after the holder is emptied.
std::shared_ptr<const studio::StudioVoices>& QuillmoraProcessor::studioVoicesHolder() {
    static std::shared_ptr<const studio::StudioVoices> holder;
    return holder;
}

// --- Host-facing interface -------------------------------------------------------------------------------------

const juce::String QuillmoraProcessor::getName() const { return "Tarnwell Pellavine"; }

double QuillmoraProcessor::getTailLengthSeconds() const { return 8.0; }
bool QuillmoraProcessor::acceptsMidi() const { return true; }
bool QuillmoraProcessor::producesMidi() const { return false; }
bool QuillmoraProcessor::isMidiEffect() const { return false; }

namespace {

// A function-local static is constructed on first use, so a factory can be registered even during
// static initialisation elsewhere.
EditorFactory& editorFactory() {
    static EditorFactory factory;
    return factory;
}

} // namespace

void setEditorFactory(EditorFactory factory) { editorFactory() = std::move(factory); }

juce::AudioProcessorEditor* QuillmoraProcessor::createEditor() {
    if (const EditorFactory& factory = editorFactory())
        return factory(*this);
    return new juce::GenericAudioProcessorEditor(*this);
}

bool QuillmoraProcessor::hasEditor() const { return true; }

int QuillmoraProcessor::getNumPrograms() { return numPresets(); }
int QuillmoraProcessor::getCurrentProgram() { return currentPreset.load(); }
// Choosing a program in the host runs the whole of applyPreset, including the reset of stage
// positions and the status line.
void QuillmoraProcessor::setCurrentProgram(int index) { applyPreset(index); }

const juce::String QuillmoraProcessor::getProgramName(int index) {
    return juce::String::fromUTF8(preset(index).name.c_str());
}

// Program names come from the preset table and cannot be changed, so the request is ignored.
void QuillmoraProcessor::changeProgramName(int index, const juce::String& name) {
    juce::ignoreUnused(index, name);
}

// Accepts a layout only if every bus passes. The main output must be mono or stereo, so a missing
// or disabled one is refused, while the main input may be absent.
bool QuillmoraProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const {
    const auto mono = juce::AudioChannelSet::mono();
    const auto stereo = juce::AudioChannelSet::stereo();
    const auto mainOut = layouts.outputBuses.isEmpty() ? juce::AudioChannelSet::disabled() : layouts.outputBuses[0];
    const auto mainIn = layouts.inputBuses.isEmpty() ? juce::AudioChannelSet::disabled() : layouts.inputBuses[0];
    if (mainOut != stereo && mainOut != mono)
        return false;
    // Stereo in with mono out is refused; mono out goes with a mono input or none.
    if (mainOut == mono && mainIn == stereo)
        return false;
    if (mainIn.size() != 0 && mainIn != mono && mainIn != stereo)
        return false;
    // Further inputs may each be off, mono or stereo, whereas the further outputs below may only
    // be off or stereo.
    for (int i = 1; i < layouts.inputBuses.size(); ++i) {
        const auto& set = layouts.inputBuses.getReference(i);
        if (set.size() != 0 && set != mono && set != stereo)
            return false;
    }
    for (int i = 1; i < layouts.outputBuses.size(); ++i) {
        const auto& set = layouts.outputBuses.getReference(i);
        if (set.size() != 0 && set != stereo)
            return false;
    }
    return true;
}

// --- Parameters and presets ----------------------------------------------------------------------------------

void QuillmoraProcessor::snapshotParams(EngineParams& params) const {
    // Each host value is read with one atomic load, so a change made meanwhile can show in some
    // rows and not in others. The seed has no row here and is copied separately.
    const auto& table = paramTable();
    for (std::size_t i = 0; i < table.size(); ++i)
        table[i].set(params, rawParams[i]->load());
    params.seed = seed.load();

    // At or below 0.001 the morph counts as off and the parameters pass unblended.
    const float t = params.morph;
    const bool morphing = t > 0.001f;
    if (morphing)
        params = morphParams(params, preset(params.morphtarget).params, t);

    // The home position starts from the current preset's main microphone, not from the host's
    // present values, and moves toward the morph target's with the morph amount. From mainx 0 to a
    // target of 2, a morph of 0.25 gives 0 + 0.25 * 2 = 0.5. The amount is capped at 1, so the
    // position does not pass the target.
    const EngineParams& home = preset(currentPreset.load()).params;
    float x = home.mics.mainx;
    float y = home.mics.mainy;
    if (morphing) {
        const float u = std::min(t, 1.0f);
        const EngineParams& target = preset(params.morphtarget).params;
        x = x + u * (target.mics.mainx - x);
        y = y + u * (target.mics.mainy - y);
    }
    params.homeMicSet = true;
    params.homeMicX = x;
    params.homeMicY = y;
}

// An id without a host parameter is ignored, so callers may pass any table row.
void QuillmoraProcessor::setParam(const juce::String& id, float value) {
    juce::RangedAudioParameter* parameter = parameters.getParameter(id);
    if (parameter == nullptr)
        return;
    parameter->beginChangeGesture();
    parameter->setValueNotifyingHost(parameter->convertTo0to1(value));
    parameter->endChangeGesture();
}

// Loads a whole preset. The order counts: the morph is cleared and currentPreset stored before
// applyVariation, which takes a snapshot and looks up its variation through currentPreset.
void QuillmoraProcessor::applyPreset(int index) {
    // Out-of-range indices are pulled to the nearest preset: -1 selects the first.
    index = std::clamp(index, 0, numPresets() - 1);
    const ChoirPreset& chosen = preset(index);
    // Rows that isSessionParam claims keep the user's value across a preset change.
    for (const ParamSpec& row : paramTable())
        if (!isSessionParam(row.id))
            setParam(juce::String(row.id), row.get(chosen.params));
    // A morph left standing would blend the target's values into the snapshot that applyVariation
    // takes next.
    setParam("morph", 0.0f);
    currentPreset.store(index);
    applyVariation(chosen.defaultVariation);

    // Offsets are held both here and in the engine; both are cleared so that they agree.
    for (auto& offset : singerOffsets)
        offset = {0.0f, 0.0f};
    engine.clearSingerOffsets();

    setParam("leadx", 0.0f);
    setParam("leady", 0.0f);
    {
        const std::lock_guard<std::recursive_mutex> lock(stateLock);
        userChoirName.clear();
    }
    // Set last because applyVariation has just written its own harmony line, which this one
    // replaces.
    setStatus("Choir: " + juce::String::fromUTF8(chosen.name.c_str()) + " - " +
              juce::String::fromUTF8(chosen.description.c_str()));
}

// Overlays the variation's harmony on a snapshot of the current parameters, then sends back only
// the rows listed by harmonyParamIds, so other host parameters are untouched. A preset without
// variations leaves everything as it is, including currentVariation.
void QuillmoraProcessor::applyVariation(int variation) {
    const int presetIndex = currentPreset.load();
    const ChoirPreset& current = preset(presetIndex);
    if (current.variations.empty())
        return;
    EngineParams snapshot;
    snapshotParams(snapshot);
    // With three variations, a request for 7 becomes 2. The list is known not to be empty here, so
    // the upper bound is at least 0.
    variation = std::clamp(variation, 0, static_cast<int>(current.variations.size()) - 1);
    copyHarmony(snapshot, presetVariation(presetIndex, variation));
    for (const std::string& id : harmonyParamIds())
        if (const ParamSpec* row = findParam(id))
            setParam(juce::String(id), row->get(snapshot));
    currentVariation.store(variation);
    const PresetVariation& chosen = current.variations[static_cast<std::size_t>(variation)];
    setStatus("Harmony: " + juce::String::fromUTF8(chosen.name.c_str()) + " - " +
              juce::String::fromUTF8(chosen.description.c_str()));
}

// --- Status -------------------------------------------------------------------------------------------------------

void QuillmoraProcessor::setStatus(const juce::String& text) {
    // The lock is recursive, so a caller already holding stateLock may set the status too.
    const std::lock_guard<std::recursive_mutex> lock(stateLock);
    statusText = text;
    statusAnnouncesChoir = false;
}

void QuillmoraProcessor::announceChoirReady(const juce::String& text, int newStudioState) {
    const std::lock_guard<std::recursive_mutex> lock(stateLock);
    statusText = text;
    statusAnnouncesChoir = true;
    if (newStudioState >= 0)
        studioState.store(newStudioState);
}

// The test and the replacement share one lock. An error or progress line set since the
// announcement has cleared the flag, and so survives.
void QuillmoraProcessor::withdrawChoirAnnouncement(const juce::String& text) {
    const std::lock_guard<std::recursive_mutex> lock(stateLock);
    if (!statusAnnouncesChoir)
        return;
    statusText = text;
    statusAnnouncesChoir = false;
}

juce::String QuillmoraProcessor::status() const {
    const std::lock_guard<std::recursive_mutex> lock(stateLock);
    return statusText;
}

// Does nothing unless QUILLMORA_STATUS_FILE named a target at construction. Writes one key=value
// pair per line, collecting all values under stateLock and touching the disk only after releasing
// it, so slow storage does not hold up other users of the state.
void QuillmoraProcessor::writeStatusFile(bool ready) {
    if (statusFile == juce::File())
        return;
    const std::lock_guard<std::mutex> writing(statusFileLock);
    juce::String text;
    {
        const std::lock_guard<std::recursive_mutex> lock(stateLock);
        const auto line = [&text](const char* key, const juce::String& value) {
            text << key << "=" << value << "\r\n";
        };
        // The caller's flag is not enough: a performance must also be ready and no bank may be
        // loading.
        line("ready", ready && performanceReady && !bankLoading.load() ? "1" : "0");
        line("style", juce::String(static_cast<unsigned>(performanceOptions.style)));
        line("seed", juce::String(static_cast<juce::int64>(performanceOptions.seed)));
        line("arrangement", arrangementDigest);
        line("timeline", timelineDigest);
        // Only the first line of the bank's summary is used, since a line break inside a value
        // would start a new entry. The message below has its breaks turned into spaces for the
        // same reason.
        line("bank", bankName.upToFirstOccurrenceOf("\n", false, false));
        line("studio", studioStateName(studioState.load()));
        line("studioStart", juce::String(static_cast<juce::int64>(studioVocalStart)));
        line("studioTrim", juce::String(static_cast<juce::int64>(studioVocalTrim)));
        line("studioLength", juce::String(static_cast<juce::uint64>(studioVocalSamples.size())));
        // Stays 0 without a performance. Otherwise it is the key for the present parameters, so a
        // reader can compare it with studioRender, the key of the render now held, which is 0
        // without one.
        std::uint64_t studioKey = 0;
        if (performance != nullptr) {
            EngineParams snapshot;
            snapshotParams(snapshot);
            studioKey = ChoirEngine::phraseCacheKey(*performance, snapshot, nullptr);
        }
        line("studioKey", hexKey(studioKey));
        line("studioRender", hexKey(currentRender != nullptr ? currentRender->key : 0));
        line("kept", juce::String(static_cast<juce::uint64>(keptRenders.size())));
        line("message", statusText.replaceCharacter('\r', ' ').replaceCharacter('\n', ' '));
    }

    // The whole text goes to a hidden sibling first; the target is replaced only by a complete file, so a
    // reader never sees a partial one and a failed write leaves the previous file as it was.
    juce::TemporaryFile temporary(statusFile, juce::TemporaryFile::useHiddenFile);
    {
        // The inner scope closes the stream before the replacement below, as Windows may refuse to
        // move a file that is still open. On an early return the temporary file is deleted by its
        // destructor.
        juce::FileOutputStream out(temporary.getFile(), 16384);
        if (!out.openedOk())
            return;
        const bool written = out.writeText(text, false, false, nullptr);
        out.flush();
        if (!written || out.getStatus().failed())
            return;
    }
    temporary.overwriteTargetFileWithTemporary();
}

// --- Jobs ------------------------------------------------------------------------------------------------------------

// --- Bank loading ------------------------------------------------------------------------------------------------------

void QuillmoraProcessor::loadBankFolder(const juce::File& folder) {
    if (!folder.isDirectory())
        return;
    {
        // The flags change together with the path, so the loader's end-of-requests check cannot fall between
        // them (see finishBankRequests).
        const std::lock_guard<std::recursive_mutex> lock(jobLock);
        // There is a single slot, not a queue: a second request made before the loader reads the
        // first replaces it, and only the later folder is loaded.
        pendingBankFolder = folder.getFullPathName();
        bankLoading.store(true);
        bankRequested.store(true);
    }
    // The loader is created on the first request and kept. Its thread is started again if it is
    // not running, and the signal wakes one that is asleep.
    if (bankLoader == nullptr)
        bankLoader = std::make_unique<BankLoader>(*this);
    if (!bankLoader->isThreadRunning())
        bankLoader->startThread(juce::Thread::Priority::low);
    bankLoader->wake.signal();
}

// Checks and clears under the same lock that loadBankFolder holds while setting both flags. If a
// request came in after the loader's last look, bankRequested is set and bankLoading stays on for
// the next round.
void QuillmoraProcessor::finishBankRequests() {
    const std::lock_guard<std::recursive_mutex> lock(jobLock);
    if (!bankRequested.load())
        bankLoading.store(false);
}

// Serves requests until none is left, using the given thread's exit flag to stop early. A bank is
// read from disk only when the cache holds another path or nothing.
void QuillmoraProcessor::loadPendingBanks(juce::Thread& thread) {
    // One bank shared by every processor of the process: the last folder loaded successfully.
    static std::mutex cacheMutex;
    static std::condition_variable cacheChanged;
    static juce::String cachedPath;
    // The folder being read right now, empty when there is none; other processors wanting the same
    // folder wait for it instead of reading it again.
    static juce::String loadingPath;
    static std::shared_ptr<const SingerSourceBank> cachedBank;

    const std::function<bool()> cancel = [&thread] { return thread.threadShouldExit(); };

    // The flag is taken down before the path is read. A request arriving in between raises it
    // again and costs one more round, whereas clearing it afterwards could lose that request.
    while (!thread.threadShouldExit() && bankRequested.exchange(false)) {
        juce::String path;
        {
            const std::lock_guard<std::recursive_mutex> lock(jobLock);
            path = pendingBankFolder;
        }
        setStatus("Loading source bank " + juce::File(path).getFileName() + "...");

        std::shared_ptr<const SingerSourceBank> loaded;
        bool mustLoad = false;
        {
            std::unique_lock<std::mutex> lock(cacheMutex);
            // Waits in steps of 100 ms so that an exit request is noticed even if no notification
            // comes.
            while (loadingPath == path && !thread.threadShouldExit())
                cacheChanged.wait_for(lock, std::chrono::milliseconds(100));
            if (thread.threadShouldExit())
                return;
            // Paths are compared as exact text, so the same folder spelled differently is loaded
            // again.
            if (cachedBank != nullptr && cachedPath == path) {
                loaded = cachedBank;
            } else {
                loadingPath = path;
                mustLoad = true;
            }
        }

        if (mustLoad) {
            std::string error;
            // Runs without cacheMutex, so other processors can use the cached bank during a long
            // load. The cancel callback lets the load end early when the thread is asked to exit.
            std::unique_ptr<SingerSourceBank> fresh = loadAnyBankFolder(path.toStdString(), error, cancel);
            {
                const std::lock_guard<std::mutex> lock(cacheMutex);
                // Cleared on failure as well, or those waiting for this path would never go on.
                // After a failure they find no cached bank for it and try the load themselves.
                loadingPath.clear();
                if (fresh != nullptr) {
                    cachedBank = std::shared_ptr<const SingerSourceBank>(std::move(fresh));
                    cachedPath = path;
                    loaded = cachedBank;
                }
            }
            cacheChanged.notify_all();
            // A failed load leaves the processor's bank, its name and the cache as they were. The
            // error is shown unless the thread is leaving, and the loop then looks for a newer
            // request.
            if (loaded == nullptr) {
                if (!thread.threadShouldExit())
                    setStatus("Bank not loaded: " + juce::String::fromUTF8(error.c_str()));
                continue;
            }
        }

        {
            const std::lock_guard<std::recursive_mutex> lock(stateLock);
            bankName = juce::String::fromUTF8(loaded->summary().c_str());
            bankFolder = path;
        }
        // The engine gets the bank outside stateLock. Engine, cache and the member set next share
        // one read-only bank, which lives until the last of them lets go.
        engine.setSharedBank(loaded);
        {
            const std::lock_guard<std::recursive_mutex> lock(stateLock);
            bank = loaded;
        }
        setStatus("The singers are ready.");
    }
}

QuillmoraProcessor::BankLoader::BankLoader(QuillmoraProcessor& processor)
    : juce::Thread("Quillmora bank loader"), owner(processor) {}

// Usually finds the thread already stopped, since the processor's destructor joins it first; the
// check covers a loader destroyed in some other way.
QuillmoraProcessor::BankLoader::~BankLoader() {
    if (isThreadRunning())
        joinThread(*this, wake, 4000);
}

// Sleeps until woken, then serves what is pending. The order of the three calls matters:
// finishBankRequests has to lower bankLoading before the status file is written, or the file would
// still say not ready.
void QuillmoraProcessor::BankLoader::run() {
    while (!threadShouldExit()) {
        if (owner.bankRequested.load()) {
            owner.loadPendingBanks(*this);
            owner.finishBankRequests();
            owner.writeStatusFile(!owner.statusDirty.load());
        }
        // The event resets itself and remembers a signal sent while the thread was busy, so the
        // next wait returns at once. The 500 ms limit makes the loop look at its flags even
        // without a signal.
        wake.wait(500);
    }
}

} // namespace quillmora
