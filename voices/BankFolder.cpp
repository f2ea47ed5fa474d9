/*
 * Turns a folder with a "bank.json" into a singer bank, and supplies the path, text, pitch, mark
 * and level helpers that this needs. `loadBankFolder` parses the description, checks its format
 * and counts, then sends the unit records of singers and ensembles through `parseUnit`. One
 * `BankUnitAudio` travels through those calls, so records naming the same recording share what was
 * read and, where their cut agrees, the finished audio. A failing record ends the load with null
 * and a reason in `error`. Sections left without a singer are filled from the development bank at
 * the end.
 */
#include "voices/BankFolder.h"

#include "analysis/Phoneme.h"
#include "wav/Wav.h"
#include "voices/PitchMarks.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <cstdint>
#include <system_error>
#include <utility>

#include <sys/stat.h>

namespace quillmora {

namespace {

constexpr const char* kBankFormat = "quillmora-bank-1";
// The same number builds the template bank and fills an empty section, so the fill asks for no
// index at or past it.
constexpr int kTemplateSingers = 12;
constexpr double kMinLevelDb = -96.0;
constexpr double kMaxLevelDb = 24.0;

// A path that names something other than a regular file (a device, a pipe, a folder) could block or never end,
// and a name with a NUL byte would silently open a different file.
bool isReadableFile(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos)
        return false;
    std::error_code ec;
    return std::filesystem::is_regular_file(std::filesystem::path(path), ec);
}

// `count` itself is allowed because loop ends are exclusive: with 100 samples, 250 becomes 100 and
// -5 becomes 0.
std::int32_t clampToCount(std::int32_t v, std::size_t count) noexcept {
    const std::int64_t hi = static_cast<std::int64_t>(std::min<std::size_t>(count, INT32_MAX));
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, 0, hi));
}

// Truncates, so 12.9 becomes 12. The negated test also sends NaN to 0. INT32_MAX rounds up to 2^31
// as a float, so the second test catches the values whose cast would be undefined.
std::int32_t markToSample(float mark) noexcept {
    if (!(mark >= 0.0f))
        return 0;
    if (mark >= static_cast<float>(INT32_MAX))
        return INT32_MAX;
    return static_cast<std::int32_t>(mark);
}

// Mean of the squares over [from, to); `to` must not exceed the size of `s`. An empty range
// divides by 1 and gives 0 instead of NaN.
double meanSquare(const std::vector<float>& s, std::size_t from, std::size_t to) noexcept {
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i)
        sum += static_cast<double>(s[i]) * s[i];
    return sum / static_cast<double>(std::max<std::size_t>(to - from, 1));
}

// The floor keeps the level of a silent unit above zero. A mean square of 0.04 gives 0.2, and 0
// gives 1e-5.
float levelFromMeanSquare(double ms) noexcept { return std::max(static_cast<float>(std::sqrt(ms)), 1e-5f); }

// The average of the channels, sample by sample; a value that is not finite is silenced, so one corrupt float
// sample cannot turn a singer's whole output into NaN.
std::vector<float> monoSamples(const std::vector<std::vector<float>>& channels) {
    if (channels.empty())
        return {};
    // The first channel sets the length: a shorter channel counts as silence past its end, and
    // what a longer one has beyond it is dropped. Stereo samples 0.5 and 0.1 average to 0.3.
    const std::size_t n = channels.front().size();
    const float count = static_cast<float>(channels.size());
    std::vector<float> mono(n, 0.0f);
    for (const std::vector<float>& ch : channels) {
        const std::size_t m = std::min(n, ch.size());
        for (std::size_t i = 0; i < m; ++i)
            mono[i] += ch[i] / count;
    }
    for (float& v : mono)
        if (!std::isfinite(v))
            v = 0.0f;
    return mono;
}

std::vector<float> marksFromRecord(const JsonValue& unit, std::size_t sampleCount) {
    std::vector<float> marks;
    // For an empty recording this is -1, so no mark passes the range test below.
    const double last = static_cast<double>(sampleCount) - 1.0;
    for (const JsonValue& m : unit.itemsOf("marks"))
        if (std::isfinite(m.number) && m.number >= 0.0 && m.number <= last)
            marks.push_back(static_cast<float>(m.number));
    // The record may list marks in any order, and two close doubles can become the same float;
    // this sorts them and drops the repeats.
    keepUsableMarks(marks, sampleCount);
    return marks;
}

// Gives 0 for soft, 2 for loud and 1 for anything else, "mf" and unknown words included. The match
// is case-sensitive, so "FF" gives 1.
std::int32_t dynamicFromString(const std::string& d) {
    if (d == "p" || d == "pp" || d == "soft")
        return 0;
    if (d == "f" || d == "ff" || d == "loud")
        return 2;
    return 1;
}

bool cancelled(const std::function<bool()>& cancel) { return cancel && cancel(); }

// How a unit's audio is finished: as a voiced unit (marks, sustain from the marks, level of the sustain), as a
// whole-section layer (level of the whole, default sustain) or as a noise (level of the whole).
enum class Finish { Voiced = 0, Ensemble = 1, Noise = 2 };

// Sets a sustain from 20 % to 90 % of the audio when the record gave no usable one: 1000 samples
// give 200 to 900. The 64-bit count keeps `9 * n` from overflowing on long recordings.
void defaultEnsembleSustain(SampleData& data) {
    if (data.loopEnd <= data.loopStart) {
        const std::int64_t n = static_cast<std::int64_t>(data.samples.size());
        data.loopStart = static_cast<std::int32_t>(n / 5);
        data.loopEnd = static_cast<std::int32_t>(9 * n / 10);
    }
}

} // namespace

bool usableUnitRate(double sampleRate) noexcept {
    return sampleRate >= kMinUnitRate && sampleRate <= kMaxUnitRate; // false for NaN
}

// Zero stands for "no usable pitch". Out-of-range values and NaN end up there, and
// `finishVoicedUnit` then computes no marks from the pitch.
float unitPitch(double hz) noexcept {
    return hz >= kMinUnitPitchHz && hz <= kMaxUnitPitchHz ? static_cast<float>(hz) : 0.0f;
}

// Leaves the marks strictly ascending and inside the audio. NaN has to go before the sort, which
// needs a consistent ordering, and `std::unique` finds repeats only when they are neighbours. With
// no samples `last` is -1 and the list ends empty.
void keepUsableMarks(std::vector<float>& marks, std::size_t sampleCount) {
    const float last = static_cast<float>(sampleCount) - 1.0f;
    std::erase_if(marks, [last](float m) { return !(m >= 0.0f && m <= last); });
    if (!std::is_sorted(marks.begin(), marks.end()))
        std::sort(marks.begin(), marks.end());
    marks.erase(std::unique(marks.begin(), marks.end()), marks.end());
}

float wholeUnitRms(const std::vector<float>& samples) noexcept {
    return levelFromMeanSquare(meanSquare(samples, 0, samples.size()));
}

std::string joinBankPath(const std::string& folder, const std::string& name) {
    return (std::filesystem::path(folder) / std::filesystem::path(name)).string();
}

std::string lastPathComponent(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// `out` is written only on success, so a caller's text survives a failed read. The size is checked
// once before opening, to refuse a large file early, and again while reading.
bool readTextFile(const std::string& path, std::string& out) {
    if (!isReadableFile(path))
        return false;
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(std::filesystem::path(path), ec);
    if (ec || size > kMaxBankTextBytes)
        return false;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    std::string text;
    text.reserve(static_cast<std::size_t>(size));
    std::array<char, 1 << 16> buffer;
    bool ok = true;
    for (;;) {
        const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), f);
        if (text.size() + got > kMaxBankTextBytes) { // the file grew after its size was taken
            ok = false;
            break;
        }
        text.append(buffer.data(), got);
        // A short read means either the end of the file or an error, and `ferror` tells them
        // apart. A file that ends exactly on a buffer boundary takes one more round that reads 0
        // bytes.
        if (got < buffer.size()) {
            ok = std::ferror(f) == 0;
            break;
        }
    }
    std::fclose(f);
    if (!ok)
        return false;
    out = std::move(text);
    return true;
}

// Sections are 0 soprano, 1 alto, 2 tenor and 3 bass, with baritones counted as bass; -1 means
// none matched. Prefixes are enough, so "Altos 2" gives 1, while single letters must stand alone.
// Empty text gives -1.
int sectionFromString(const std::string& text) {
    std::string s = text;
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    const auto starts = [&s](const char* prefix) { return s.starts_with(prefix); };
    if (starts("sop") || s == "s")
        return 0;
    if (starts("alt") || s == "a")
        return 1;
    if (starts("ten") || s == "t")
        return 2;
    if (starts("bas") || starts("bar") || s == "b")
        return 3;
    return -1;
}

// The steps build on each other: marks first, then a sustain taken from the marks, then the level
// measured over that sustain. Marks and loop points already set from the record are kept.
void finishVoicedUnit(SampleData& data) {
    const std::size_t count = data.samples.size();
    if (data.marks.empty() && data.pitchHz > 0.0f && count <= static_cast<std::size_t>(INT32_MAX))
        data.marks = computePitchMarks(data.samples.data(), static_cast<int>(count), data.sampleRate, data.pitchHz);
    const std::size_t m = data.marks.size();
    // With 8 or more marks the sustain runs from a quarter to 85 % of the way through them: 40
    // marks give marks 10 and 34. Both ends fall on a pitch mark. With fewer marks the loop stays
    // as it was.
    if (data.loopEnd <= data.loopStart && m >= 8) {
        data.loopStart = markToSample(data.marks[m / 4]);
        data.loopEnd = markToSample(data.marks[17 * m / 20]);
    }
    // Clamping must come before the level, because `meanSquare` indexes the samples without
    // checking.
    data.loopStart = clampToCount(data.loopStart, count);
    data.loopEnd = clampToCount(data.loopEnd, count);
    // A sustain shorter than 257 samples is not used for the level. A loop from 1000 to 1256 is
    // 256 long, so the whole unit is measured instead.
    if (data.loopEnd - data.loopStart >= 257)
        data.rms = levelFromMeanSquare(
            meanSquare(data.samples, static_cast<std::size_t>(data.loopStart), static_cast<std::size_t>(data.loopEnd)));
    else
        data.rms = wholeUnitRms(data.samples);
    computeMarkGains(data);
}

// For a single unit on its own: the audio store lives for this call only, so nothing is shared
// with other calls and the budget starts from zero.
bool parseUnit(const JsonValue& unit, const std::string& folder, VocalUnit& out, std::string& error) {
    BankUnitAudio audio;
    return parseUnit(unit, folder, out, error, audio, false);
}

// Works in three stages: find or read the recording, fill `out` from the record, then reuse or
// build the finished audio. Pass the same `audio` for all units of a bank, or nothing is shared.
// On false `error` says why and `out` may be partly filled.
bool parseUnit(const JsonValue& unit, const std::string& folder, VocalUnit& out, std::string& error,
               BankUnitAudio& audio, bool ensembleLayer) {
    const std::string file = unit.stringOr("file", "");
    const std::string path = joinBankPath(folder, file);
    BankUnitAudio::FileId id;
    struct stat st {};
    // Device and inode identify the file, so two names linked to one recording read it once. When
    // `stat` fails the path serves as the key.
    if (path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0) {
        id.device = static_cast<std::uint64_t>(st.st_dev);
        id.inode = static_cast<std::uint64_t>(st.st_ino);
    } else {
        id.path = path;
    }
    auto known = audio.files_.find(id);
    if (known == audio.files_.end()) {
        WavData wav;
        // The order matters: `readWav` must not open a path before it is known to be a regular
        // file. The length limit keeps sample positions within the 32-bit loop points; checking
        // the first channel is enough because `monoSamples` takes its length from it.
        if (!isReadableFile(path) || !readWav(path, wav) || !usableUnitRate(wav.sampleRate) ||
            (!wav.channels.empty() && wav.channels.front().size() > static_cast<std::size_t>(INT32_MAX))) {
            error = "cannot read " + file;
            return false;
        }
        BankUnitAudio::File loaded;
        loaded.samples = monoSamples(wav.channels);
        loaded.sampleRate = wav.sampleRate;
        audio.storedSamples_ += loaded.samples.size();
        known = audio.files_.emplace(id, std::move(loaded)).first;
    }
    BankUnitAudio::File& source = known->second;
    // Once a first unit exists, the samples have been moved into it and `source.samples` is empty,
    // so the length must come from that unit.
    const std::size_t n = source.first != nullptr ? source.first->samples.size() : source.samples.size();

    // The cut gathers what shapes the finished audio and serves as the sharing key. Dynamic,
    // variant and phoneme stay out of it: two records that differ only there get the same
    // `SampleData`.
    BankUnitAudio::Cut cut;
    cut.file = id;
    cut.pitchHz = unitPitch(unit.numberOr("pitchHz", 0.0));
    cut.loopStart = unit.intOr("loopStart", 0);
    cut.loopEnd = unit.intOr("loopEnd", 0);
    cut.marks = marksFromRecord(unit, n);

    const std::string type = unit.stringOr("type", "vowel");
    const Phoneme phoneme = phonemeFromName(unit.stringOr("phoneme", "AH"));
    const PhonemeInfo& info = phonemeInfo(phoneme);
    out.phoneme = phoneme;
    out.pitchHz = cut.pitchHz;
    out.dynamic = dynamicFromString(unit.stringOr("dynamic", "mf"));
    out.articulation = articulationFromName(unit.stringOr("articulation", "sustain"));
    out.variant = unit.intOr("variant", 0);
    out.name = file;

    Finish finish = Finish::Noise;
    if (type == "vowel" || type == "voiced") {
        out.kind = UnitKind::Voiced;
        out.vowel = info.tract;
        // A negative tract index marks a phoneme that cannot be sung as a vowel. A voiced unit
        // fails on it, while an ensemble falls back to index 0.
        if (out.vowel < 0) {
            error = file + ": phoneme has no voiced tract target";
            return false;
        }
        finish = Finish::Voiced;
    } else if (type == "ensemble") {
        out.kind = UnitKind::Ensemble;
        out.vowel = std::max(info.tract, 0);
        finish = Finish::Ensemble;
    } else {
        // Any type not named above lands here as a noise. "breath" overrides both the phoneme's
        // noise class and the record's articulation.
        const bool breath = type == "breath";
        out.kind = UnitKind::Noise;
        out.noiseClass = breath ? static_cast<std::uint8_t>(NoiseKind::Breath) : static_cast<std::uint8_t>(info.noise);
        if (breath)
            out.articulation = Articulation::Breath;
        // Class 0 means the phoneme has no noise. This is tested before the layer case below, so
        // such a record fails in an ensemble too.
        if (out.noiseClass == 0) {
            error = file + ": phoneme has no noise unit";
            return false;
        }
        if (ensembleLayer) {
            // A layer is sung by vowel: a breath or consonant recording listed there is filed as a layer of
            // its phoneme's vowel, never as a unit without one.
            out.kind = UnitKind::Ensemble;
            out.vowel = std::max(info.tract, 0);
            out.noiseClass = 0;
            finish = Finish::Ensemble;
        }
    }
    // Part of the key because one recording finished as voiced and as ensemble gets a different
    // sustain and level.
    cut.finish = static_cast<int>(finish);

    // A shared cut adds no samples, so it returns before the budget is looked at.
    if (const auto shared = audio.cuts_.find(cut); shared != audio.cuts_.end()) {
        out.data = shared->second;
        return true;
    }
    // `storedSamples_` counts a recording once, `keptSamples_` counts it again for each distinct
    // cut. After one file of 1000 samples, the kept total may reach kUnitCopiesPerStoredSample
    // times 1000 and no more. This bounds the memory that many slightly different records of one
    // file can take.
    if (audio.keptSamples_ + n > kUnitCopiesPerStoredSample * audio.storedSamples_) {
        error = file + ": unit audio over the bank's budget (at most " + std::to_string(kUnitCopiesPerStoredSample) +
                " copies of its recorded samples)";
        return false;
    }

    auto data = std::make_shared<SampleData>();
    data->rms = 0.1f;
    if (source.first == nullptr)
        data->samples = std::move(source.samples); // the file's first unit keeps the samples read
    else
        data->samples = source.first->samples;
    data->sampleRate = source.sampleRate;
    data->pitchHz = cut.pitchHz;
    data->loopStart = cut.loopStart;
    data->loopEnd = cut.loopEnd;
    data->marks = cut.marks;
    switch (finish) {
    case Finish::Voiced: finishVoicedUnit(*data); break;
    case Finish::Ensemble:
        data->rms = wholeUnitRms(data->samples);
        defaultEnsembleSustain(*data);
        break;
    case Finish::Noise: data->rms = wholeUnitRms(data->samples); break;
    }
    // Whatever the record says, a region the players walk lies inside the audio.
    data->loopStart = clampToCount(data->loopStart, n);
    data->loopEnd = clampToCount(data->loopEnd, n);
    // From here on the recording lives in this unit, and the length lookup and later copies go
    // through `first`.
    if (source.first == nullptr)
        source.first = data;
    audio.keptSamples_ += n;
    audio.cuts_.emplace(std::move(cut), data);
    out.data = std::move(data);
    return true;
}

// Copies the first `count` template singers of the section, leaving `templates` unchanged. A count
// of zero or less adds nothing.
void addDevelopmentSingers(SingerSourceBank& bank, const SingerSourceBank& templates, int section, int count) {
    for (int i = 0; i < count; ++i)
        bank.addIdentity(SourceIdentity(*templates.identity(section, i)));
}

std::unique_ptr<SingerSourceBank> loadBankFolder(const std::string& folder, std::string& error,
                                                 const std::function<bool()>& cancel) {
    std::string text;
    if (!readTextFile(joinBankPath(folder, "bank.json"), text)) {
        error = "bank.json not found in " + folder;
        return nullptr;
    }
    JsonValue root;
    if (!JsonParser::parse(text, root, error))
        return nullptr;
    std::string().swap(text); // the tree is all that is read from here on
    const std::string format = root.stringOr("format", "");
    // An exact match is required, and it comes before the template bank is built or any audio is
    // read.
    if (format != kBankFormat) {
        error = "unsupported bank format '" + format + "'";
        return nullptr;
    }

    const std::unique_ptr<SingerSourceBank> templates =
        SingerSourceBank::createDevelopmentBank(kTemplateSingers, kDevelopmentBankSeed);
    auto bank = std::make_unique<SingerSourceBank>();
    bank->name = root.stringOr("name", "Unnamed bank");
    bank->description = root.stringOr("description", "");
    bank->developmentOnly = false;

    // The budget is checked on the description alone, before any audio is read.
    const auto& singers = root.itemsOf("singers");
    if (singers.size() > kMaxBankSingers) {
        error = "too many singers in bank.json (" + std::to_string(singers.size()) + ", at most " +
                std::to_string(kMaxBankSingers) + ")";
        return nullptr;
    }
    std::size_t unitRecords = 0;
    for (const JsonValue& record : singers)
        unitRecords += record.itemsOf("units").size();
    // Ensembles with an unknown section are left out of the count because the reading loop below
    // skips them as well.
    for (const JsonValue& record : root.itemsOf("ensembles"))
        if (sectionFromString(record.stringOr("section", "")) >= 0)
            unitRecords += record.itemsOf("units").size();
    if (unitRecords > kMaxBankUnits) {
        error = "too many units in bank.json (" + std::to_string(unitRecords) + ", at most " +
                std::to_string(kMaxBankUnits) + ")";
        return nullptr;
    }

    // Singers read so far per section: it picks the next template for a singer and shows at the
    // end which sections are empty.
    std::array<int, kBankSections> counter{};
    int sampledSingers = 0;
    // One store for the whole bank, so a recording used by a singer and an ensemble is read once
    // and the budget covers both.
    BankUnitAudio audio;
    // Every unit record, of a singer or an ensemble, is preceded by a look at the cancel predicate.
    const auto readUnit = [&](const JsonValue& record, VocalUnit& unit, bool ensembleLayer) {
        if (cancelled(cancel)) {
            error = "cancelled";
            return false;
        }
        return parseUnit(record, folder, unit, error, audio, ensembleLayer);
    };

    for (const JsonValue& record : singers) {
        const int section = sectionFromString(record.stringOr("section", ""));
        if (section < 0) {
            error = "singer '" + record.stringOr("id", "") + "' has no valid section";
            return nullptr;
        }
        // Starts from a development singer, so whatever the record does not set keeps a template's
        // value. The second alto takes alto template 1. The template's own units are dropped on
        // the next line.
        SourceIdentity identity = *templates->identity(section, counter[static_cast<std::size_t>(section)]);
        identity.units = VocalUnitIndex{};
        identity.name = record.stringOr("id", identity.name);
        identity.levelDb = static_cast<float>(record.numberIn("levelDb", 0.0, kMinLevelDb, kMaxLevelDb));
        identity.license = record.stringOr("license", "");
        identity.attribution = record.stringOr("attribution", "");
        bool sampled = false;
        for (const JsonValue& unitRecord : record.itemsOf("units")) {
            VocalUnit unit;
            if (!readUnit(unitRecord, unit, false))
                return nullptr;
            // Only voiced units make a singer sampled; one with nothing but breaths and consonants
            // does not count.
            sampled = sampled || unit.kind == UnitKind::Voiced;
            identity.units.add(unit);
        }
        identity.sampled = sampled;
        bank->addIdentity(std::move(identity));
        sampledSingers += sampled ? 1 : 0;
        ++counter[static_cast<std::size_t>(section)];
    }
    // Without a single sampled singer the bank counts as development only, even if its ensembles
    // have recordings.
    const bool developmentOnly = sampledSingers == 0;

    for (const JsonValue& record : root.itemsOf("ensembles")) {
        const int section = sectionFromString(record.stringOr("section", ""));
        // Unlike a singer, an ensemble without a valid section is skipped and does not fail the
        // load.
        if (section < 0)
            continue;
        for (const JsonValue& unitRecord : record.itemsOf("units")) {
            VocalUnit unit;
            if (!readUnit(unitRecord, unit, true))
                return nullptr;
            // `parseUnit` files a "vowel" or "voiced" record as Voiced even for a layer, so the
            // kind is set here for all of them.
            unit.kind = UnitKind::Ensemble;
            bank->ensembles[static_cast<std::size_t>(section)].add(unit);
        }
    }

    // Only a section with no singer at all is filled; one with a single recorded singer keeps just
    // that one.
    for (int s = 0; s < kBankSections; ++s)
        if (counter[static_cast<std::size_t>(s)] == 0)
            addDevelopmentSingers(*bank, *templates, s, kTemplateSingers);
    bank->developmentOnly = developmentOnly;
    return bank;
}

} // namespace quillmora
