#include "spatial/LateReverb.h"

#include <algorithm>
#include <cmath>

namespace quillmora {

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Line lengths as multiples of the mean free path: spread over an octave and a half, no two in a simple ratio.
constexpr float kLineFactors[LateReverb::kLines] = {0.61f, 0.73f, 0.89f, 1.03f, 1.19f, 1.37f, 1.57f, 1.81f};

// Diffuser lengths in seconds: left input through the first two, right through the last two.
constexpr double kDiffuserSeconds[4] = {0.0053, 0.0079, 0.0061, 0.0089};

constexpr int kShortestLine = 31;
constexpr float kMatrixScale = 0.35355338f; // 1/sqrt(8): the Hadamard mix keeps the energy
constexpr float kFlushBelow = 1e-20f;

// The stage the default configuration assumes until the renderer reports its own.
constexpr float kDefaultStageMaxY = 8.0f;
constexpr float kDefaultStageMaxAbsX = 6.0f;

// A fading recirculation shrinks by a constant factor per pass and would settle on the smallest denormal
// numbers for ever (slow arithmetic, and a tail that never falls silent); what is stored back is therefore set
// to 0 far below audibility.
inline float flushed(float v) noexcept { return std::fabs(v) < kFlushBelow ? 0.0f : v; }

inline float allpass(LateReverb::Diffuser& d, float x) noexcept {
    const float v = d.buffer[static_cast<std::size_t>(d.index)];
    const float y = v - d.gain * x;
    d.buffer[static_cast<std::size_t>(d.index)] = flushed(d.gain * y + x);
    if (++d.index >= d.length)
        d.index = 0;
    return y;
}

// In-place Sylvester-ordered Walsh-Hadamard transform of eight values: out[i] = sum over j of
// (-1)^popcount(i & j) in[j].
inline void hadamard8(float* v) noexcept {
    for (int half = 1; half < 8; half <<= 1) {
        for (int i = 0; i < 8; i += half << 1) {
            for (int k = i; k < i + half; ++k) {
                const float a = v[k];
                const float b = v[k + half];
                v[k] = a + b;
                v[k + half] = a - b;
            }
        }
    }
}

} // namespace

void LateReverb::prepare(double rate) {
    sampleRate = rate;
    maxLength = static_cast<int>(0.25 * rate) + 16;
    for (auto& line : lines)
        line.assign(static_cast<std::size_t>(maxLength), 0.0f);
    for (int k = 0; k < 4; ++k) {
        Diffuser& d = diffusers[static_cast<std::size_t>(k)];
        const int len = static_cast<int>(rate * kDiffuserSeconds[k]);
        d.length = len < 9 ? 8 : len;
        d.buffer.assign(static_cast<std::size_t>(d.length), 0.0f);
        d.index = 0;
    }
    lfoIncrement = static_cast<float>(0.37 / rate);

    const RoomSettings defaults{};
    configure(defaults, RoomGeometry::fromSettings(defaults, kDefaultStageMaxY, kDefaultStageMaxAbsX));
    reset();
}

void LateReverb::configure(const RoomSettings& room, const RoomGeometry& geometry) {
    rt60 = std::fmax(geometry.rt60, 0.15f); // fmax also turns a NaN reverb time into the floor

    // Every line reads at most 6 samples beyond its length (modulation and interpolation), so the longest stays
    // 8 short of the storage; it is kept odd like every other length.
    const int longest = (maxLength - 8) % 2 == 0 ? maxLength - 9 : maxLength - 8;
    for (int i = 0; i < kLines; ++i) {
        const double samples = static_cast<double>(geometry.meanFreePathMs) * kLineFactors[i] * 0.001 * sampleRate;
        // Beyond the storage (or no usable path at all) the lines take the longest length that fits.
        int n = longest;
        if (samples < static_cast<double>(kShortestLine))
            n = kShortestLine;
        else if (samples < static_cast<double>(longest))
            n = std::min(static_cast<int>(samples) | 1, longest);
        lineLength[static_cast<std::size_t>(i)] = n;
        lineGain[static_cast<std::size_t>(i)] =
            static_cast<float>(std::pow(10.0, -3.0 * n / sampleRate / static_cast<double>(rt60)));
    }

    float cutoff = 12000.0f;
    if (room.roomabsorb >= 0.0f)
        cutoff = 12000.0f - 10200.0f * std::min(1.0f, room.roomabsorb);
    cutoff = std::min(cutoff, static_cast<float>(0.45 * sampleRate));
    damping = static_cast<float>(1.0 - std::exp(-kTwoPi * cutoff / sampleRate));

    float gain = 0.25f;
    if (room.roomdiffusion >= 0.0f)
        gain = 0.25f + 0.5f * std::min(1.0f, room.roomdiffusion);
    for (Diffuser& d : diffusers)
        d.gain = gain;
}

void LateReverb::reset() {
    for (auto& line : lines)
        std::fill(line.begin(), line.end(), 0.0f);
    dampState.fill(0.0f);
    for (Diffuser& d : diffusers)
        std::fill(d.buffer.begin(), d.buffer.end(), 0.0f);
    writeIndex.fill(0);
    lfoPhase = 0.0f;
}

void LateReverb::process(const float* inL, const float* inR, float* aL, float* aR, float* bL, float* bR, int n) {
    if (maxLength <= 0) {
        // Unprepared: no storage to run from, so the outputs are silent.
        for (int t = 0; t < n; ++t)
            aL[t] = aR[t] = bL[t] = bR[t] = 0.0f;
    } else {
        for (int t = 0; t < n; ++t) {
            // A NaN or infinite input sample would circulate in the lines for ever; it enters as silence.
            const float xl = std::isfinite(inL[t]) ? inL[t] : 0.0f;
            const float xr = std::isfinite(inR[t]) ? inR[t] : 0.0f;
            const float dl = allpass(diffusers[1], allpass(diffusers[0], xl));
            const float dr = allpass(diffusers[3], allpass(diffusers[2], xr));

            float p = lfoPhase + lfoIncrement;
            if (p >= 1.0f)
                p -= 1.0f;
            lfoPhase = p;
            const float s = static_cast<float>(std::sin(kTwoPi * p));

            float d[kLines];
            for (int i = 0; i < kLines; ++i) {
                const auto ui = static_cast<std::size_t>(i);
                const float* line = lines[ui].data();
                float delay = static_cast<float>(lineLength[ui]);
                if (i == 0)
                    delay += 3.0f + 2.0f * s;
                else if (i == 4)
                    delay += 3.0f - 2.0f * s;
                const int whole = static_cast<int>(delay);
                const float frac = delay - static_cast<float>(whole);
                int j = writeIndex[ui] - whole;
                if (j < 0)
                    j += maxLength;
                const int jPrev = j == 0 ? maxLength - 1 : j - 1;
                const float v = line[j] + (line[jPrev] - line[j]) * frac;
                dampState[ui] += (v - dampState[ui]) * damping;
                d[i] = dampState[ui];
            }

            float m[kLines];
            std::copy(d, d + kLines, m);
            hadamard8(m);

            const float eL = 0.5f * dl;
            const float eR = 0.5f * dr;
            const float inject[kLines] = {eL, eR, -eL, -eR, eL, eR, -eL, -eR};
            for (int i = 0; i < kLines; ++i) {
                const auto ui = static_cast<std::size_t>(i);
                lines[ui][static_cast<std::size_t>(writeIndex[ui])] =
                    flushed(lineGain[ui] * (kMatrixScale * m[i]) + inject[i]);
                if (++writeIndex[ui] >= maxLength)
                    writeIndex[ui] = 0;
            }

            // Left taps only even lines and right only odd ones, in both outputs: the room bus adds A and B,
            // and a line heard on both sides with opposite signs would cancel in the mono sum. A and B take
            // orthogonal sign patterns of the same lines, so they stay unlike each other.
            aL[t] = (d[0] - d[2] + d[4] - d[6]) * 0.5f;
            aR[t] = (d[1] - d[3] + d[5] - d[7]) * 0.5f;
            bL[t] = (d[0] + d[2] - d[4] - d[6]) * 0.5f;
            bR[t] = (d[1] - d[3] - d[5] + d[7]) * 0.5f;
        }
    }
    for (float& state : dampState)
        if (std::fabs(state) < kFlushBelow)
            state = 0.0f;
}

} // namespace quillmora
