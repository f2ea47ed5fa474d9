#pragma once

// How the studio render compares voices: 128-band log-mel spectra of 44.1 kHz audio (2048-point frames, one
// every 512 samples) and their envelopes, smoothed across bands by about half a harmonic spacing so that
// single harmonics do not show. The Hann window and the mel bank are shared tables built on first use and
// only read afterwards, so any number of threads may call these at once. Offline code: calls allocate.
//
// Matrices are band-major: band b of frame i at b x frames + i. Frame i is centred on sample 512 i + 256. A
// matrix handed in with more values than 128 x frames is read as 128 equal rows of which the first `frames`
// values count.

#include <vector>

namespace quillmora::studio {

inline constexpr int kMelBands = 128;
inline constexpr int kMelFftSize = 2048;
inline constexpr int kMelFftOrder = 11;
inline constexpr int kMelBins = kMelFftSize / 2 + 1;
inline constexpr int kMelHop = 512;
inline constexpr double kMelRate = 44100.0;
inline constexpr double kMelFramesPerSecond = kMelRate / kMelHop;
// Pitch at or below this (Hz) counts as unvoiced in an envelope.
inline constexpr float kEnvelopeVoicedHz = 60.0f;

// Periodic Hann window of 2048 points.
const std::vector<float>& hann2048();

// Slaney-normalised mel filter bank for 44.1 kHz and 2048 points, 128 bands from 0 to 22050 Hz.
struct MelBank {
    std::vector<double> edges;    // 130 edges in Hz; band b spans edges[b] .. edges[b + 2], centred on edges[b + 1]
    std::vector<float> weights;   // 128 x 1025, band-major
    std::vector<int> firstBin;    // lowest bin with a positive weight, per band
    std::vector<int> lastBin;     // highest bin with a positive weight, per band
    std::vector<float> spacing;   // distance (Hz, at least 1) from the band's centre to the next band's centre

    double centre(int band) const { return edges[static_cast<std::size_t>(band) + 1]; }
};
const MelBank& melBank();

// Log-mel matrix (natural-log magnitudes, floored at ln 1e-5) of 44.1 kHz audio; `frames` = n / 512, 0 below
// 512 samples (and then the result is empty). Non-finite samples count as 0.
std::vector<float> melSpectrum(const std::vector<float>& x, int& frames);

// The mel matrix smoothed across bands, frame by frame, with a width that follows the pitch (Hz per frame;
// values at or below 60, non-finite ones and frames beyond the track count as unvoiced). A mel matrix of fewer
// than 128 x frames values, or frames below 1, gives an empty result.
std::vector<float> spectralEnvelope(const std::vector<float>& mel, const std::vector<float>& f0, int frames);

} // namespace quillmora::studio
