#pragma once

// Synthetic sung phrases for the vocal-analysis tests and benchmarks: vowels as harmonic voices shaped by a
// cascade of three formant resonances at the vowel's reference tract, optionally with vibrato; hiss and
// breath as filtered noise; silences. Deterministic for a seed.

#include "analysis/Biquad.h"
#include "analysis/Phoneme.h"
#include "analysis/Random.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace quillmora::test {

struct SungSegment {
    enum class Kind { Silence, Voice, Noise };
    Kind kind = Kind::Silence;
    double seconds = 0.1;
    double midi = 60.0;          // pitch of a voiced segment
    Phoneme vowel = Phoneme::AA; // formants of a voiced segment (any phoneme with a tract)
    float level = 0.3f;          // peak amplitude
    bool legato = false;         // a voiced segment that follows a voiced one without a new attack
    double vibratoHz = 0.0;
    double vibratoCents = 0.0;
    float noiseHz = 5000.0f;     // noise: high-pass corner
};

inline SungSegment silence(double seconds) {
    SungSegment s;
    s.seconds = seconds;
    return s;
}

inline SungSegment sung(Phoneme vowel, double midi, double seconds, bool legato = false, float level = 0.3f) {
    SungSegment s;
    s.kind = SungSegment::Kind::Voice;
    s.vowel = vowel;
    s.midi = midi;
    s.seconds = seconds;
    s.legato = legato;
    s.level = level;
    return s;
}

inline SungSegment hiss(double seconds, float level = 0.08f, float cornerHz = 5000.0f) {
    SungSegment s;
    s.kind = SungSegment::Kind::Noise;
    s.seconds = seconds;
    s.level = level;
    s.noiseHz = cornerHz;
    return s;
}

// Magnitude of a resonance at `centre` with bandwidth `bandwidth`, 1 at 0 Hz.
inline double resonance(double hz, double centre, double bandwidth) {
    const double r = hz / centre, q = centre / bandwidth;
    return 1.0 / std::sqrt((1.0 - r * r) * (1.0 - r * r) + (r / q) * (r / q));
}

inline std::vector<float> harmonicWeights(Phoneme vowel, double f0, double sampleRate) {
    const int tract = std::max(0, phonemeInfo(vowel).tract);
    const ReferenceTract& t = referenceTract(tract);
    std::vector<float> w;
    for (int k = 1; k * f0 < std::min(5500.0, 0.45 * sampleRate); ++k) {
        const double hz = k * f0;
        w.push_back(static_cast<float>(resonance(hz, t.f1, 80.0) * resonance(hz, t.f2, 100.0) *
                                       resonance(hz, t.f3, 150.0) / k));
    }
    const float peak = *std::max_element(w.begin(), w.end());
    for (float& v : w)
        v /= peak;
    return w;
}

// The phrase as audio. Voiced and noise segments fade in and out over 8 ms unless legato; the pitch of a
// legato segment moves from the previous one over 15 ms.
inline std::vector<float> renderPhrase(const std::vector<SungSegment>& segments, double sampleRate,
                                       std::uint64_t seed = 7) {
    std::vector<float> out;
    Xorshift64Star rng(seed | 1);
    double phase = 0.0, previousMidi = 60.0;
    const double fade = 0.008 * sampleRate;
    for (std::size_t s = 0; s < segments.size(); ++s) {
        const SungSegment& seg = segments[s];
        const auto n = static_cast<std::size_t>(std::llround(seg.seconds * sampleRate));
        const bool nextLegato = s + 1 < segments.size() && segments[s + 1].legato;
        Biquad shape;
        shape.c = BiquadCoefs::highPass(static_cast<float>(sampleRate), seg.noiseHz, 0.707f);
        std::vector<float> weights;
        if (seg.kind == SungSegment::Kind::Voice)
            weights = harmonicWeights(seg.vowel, 440.0 * std::exp2((seg.midi - 69.0) / 12.0), sampleRate);
        for (std::size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / sampleRate;
            double gain = seg.level;
            if (!seg.legato)
                gain *= std::min(1.0, static_cast<double>(i) / fade);
            if (!nextLegato)
                gain *= std::min(1.0, static_cast<double>(n - i) / fade);
            float v = 0.0f;
            if (seg.kind == SungSegment::Kind::Voice) {
                double midi = seg.midi + seg.vibratoCents / 100.0 * std::sin(2.0 * std::numbers::pi * seg.vibratoHz * t);
                if (seg.legato && t < 0.015)
                    midi = previousMidi + (midi - previousMidi) * (t / 0.015);
                const double hz = 440.0 * std::exp2((midi - 69.0) / 12.0);
                double sum = 0.0;
                for (std::size_t k = 0; k < weights.size(); ++k)
                    sum += weights[k] * std::sin(2.0 * std::numbers::pi * static_cast<double>(k + 1) * phase);
                v = static_cast<float>(0.5 * sum);
                phase += hz / sampleRate;
                phase -= std::floor(phase);
            } else if (seg.kind == SungSegment::Kind::Noise) {
                v = 2.0f * shape.process(2.0f * rng.next() - 1.0f);
            }
            out.push_back(static_cast<float>(gain) * v);
        }
        if (seg.kind == SungSegment::Kind::Voice)
            previousMidi = seg.midi;
    }
    return out;
}

// Seconds from the phrase's start to the start of segment `index`.
inline double segmentStart(const std::vector<SungSegment>& segments, std::size_t index) {
    double t = 0.0;
    for (std::size_t i = 0; i < index && i < segments.size(); ++i)
        t += segments[i].seconds;
    return t;
}

} // namespace quillmora::test
