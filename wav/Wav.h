#pragma once

// RIFF/WAVE reading and writing on plain C stdio, usable from any thread and without the framework.
// Paths are UTF-8 byte strings. Every function answers with a success flag and never throws for a bad file.

#include <string>
#include <vector>

namespace quillmora {

struct WavData {
    double sampleRate = 48000.0;
    std::vector<std::vector<float>> channels; // de-interleaved, all of one length
};

// Writes a 32-bit float file. Frames = length of channel 0; longer channels are cut, shorter ones padded with
// zeros. False when there is no channel, the rate or size cannot be stored in the header, or any write or the
// close fails; a partly written file is removed.
bool writeWav(const std::string& path, const std::vector<std::vector<float>>& channels, double sampleRate);

bool writeWavMono(const std::string& path, const std::vector<float>& samples, double sampleRate);

// Sample rates a file may have: those the analysis takes (Hz). A header may claim any 32-bit rate.
inline constexpr double kMinWavRate = 1000.0;
inline constexpr double kMaxWavRate = 1000000.0;
inline bool usableWavRate(double rate) noexcept { return rate >= kMinWavRate && rate <= kMaxWavRate; }

// Reads 16-, 24- and 32-bit integer and 32-bit float files (plain or extensible). On success replaces
// out.sampleRate and out.channels; on failure leaves out untouched and, when `why` is given, puts the reason
// there as a phrase ("its sample rate is outside ..."). A truncated "data" chunk yields the whole frames
// present; a rate outside kMinWavRate..kMaxWavRate is refused.
bool readWav(const std::string& path, WavData& out, std::string* why = nullptr);

} // namespace quillmora
