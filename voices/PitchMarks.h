#pragma once

// Pitch marks of recorded voiced units: one position per glottal period, all on the same phase of the
// waveform, so that the sampled voice can cut pitch-synchronous grains; and per-mark level corrections that
// even out the sustained part of a unit while its attack keeps its shape. Both run while a bank loads, never
// on the audio thread.

#include <vector>

namespace quillmora {

struct SampleData;

// Ascending sub-sample positions of the dominant-polarity peaks, one per period of pitchHz (estimated from
// the middle of the unit when 0 or less). Empty for fewer than 64 samples, an unusable sample rate, no
// pitch, or a pitch whose period is shorter than 2 samples or longer than the unit.
std::vector<float> computePitchMarks(const float* samples, int count, double sampleRate, float pitchHz);

// Fills data.markGains with one gain per mark, or leaves it empty (fewer than 8 marks or no loop region).
void computeMarkGains(SampleData& data);

} // namespace quillmora
