// The chunk loop of an AI singer: one model call (or one cache read) of `chunkFrames` frames per step,
// consecutive chunks overlapping by 100 frames and cross-faded linearly, quiet chunks skipped, content made on
// demand in blocks of 512 frames.

#include "studio/AiSinger.h"
#include "studio/AiSingerState.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace quillmora::studio {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kQuietMargin = 10;      // frames either side of a chunk that must be quiet too
constexpr int kFadeSamples = 48000;   // the 100-frame overlap in samples
// Dump files the whole process may write, not each Singing, because dumpCounter is one static.
constexpr int kDumpedChunks = 8;
constexpr std::uint64_t kNoiseSeedStep = 0x9E3779B97F4A7C15ull;

std::atomic<int>& dumpCounter() {
    static std::atomic<int> n{0};
    return n;
}

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

template <typename T>
void writeRaw(std::ofstream& f, const T* p, std::size_t n) {
    f.write(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(n * sizeof(T)));
}

} // namespace

// State of one Singing. `sum` and `weight` are a window of one chunk whose element 0 is the first
// sample of frame `done`; they hold faded audio and the fades added up, and step divides one by
// the other on output.
struct AiSinger::Singing::State {
    const AiSinger& singer;
    const Part& part;
    int total = 0;
    int c = 0;
    int contentFrames = 0;
    int done = 0;
    std::int64_t samplesDone = 0;
    const float* speakerRow = nullptr;
    std::vector<float> sum, weight;
    std::vector<float> phone, noise, audio, pitchHz;
    std::vector<std::int32_t> pitchBins;
    // Keyed by block number: block k starts at content frame 512k. Pointers into a block stay
    // valid until step erases it, since map nodes do not move.
    std::map<int, std::vector<float>> blocks;
    double identitySeconds = 0.0, inputSeconds = 0.0, modelSeconds = 0.0;

    State(const AiSinger& s, const Part& p) : singer(s), part(p) {}

    // The 768 floats of content frame i (0 <= i < contentFrames), made with its block on first use.
    const float* frame(int i) {
        // For example, with 1400 content frames, i = 1300 gives block 2, which starts at frame
        // 1024 and holds the last 376 frames; the row returned is number 276 in it.
        const int k = i / kBlockFrames;
        auto it = blocks.find(k);
        if (it == blocks.end()) {
            const Clock::time_point t0 = Clock::now();
            const int first = kBlockFrames * k;
            const int f = std::min(contentFrames - first, kBlockFrames);
            // Zero-filled, so a part with neither content nor a source starts from silent rows
            // rather than stray memory.
            std::vector<float> block(static_cast<std::size_t>(f) * kContentWidth, 0.0f);
            if (!part.content.empty())
                std::copy_n(part.content.begin() + static_cast<std::ptrdiff_t>(first) * kContentWidth, block.size(),
                            block.begin());
            else if (part.contentSource)
                part.contentSource(first, f, block.data());
            // Blended before it is stored, so frames that two overlapping chunks both read are
            // pulled toward the bank once, not twice.
            singer.blendIdentity(block.data(), f, part.speaker, part.vowelIdentity);
            it = blocks.emplace(k, std::move(block)).first;
            identitySeconds += since(t0);
        }
        return it->second.data() + static_cast<std::size_t>(i - kBlockFrames * k) * kContentWidth;
    }
};

AiSinger::Singing::Singing(const AiSinger& singer, const Part& part, int startFrame)
    : state_(std::make_unique<State>(singer, part)) {
    State& s = *state_;
    s.c = singer.chunkFrames();
    s.contentFrames = !part.content.empty() ? static_cast<int>(part.content.size() / kContentWidth) : part.frames;
    s.total = static_cast<int>(std::min<std::size_t>(part.pitch.size(), static_cast<std::size_t>(INT32_MAX)));
    // A total of 0 makes finished() true at once, so step appends nothing and reports success.
    if (s.c <= 0 || s.contentFrames <= 0)
        s.total = 0;
    // May be null here; step reports it only at a chunk that has to be sung, so a wholly quiet
    // part still renders.
    s.speakerRow = singer.speakerRow(part.speaker);
    const auto c = static_cast<std::size_t>(std::max(s.c, 0));
    s.sum.assign(c * kSamplesPerFrame, 0.0f);
    s.weight.assign(c * kSamplesPerFrame, 0.0f);
    s.phone.assign(c * kContentWidth, 0.0f);
    s.noise.assign(c * kNoiseRows, 0.0f);
    s.audio.assign(c * kSamplesPerFrame, 0.0f);
    s.pitchHz.assign(c, 0.0f);
    s.pitchBins.assign(c, 1);
    if (startFrame > 0 && s.total > 0) {
        s.done = std::min(startFrame, s.total);
        s.samplesDone = static_cast<std::int64_t>(s.done) * kSamplesPerFrame;
    }
}

AiSinger::Singing::~Singing() = default;

bool AiSinger::Singing::finished() const noexcept { return state_->done >= state_->total; }
std::int64_t AiSinger::Singing::samplesDone() const noexcept { return state_->samplesDone; }
double AiSinger::Singing::identitySeconds() const noexcept { return state_->identitySeconds; }
double AiSinger::Singing::inputSeconds() const noexcept { return state_->inputSeconds; }
double AiSinger::Singing::modelSeconds() const noexcept { return state_->modelSeconds; }

// One step plus the frames beyond this chunk divided by the stride of c - 100, rounded up. With c
// = 1000, 2500 frames and done = 0: rest is 1500, (899 + 1500) / 900 is 2, so 3 steps, starting at
// frames 0, 900 and 1800. The lower bound on d keeps the divisor at 1 or more.
int AiSinger::Singing::stepsLeft() const noexcept {
    if (finished())
        return 0;
    const State& s = *state_;
    const int d = std::max(s.c, kOverlapFrames + 1);
    const int rest = std::max(0, s.total - s.done - s.c);
    return 1 + (d - (kOverlapFrames + 1) + rest) / (d - kOverlapFrames);
}

bool AiSinger::Singing::step(std::vector<float>& out, std::string& err) {
    if (finished())
        return true;
    State& s = *state_;
    const Part& part = s.part;
    // Looked at once per step, so a model call already running is finished first.
    if (part.cancel != nullptr && part.cancel->load(std::memory_order_relaxed) != 0) {
        err = "cancelled";
        return false;
    }
    const int c = s.c;
    const int end = std::min(s.done + c, s.total);
    const int count = end - s.done;
    // When more follows, count equals c, and the next chunk has over 100 frames left, so it always
    // covers the whole overlap held back for it.
    const bool more = s.done + c < s.total;

    bool quiet = false;
    // A quiet list shorter than the part is ignored and every chunk is sung.
    if (part.quiet != nullptr && part.quiet->size() >= static_cast<std::size_t>(s.total)) {
        quiet = true;
        const int from = std::max(0, s.done - kQuietMargin), to = std::min(end + kQuietMargin, s.total);
        for (int i = from; i < to && quiet; ++i)
            quiet = (*part.quiet)[static_cast<std::size_t>(i)] != 0;
    }
    AiSinger::State& shared = *s.singer.state_;
    // A quiet chunk adds nothing to the window but still goes through the output below, which
    // emits the previous chunk's held-back tail and then zeros.
    if (quiet) {
        shared.cache.countQuiet();
    } else {
        if (s.speakerRow == nullptr) {
            err = "the AI singers have no singer " + std::to_string(part.speaker);
            return false;
        }
        if (part.speaker == shared.failSpeaker.load(std::memory_order_relaxed) &&
            s.done >= shared.failFrom.load(std::memory_order_relaxed)) {
            err = "AI singers: failed for testing";
            return false;
        }
        Clock::time_point t0 = Clock::now();
        // The last chunk may have fewer than c frames; clearing leaves its remainder at zero
        // content and pitch 0, not the previous chunk's values.
        std::fill(s.phone.begin(), s.phone.end(), 0.0f);
        std::fill(s.pitchHz.begin(), s.pitchHz.end(), 0.0f);
        const double blockTime = s.identitySeconds;
        for (int j = 0; j < count; ++j) {
            // Two singer frames share one content frame: done = 900 and j = 5 read frame 452. Past
            // the end of the content its last frame is repeated.
            const float* row = s.frame(std::min((s.done + j) / 2, s.contentFrames - 1));
            std::copy_n(row, kContentWidth, s.phone.begin() + static_cast<std::ptrdiff_t>(j) * kContentWidth);
            s.pitchHz[static_cast<std::size_t>(j)] = part.pitch[static_cast<std::size_t>(s.done + j)];
        }
        // The next chunk starts at done + c - 100; blocks wholly before its first content frame are done with.
        const int keepFrom = (s.done + c - kOverlapFrames) / 2;
        // With c = 1000 and done = 900, keepFrom is 900: block 0, ending at 512, goes and block 1,
        // ending at 1024, stays. This must follow the copy loop above; a block needed again is
        // simply remade by frame().
        for (auto it = s.blocks.begin(); it != s.blocks.end();)
            it = kBlockFrames * it->first + kBlockFrames <= keepFrom ? s.blocks.erase(it) : std::next(it);
        for (int j = 0; j < c; ++j)
            s.pitchBins[static_cast<std::size_t>(j)] = coarsePitch(s.pitchHz[static_cast<std::size_t>(j)]);
        // The seed depends only on the part's seed and the chunk's start frame, so singing the
        // same chunk again draws the same noise and can find its cache entry. The product wraps,
        // as unsigned arithmetic may.
        PolarNormal normal(part.seed * kNoiseSeedStep + static_cast<std::uint64_t>(s.done));
        for (float& v : s.noise)
            v = normal.nextFloat();
        const std::vector<float> sine = sineSource(s.pitchHz.data(), c, part.seed + 7ull * static_cast<std::uint64_t>(s.done));
        // Takes off the time frame() spent on blocks in this step, which identitySeconds already
        // counts.
        s.inputSeconds += since(t0) - (s.identitySeconds - blockTime);

        t0 = Clock::now();
        const std::size_t samples = static_cast<std::size_t>(c) * kSamplesPerFrame;
        std::string name;
        bool hit = false;
        // The key covers the finished inputs, so they are built even when the audio is then read
        // from the cache.
        if (shared.cache.on()) {
            ChunkCache::KeyInputs key;
            key.identity = shared.identity;
            key.chunkFrames = c;
            key.phone = s.phone.data();
            key.pitch = s.pitchBins.data();
            key.speaker = s.speakerRow;
            key.noise = s.noise.data();
            key.sine = sine.data();
            name = ChunkCache::fileName(ChunkCache::key(key));
            hit = shared.cache.lookup(name, s.audio.data(), samples);
        }
        if (!hit) {
            // A failure returns before the window, `done` or `out` change, so another step tries
            // the same chunk.
            if (!s.singer.chunk(s.phone.data(), s.pitchBins.data(), s.speakerRow, s.noise.data(), sine.data(),
                                s.audio.data(), err))
                return false;
            shared.cache.countSung();
            if (shared.cache.on())
                shared.cache.store(name, s.audio.data(), samples);
        }
        s.modelSeconds += since(t0);

        if (const char* dump = std::getenv("QUILLMORA_AI_DUMP_CHUNKS"); dump != nullptr && dump[0] != '\0') {
            // The atomic increment gives concurrent workers different file numbers; a number is
            // used up even if its folder cannot be created.
            const int n = dumpCounter().fetch_add(1);
            std::error_code ec;
            if (n < kDumpedChunks && (std::filesystem::create_directories(dump, ec), !ec)) {
                std::ofstream f(std::filesystem::path(dump) / ("chunk_" + std::to_string(n) + ".bin"), std::ios::binary);
                // The chunk length comes first because the sizes of the arrays after it follow
                // from it; all values are in the machine's byte order.
                const std::int32_t length = c;
                writeRaw(f, &length, 1);
                writeRaw(f, s.phone.data(), s.phone.size());
                writeRaw(f, s.pitchBins.data(), s.pitchBins.size());
                writeRaw(f, s.speakerRow, kSpeakerWidth);
                writeRaw(f, s.noise.data(), s.noise.size());
                writeRaw(f, sine.data(), sine.size());
                writeRaw(f, s.audio.data(), s.audio.size());
            }
        }

        // Only the real frames are mixed; audio sung for the padding after the part's end is
        // dropped.
        const int X = kSamplesPerFrame * count;
        for (int l = 0; l < X; ++l) {
            // Fades in over the overlap while the previous chunk fades out: at l = 12000 this
            // weight is 0.25 and the earlier chunk's was 0.75. A late start also has done > 0 and
            // fades in, with no partner.
            float w = l < kFadeSamples && s.done > 0 ? static_cast<float>(l) / kFadeSamples : 1.0f;
            if (more && l >= X - kFadeSamples)
                w = std::min(w, static_cast<float>(X - l) / kFadeSamples);
            s.sum[static_cast<std::size_t>(l)] += s.audio[static_cast<std::size_t>(l)] * w;
            s.weight[static_cast<std::size_t>(l)] += w;
        }
    }

    // The last 100 frames are held back while more follows, because the next chunk still adds to
    // them; c = 1000 emits 900 frames, or 432000 samples.
    const int V = more ? c - kOverlapFrames : count;
    const std::size_t emit = static_cast<std::size_t>(V) * kSamplesPerFrame;
    out.reserve(out.size() + emit);
    // Dividing by the summed weight restores full level where a fade has no partner, as beside a
    // quiet chunk. The floor avoids 0 / 0 where nothing was sung and leaves a ramp of about 48
    // samples at such an edge.
    for (std::size_t i = 0; i < emit; ++i)
        out.push_back(s.sum[i] / std::max(0.001f, s.weight[i]));
    s.samplesDone += static_cast<std::int64_t>(emit);
    if (more) {
        const std::size_t keep = static_cast<std::size_t>(count - V) * kSamplesPerFrame;
        // Moves the held-back overlap to the front, where the next chunk's sample 0 falls. Copying
        // forward is sound even if the ranges overlap, as the destination starts first.
        std::copy(s.sum.begin() + static_cast<std::ptrdiff_t>(emit), s.sum.begin() + static_cast<std::ptrdiff_t>(emit + keep),
                  s.sum.begin());
        std::copy(s.weight.begin() + static_cast<std::ptrdiff_t>(emit),
                  s.weight.begin() + static_cast<std::ptrdiff_t>(emit + keep), s.weight.begin());
        // The next chunk adds to the window with +=, so everything after the kept overlap must be
        // zero.
        std::fill(s.sum.begin() + static_cast<std::ptrdiff_t>(keep), s.sum.end(), 0.0f);
        std::fill(s.weight.begin() + static_cast<std::ptrdiff_t>(keep), s.weight.end(), 0.0f);
        s.done += c - kOverlapFrames;
    } else {
        s.done = s.total;
    }
    return true;
}

} // namespace quillmora::studio
