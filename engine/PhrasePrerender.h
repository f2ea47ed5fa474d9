#pragma once

// Sings a captured performance offline on a private choir engine and keeps, for every singer it renders, the
// singer's dry output as a phrase-cache track (tagged "engine" and stamped with the performance's phrase-cache
// key) and a guide: per-block pitch, level, phoneme, delay and unvoiced curves, the singer's captured
// unit-renderer output in pieces, and the phonemes scheduled for it. The studio render runs several of these at
// once from its own threads, each on a subset of the singers; every call owns its engine, cache and guides and
// only reads the shared bank.

#include "engine/ChoirEngine.h"
#include "engine/OfflineRender.h"
#include "engine/PhraseCache.h"

#include <bitset>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quillmora {

using SingerMask = std::bitset<ChoirEngine::kSingers>;

struct PrerenderResult {
    struct Request {
        // Captured unit-renderer output from track index `start` on; consecutive pieces never touch.
        struct Piece {
            std::int64_t start = 0;
            std::vector<float> samples;
        };
        // A phoneme scheduled for the singer, in seconds of the job's output time.
        struct Event {
            double time = 0.0;
            std::uint8_t phoneme = 0;
        };

        std::int32_t singer = -1; // -1 until the singer's first rendered block
        std::int32_t section = 0;
        std::string sourceName;   // the bank's source at (section, the singer's source pick)
        double curveRate = 0.0;   // curve entries per second, one per engine block
        std::vector<float> f0;    // Hz, 0 while the singer is quiet
        std::vector<float> level;
        std::vector<std::uint8_t> phoneme;
        std::vector<float> delay; // samples
        std::vector<std::uint8_t> unvoiced;
        std::vector<Piece> pieces;
        std::vector<Event> events;
    };

    std::unique_ptr<PhraseCache> cache;
    OfflineResult offline;
    std::vector<Request> requests; // rendered, non-silent singers in singer order
};

// The per-block recording of phrase pre-rendering, called for each rendered singer after each engine block
// with the singer's output, its length and the host sample of the block's start. Open so that its rules can
// be examined without rendering a performance.
class PrerenderCapture {
public:
    PrerenderCapture(ChoirEngine& engine, PhraseCache& cache, std::vector<PrerenderResult::Request>& requests,
                     std::int64_t startSample, std::size_t trackLength, bool keepPieces = true) noexcept
        : engine_(engine), cache_(cache), requests_(requests), startSample_(startSample),
          trackLength_(trackLength), keepPieces_(keepPieces) {}

    void operator()(int singer, const float* samples, int count, std::int64_t hostSample);

private:
    ChoirEngine& engine_;
    PhraseCache& cache_;
    std::vector<PrerenderResult::Request>& requests_;
    std::int64_t startSample_;
    std::size_t trackLength_;
    bool keepPieces_;
};

// Any non-audio thread; several calls may run at once. A null bank leaves the private engine on its development
// bank; a null performance is sung as the empty one. `mask`, when given, names the singers rendered. Without
// `keepPieces` the requests carry no pieces: a caller that never reads them saves a second copy of the audio.
PrerenderResult prerenderPhrases(const OfflineJob& job, double sampleRate, std::shared_ptr<const SingerSourceBank> bank,
                                 std::unique_ptr<CapturedPerformance> performance, bool captureOnly,
                                 const SingerMask* mask, bool keepPieces = true);

} // namespace quillmora
