#include "app/processor/LearnedVocal.h"

#include "spatial/KeyHash.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace quillmora {

namespace {

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;
constexpr std::uint64_t kArrangementStart = 0x9e3779b97f4a7c15ull;

// Channel counts beyond this are not a vocal; the limit also keeps the read buffer small, and the framework's WAV
// reader names each channel of an extensible file with a speaker type that leaves its enumeration past 128.
constexpr unsigned kMaxVocalChannels = 128;
// Floats read per chunk across all channels.
constexpr int kChunkFloats = 1 << 16;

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

// The file's stream as a reader sees it, noting when a read finds no byte left or a decoder asks whether
// the stream is over and it is (FLAC asks before every read): the framework's readers give zeros past the
// end of the data and still report success, so this is how the real end shows.
class WatchedStream final : public juce::InputStream {
public:
    explicit WatchedStream(std::unique_ptr<juce::InputStream> source) : source_(std::move(source)) {}

    bool ranDry() const noexcept { return ranDry_; }
    void clearRanDry() noexcept { ranDry_ = false; }

    juce::int64 getTotalLength() override { return source_->getTotalLength(); }
    bool isExhausted() override {
        const bool over = source_->isExhausted();
        ranDry_ = ranDry_ || over;
        return over;
    }
    int read(void* dest, int bytes) override {
        const int got = source_->read(dest, bytes);
        if (bytes > 0 && got <= 0)
            ranDry_ = true;
        return got;
    }
    juce::int64 getPosition() override { return source_->getPosition(); }
    bool setPosition(juce::int64 position) override { return source_->setPosition(position); }

private:
    std::unique_ptr<juce::InputStream> source_;
    bool ranDry_ = false;
};

struct VocalReader {
    std::unique_ptr<juce::AudioFormatReader> reader;
    WatchedStream* stream = nullptr; // owned by the reader
};

// The most channels any extensible "fmt " chunk of a RIFF or RF64 WAVE file claims, 0 for other files. The
// framework's WAV reader types those channels while it opens the file, before a count can be refused, so every
// place a chunk walk could land on is looked at: the whole file, not one walk of our own.
unsigned mostExtensibleWavChannels(const juce::File& file) {
    std::unique_ptr<juce::FileInputStream> in = file.createInputStream();
    char head[12];
    if (in == nullptr || in->read(head, 12) != 12)
        return 0;
    if ((std::memcmp(head, "RIFF", 4) != 0 && std::memcmp(head, "RF64", 4) != 0) ||
        std::memcmp(head + 8, "WAVE", 4) != 0)
        return 0;
    // "fmt ", its length, the format tag and the channel count: 12 bytes, so a block keeps the last 11 of the one
    // before it.
    constexpr int kTail = 11;
    std::vector<unsigned char> block(static_cast<std::size_t>(kTail + (1 << 16)));
    std::memcpy(block.data(), head + 1, kTail);
    int held = kTail;
    unsigned most = 0;
    for (;;) {
        const int got = in->read(block.data() + held, static_cast<int>(block.size()) - held);
        if (got <= 0)
            break;
        const int n = held + got;
        for (int i = 0; i + 12 <= n; ++i) {
            const unsigned char* b = block.data() + i;
            if (b[0] == 'f' && b[1] == 'm' && b[2] == 't' && b[3] == ' ' && b[8] == 0xfe && b[9] == 0xff)
                most = std::max(most, static_cast<unsigned>(b[10] | (b[11] << 8)));
        }
        std::memmove(block.data(), block.data() + n - kTail, kTail);
        held = kTail;
    }
    return most;
}

VocalReader openVocalReader(const juce::File& file, juce::AudioFormatManager& formats) {
    const auto watched = [&file]() -> std::unique_ptr<WatchedStream> {
        std::unique_ptr<juce::FileInputStream> in = file.createInputStream();
        if (in == nullptr)
            return nullptr;
        return std::make_unique<WatchedStream>(std::move(in));
    };
    // By extension first, in the order the formats were registered.
    for (int i = 0; i < formats.getNumKnownFormats(); ++i) {
        juce::AudioFormat* format = formats.getKnownFormat(i);
        if (format == nullptr || !format->canHandleFile(file))
            continue;
        std::unique_ptr<WatchedStream> in = watched();
        if (in == nullptr)
            continue;
        WatchedStream* stream = in.get();
        // The reader owns the stream from here on; a format that refuses it deletes it.
        if (juce::AudioFormatReader* reader = format->createReaderFor(in.release(), true))
            return {std::unique_ptr<juce::AudioFormatReader>(reader), stream};
    }
    // Then by content: a FLAC or Ogg file saved under another extension still holds audio.
    std::unique_ptr<WatchedStream> in = watched();
    if (in == nullptr)
        return {};
    WatchedStream* stream = in.get();
    std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(std::move(in)));
    if (reader == nullptr)
        return {};
    return {std::move(reader), stream};
}

// Frames a decoder may still hold when its stream runs dry (an Ogg reader decodes 4096 frames ahead).
constexpr juce::int64 kDecodedAhead = 16384;

juce::String secondsText(juce::int64 frames, double rate) {
    return juce::String(static_cast<double>(frames) / rate, 1) + " s";
}

} // namespace

bool readVocalFile(const juce::File& file, juce::AudioFormatManager& formats, std::vector<float>& mono,
                   double& rate, juce::String* why) {
    const auto refuse = [why](const juce::String& reason) {
        if (why != nullptr)
            *why = reason;
        return false;
    };
    if (!file.existsAsFile())
        return refuse("there is no such file");
    if (const unsigned claimed = mostExtensibleWavChannels(file); claimed > kMaxVocalChannels)
        return refuse("it has " + juce::String(claimed) + " channels (at most " + juce::String(kMaxVocalChannels) +
                      " are read)");
    const VocalReader opened = openVocalReader(file, formats);
    juce::AudioFormatReader* reader = opened.reader.get();
    if (reader == nullptr || opened.stream == nullptr)
        return refuse("it is not a WAV, AIFF, FLAC or Ogg Vorbis file");
    const double fileRate = reader->sampleRate;
    const unsigned channels = reader->numChannels;
    if (!(fileRate >= kLowestVocalFileRate && fileRate <= kHighestVocalFileRate))
        return refuse("its sample rate of " + juce::String(fileRate, 0) + " Hz is outside the " +
                      juce::String(kLowestVocalFileRate, 0) + " to " + juce::String(kHighestVocalFileRate, 0) +
                      " Hz that audio devices run at");
    if (channels == 0 || channels > kMaxVocalChannels)
        return refuse("it has " + juce::String(channels) + " channels (at most " + juce::String(kMaxVocalChannels) +
                      " are read)");
    // The framework's AIFF reader takes its frame size from the header unchecked: under a byte it divides by
    // zero, and wider than its read buffer it never moves on.
    if (reader->getFormatName() == "AIFF file" && (reader->bitsPerSample < 8 || reader->bitsPerSample > 32))
        return refuse("its samples are " + juce::String(reader->bitsPerSample) +
                      " bits wide (an AIFF file's are 8 to 32)");

    const auto longest = static_cast<juce::int64>(std::trunc(fileRate * kMaxVocalSeconds));
    const juce::int64 claimed = std::clamp<juce::int64>(reader->lengthInSamples, 0, longest);
    // A FLAC frame holds at most 65536 samples per channel in at least 8 bytes plus one per channel, so no file
    // holds more than that. A decoder that loses its way stops reading and gives zeros for the rest of what the
    // header promised.
    const juce::int64 length =
        reader->getFormatName() == "FLAC file"
            ? std::min<juce::int64>(claimed, (file.getSize() / (8 + static_cast<juce::int64>(channels)) + 1) * 65536)
            : claimed;

    // Read in chunks and mix as we go, so a file of many channels never sits in memory whole, and the output
    // grows only with what the file really holds.
    std::vector<float> out;
    const int chunk = std::max(1, kChunkFloats / static_cast<int>(channels));
    juce::AudioBuffer<float> buffer(static_cast<int>(channels), chunk);
    const float share = static_cast<float>(channels);
    for (juce::int64 start = 0; start < length; start += chunk) {
        const int n = static_cast<int>(std::min<juce::int64>(chunk, length - start));
        buffer.clear();
        opened.stream->clearRanDry();
        if (!reader->read(buffer.getArrayOfWritePointers(), static_cast<int>(channels), start, n))
            return refuse("reading it failed after " + secondsText(start, fileRate));
        // The data ended inside this chunk: a header that promises much more than that is not believed.
        if (opened.stream->ranDry() && length > start + n + kDecodedAhead)
            return refuse("its audio ends before " + secondsText(start + n, fileRate) + " of the " +
                          secondsText(claimed, fileRate) + " its header gives");
        out.resize(static_cast<std::size_t>(start + n), 0.0f);
        for (unsigned c = 0; c < channels; ++c) {
            const float* in = buffer.getReadPointer(static_cast<int>(c));
            float* dst = out.data() + start;
            for (int i = 0; i < n; ++i)
                if (std::isfinite(in[i])) // what is not a number is silence, as the engine hears it
                    dst[i] += in[i] / share;
        }
    }
    mono = std::move(out);
    rate = fileRate;
    return true;
}

} // namespace quillmora
