#pragma once

// Synthetic voices for the signal-tracker tests and benchmarks: harmonic tones that follow any pitch curve,
// runs of notes that leap from one pitch to the next, and seeded white noise.

#include "analysis/Random.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace quillmora::test {

// Harmonics k = 1..amplitudes.size() with amplitude amplitudes[k - 1], the phase integrated from hzAt(t)
// (t in seconds). Harmonics at or above Nyquist are left out.
template <class PitchCurve>
std::vector<float> harmonicTone(double sampleRate, double seconds, PitchCurve hzAt,
                                const std::vector<float>& amplitudes, float gain = 0.5f) {
    const auto n = static_cast<std::size_t>(std::llround(seconds * sampleRate));
    std::vector<float> out(n);
    double phase = 0.0; // cycles of the fundamental
    for (std::size_t i = 0; i < n; ++i) {
        const double hz = hzAt(static_cast<double>(i) / sampleRate);
        double v = 0.0;
        for (std::size_t k = 1; k <= amplitudes.size(); ++k)
            if (static_cast<double>(k) * hz < 0.5 * sampleRate)
                v += amplitudes[k - 1] * std::sin(2.0 * std::numbers::pi * static_cast<double>(k) * phase);
        out[i] = static_cast<float>(gain * v);
        phase += hz / sampleRate;
        phase -= std::floor(phase);
    }
    return out;
}

// One note of a run: its pitch and how long it lasts.
struct RunNote {
    double hz = 220.0;
    double seconds = 0.5;
};

// Notes one after another with a continuous phase and an instant change of pitch, as a voice leaping legato.
// Each note's harmonic amplitudes come from amplitudesFor(hz) (element k - 1 for harmonic k). Harmonics above
// `topHz` (and at or above Nyquist) are left out: the trackers analyse at 16 kHz, so nothing above 8 kHz
// reaches them. The harmonics are summed by the sine recurrence, so bright low notes stay cheap to make.
template <class Amplitudes>
std::vector<float> noteRun(double sampleRate, const std::vector<RunNote>& notes, Amplitudes amplitudesFor,
                           float gain = 0.5f, double topHz = 8000.0) {
    std::vector<float> out;
    double phase = 0.0; // cycles of the fundamental
    const double top = std::min(topHz, 0.5 * sampleRate);
    for (const RunNote& note : notes) {
        const std::vector<float> amplitudes = amplitudesFor(note.hz);
        std::size_t harmonics = 0;
        while (harmonics < amplitudes.size() && static_cast<double>(harmonics + 1) * note.hz < top)
            ++harmonics;
        const auto n = static_cast<std::size_t>(std::llround(note.seconds * sampleRate));
        for (std::size_t i = 0; i < n; ++i) {
            const double angle = 2.0 * std::numbers::pi * phase;
            const double s1 = std::sin(angle), twoCos = 2.0 * std::cos(angle);
            double previous = 0.0, current = s1, v = 0.0; // sin((k - 1) angle), sin(k angle)
            for (std::size_t k = 0; k < harmonics; ++k) {
                v += amplitudes[k] * current;
                const double next = twoCos * current - previous;
                previous = current;
                current = next;
            }
            out.push_back(static_cast<float>(gain * v));
            phase += note.hz / sampleRate;
            phase -= std::floor(phase);
        }
    }
    return out;
}

inline std::vector<float> sineTone(double sampleRate, double seconds, double hz, float gain = 0.5f) {
    return harmonicTone(sampleRate, seconds, [hz](double) { return hz; }, {1.0f}, gain);
}

// Amplitudes 1/k of a band-limited sawtooth.
inline std::vector<float> sawtoothAmplitudes(int harmonics) {
    std::vector<float> a(static_cast<std::size_t>(harmonics));
    for (int k = 1; k <= harmonics; ++k)
        a[static_cast<std::size_t>(k - 1)] = 1.0f / static_cast<float>(k);
    return a;
}

inline std::vector<float> whiteNoise(std::size_t n, float gain, std::uint64_t seed) {
    Xorshift64Star rng(seed | 1);
    std::vector<float> out(n);
    for (auto& v : out)
        v = gain * (2.0f * rng.next() - 1.0f);
    return out;
}

inline double centsBetween(double hz, double reference) { return 1200.0 * std::log2(hz / reference); }

} // namespace quillmora::test
