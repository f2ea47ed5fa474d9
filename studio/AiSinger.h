#pragma once

// The trained neural singers of the studio render. A model "sing" (ai/sing.mlpackage, through the model
// bridge) turns content features, a coarse pitch, a speaker embedding, noise and a sine excitation into 48 kHz
// audio, a fixed number of 10 ms frames ("a chunk") per call. The speaker table ai/aisingers.qvw names the
// singers and holds one speaker row each and, optionally, rows of each singer's own recorded content toward
// which a part's content is pulled (`blendIdentity`).
//
// A part is sung chunk by chunk (`Singing`): consecutive chunks overlap by one second and are cross-faded,
// chunks whose frames are all quiet are not sung, and every sung chunk is kept in an on-disk cache keyed by
// everything that decides it, so that a later render reads it instead of singing it again.
//
// Loading runs once on the loading thread; afterwards the singer is shared by every studio worker. Model calls
// are serialised by the singer's own lock; inputs, cache files and cross-fades run on the calling worker in
// parallel, and the counters are atomics. The speaker table comes from the voices folder, so every speaker and
// bank row that a part can reach is checked to lie inside its tensor at load.

#include "studio/ChunkCache.h"
#include "studio/ModelBridge.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace quillmora::studio {

class AiSinger {
public:
    static constexpr int kSampleRate = 48000;
    static constexpr int kSamplesPerFrame = 480; // one singer frame is 10 ms
    static constexpr int kOverlapFrames = 100;   // consecutive chunks share one second
    static constexpr int kContentWidth = 768;
    static constexpr int kSpeakerWidth = 256;
    static constexpr int kNoiseRows = 192;
    static constexpr int kBlendNeighbours = 8;
    static constexpr int kBlockFrames = 512;     // content frames made and blended at a time
    static constexpr int kMaxChunkFrames = 30000; // five minutes a call; longer models are refused
    static constexpr std::uint64_t kChunkCacheLimit = 6442450944ull; // 6 GiB

    // One part to sing, filled by the AI part preparation.
    struct Part {
        std::vector<float> content; // 768 floats per 20 ms content frame; may be empty
        // Used when `content` is empty: writes `count` content frames from frame `first` to `out`.
        std::function<void(int first, int count, float* out)> contentSource;
        int frames = 0;             // content frames available when `content` is empty
        std::vector<float> pitch;   // Hz per 10 ms singer frame (0 or less: unvoiced); the part's length
        int speaker = 0;            // the singer's row, from `singer`
        std::uint64_t seed = 1;     // of the noise
        float vowelIdentity = 0.75f; // amount of blendIdentity
        const std::atomic<std::uint8_t>* cancel = nullptr; // non-zero stops the singing; may be null
        const std::vector<std::uint8_t>* quiet = nullptr;  // non-zero per quiet singer frame; may be null
        double rate = 48000.0;      // the preparation's rate; not read here
    };

    // Sings one part chunk by chunk from a start frame, so that the render can stream. One thread steps a
    // given Singing at a time; the singer and the part must outlive it.
    class Singing {
    public:
        struct State;

        Singing(const AiSinger& singer, const Part& part, int startFrame = 0);
        ~Singing();
        Singing(const Singing&) = delete;
        Singing& operator=(const Singing&) = delete;

        bool finished() const noexcept;
        // Samples emitted so far, counted from frame 0 of the part (a late start counts its skipped frames).
        std::int64_t samplesDone() const noexcept;
        // How many more `step` calls the part needs.
        int stepsLeft() const noexcept;
        // Appends the next stretch of 48 kHz samples to `out`; false with `err` on failure or cancellation
        // ("cancelled"), appending nothing.
        bool step(std::vector<float>& out, std::string& err);

        // Seconds spent making content blocks, building model inputs, and in the model or the cache.
        double identitySeconds() const noexcept;
        double inputSeconds() const noexcept;
        double modelSeconds() const noexcept;

    private:
        std::unique_ptr<State> state_;
    };

    AiSinger();
    ~AiSinger();
    AiSinger(const AiSinger&) = delete;
    AiSinger& operator=(const AiSinger&) = delete;

    bool isLoaded() const noexcept;
    int chunkFrames() const noexcept;
    // Bank rows per singer (0 when the table holds none).
    int bankRows() const noexcept;
    const std::vector<std::string>& singers() const noexcept;
    // Position of the first singer of that name, or -1.
    int singer(const std::string& name) const;
    // 16 lower-case hex digits naming the model, checkpoint, chunk length and bank size.
    const std::string& identity() const noexcept;
    // The singer's speaker row (256 floats), or null for a row the table does not have.
    const float* speakerRow(int speaker) const noexcept;

    // Loads `folder`/aisingers.qvw and `folder`/sing.mlpackage (compiled into `cacheRoot`). On failure `err`
    // holds the weight file's or the model bridge's message, `folder` + "/aisingers.qvw: no singers",
    // "... : the speaker table ..." or "... : the bank table ..." for rows that the tensors do not hold, "the AI
    // singers' model has no fixed length", or a refusal of a chunk of 100 frames or fewer (no room beyond the
    // overlap) or more than kMaxChunkFrames.
    bool load(const std::string& folder, const std::string& cacheRoot, std::string& err);

    // One model call: phone (768c floats), pitch (c bins), g (256 floats), noise (192c floats), sine (480c
    // floats) in; 480c floats out. False with "the AI singers are not loaded" or "AI singers: " + the model's
    // message.
    bool chunk(const float* phone, const std::int32_t* pitch, const float* g, const float* noise, const float* sine,
               float* out, std::string& err) const;

    // The model's pitch bin 1..255 of a frequency in Hz, on the mel scale from 50 Hz (bin 1; also every
    // unvoiced, negative or non-number input) to 1100 Hz (bin 255).
    static int coarsePitch(double hz) noexcept;
    // The excitation for n frames of pitch: 480n floats of a 0.1-amplitude sine that follows f0 with its phase
    // carried across frames (and across unvoiced frames, which hold it), plus seeded normal noise of deviation
    // 0.003 on voiced and 1/30 on unvoiced frames. Non-finite pitches count as unvoiced.
    static std::vector<float> sineSource(const float* f0, int n, std::uint64_t seed);

    // Pulls every frame of `content` (frames x 768, changed in place) toward the weighted mean of its nearest
    // bank rows of singer `speaker` by `amount`. Nothing when amount is 0 or less, there is no bank, or the
    // singer has no rows.
    void blendIdentity(float* content, int frames, int speaker, float amount) const;

    // The whole part: pitch length x 480 samples; empty on failure with `err` set.
    std::vector<float> sing(const Part& part, std::string& err) const;

    // Turns the chunk cache on at `folder` (created with its parents) with a size limit in bytes; a folder that
    // cannot be created leaves it off.
    void useChunkCache(const std::string& folder, std::uint64_t limit);
    bool chunkCacheOn() const noexcept;
    const std::string& chunkCacheFolder() const noexcept;
    ChunkCache::Counts counts() const noexcept;
    // Trims the cache folder to its limit; called by the render at its end.
    void pruneChunkCache() const;
    // Test hook: lets tests store chunks on a volume with less room than the cache's floor.
    void setChunkCacheFreeSpaceFloorForTesting(std::uint64_t bytes) noexcept;
    // Test hook: every chunk of singer row `speaker` starting at frame `fromFrame` or later fails as a model
    // error would ("AI singers: failed for testing"); a speaker of -1 turns it off.
    void failChunksForTesting(int speaker, int fromFrame) const noexcept;

private:
    friend class Singing;
    struct State;
    std::unique_ptr<State> state_;
};

// Standard normal pairs by the polar method from a 64-bit Mersenne twister, first value of a pair first, so
// that the noise of a seed is the same on every standard library.
class PolarNormal {
public:
    explicit PolarNormal(std::uint64_t seed) : engine_(seed) {}
    double next();     // double precision, from 53-bit uniforms
    float nextFloat(); // single precision throughout, from 24-bit uniforms

private:
    std::mt19937_64 engine_;
    double spare_ = 0.0;
    float spareFloat_ = 0.0f;
    bool haveSpare_ = false;
    bool haveSpareFloat_ = false;
};

} // namespace quillmora::studio
