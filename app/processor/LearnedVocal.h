#pragma once

// The pieces of learning a vocal that need no processor: the name a learned vocal is stored under, the two
// digests the status file reports, the resampling of a vocal to the device rate, and the reading of a vocal
// file into one mono signal. All are pure functions of their arguments (the file reader reads only its file)
// and run on the worker thread, or on whichever thread adopts a new device rate.

#include "analysis/PhonemeTimeline.h"
#include "harmony/ArrangementScoring.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdint>
#include <vector>

namespace quillmora {

// The longest vocal a file, a take or a restored session brings in.
inline constexpr double kMaxVocalSeconds = 180.0;
// File rates accepted from outside (Hz); anything else is not a vocal we can use.
inline constexpr double kMaxVocalFileRate = 768000.0;

inline bool usableVocalRate(double rate) noexcept {
    return rate >= 1.0 && rate <= kMaxVocalFileRate; // false for NaN
}

// FNV-1a over every 7th sample's 32-bit pattern, as lower-case hex without leading zeros. The same audio
// always gives the same name, so a vocal learned twice is stored once.
std::uint64_t learnedVocalHash(const std::vector<float>& samples) noexcept;
juce::String learnedVocalName(const std::vector<float>& samples);

// Folds every step of the four takes (start, packed voicing, section notes) into one hash.
std::uint64_t arrangementDigestOf(const RehearsalTakes& takes) noexcept;
// FNV-1a over the timeline's text form, continued over every 7th byte of its stored frames.
std::uint64_t timelineDigestOf(const PhonemeTimeline& timeline);
// Without a timeline: the FNV offset value itself.
inline constexpr std::uint64_t kEmptyTimelineDigest = 0xcbf29ce484222325ull;

// The vocal's outline for the editor: the largest magnitude in each of 1200 equal stretches (empty for no
// samples).
std::vector<float> vocalPeaks(const std::vector<float>& samples);

// Lower-case hexadecimal without leading zeros ("0" for zero).
juce::String hexDigest(std::uint64_t value);

// The signal at `toRate`, through JUCE's fourth-order Lagrange interpolator: truncate(n x toRate / fromRate)
// samples. A difference of 1 Hz or less, or a rate that is not usable, leaves the signal as it is.
std::vector<float> resampleVocal(const std::vector<float>& samples, double fromRate, double toRate);

// Rates a vocal file may have (Hz): those audio devices run at. A file is resampled to the device rate
// before it is analysed, so this bounds the resampling ratio and the samples a file brings in.
inline constexpr double kLowestVocalFileRate = 8000.0;
inline constexpr double kHighestVocalFileRate = 384000.0;

// A vocal file as one mono signal at its own rate, at most kMaxVocalSeconds long. Tried first by the formats
// that claim the file's extension (in registration order), then by every format on its content, so a file
// with a wrong extension still opens. Samples that are not finite numbers read as silence. False when no
// format reads it, its rate or channels are unusable, its data ends well before the length its header gives
// (the framework's readers give zeros past the end), or reading fails part-way; `mono` and `rate` are then
// untouched and `why` (when given) says which, as a phrase to follow "Could not read <name>: ".
bool readVocalFile(const juce::File& file, juce::AudioFormatManager& formats, std::vector<float>& mono,
                   double& rate, juce::String* why = nullptr);

} // namespace quillmora
