#pragma once

// Bank folders: a "bank.json" description naming the singers of each section with their recorded WAV units
// and optional ensemble layers, read into a singer source bank. Also the pieces every bank reader shares:
// reading a small text file, one unit record, finishing a voiced unit, development singers as filler, and
// the checks that keep numbers from a bank file inside what the renderers can sing.
//
// Loading runs on the bank loader thread; nothing here touches shared state. Failures return null or false
// with one English message; nothing is thrown for bad input.

#include "voices/Json.h"
#include "voices/SingerSourceBank.h"
#include "voices/VocalUnit.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quillmora {

// Reads `folder`/bank.json. On null `error` holds the reason; on success it is left as it was. `cancel` may be
// empty; it is polled before every unit record and ends the load with "cancelled".
std::unique_ptr<SingerSourceBank> loadBankFolder(const std::string& folder, std::string& error,
                                                 const std::function<bool()>& cancel);

// The whole file in binary mode. False, with `out` untouched, when the path is not a readable regular file
// or is larger than kMaxBankTextBytes (bank descriptions and manifests are small; a device or a runaway
// file must not be read without end).
inline constexpr std::size_t kMaxBankTextBytes = std::size_t{16} << 20;
bool readTextFile(const std::string& path, std::string& out);

// 0 soprano ("sop..." or "s"), 1 alto ("alt..." or "a"), 2 tenor ("ten..." or "t"), 3 bass ("bas...", "bar..."
// or "b"), compared after ASCII lower-casing; -1 for anything else.
int sectionFromString(const std::string& text);

// Fills `out` (a default unit) from one unit record of a bank folder: reads its WAV, sets kind, phoneme,
// pitch, dynamic, articulation and level, and finishes voiced units.
bool parseUnit(const JsonValue& unit, const std::string& folder, VocalUnit& out, std::string& error);

// Completes a voiced unit: pitch marks when it has none but a pitch, a sustained region from the marks when it
// has none, the region clamped to the audio, its level and the per-mark gains.
void finishVoicedUnit(SampleData& data);

// Appends copies of the first `count` singers that `templates` holds for `section`.
void addDevelopmentSingers(SingerSourceBank& bank, const SingerSourceBank& templates, int section, int count);

// --- Shared by the bank readers ---------------------------------------------------------------------------

// Unit audio outside these rates is refused (a corrupt header must not reach pitch analysis or the grains).
inline constexpr double kMinUnitRate = 8000.0;
inline constexpr double kMaxUnitRate = 768000.0;
bool usableUnitRate(double sampleRate) noexcept;

// A recorded pitch as the units keep it: a finite value within 20..5000 Hz, otherwise 0 ("no pitch given").
inline constexpr double kMinUnitPitchHz = 20.0;
inline constexpr double kMaxUnitPitchHz = 5000.0;
float unitPitch(double hz) noexcept;

// Keeps the marks that are finite and inside the audio (0 .. sampleCount - 1), ascending without repeats,
// which is what the grain search relies on.
void keepUsableMarks(std::vector<float>& marks, std::size_t sampleCount);

// sqrt(mean square) of the whole unit summed in double, mean over max(n, 1), at least 1e-5.
float wholeUnitRms(const std::vector<float>& samples) noexcept;

// `name` joined to `folder`; an absolute name replaces the folder.
std::string joinBankPath(const std::string& folder, const std::string& name);

// The last component of a path as written ("" when it ends in a separator).
std::string lastPathComponent(const std::string& path);

} // namespace quillmora
