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
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quillmora {

// Reads `folder`/bank.json. On null `error` holds the reason; on success it is left as it was. `cancel` may be
// empty; it is polled before every unit record and ends the load with "cancelled". A description beyond the
// bank budget below is refused before any audio is read.
std::unique_ptr<SingerSourceBank> loadBankFolder(const std::string& folder, std::string& error,
                                                 const std::function<bool()>& cancel);

// The whole file in binary mode. False, with `out` untouched, when the path is not a readable regular file
// or is larger than kMaxBankTextBytes (bank descriptions and manifests are small; a device or a runaway
// file must not be read without end, and reading and parsing a file this size stays within about 250 MB).
inline constexpr std::size_t kMaxBankTextBytes = std::size_t{8} << 20;
bool readTextFile(const std::string& path, std::string& out);

// 0 soprano ("sop..." or "s"), 1 alto ("alt..." or "a"), 2 tenor ("ten..." or "t"), 3 bass ("bas...", "bar..."
// or "b"), compared after ASCII lower-casing; -1 for anything else.
int sectionFromString(const std::string& text);

// The bank budget: what one bank.json may ask for. Every unit copy made from a WAV file holds its samples, so
// all the distinct unit audio of a bank together may hold at most kUnitCopiesPerStoredSample times the
// samples of the distinct files read (units that ask the same of one file share one copy and cost nothing
// more). Beyond it the load fails with "too many singers in bank.json (<n>, at most 1024)", "too many units
// in bank.json (<n>, at most 131072)" or "<file>: unit audio over the bank's budget (at most 4 copies of its
// recorded samples)".
inline constexpr std::size_t kMaxBankSingers = 1024;
inline constexpr std::size_t kMaxBankUnits = 131072;
inline constexpr std::uint64_t kUnitCopiesPerStoredSample = 4;

// The audio of the units of one bank while it loads: each WAV file (by file identity, so links and other
// spellings of its path count once) is read once, units whose records ask the same of the same file share one
// SampleData, and the samples of the distinct unit audio are counted against the budget above.
class BankUnitAudio {
public:
    std::uint64_t storedSamples() const noexcept { return storedSamples_; }
    std::uint64_t keptSamples() const noexcept { return keptSamples_; }

private:
    friend bool parseUnit(const JsonValue&, const std::string&, VocalUnit&, std::string&, BankUnitAudio&, bool);

    struct FileId {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::string path; // only when the file has no identity to compare by
        auto operator<=>(const FileId&) const = default;
    };
    // One file's mono samples until its first unit takes them over, then that unit's audio to copy from.
    struct File {
        std::vector<float> samples;
        double sampleRate = 48000.0;
        std::shared_ptr<const SampleData> first;
    };
    // Everything the record decides about a unit's audio besides the file.
    struct Cut {
        FileId file;
        int finish = 0;
        float pitchHz = 0.0f;
        std::int32_t loopStart = 0;
        std::int32_t loopEnd = 0;
        std::vector<float> marks;
        auto operator<=>(const Cut&) const = default;
    };

    std::map<FileId, File> files_;
    std::map<Cut, std::shared_ptr<const SampleData>> cuts_;
    std::uint64_t storedSamples_ = 0; // of the distinct files read
    std::uint64_t keptSamples_ = 0;   // of the distinct unit audio made
};

// Fills `out` (a default unit) from one unit record of a bank folder: reads its WAV, sets kind, phoneme,
// pitch, dynamic, articulation and level, and finishes voiced units. With `audio`, the unit shares the audio of
// the bank's other units as described there, and fails when a new copy would pass the bank's budget. A record
// of an ensemble layer (`ensembleLayer`) that is read as a noise unit (a breath or consonant) becomes a
// whole-section unit as an "ensemble" record does: its vowel is its phoneme's tract (0 without one), it has no
// noise class, and it sustains from 1/5 to 9/10 of its audio unless the record gives a region.
bool parseUnit(const JsonValue& unit, const std::string& folder, VocalUnit& out, std::string& error);
bool parseUnit(const JsonValue& unit, const std::string& folder, VocalUnit& out, std::string& error,
               BankUnitAudio& audio, bool ensembleLayer);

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
