#pragma once

// Spatial renderer test helpers: a prepared renderer with the default hall, block-by-block rendering of a few
// slots into whole bus signals, and the measurements a listener makes on them (first arrival, energy, share of
// energy above a frequency).

#include "analysis/Fft.h"
#include "spatial/SpatialRenderer.h"

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace quillmora::test {

inline constexpr double kSpatialRate = 48000.0;
inline constexpr int kSpatialBlock = 128;

inline std::unique_ptr<SpatialRenderer> preparedSpatial(double rate = kSpatialRate, int block = kSpatialBlock) {
    auto r = std::make_unique<SpatialRenderer>();
    r->prepare(rate, block);
    return r;
}

// The four stereo section buses and the stereo room bus, each a whole signal.
struct SpatialBuses {
    std::vector<float> sections[4][2];
    std::vector<float> room[2];

    const std::vector<float>& left(int section) const { return sections[section][0]; }
    const std::vector<float>& right(int section) const { return sections[section][1]; }
};

// One source: the slot it sings in and its whole input signal (silence after its end).
struct SpatialSource {
    int slot = 0;
    std::vector<float> signal;
};

// Renders `blocks` blocks. beforeBlock(b) runs before block b's slots are rendered (configuration, moves).
inline SpatialBuses renderSpatial(SpatialRenderer& r, const std::vector<SpatialSource>& sources, int blocks,
                                  const std::function<void(int)>& beforeBlock = {},
                                  int block = kSpatialBlock) {
    SpatialBuses out;
    const std::size_t total = static_cast<std::size_t>(blocks) * static_cast<std::size_t>(block);
    for (auto& s : out.sections)
        for (auto& c : s)
            c.assign(total, 0.0f);
    for (auto& c : out.room)
        c.assign(total, 0.0f);
    std::vector<float> in(static_cast<std::size_t>(block));
    for (int b = 0; b < blocks; ++b) {
        if (beforeBlock)
            beforeBlock(b);
        const std::size_t start = static_cast<std::size_t>(b) * static_cast<std::size_t>(block);
        for (const auto& src : sources) {
            for (std::size_t i = 0; i < in.size(); ++i)
                in[i] = start + i < src.signal.size() ? src.signal[start + i] : 0.0f;
            r.renderSinger(src.slot, in.data(), block);
        }
        float* sections[4][2];
        for (int s = 0; s < 4; ++s)
            for (int c = 0; c < 2; ++c)
                sections[s][c] = out.sections[s][c].data() + start;
        float* room[2] = {out.room[0].data() + start, out.room[1].data() + start};
        r.finishBlock(sections, room, block);
    }
    return out;
}

inline std::vector<float> unitImpulse(std::size_t length = 1) {
    std::vector<float> v(length, 0.0f);
    v[0] = 1.0f;
    return v;
}

inline std::vector<float> sine(double hz, double seconds, float gain = 0.5f, double rate = kSpatialRate) {
    std::vector<float> v(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = gain * static_cast<float>(std::sin(2.0 * 3.14159265358979323846 * hz * static_cast<double>(i) / rate));
    return v;
}

// Index of the first sample whose magnitude exceeds `above`, or -1.
inline long firstArrival(const std::vector<float>& v, float above = 0.0f) {
    for (std::size_t i = 0; i < v.size(); ++i)
        if (std::abs(v[i]) > above)
            return static_cast<long>(i);
    return -1;
}

inline double energy(const std::vector<float>& v, std::size_t from = 0, std::size_t to = static_cast<std::size_t>(-1)) {
    double e = 0.0;
    for (std::size_t i = from; i < v.size() && i < to; ++i)
        e += static_cast<double>(v[i]) * v[i];
    return e;
}

inline bool allExactlyZero(const std::vector<float>& v) {
    for (float x : v)
        if (x != 0.0f)
            return false;
    return true;
}

inline bool allFiniteSamples(const std::vector<float>& v) {
    for (float x : v)
        if (!std::isfinite(x))
            return false;
    return true;
}

// Share of the energy of v[from, from + 2^bits) that lies above `hz`.
inline double shareAbove(const std::vector<float>& v, std::size_t from, int bits, double hz,
                         double rate = kSpatialRate) {
    const FFT fft(bits);
    const std::size_t n = static_cast<std::size_t>(fft.size());
    std::vector<float> re(n, 0.0f), im(n, 0.0f);
    for (std::size_t i = 0; i < n && from + i < v.size(); ++i)
        re[i] = v[from + i];
    fft.forward(re.data(), im.data());
    double above = 0.0, total = 0.0;
    for (std::size_t k = 1; k < n / 2; ++k) {
        const double p = static_cast<double>(re[k]) * re[k] + static_cast<double>(im[k]) * im[k];
        total += p;
        if (static_cast<double>(k) * rate / static_cast<double>(n) > hz)
            above += p;
    }
    return total > 0.0 ? above / total : 0.0;
}

} // namespace quillmora::test
