/*
 * Turns a running sample stream into one held chord with a confidence. Samples collect in a ring,
 * and each time half a ring of new ones has arrived the whole ring is analysed, so neighbouring
 * frames share half their samples. The analysis feeds two smoothed 12-bin profiles, scores every
 * root and quality against them, and passes the winner to a small hold-or-change step. prepare()
 * has to run before process(), which ignores its input until the buffers have their size.
 */
#include "harmony/SidechainChordDetector.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quillmora {

namespace {

// Template qualities, in matching order: major, m, 7, maj7, m7, sus4, dim.
constexpr std::array<ChordQuality, 7> kTemplateQualities = {
    ChordQuality::Major, ChordQuality::Minor, ChordQuality::Dom7, ChordQuality::Maj7,
    ChordQuality::Min7,  ChordQuality::Sus4,  ChordQuality::Dim,
};

// RMS of 0.0001 is -80 dB relative to full scale.
constexpr float kSilence = 0.0001f;
constexpr double kLowestHz = 70.0;
constexpr double kHighestHz = 2000.0;
// Just under middle C (about 261.6 Hz), so the bass profile ends at the B below it.
constexpr double kBassBelowHz = 260.0;

} // namespace

void ChromaChordDetector::prepare(double rate) {
    // A device never reports a non-positive rate; keep the bin arithmetic finite if one arrives anyway.
    sampleRate = (rate > 0.0 && std::isfinite(rate)) ? rate : 48000.0;
    ring.assign(kSize, 0.0f);
    re.assign(kSize, 0.0f);
    im.assign(kSize, 0.0f);
    window.resize(kSize);
    for (int i = 0; i < kSize; ++i)
        window[static_cast<std::size_t>(i)] =
            static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / (kSize - 1)));
    hop = kSize / 2;
    clearState();
}

// Allocates nothing. With confidence back at zero, a different chord found next is taken without a
// second analysis.
void ChromaChordDetector::reset() noexcept {
    std::fill(ring.begin(), ring.end(), 0.0f);
    clearState();
}

void ChromaChordDetector::clearState() noexcept {
    writePos = 0;
    sinceAnalysis = 0;
    confidence = 0.0f;
    level = 0.0f;
    candidateCount = 0;
    chroma.fill(0.0f);
    bassChroma.fill(0.0f);
}

void ChromaChordDetector::process(const float* samples, int count) noexcept {
    if (samples == nullptr || ring.size() != static_cast<std::size_t>(kSize))
        return; // not prepared
    // At 48 kHz the hop of 4096 samples gives an analysis about every 85 ms. The counter carries
    // over between calls, so the block size does not shift the analysis points.
    for (int i = 0; i < count; ++i) {
        ring[static_cast<std::size_t>(writePos)] = samples[i];
        writePos = (writePos + 1) & kMask;
        if (++sinceAnalysis >= hop) {
            sinceAnalysis = 0;
            analyse();
        }
    }
}

void ChromaChordDetector::analyse() noexcept {
    if (ring.size() != static_cast<std::size_t>(kSize))
        return;

    // Oldest sample first.
    double energy = 0.0;
    // writePos is the slot to be overwritten next, so it holds the oldest sample and reading from
    // there lines the window up with time. The transform works in place, so both arrays are filled
    // afresh for each frame.
    for (int i = 0; i < kSize; ++i) {
        const float x = ring[static_cast<std::size_t>((writePos + i) & kMask)];
        energy += static_cast<double>(x) * x;
        re[static_cast<std::size_t>(i)] = x * window[static_cast<std::size_t>(i)];
        im[static_cast<std::size_t>(i)] = 0.0f;
    }
    level = static_cast<float>(std::sqrt(energy / kSize));

    // Three quiet analyses take a confidence of 1 to 0.125, under the 0.15 limit used further
    // down.
    if (level < kSilence) {
        // The held chord stays but fades, so the next chord that sounds is taken at once.
        confidence *= 0.5f;
        for (float& c : chroma)
            c *= 0.7f;
        return;
    }

    fft.forward(re.data(), im.data());

    const double binHz = sampleRate / kSize;
    // Bin 0 has no pitch and is skipped, and 4095 is the last bin below half the sample rate. The
    // limit is applied before the cast, so a tiny sample rate cannot overflow the int. At 48 kHz
    // the range is bins 11 to 341.
    const int first = std::max(1, static_cast<int>(std::min(kLowestHz / binHz, 4095.0)));
    const int last = std::min(4095, static_cast<int>(std::min(kHighestHz / binHz, 4095.0)));
    std::array<float, 12> fresh{};
    std::array<float, 12> freshBass{};
    for (int j = first; j <= last; ++j) {
        const double f = j * binHz;
        const double m = 69.0 + 12.0 * std::log2(std::max(0.000001, f) / 440.0);
        const double n = std::round(m);
        // A bin counts fully on a note's exact pitch and not at all halfway between two notes. At
        // 48 kHz bin 75 is 439.45 Hz, which gives m = 68.978 and a weight of about 0.957 for pitch
        // class 9.
        const double weight = 1.0 - 2.0 * std::abs(m - n);
        if (!(weight > 0.0))
            continue;
        const auto pc = static_cast<std::size_t>(pitchClass(static_cast<int>(n)));
        const float a = re[static_cast<std::size_t>(j)];
        const float b = im[static_cast<std::size_t>(j)];
        const float contribution = static_cast<float>(weight) * std::sqrt(a * a + b * b);
        fresh[pc] += contribution;
        if (f < kBassBelowHz)
            freshBass[pc] += contribution;
    }

    // A frame can be loud enough yet hold nothing in the analysed range; the profiles and the held
    // chord then stay as they were.
    const float peak = *std::max_element(fresh.begin(), fresh.end());
    if (!(peak > 0.0f))
        return;
    const float bassPeak = *std::max_element(freshBass.begin(), freshBass.end());
    // Dividing by the peak takes loudness out of the match. Each analysis goes half the way to the
    // new value, so a steady note rises 0.5, 0.75, 0.875. Without any bass the bass profile sinks
    // towards zero.
    for (std::size_t p = 0; p < 12; ++p) {
        chroma[p] += (fresh[p] / peak - chroma[p]) * 0.5f;
        const float v = bassPeak > 0.0f ? freshBass[p] / bassPeak : 0.0f;
        bassChroma[p] += (v - bassChroma[p]) * 0.5f;
    }

    float sum = 0.0f;
    for (float c : chroma)
        sum += c;
    float best = -1e9f;
    float second = -1e9f;
    Chord found;
    for (int r = 0; r < 12; ++r) {
        for (std::size_t k = 0; k < kTemplateQualities.size(); ++k) {
            const Chord c{r, kTemplateQualities[k], -1, 1.0f};
            const std::uint16_t tones = c.pitchClassMask();
            const int count = c.numTones();
            float in = 0.0f;
            for (int p = 0; p < 12; ++p)
                if ((tones >> p) & 1u)
                    in += chroma[static_cast<std::size_t>(p)];
            const float inMean = in / static_cast<float>(count);
            const float outMean = (sum - in) / static_cast<float>(12 - count);
            // Chord tones count for a chord and the rest against it, the root in the bass adds up
            // to 0.12, and later qualities pay a little more. With C, E, G at 1 and C in the bass,
            // C major scores 1.12 and C7 only 0.75 + 0.12 - 0.03 = 0.84.
            const float score = inMean - outMean + 0.12f * bassChroma[static_cast<std::size_t>(r)] -
                                0.015f * static_cast<float>(k);
            // On a tie the earlier template stays and second becomes equal to best, which makes
            // the confidence below zero.
            if (score > best) {
                second = best;
                best = score;
                found = c;
            } else if (score > second) {
                second = score;
            }
        }
    }

    // Needs both a good match and a clear lead. For C, E, G, B with C in the bass, Cmaj7 gets
    // 1.075 and C major about 1.009, so the lead of 0.066 limits w to about 0.4.
    const float w = std::clamp(1.6f * best, 0.0f, 1.0f) * std::clamp(6.0f * (best - second), 0.0f, 1.0f);

    // Hearing the held chord again clears the count, so a candidate is confirmed only by two
    // analyses with nothing else between them.
    if (found.sameAs(chord)) {
        confidence += (w - confidence) * 0.5f;
        candidateCount = 0;
    } else {
        bool change = false;
        if (found.sameAs(candidate)) {
            change = candidateCount >= 1; // the second analysis in a row that finds it
            ++candidateCount;
        } else {
            candidate = found;
            candidateCount = 1;
        }
        if (!change) {
            // If each analysis finds yet another chord, a confidence of 1 falls below 0.15 after
            // twelve of them, and the thirteenth is taken unconfirmed.
            if (confidence >= 0.15f)
                confidence *= 0.85f;
            else
                change = true; // the held chord has faded
        }
        if (change) {
            chord = found;
            confidence = w;
            candidateCount = 0;
        }
    }
    chord.confidence = confidence;
}

} // namespace quillmora
