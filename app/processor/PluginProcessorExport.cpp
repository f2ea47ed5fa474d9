// The export of stems: an offline choir engine of the export's own, run on the worker over the learned vocal plus
// a tail, writes one 24-bit stereo WAV per output pair into a dated folder under the user's Music folder.
//
// An export only ever writes into a folder it has just created for itself, so abandoning or failing it can
// delete that folder without touching another export's stems. A stem whose writing failed is never listed as
// exported: the failed export's stems are removed and the status names the folder.

#include "app/processor/PluginProcessor.h"

#include "params/ChoirPresets.h"
#include "params/ParamTable.h"
#include "spatial/KeyHash.h"
#include "voices/Choir.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>

namespace quillmora {

namespace {

constexpr int kExportBlock = 256;
// The stems' key is checked once every this many blocks.
constexpr std::int64_t kKeyCheckBlocks = 200;
constexpr double kTailSeconds = 4.0;
constexpr int kStreamBuffer = 32768;
constexpr int kStemBits = 24;
constexpr std::uint8_t kStudioQuality = 1;

constexpr const char* kExportParent = "Pellavine";
constexpr const char* kNeedsVocal =
    "EXPORT needs a learned vocal: press LEARN VOCAL and play the song (or LOAD VOCAL...).";
constexpr const char* kNeedsFollowing =
    "EXPORT renders the choir that follows the vocal: set MODE to ARRANGE or FOLLOW (MIDI mode follows the keyboard).";
constexpr const char* kCouldNotWrite = "EXPORT could not write to ";

std::uint64_t floatBits(float v) { return std::bit_cast<std::uint32_t>(v); }

// One open stem of a running export.
struct Out {
    juce::String stemName;
    int busIndex = 0;
    std::unique_ptr<juce::AudioFormatWriter> writer;
    juce::File file;
    juce::FileOutputStream* stream = nullptr; // owned by the writer
    std::int64_t headerBytes = 0;            // what the writer put before the first sample
};

// Creates a folder of its own under `parent`: `name`, else `name (2)`, `name (3)`, ... The claim is the
// creation itself, so two exports of the same second (in this processor or another) never share a folder.
// When no folder can be made at all, the first name is given back and writing into it fails later.
juce::File claimFreshFolder(const juce::File& parent, const juce::String& name) {
    parent.createDirectory();
    constexpr int kMaxName = 128;
    for (int n = 1; n < 1000; ++n) {
        const juce::String suffix = n == 1 ? juce::String() : " (" + juce::String(n) + ")";
        const juce::File candidate = parent.getChildFile(name.substring(0, kMaxName - suffix.length()) + suffix);
        if (::mkdir(candidate.getFullPathName().toRawUTF8(), 0777) == 0)
            return candidate;
        if (errno != EEXIST)
            break;
    }
    return parent.getChildFile(name);
}

// Whether a closed stem is a complete file of `frames` stereo 24-bit frames at the size its writer made.
bool holdsFrames(const Out& out, std::int64_t frames) {
    if (out.file.getSize() != out.headerBytes + frames * 2 * (kStemBits / 8))
        return false;
    juce::WavAudioFormat wav;
    const std::unique_ptr<juce::AudioFormatReader> reader(
        wav.createReaderFor(new juce::FileInputStream(out.file), true));
    return reader != nullptr && reader->lengthInSamples == frames && reader->numChannels == 2 &&
           reader->bitsPerSample == static_cast<unsigned int>(kStemBits);
}

} // namespace

juce::String QuillmoraProcessor::exportBaseName(int presetIndex, int variation) {
    const ChoirPreset& chosen = preset(presetIndex);
    juce::String base = juce::String::fromUTF8(chosen.name.c_str());
    if (!chosen.variations.empty()) {
        const int index = std::clamp(variation, 0, static_cast<int>(chosen.variations.size()) - 1);
        const std::string& name = chosen.variations[static_cast<std::size_t>(index)].name;
        if (!name.empty() && name != chosen.name)
            base << " " << juce::String::fromUTF8(name.c_str());
    }
    return base;
}

juce::String QuillmoraProcessor::stemName(const juce::String& base, const juce::String& stem) {
    return juce::File::createLegalFileName(base + " - " + stem + ".wav");
}

void QuillmoraProcessor::exportAudio() {
    exportProgress.store(0.0f);
    exportRequestKey.store(currentExportKey());
    exportState.store(1);
    queueJob(kJobExport);
}

std::uint64_t QuillmoraProcessor::currentExportKey() const {
    using keyhash::combine;
    EngineParams snapshot;
    snapshotParams(snapshot);
    std::uint64_t h = 0xE4B0C7;
    for (const ParamSpec& row : paramTable()) {
        // Muting or soloing the lead changes what the user hears live, not what the stems hold.
        if (row.id == "leadmute" || row.id == "leadsolo")
            continue;
        h = combine(h, floatBits(row.get(snapshot)));
    }
    for (int i = 0; i < ChoirEngine::kSingers; ++i) {
        const auto [x, y] = singerOffsets[static_cast<std::size_t>(i)].load();
        if (x != 0.0f || y != 0.0f) {
            h = combine(h, static_cast<std::uint64_t>(i));
            h = combine(h, (floatBits(x) << 32) | floatBits(y));
        }
    }
    std::uint64_t count = 0, identity = 0, seedValue = 0;
    {
        const std::lock_guard<std::recursive_mutex> lock(stateLock);
        count = performanceCount;
        identity = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(currentRender.get()));
        seedValue = seed.load();
    }
    h = combine(h, count);
    h = combine(h, identity);
    h = combine(h, seedValue);
    return h;
}

void QuillmoraProcessor::jobExport(double jobRate) {
    // The engine runs a rate outside 1 kHz..1 MHz (or NaN) at 48 kHz; the stems are written at the rate it ran.
    const double deviceRate = jobRate >= 1000.0 && jobRate <= 1.0e6 ? jobRate : 48000.0;
    std::vector<float> vocal;
    std::int64_t vocalStart = 0, vocalTrim = 0;
    std::shared_ptr<const SingerSourceBank> exportBank;
    std::shared_ptr<const PhraseCache> render;
    std::unique_ptr<CapturedPerformance> copy;
    {
        const std::lock_guard<std::recursive_mutex> lock(stateLock);
        vocal = studioVocalSamples;
        vocalStart = studioVocalStart;
        vocalTrim = studioVocalTrim;
        exportBank = bank;
        render = currentRender;
        if (performance != nullptr)
            copy = std::make_unique<CapturedPerformance>(*performance);
    }
    EngineParams snapshot;
    snapshotParams(snapshot);

    if (copy == nullptr || vocal.empty()) {
        setStatus(kNeedsVocal);
        exportState.store(3);
        return;
    }
    if (snapshot.mode == choice::kMidiMode) {
        setStatus(kNeedsFollowing);
        exportState.store(3);
        return;
    }
    if (exportBank == nullptr)
        exportBank = std::shared_ptr<const SingerSourceBank>(
            SingerSourceBank::createDevelopmentBank(ChoirEngine::kDevelopmentSingers, ChoirEngine::kDevelopmentSeed));

    const std::uint64_t reference = currentExportKey();
    exportRequestKey.store(reference);

    // The stems hold the choir: the lead is as good as silent in them, and lead solo would mute the choir.
    snapshot.drylevel = -60.0f;
    snapshot.blend = 1.0f;
    snapshot.leadsolo = false;
    if (snapshot.source == choice::kStep)
        snapshot.source = choice::kCaptured;

    auto choir = std::make_unique<ChoirEngine>();
    choir->cacheOnly = true;
    choir->prepare(deviceRate, kExportBlock);
    choir->setSharedBank(exportBank);
    choir->setPerformance(std::move(copy));
    if (render != nullptr && snapshot.quality == kStudioQuality)
        choir->setSharedPhraseCache(render, 0);
    for (int i = 0; i < ChoirEngine::kSingers; ++i) {
        const auto [x, y] = singerOffsets[static_cast<std::size_t>(i)].load();
        // A non-finite offset (a damaged saved state) would put NaN into the stage; that seat stays home.
        if ((x != 0.0f || y != 0.0f) && std::isfinite(x) && std::isfinite(y))
            choir->setSingerOffset(i, x, y);
    }

    const juce::String base = exportBaseName(currentPreset.load(), currentVariation.load());
    const juce::File parent =
        juce::File::getSpecialLocation(juce::File::userMusicDirectory).getChildFile(kExportParent);
    const juce::String dated = juce::Time::getCurrentTime().formatted("%Y-%m-%d %H.%M.%S ") + base;
    const juce::File folder = claimFreshFolder(parent, juce::File::createLegalFileName(dated));

    std::vector<Out> outs;
    juce::WavAudioFormat wav;
    const auto openStem = [&](const juce::String& name, int busIndex) {
        const juce::File file = folder.getChildFile(stemName(base, name));
        auto stream = std::make_unique<juce::FileOutputStream>(file, kStreamBuffer);
        if (!stream->openedOk())
            return;
        // The folder is new, but a stem never adds to bytes that were there before it.
        stream->setPosition(0);
        stream->truncate();
        juce::FileOutputStream* raw = stream.get();
        std::unique_ptr<juce::AudioFormatWriter> writer(
            wav.createWriterFor(raw, deviceRate, 2, kStemBits, juce::StringPairArray(), 0));
        if (writer == nullptr)
            return; // the stream is still ours and goes with `stream`
        stream.release();
        Out out;
        out.stemName = name;
        out.busIndex = busIndex;
        out.writer = std::move(writer);
        out.file = file;
        out.stream = raw;
        out.headerBytes = raw->getPosition();
        outs.push_back(std::move(out));
    };

    openStem("Full Choir", 0);
    const ChoirTypeProfile& type = choirTypeProfile(static_cast<ChoirType>(snapshot.choir));
    for (int s = 0; s < ChoirEngine::kSections; ++s) {
        const SectionVoice& voice = type.sections[static_cast<std::size_t>(s)];
        if (voice.weight > 0.0f && snapshot.sections[static_cast<std::size_t>(s)].enable)
            openStem(juce::String::fromUTF8(voice.label), s + 1);
    }
    openStem("Room", 5);
    if (std::sqrt(snapshot.leadx * snapshot.leadx + snapshot.leady * snapshot.leady) >= 0.005f)
        openStem("Lead on Stage", 6);

    if (outs.size() <= 1) {
        outs.clear();
        setStatus(kCouldNotWrite + folder.getFullPathName());
        exportState.store(3);
        return;
    }

    setStatus("EXPORT: rendering the choir...");

    const std::int64_t latency = static_cast<std::int64_t>(choir->leadDelay) + choir->blockSize + choir->slack;
    const auto leadCount = static_cast<std::int64_t>(vocal.size());
    const std::int64_t total = leadCount + latency + static_cast<std::int64_t>(kTailSeconds * deviceRate);
    const std::int64_t skip = latency + std::max<std::int64_t>(0, -vocalTrim);

    enum class Outcome { Done, Abandoned, Failed, WriteFailed };
    Outcome outcome = Outcome::Done;
    std::int64_t framesWritten = 0;

    const auto writeAll = [&outs, &framesWritten](const std::array<const float*, ChoirEngine::kChannels>& channels,
                                                  int count) {
        for (Out& out : outs) {
            const float* pair[2] = {channels[static_cast<std::size_t>(2 * out.busIndex)],
                                    channels[static_cast<std::size_t>(2 * out.busIndex + 1)]};
            if (!out.writer->writeFromFloatArrays(pair, 2, count))
                return false;
        }
        framesWritten += count;
        return true;
    };

    std::vector<float> storage(static_cast<std::size_t>(ChoirEngine::kChannels * kExportBlock), 0.0f);
    std::array<float*, ChoirEngine::kChannels> outputs{};
    std::array<const float*, ChoirEngine::kChannels> written{};
    for (int c = 0; c < ChoirEngine::kChannels; ++c)
        outputs[static_cast<std::size_t>(c)] = storage.data() + c * kExportBlock;

    if (vocalTrim > 0) {
        const std::vector<float> silence(kExportBlock, 0.0f);
        written.fill(silence.data());
        for (std::int64_t left = vocalTrim; left > 0 && outcome == Outcome::Done;) {
            const int n = static_cast<int>(std::min<std::int64_t>(left, kExportBlock));
            if (threadShouldExit())
                outcome = Outcome::Failed;
            else if (!writeAll(written, n))
                outcome = Outcome::WriteFailed;
            left -= n;
        }
    }

    const double bpm = hostBpm.load();
    TransportInfo transport;
    transport.positionValid = true;
    transport.playing = true;
    double beatAtStart = 0.0;
    if (bpm > 1.0) {
        transport.tempoValid = true;
        transport.bpm = bpm;
        transport.barStartPpq = hostBarStartPpq.load();
        transport.timeSigNumerator = hostTimeSigNumerator.load();
        transport.timeSigDenominator = hostTimeSigDenominator.load();
        beatAtStart = static_cast<double>(vocalStart - hostTimeSamples.load()) / (60.0 / bpm * deviceRate) +
                      hostPpq.load();
    }

    std::vector<float> input(kExportBlock, 0.0f);
    for (std::int64_t p = 0; p < total && outcome == Outcome::Done; p += kExportBlock) {
        const int n = static_cast<int>(std::min<std::int64_t>(kExportBlock, total - p));
        if (threadShouldExit()) {
            outcome = Outcome::Failed;
            break;
        }
        if ((p / kExportBlock) % kKeyCheckBlocks == 0 && currentExportKey() != reference) {
            outcome = Outcome::Abandoned;
            break;
        }
        std::fill(input.begin(), input.end(), 0.0f);
        if (p < leadCount)
            std::copy_n(vocal.begin() + p, static_cast<std::size_t>(std::min<std::int64_t>(n, leadCount - p)),
                        input.begin());
        transport.samplePosition = p + vocalStart;
        if (bpm > 1.0)
            transport.ppqPosition = static_cast<double>(p) / (deviceRate * 60.0 / bpm) + beatAtStart;
        choir->process(input.data(), nullptr, outputs.data(), n, snapshot, nullptr, 0, transport);

        const int from = static_cast<int>(std::clamp<std::int64_t>(skip - p, 0, n));
        if (from < n) {
            for (int c = 0; c < ChoirEngine::kChannels; ++c)
                written[static_cast<std::size_t>(c)] = outputs[static_cast<std::size_t>(c)] + from;
            if (!writeAll(written, n - from)) {
                outcome = Outcome::WriteFailed;
                break;
            }
        }
        exportProgress.store(static_cast<float>(static_cast<double>(p + n) / static_cast<double>(total)));
    }

    // Close every stem (the writer completes its header). A stem that does not read back as exactly the frames
    // written is a failed write: a full disk can fail the last buffered bytes without any write reporting it.
    for (Out& out : outs) {
        const bool streamFailed = out.stream->getStatus().failed();
        out.writer.reset();
        if (outcome == Outcome::Done && (streamFailed || !holdsFrames(out, framesWritten)))
            outcome = Outcome::WriteFailed;
    }

    switch (outcome) {
    case Outcome::Abandoned:
        folder.deleteRecursively();
        exportState.store(0);
        return;
    case Outcome::Failed:
        exportState.store(3);
        return;
    case Outcome::WriteFailed:
        for (const Out& out : outs)
            out.file.deleteFile();
        folder.deleteFile(); // only when nothing else is in it
        setStatus(kCouldNotWrite + folder.getFullPathName());
        exportState.store(3);
        return;
    case Outcome::Done: break;
    }

    if (exportFolder != juce::File() && !exportFolder.getFullPathName().equalsIgnoreCase(folder.getFullPathName()) &&
        exportFolder.isDirectory() && !exportFolderKept.load())
        exportFolder.deleteRecursively();
    exportFolder = folder;
    exportFolderKept.store(false);
    {
        const std::lock_guard<std::recursive_mutex> lock(stateLock);
        exportFiles.clear();
        for (const Out& out : outs)
            exportFiles.push_back({out.stemName, out.file});
    }
    exportedKey.store(reference);
    announceChoirReady("The choir is ready: drag it out of your vocal's waveform into your song.", -1);
    exportState.store(2);
}

} // namespace quillmora
