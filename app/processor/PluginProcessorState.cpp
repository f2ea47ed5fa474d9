// The saved state: what the wrapper keeps in its settings file and hands back at the next start, and the
// learned vocal's adoption of the device rate once a device prepares the processor.
//
// A restore distrusts the block throughout: a part that cannot be read is left out and named in the status
// line, and the rest is restored; nothing read from the block decides an allocation without a bound.

#include "app/processor/LearnedVocal.h"
#include "app/processor/PluginProcessor.h"
#include "app/processor/SavedState.h"
#include "params/ChoirPresets.h"
#include "wav/Wav.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <set>
#include <system_error>

namespace quillmora {

namespace {

constexpr int kStateVersion = 1;
// Sample positions read from a state are held to what a double carries exactly, far from the 64-bit limits.
constexpr std::int64_t kMaxStatePosition = std::int64_t{1} << 53;
// A learned-vocal file larger than this is not one we wrote (180 s of 32-bit mono at 768 kHz is 553 MB).
constexpr std::uintmax_t kMaxVocalFileBytes = 600u * 1024u * 1024u;

// An optional 64-bit attribute: absent keeps `value`; present but unreadable or out of range also keeps it
// and counts as damage.
bool readPosition(const juce::XmlElement& xml, const char* name, std::int64_t& value) {
    if (!xml.hasAttribute(name))
        return true;
    std::int64_t v = 0;
    if (!leadingInt64(xml.getStringAttribute(name), v) || v > kMaxStatePosition || v < -kMaxStatePosition)
        return false;
    value = v;
    return true;
}

bool readInt(const juce::XmlElement& xml, const char* name, int& value) {
    if (!xml.hasAttribute(name))
        return true;
    std::int64_t v = 0;
    if (!leadingInt64(xml.getStringAttribute(name), v) || v < std::numeric_limits<int>::min() ||
        v > std::numeric_limits<int>::max())
        return false;
    value = static_cast<int>(v);
    return true;
}

// The learned vocal's file, mixed to mono. Only a regular file of a plausible size is opened, so a path
// naming a device, a pipe or something huge can neither block start-up nor fill memory.
bool readLearnedVocal(const juce::String& path, std::vector<float>& mono, double& rate) {
    std::error_code error;
    const std::filesystem::path file(path.toStdString());
    if (!std::filesystem::is_regular_file(file, error) || error)
        return false;
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    if (error || size > kMaxVocalFileBytes)
        return false;
    WavData wav;
    if (!readWav(file.string(), wav) || !usableVocalRate(wav.sampleRate) || wav.channels.empty())
        return false;
    const std::size_t frames = wav.channels.front().size();
    std::vector<float> out(frames, 0.0f);
    const float count = static_cast<float>(wav.channels.size());
    for (std::size_t i = 0; i < frames; ++i) {
        float sum = 0.0f;
        for (const std::vector<float>& channel : wav.channels)
            sum += channel[i];
        out[i] = sum / count;
    }
    mono = std::move(out);
    rate = wav.sampleRate;
    return true;
}

std::int64_t scalePosition(std::int64_t position, double ratio) {
    const double scaled = std::round(static_cast<double>(position) * ratio);
    const auto limit = static_cast<double>(kMaxStatePosition);
    return static_cast<std::int64_t>(std::clamp(scaled, -limit, limit));
}

// Caller holds stateLock. Brings the learned vocal to `rate`: a restored one from its file's samples (the
// best source there is), one held at another rate by resampling it; its positions scale with it.
void bringLearnedVocalTo(QuillmoraProcessor& p, double rate) {
    if (!p.restoredVocal.empty()) {
        const double ratio = rate / p.restoredVocalRate;
        p.studioVocalSamples = resampleVocal(p.restoredVocal, p.restoredVocalRate, rate);
        if (std::abs(p.restoredVocalRate - rate) > 1.0) {
            p.studioVocalStart = scalePosition(p.studioVocalStart, ratio);
            p.studioVocalTrim = scalePosition(p.studioVocalTrim, ratio);
        }
        p.studioVocalRate = rate;
        p.restoredVocal.clear();
        p.restoredVocal.shrink_to_fit();
        p.restoredVocalRate = 0.0;
        // A performance published while the vocal waited drew no outline of it.
        if (p.vocalOverview.peaks.empty())
            p.vocalOverview.peaks = vocalPeaks(p.studioVocalSamples);
        p.statusDirty.store(true);
        return;
    }
    if (!p.studioVocalSamples.empty() && p.studioVocalRate > 0.0 && std::abs(p.studioVocalRate - rate) > 1.0) {
        const double ratio = rate / p.studioVocalRate;
        p.studioVocalSamples = resampleVocal(p.studioVocalSamples, p.studioVocalRate, rate);
        p.studioVocalStart = scalePosition(p.studioVocalStart, ratio);
        p.studioVocalTrim = scalePosition(p.studioVocalTrim, ratio);
        p.studioVocalRate = rate;
        p.statusDirty.store(true);
        // The audio thread holds the vocal at the old rate; it gets the new one as it got the first.
        if (p.vocalWithAudioThread)
            p.playerSwap.publish(std::make_unique<QuillmoraProcessor::PlayerAudio>(
                QuillmoraProcessor::PlayerAudio{p.studioVocalSamples}));
    }
}

} // namespace

void QuillmoraProcessor::getStateInformation(juce::MemoryBlock& destData) {
    juce::XmlElement root("QUILLMORA");
    root.setAttribute("version", kStateVersion);
    if (std::unique_ptr<juce::XmlElement> tree = parameters.copyState().createXml())
        root.addChildElement(tree.release());

    root.setAttribute("seed", juce::String(static_cast<juce::int64>(seed.load())));
    root.setAttribute("preset", currentPreset.load());
    root.setAttribute("variation", currentVariation.load());
    {
        const std::lock_guard<std::recursive_mutex> lock(stateLock);
        root.setAttribute("userChoir", userChoirName);
        root.setAttribute("lyrics", lyrics);
        root.setAttribute("chords", chords);
        root.setAttribute("secondsPerChord", secondsPerChord);
        root.setAttribute("vocalFile", vocalFile);
        root.setAttribute("studioVocal", studioVocalPath);
        root.setAttribute("studioVocalStart", juce::String(static_cast<juce::int64>(studioVocalStart)));
        root.setAttribute("studioVocalTrim", juce::String(static_cast<juce::int64>(studioVocalTrim)));
        root.setAttribute("bankFolder", bankFolder);
        root.setAttribute("arrangement", arrangementDigest);
        if (timeline != nullptr) {
            auto* child = root.createNewChildElement("Timeline");
            child->setAttribute("text", juce::String::fromUTF8(timeline->toText().c_str()));
            child->setAttribute("hostStart", juce::String(static_cast<juce::int64>(timelineHostStart)));
            child->setAttribute("lyricsOnly", timelineLyricsOnly ? 1 : 0);
            child->setAttribute("frameSize", static_cast<int>(kArticFrameBytes));
            child->setAttribute("frames", encodeFrames(timeline->frameImage()));
        }
    }
    std::array<std::pair<float, float>, ChoirEngine::kSingers> offsets{};
    for (std::size_t i = 0; i < offsets.size(); ++i)
        offsets[i] = singerOffsets[i].load();
    root.setAttribute("singerOffsets", singerOffsetsText(offsets));
    copyXmlToBinary(root, destData);
}

void QuillmoraProcessor::setStateInformation(const void* data, int sizeInBytes) {
    const StateXml read = readStateXml(data, sizeInBytes);
    if (read.root == nullptr || !read.root->hasTagName("QUILLMORA")) {
        if (read.stateBlock && read.root == nullptr)
            setStatus("The saved session could not be read; starting afresh.");
        return;
    }
    const juce::XmlElement& root = *read.root;
    juce::StringArray damaged;
    if (read.repaired)
        damaged.add("the end of the session");
    if (read.mendedText)
        damaged.add("some damaged characters");

    // Parameters: only known ids with finite values reach the tree; anything else in the child is left out.
    if (const juce::XmlElement* saved = root.getChildByName(parameters.state.getType())) {
        juce::ValueTree clean(parameters.state.getType());
        std::set<juce::String> seen;
        int dropped = 0;
        for (const juce::XmlElement* param : saved->getChildIterator()) {
            const juce::String id = param->getStringAttribute("id");
            const juce::String valueText = param->getStringAttribute("value").trim();
            const double value = valueText.getDoubleValue();
            const bool number = valueText.containsAnyOf("0123456789") && std::isfinite(value);
            if (!param->hasTagName("PARAM") || parameters.getParameter(id) == nullptr || !number ||
                !seen.insert(id).second) {
                ++dropped;
                continue;
            }
            juce::ValueTree entry("PARAM");
            entry.setProperty("id", id, nullptr);
            entry.setProperty("value", value, nullptr);
            clean.appendChild(entry, nullptr);
        }
        // Parameters the block lacks keep their values, written into the tree so that the next save holds
        // every parameter with its value.
        for (juce::AudioProcessorParameter* parameter : getParameters())
            if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*>(parameter))
                if (seen.insert(ranged->paramID).second) {
                    juce::ValueTree entry("PARAM");
                    entry.setProperty("id", ranged->paramID, nullptr);
                    entry.setProperty("value", ranged->convertFrom0to1(ranged->getValue()), nullptr);
                    clean.appendChild(entry, nullptr);
                }
        parameters.replaceState(clean);
        if (dropped > 0)
            damaged.add("some settings");
    }

    bool numbersOk = true;
    if (root.hasAttribute("seed")) {
        std::int64_t s = 0;
        if (leadingInt64(root.getStringAttribute("seed"), s))
            seed.exchange(static_cast<std::uint64_t>(s));
        else
            numbersOk = false;
    }
    int presetIndex = 0;
    numbersOk = readInt(root, "preset", presetIndex) && numbersOk;
    currentPreset.exchange(presetIndex);
    int variation = preset(presetIndex).defaultVariation;
    numbersOk = readInt(root, "variation", variation) && numbersOk;
    currentVariation.exchange(variation);

    {
        const std::lock_guard<std::recursive_mutex> lock(stateLock);
        userChoirName = root.getStringAttribute("userChoir");
    }

    for (auto& offset : singerOffsets)
        offset = {0.0f, 0.0f};
    engine.clearSingerOffsets();
    int badOffsets = 0;
    for (const quillmora::SingerOffset& piece : parseSingerOffsets(root.getStringAttribute("singerOffsets"), badOffsets)) {
        singerOffsets[static_cast<std::size_t>(piece.singer)] = {piece.x, piece.y};
        engine.setSingerOffset(piece.singer, piece.x, piece.y);
    }
    if (badOffsets > 0)
        damaged.add("some singer positions");

    juce::String restoredBank;
    bool haveTimeline = false;
    {
        const std::lock_guard<std::recursive_mutex> lock(stateLock);
        lyrics = root.getStringAttribute("lyrics");
        chords = root.getStringAttribute("chords");
        secondsPerChord = 2.0;
        if (root.hasAttribute("secondsPerChord")) {
            const double seconds = root.getDoubleAttribute("secondsPerChord", 2.0);
            if (std::isfinite(seconds) && seconds > 0.0)
                secondsPerChord = seconds;
            else
                numbersOk = false;
        }
        vocalFile = root.getStringAttribute("vocalFile");
        restoredBank = root.getStringAttribute("bankFolder");

        studioVocalSamples.clear();
        studioVocalContent.clear();
        studioVocalTrim = 0;
        studioVocalFrames = 0;
        studioVocalRate = 0.0;
        vocalWithAudioThread = false;
        restoredVocal.clear();
        restoredVocalRate = 0.0;
        studioVocalPath = root.getStringAttribute("studioVocal");

        // The learned vocal: kept at its file's rate until the device's rate is known, then brought to it.
        std::vector<float> mono;
        double fileRate = 0.0;
        if (studioVocalPath.isNotEmpty() && readLearnedVocal(studioVocalPath, mono, fileRate)) {
            std::int64_t start = 0;
            std::int64_t trim = 0;
            if (readPosition(root, "studioVocalStart", start) && readPosition(root, "studioVocalTrim", trim)) {
                studioVocalStart = start;
                studioVocalTrim = trim;
                restoredVocal = std::move(mono);
                restoredVocalRate = fileRate;
                if (deviceRateKnown || std::abs(fileRate - sampleRate) < 1.0)
                    bringLearnedVocalTo(*this, sampleRate);
            } else {
                numbersOk = false;
            }
        }

        studioState.exchange(0);

        timeline.reset();
        performanceReady = false;
        if (const juce::XmlElement* saved = root.getChildByName("Timeline")) {
            auto restored = std::make_unique<PhonemeTimeline>();
            if (!restored->fromText(saved->getStringAttribute("text").toStdString())) {
                damaged.add("the timeline");
            } else {
                bool framesTaken = false;
                int frameSize = 0;
                if (readInt(*saved, "frameSize", frameSize) && frameSize == static_cast<int>(kArticFrameBytes)) {
                    std::vector<std::uint8_t> image;
                    const auto limit = static_cast<std::size_t>(PhonemeTimeline::kMaxFrames) * kArticFrameBytes;
                    if (decodeFrames(saved->getStringAttribute("frames"), limit, image))
                        framesTaken = restored->setFrameImage(image.data(), image.size());
                    if (!framesTaken && saved->hasAttribute("frames"))
                        damaged.add("the timeline's frames (rebuilt)");
                }
                if (!framesTaken)
                    restored->synthesizeFramesFromEvents();
                std::int64_t hostStart = 0;
                if (!readPosition(*saved, "hostStart", hostStart))
                    numbersOk = false;
                timelineHostStart = hostStart;
                timelineLyricsOnly = saved->getBoolAttribute("lyricsOnly", false);
                timeline = std::move(restored);
                haveTimeline = true;
            }
        }
    }
    if (!numbersOk)
        damaged.add("some numbers");

    if (juce::File::isAbsolutePath(restoredBank)) {
        const juce::File folder(restoredBank);
        if (folder.isDirectory())
            loadBankFolder(folder);
    }
    if (haveTimeline)
        queueJob(kJobRearrange);
    else
        engine.setPerformance(nullptr);

    if (!damaged.isEmpty())
        setStatus("Part of the saved session could not be read and was left out (" +
                  damaged.joinIntoString(", ") + ").");
}

void QuillmoraProcessor::adoptDeviceRate(double rate) {
    if (!usableVocalRate(rate))
        return;
    const std::lock_guard<std::recursive_mutex> lock(stateLock);
    deviceRateKnown = true;
    bringLearnedVocalTo(*this, rate);
}

} // namespace quillmora
