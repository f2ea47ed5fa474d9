#include "app/processor/LearnedVocal.h"

#include "spatial/KeyHash.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

namespace quillmora {

namespace {

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;
constexpr std::uint64_t kArrangementStart = 0x9e3779b97f4a7c15ull;

// Channel counts beyond this are not a vocal; the limit also keeps the read buffer small.
constexpr unsigned kMaxVocalChannels = 1024;
// Floats read per chunk across all channels.
constexpr int kChunkFloats = 1 << 20;

} // namespace

std::uint64_t learnedVocalHash(const std::vector<float>& samples) noexcept {
    std::uint64_t h = kFnvOffset;
    for (std::size_t i = 0; i < samples.size(); i += 7)
        h = (h ^ std::bit_cast<std::uint32_t>(samples[i])) * kFnvPrime;
    return h;
}

juce::String learnedVocalName(const std::vector<float>& samples) {
    return hexDigest(learnedVocalHash(samples)) + ".wav";
}

std::uint64_t arrangementDigestOf(const RehearsalTakes& takes) noexcept {
    using keyhash::combine;
    std::uint64_t h = kArrangementStart;
    for (const ChoirArrangement& take : takes.takes)
        for (const ArrangementStep& step : take.steps) {
            h = combine(h, static_cast<std::uint64_t>(step.start));
            h = combine(h, static_cast<std::uint64_t>(step.voicing.packed()));
            for (int s = 0; s < 4; ++s) {
                const int count = std::min<int>(step.sectionNotes.count[static_cast<std::size_t>(s)],
                                                SectionNotes::kMaxNotes);
                for (int j = 0; j < count; ++j) {
                    const std::int64_t note =
                        step.sectionNotes.notes[static_cast<std::size_t>(s)][static_cast<std::size_t>(j)];
                    h = combine(h, static_cast<std::uint64_t>(note + 1000 * s));
                }
            }
        }
    return h;
}

std::uint64_t timelineDigestOf(const PhonemeTimeline& timeline) {
    std::uint64_t h = kFnvOffset;
    for (const char c : timeline.toText())
        h = (h ^ static_cast<std::uint8_t>(c)) * kFnvPrime;
    const std::vector<std::uint8_t> frames = timeline.frameImage();
    for (std::size_t i = 0; i < frames.size(); i += 7)
        h = (h ^ frames[i]) * kFnvPrime;
    return h;
}

std::vector<float> vocalPeaks(const std::vector<float>& samples) {
    constexpr std::size_t kBins = 1200;
    std::vector<float> peaks;
    const std::size_t n = samples.size();
    if (n == 0)
        return peaks;
    peaks.assign(kBins, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t bin = std::min<std::size_t>(static_cast<std::size_t>(
                                                          static_cast<unsigned long long>(i) * kBins / n),
                                                      kBins - 1);
        peaks[bin] = std::max(peaks[bin], std::abs(samples[i]));
    }
    return peaks;
}

juce::String hexDigest(std::uint64_t value) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%llx", static_cast<unsigned long long>(value));
    return juce::String(buffer);
}

std::vector<float> resampleVocal(const std::vector<float>& samples, double fromRate, double toRate) {
    if (!usableVocalRate(fromRate) || !usableVocalRate(toRate) || std::abs(fromRate - toRate) <= 1.0 ||
        samples.empty())
        return samples;
    const double ratio = fromRate / toRate;
    const double outLength = std::trunc(static_cast<double>(samples.size()) / ratio);
    // Bounded by the rates' limits and the input (at most kMaxVocalFileRate to 1 Hz, times the input).
    if (!(outLength >= 1.0) || outLength > static_cast<double>(std::numeric_limits<int>::max()))
        return {};
    std::vector<float> input(samples);
    input.resize(input.size() + 8, 0.0f);
    std::vector<float> out(static_cast<std::size_t>(outLength));
    juce::LagrangeInterpolator interpolator;
    interpolator.reset();
    interpolator.process(ratio, input.data(), out.data(), static_cast<int>(out.size()));
    return out;
}

namespace {

std::unique_ptr<juce::AudioFormatReader> openVocalReader(const juce::File& file, juce::AudioFormatManager& formats) {
    // By extension first, in the order the formats were registered.
    for (int i = 0; i < formats.getNumKnownFormats(); ++i) {
        juce::AudioFormat* format = formats.getKnownFormat(i);
        if (format == nullptr || !format->canHandleFile(file))
            continue;
        std::unique_ptr<juce::FileInputStream> in = file.createInputStream();
        if (in == nullptr)
            continue;
        // The reader owns the stream from here on; a format that refuses it deletes it.
        if (juce::AudioFormatReader* reader = format->createReaderFor(in.release(), true))
            return std::unique_ptr<juce::AudioFormatReader>(reader);
    }
    // Then by content: a FLAC or Ogg file saved under another extension still holds audio.
    std::unique_ptr<juce::FileInputStream> in = file.createInputStream();
    if (in == nullptr)
        return nullptr;
    return std::unique_ptr<juce::AudioFormatReader>(formats.createReaderFor(std::move(in)));
}

} // namespace

bool readVocalFile(const juce::File& file, juce::AudioFormatManager& formats, std::vector<float>& mono,
                   double& rate) {
    if (!file.existsAsFile())
        return false;
    const std::unique_ptr<juce::AudioFormatReader> reader = openVocalReader(file, formats);
    if (reader == nullptr)
        return false;
    const double fileRate = reader->sampleRate;
    const unsigned channels = reader->numChannels;
    if (!usableVocalRate(fileRate) || channels == 0 || channels > kMaxVocalChannels)
        return false;

    const auto longest = static_cast<juce::int64>(std::trunc(fileRate * kMaxVocalSeconds));
    const juce::int64 length = std::clamp<juce::int64>(reader->lengthInSamples, 0, longest);

    // Read in chunks and mix as we go, so a file of many channels never sits in memory whole.
    std::vector<float> out(static_cast<std::size_t>(length), 0.0f);
    const int chunk = std::max(1, kChunkFloats / static_cast<int>(channels));
    juce::AudioBuffer<float> buffer(static_cast<int>(channels), chunk);
    const float share = static_cast<float>(channels);
    for (juce::int64 start = 0; start < length; start += chunk) {
        const int n = static_cast<int>(std::min<juce::int64>(chunk, length - start));
        buffer.clear();
        if (!reader->read(buffer.getArrayOfWritePointers(), static_cast<int>(channels), start, n))
            return false;
        for (unsigned c = 0; c < channels; ++c) {
            const float* in = buffer.getReadPointer(static_cast<int>(c));
            float* dst = out.data() + start;
            for (int i = 0; i < n; ++i)
                dst[i] += in[i] / share;
        }
    }
    mono = std::move(out);
    rate = fileRate;
    return true;
}

} // namespace quillmora
