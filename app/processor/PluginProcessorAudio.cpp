// The audio callback: the host block becomes chunks of the prepared size, each mixed to mono, appended to a
// LEARN VOCAL take while one is captured, and run through the choir engine with the chunk's transport; the
// engine's fourteen channels go to the seven output buses. Audio thread only, apart from `prepareToPlay`,
// which the framework never runs during a callback; everything here is sized there, and the callback
// allocates nothing, takes no lock and never waits.

#include "app/processor/PluginProcessor.h"

#include "analysis/PitchTracker.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace quillmora {

namespace {

constexpr int kMinChunk = 16;
constexpr double kCaptureSeconds = 180.0;
constexpr float kSilentChoirDb = -60.0f;
// Host sample positions are held within +-2^62, so that adding a chunk offset or a take length to one never
// overflows, whatever a host reports.
constexpr std::int64_t kHostTimeLimit = std::int64_t{1} << 62;

std::int64_t usableHostTime(std::int64_t t) noexcept { return std::clamp(t, -kHostTimeLimit, kHostTimeLimit); }

// One host MIDI message as an engine event; false for a message the engine does not take.
bool engineEvent(const juce::MidiMessageMetadata& message, MidiEvent& out) noexcept {
    if (message.numBytes < 3 || message.data == nullptr)
        return false;
    const int status = message.data[0] & 0xf0;
    const auto first = static_cast<std::uint8_t>(message.data[1] & 0x7f);
    const auto second = static_cast<std::uint8_t>(message.data[2] & 0x7f);
    out.sampleOffset = message.samplePosition;
    if (status == 0x90 && second > 0) {
        out.kind = MidiEvent::NoteOn;
        out.note = first;
        out.value = second;
        return true;
    }
    if (status == 0x90 || status == 0x80) {
        out.kind = MidiEvent::NoteOff;
        out.note = first;
        out.value = 0;
        return true;
    }
    if (status == 0xb0 && first == 64) {
        out.kind = MidiEvent::Sustain;
        out.note = 60;
        out.value = second >= 64 ? 127 : 0;
        return true;
    }
    if (status == 0xb0 && (first == 123 || first == 120)) {
        out.kind = MidiEvent::AllNotesOff;
        out.note = 60;
        out.value = 100;
        return true;
    }
    return false;
}

} // namespace

void QuillmoraProcessor::prepareToPlay(double rate, int samplesPerBlock) {
    // A rate no device can have would size the take from garbage; the engine then runs at 48 kHz, and so does
    // everything sized here.
    if (!usableAnalysisRate(rate))
        rate = 48000.0;
    const int n = std::max(samplesPerBlock, kMinChunk);

    std::vector<std::pair<int, double>> guessed;
    {
        const std::lock_guard<std::recursive_mutex> lock(jobLock);
        sampleRate = rate;
        if (!deviceRateKnown) {
            deviceRateKnown = true;
            guessed.swap(guessedRateJobs);
        }
    }

    monoInput.assign(static_cast<std::size_t>(n), 0.0f);
    sidechainInput.assign(static_cast<std::size_t>(n), 0.0f);
    scratchBuffer.setSize(2, n);
    scratchBuffer.clear();

    // The take's buffer is left alone while a take is captured (1), waits for the worker (2, 3) or is being
    // copied by it (the worker sets 0 only once it holds its own copy): a device restart then loses no take
    // and frees nothing the worker reads. Idle, it is replaced only when the rate needs another size; its
    // contents need no clearing, as a take writes every sample it later reads.
    const auto wanted = static_cast<std::size_t>(kCaptureSeconds * rate);
    if (learnState.load() == 0 && captureBuffer.size() != wanted)
        captureBuffer = std::vector<float>(wanted, 0.0f);

    engine.prepare(rate, n);
    setLatencySamples(engine.leadDelay + engine.blockSize + engine.slack);

    // Jobs that ran before the device was known made their vocal and performance at the default rate; on a
    // device at another rate they are made again at its rate, and a render of the first result is dropped.
    // A learned or restored vocal is brought to the device's rate before anything plays it.
    adoptDeviceRate(rate);

    bool again = false;
    for (const auto& [code, used] : guessed)
        again = again || used != rate;
    if (again) {
        forgetRender();
        {
            // A render asked for by the first result would sing what is about to be replaced; the result made
            // again asks for its own.
            const std::lock_guard<std::recursive_mutex> lock(jobLock);
            jobQueue.erase(std::remove(jobQueue.begin(), jobQueue.end(), static_cast<int>(kJobStudioRender)),
                           jobQueue.end());
        }
        for (const auto& [code, used] : guessed)
            queueJob(code);
    }
}

void QuillmoraProcessor::releaseResources() {}

void QuillmoraProcessor::captureChunk(int offset, int length, bool timed, bool playing,
                                      std::int64_t hostTime) noexcept {
    const int e = captureLength.load();
    const auto endTake = [this] {
        int capturing = 1;
        learnState.compare_exchange_strong(capturing, 3);
    };

    if (timed && !playing) {
        // A host that stops after more than half a second ends the take; a shorter one waits for it to play.
        if (e > static_cast<int>(sampleRate * 0.5))
            endTake();
        return;
    }
    if (!timed) {
        if (e == 0)
            captureHostStart.exchange(offset);
    } else {
        const std::int64_t t = hostTime + offset;
        if (e == 0) {
            captureHostStart.exchange(t);
        } else if (std::llabs(t - (captureHostStart.load() + e)) > 2) {
            endTake();
            return;
        }
    }

    const auto size = static_cast<std::int64_t>(captureBuffer.size());
    const std::int64_t room = e >= 0 && e <= size ? size - e : 0;
    const auto copied = static_cast<int>(std::min<std::int64_t>(length, room));
    if (copied > 0)
        std::copy_n(monoInput.data(), copied, captureBuffer.data() + e);
    // Published only after the samples, so the worker may read below the length at any time.
    captureLength.exchange(e + copied);
    if (room < length)
        endTake();
}

void QuillmoraProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) {
    const juce::ScopedNoDenormals noDenormals;

    // MIDI: only what the engine takes, at most as many events as were reserved; the surplus is dropped.
    midiEvents.clear();
    const std::size_t eventLimit = std::min<std::size_t>(midiEvents.capacity(), ChoirEngine::kMidiQueue);
    for (const juce::MidiMessageMetadata message : midi) {
        if (midiEvents.size() >= eventLimit)
            break;
        MidiEvent event;
        if (engineEvent(message, event))
            midiEvents.push_back(event);
    }
    midi.clear();

    const int channels = buffer.getNumChannels();
    const auto channelCount = [this](bool input, int bus) {
        return bus < getBusCount(input) ? getChannelCountOfBus(input, bus) : 0;
    };
    const int mainIns = channelCount(true, 0);
    const int sideIns = channelCount(true, 1);
    const bool sideChain = getBusCount(true) >= 2 && sideIns >= 1;

    EngineParams params;
    snapshotParams(params);
    if (params.bypass || learnState.load() == 1)
        params.choirlevel = kSilentChoirDb;

    // Play head.
    bool timeValid = false, isPlaying = false, tempoValid = false, looping = false;
    std::int64_t hostTime = 0;
    double bpm = 120.0, ppq = 0.0, barStart = 0.0, loopStart = 0.0, loopEnd = 0.0;
    bool barReported = false, signatureReported = false;
    int numerator = 4, denominator = 4;
    if (juce::AudioPlayHead* head = getPlayHead()) {
        if (const auto position = head->getPosition()) {
            if (const auto time = position->getTimeInSamples()) {
                timeValid = true;
                hostTime = usableHostTime(*time);
            }
            isPlaying = position->getIsPlaying();
            const auto tempo = position->getBpm();
            const auto quarters = position->getPpqPosition();
            tempoValid = tempo.hasValue() && quarters.hasValue() && *tempo > 1.0;
            if (tempoValid) {
                bpm = *tempo;
                ppq = *quarters;
            }
            if (const auto bar = position->getPpqPositionOfLastBarStart()) {
                barReported = true;
                barStart = *bar;
            }
            if (const auto signature = position->getTimeSignature()) {
                signatureReported = true;
                numerator = std::max(1, signature->numerator);
                denominator = std::max(1, signature->denominator);
            }
            if (const auto loop = position->getLoopPoints()) {
                looping = position->getIsLooping();
                loopStart = loop->ppqStart;
                loopEnd = loop->ppqEnd;
            }
        }
    }
    const bool playing = timeValid && isPlaying;
    const bool untimedTake = capturesUntimed();

    if (tempoValid && timeValid) {
        hostBpm.exchange(bpm);
        hostPpq.exchange(ppq);
        hostBarStartPpq.exchange(barReported ? barStart : 0.0);
        hostTimeSamples.exchange(hostTime);
        hostTimeSigNumerator.exchange(signatureReported ? numerator : 4);
        hostTimeSigDenominator.exchange(signatureReported ? denominator : 4);
    }
    liveLead.exchange(!playing);

    playerSwap.adopt();

    // The point the user listens from: the block's start, or the loop's start in this pass while the host
    // loops over it.
    leadPosition = hostTime;
    if (tempoValid && timeValid && looping && ppq >= loopStart && ppq < loopEnd) {
        const double back = (ppq - loopStart) * 60.0 / bpm * sampleRate;
        if (std::isfinite(back) && back < static_cast<double>(kHostTimeLimit)) {
            const std::int64_t s = hostTime - std::llround(back);
            if (s >= 0)
                leadPosition = s;
        }
    }

    const bool monoMain = channelCount(false, 0) == 1;
    const int numSamples = buffer.getNumSamples();
    const int chunk = static_cast<int>(monoInput.size());
    if (numSamples <= 0 || chunk <= 0)
        return;

    const int events = static_cast<int>(midiEvents.size());
    const int mainFirst = getChannelIndexInProcessBlockBuffer(true, 0, 0);
    const int sideFirst = sideChain ? getChannelIndexInProcessBlockBuffer(true, 1, 0) : 0;
    const int mainOut = getChannelIndexInProcessBlockBuffer(false, 0, 0);
    const auto mixDown = [&](std::vector<float>& out, int first, int count, int o, int m) {
        int used = 0;
        std::fill_n(out.data(), m, 0.0f);
        for (int c = first; c < first + count; ++c) {
            if (c < 0 || c >= channels)
                continue;
            const float* in = buffer.getReadPointer(c, o);
            for (int i = 0; i < m; ++i)
                out[static_cast<std::size_t>(i)] += in[i];
            ++used;
        }
        if (count > 0 && used > 0) {
            const float scale = 1.0f / static_cast<float>(count);
            for (int i = 0; i < m; ++i)
                out[static_cast<std::size_t>(i)] *= scale;
        }
    };

    std::array<float*, ChoirEngine::kChannels> outputs{};
    for (int o = 0; o < numSamples; o += chunk) {
        const int m = std::min(chunk, numSamples - o);

        mixDown(monoInput, mainFirst, mainIns, o, m);
        if (sideChain)
            mixDown(sidechainInput, sideFirst, sideIns, o, m);
        else
            std::fill_n(sidechainInput.data(), m, 0.0f);

        if (learnState.load() == 1)
            captureChunk(o, m, timeValid && !untimedTake, isPlaying, hostTime);

        for (int k = 0; k < ChoirEngine::kChannels / 2; ++k) {
            float* left = nullptr;
            float* right = nullptr;
            if (channelCount(false, k) >= 2) {
                const int c = getChannelIndexInProcessBlockBuffer(false, k, 0);
                if (c >= 0 && c + 1 < channels) {
                    left = buffer.getWritePointer(c, o);
                    right = buffer.getWritePointer(c + 1, o);
                }
            } else if (k == 0 && monoMain) {
                left = scratchBuffer.getWritePointer(0);
                right = scratchBuffer.getWritePointer(1);
            }
            outputs[static_cast<std::size_t>(2 * k)] = left;
            outputs[static_cast<std::size_t>(2 * k + 1)] = right;
        }

        TransportInfo transport;
        transport.positionValid = true;
        transport.playing = playing;
        transport.samplePosition = hostTime + (playing ? o : 0);
        transport.tempoValid = tempoValid;
        transport.bpm = tempoValid ? bpm : 120.0;
        transport.ppqPosition = tempoValid ? ppq : 0.0;
        if (tempoValid && playing)
            transport.ppqPosition += o / (sampleRate * 60.0 / bpm);
        transport.barStartPpq = tempoValid && barReported ? barStart : 0.0;
        transport.timeSigNumerator = tempoValid && signatureReported ? numerator : 4;
        transport.timeSigDenominator = tempoValid && signatureReported ? denominator : 4;

        // The block's events go whole with the first chunk, at their positions in the block.
        const bool withEvents = o == 0 && events > 0;
        engine.process(monoInput.data(), sideChain ? sidechainInput.data() : nullptr, outputs.data(), m, params,
                       withEvents ? midiEvents.data() : nullptr, withEvents ? events : 0, transport);

        if (monoMain && mainOut >= 0 && mainOut < channels) {
            float* out = buffer.getWritePointer(mainOut, o);
            const float* left = scratchBuffer.getReadPointer(0);
            const float* right = scratchBuffer.getReadPointer(1);
            for (int i = 0; i < m; ++i)
                out[i] = 0.5f * (left[i] + right[i]);
        }
    }
}

} // namespace quillmora
