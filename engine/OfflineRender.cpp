/*
 * Feeds a job to the engine block by block and keeps the output that belongs to it. The run is
 * longer than the result by the engine's latency: input past the end of the lead is silence, and
 * the first outputs are thrown away. Within each block the order is input, MIDI, parameter hook,
 * transport, processing, progress report, then collection. One parameter copy lives through the
 * run, so a change made by the hook lasts until the hook changes it again.
 */
#include "engine/OfflineRender.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>

namespace quillmora {

namespace {

// Samples a job asks for; 0 for a length that is not a number, negative or beyond what one run can index.
std::int64_t jobLength(const OfflineJob& job, double rate, std::int64_t latency) {
    // At 48000, a duration of 1.5 gives 72000 samples, and so does a lead of 48000 samples with a
    // tail of 0.5.
    const double wanted = job.duration > 0.0
                              ? std::trunc(job.duration * rate)
                              : std::trunc(job.tail * rate) + static_cast<double>(job.leadAudio.size());
    // The negated test also catches NaN, for which every comparison is false. Leaving room for the
    // latency keeps latency plus length within INT_MAX.
    if (!(wanted >= 0.0) || wanted > static_cast<double>(INT_MAX - latency))
        return 0;
    return static_cast<std::int64_t>(wanted);
}

} // namespace

OfflineResult renderOffline(ChoirEngine& engine, const OfflineJob& job) {
    OfflineResult result;
    const double rate = engine.sampleRate;
    result.sampleRate = rate;
    engine.reset();

    // This uses the engine's own blockSize, not the job's blockLength, so the result stays aligned
    // whatever size the job is fed in.
    const std::int64_t latency =
        static_cast<std::int64_t>(engine.blockSize) + engine.leadDelay + engine.slack;
    const std::int64_t length = jobLength(job, rate, latency);
    if (job.stems)
        for (auto& channel : result.channels)
            channel.assign(static_cast<std::size_t>(length), 0.0f);

    // Sorted by time, equal times in the job's order; an event at no time at all is dropped.
    std::vector<OfflineMidi> midi;
    midi.reserve(job.midi.size());
    for (const OfflineMidi& m : job.midi)
        if (std::isfinite(m.time))
            midi.push_back(m);
    // Sorting lets one index walk the events once across all blocks.
    std::stable_sort(midi.begin(), midi.end(),
                     [](const OfflineMidi& a, const OfflineMidi& b) { return a.time < b.time; });

    const int block = std::max(1, job.blockLength);
    std::vector<float> lead(static_cast<std::size_t>(block), 0.0f);
    std::vector<float> side(static_cast<std::size_t>(block), 0.0f);
    std::array<std::vector<float>, ChoirEngine::kChannels> outs;
    std::array<float*, ChoirEngine::kChannels> outPointers{};
    for (int k = 0; k < ChoirEngine::kChannels; ++k) {
        outs[static_cast<std::size_t>(k)].assign(static_cast<std::size_t>(block), 0.0f);
        outPointers[static_cast<std::size_t>(k)] = outs[static_cast<std::size_t>(k)].data();
    }
    std::vector<MidiEvent> events;
    EngineParams params = job.params;
    const bool withSide = !job.sidechainAudio.empty();
    std::size_t nextEvent = 0;

    const std::int64_t total = latency + length;
    for (std::int64_t pos = 0; pos < total; pos += block) {
        // The last block may be shorter: a total of 1000 with blocks of 512 runs as 512 and 488.
        const int n = static_cast<int>(std::min<std::int64_t>(block, total - pos));
        for (int k = 0; k < n; ++k) {
            const auto i = static_cast<std::size_t>(pos + k);
            lead[static_cast<std::size_t>(k)] = i < job.leadAudio.size() ? job.leadAudio[i] : 0.0f;
            if (withSide)
                side[static_cast<std::size_t>(k)] = i < job.sidechainAudio.size() ? job.sidechainAudio[i] : 0.0f;
        }

        events.clear();
        const double end = static_cast<double>(pos + n);
        while (nextEvent < midi.size() && midi[nextEvent].time * rate < end) {
            const OfflineMidi& m = midi[nextEvent++];
            // An event is taken by the unrounded time but placed by the rounded one, so the clamp
            // is needed. In a first block of 512, an event at 511.7 rounds to 512 and is held at
            // 511. Negative times land on offset 0.
            const double at = std::clamp(std::round(m.time * rate) - static_cast<double>(pos), 0.0,
                                         static_cast<double>(n - 1));
            MidiEvent e;
            e.sampleOffset = static_cast<std::int32_t>(at);
            e.kind = static_cast<std::uint8_t>(m.kind & 0xff);
            e.note = static_cast<std::uint8_t>(m.note & 0xff);
            e.value = static_cast<std::uint8_t>(m.value & 0xff);
            events.push_back(e);
        }

        if (job.blockHook)
            job.blockHook(static_cast<double>(pos) / rate, params);

        TransportInfo t;
        t.positionValid = job.transportPlaying != 0;
        t.playing = job.transportPlaying != 0;
        t.samplePosition = job.startSample + pos;
        if (job.tempo > 0.0) {
            t.tempoValid = true;
            t.bpm = job.tempo;
            // At 120 bpm and 48000, a beat lasts 24000 samples, so position 48000 is two beats
            // after ppqAtStart.
            t.ppqPosition = static_cast<double>(pos) / (60.0 / job.tempo * rate) + job.ppqAtStart;
            t.barStartPpq = job.barStart;
            t.timeSigNumerator = job.signatureNumerator;
            t.timeSigDenominator = job.signatureDenominator;
        }

        engine.process(lead.data(), withSide ? side.data() : nullptr, outPointers.data(), n, params,
                       events.empty() ? nullptr : events.data(), static_cast<int>(events.size()), t);

        if (job.progressHook)
            job.progressHook(static_cast<double>(pos + n) / rate);

        if (job.stems)
            for (int k = 0; k < n; ++k) {
                // With a latency of 1600 and blocks of 512, result sample 0 comes from sample 64
                // of the block at 1536. Earlier output has a negative index and is skipped.
                const std::int64_t i = pos - latency + k;
                if (i < 0 || i >= length)
                    continue;
                for (int c = 0; c < ChoirEngine::kChannels; ++c)
                    result.channels[static_cast<std::size_t>(c)][static_cast<std::size_t>(i)] =
                        outs[static_cast<std::size_t>(c)][static_cast<std::size_t>(k)];
            }
    }
    return result;
}

} // namespace quillmora
