#pragma once

// A listener's pitch check for one voice on a bus: the pitch in MIDI notes of x[from, to), searched within six
// semitones of `around` by normalised autocorrelation (the best-matching period).

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace quillmora::test {

inline double pitchNear(const std::vector<float>& x, std::size_t from, std::size_t to, double around,
                        double sampleRate = 48000.0) {
    double bestScore = -2.0, bestNote = 0.0;
    for (double note = around - 6.0; note <= around + 6.0; note += 0.05) {
        const double period = sampleRate / (440.0 * std::pow(2.0, (note - 69.0) / 12.0));
        const auto lag = static_cast<std::size_t>(std::lround(period));
        double xy = 0.0, xx = 0.0, yy = 0.0;
        for (std::size_t k = from; k + lag < to; ++k) {
            xy += static_cast<double>(x[k]) * x[k + lag];
            xx += static_cast<double>(x[k]) * x[k];
            yy += static_cast<double>(x[k + lag]) * x[k + lag];
        }
        const double score = xy / std::sqrt(std::max(1e-30, xx * yy));
        if (score > bestScore) {
            bestScore = score;
            bestNote = note;
        }
    }
    return bestNote;
}

} // namespace quillmora::test
