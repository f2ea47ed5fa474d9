#include "voices/BankFolder.h"

#include "analysis/Phoneme.h"
#include "app/wav/Wav.h"
#include "voices/PitchMarks.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <cstdint>
#include <system_error>
#include <utility>

namespace quillmora {

namespace {

constexpr const char* kBankFormat = "quillmora-bank-1";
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

std::int32_t clampToCount(std::int32_t v, std::size_t count) noexcept {
    const std::int64_t hi = static_cast<std::int64_t>(std::min<std::size_t>(count, INT32_MAX));
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, 0, hi));
}

std::int32_t markToSample(float mark) noexcept {
    if (!(mark >= 0.0f))
        return 0;
    if (mark >= static_cast<float>(INT32_MAX))
        return INT32_MAX;
    return static_cast<std::int32_t>(mark);
}

double meanSquare(const std::vector<float>& s, std::size_t from, std::size_t to) noexcept {
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i)
        sum += static_cast<double>(s[i]) * s[i];
    return sum / static_cast<double>(std::max<std::size_t>(to - from, 1));
}

float levelFromMeanSquare(double ms) noexcept { return std::max(static_cast<float>(std::sqrt(ms)), 1e-5f); }

// The average of the channels, sample by sample; a value that is not finite is silenced, so one corrupt float
// sample cannot turn a singer's whole output into NaN.
std::vector<float> monoSamples(const std::vector<std::vector<float>>& channels) {
    if (channels.empty())
        return {};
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
    const double last = static_cast<double>(sampleCount) - 1.0;
    for (const JsonValue& m : unit.itemsOf("marks"))
        if (std::isfinite(m.number) && m.number >= 0.0 && m.number <= last)
            marks.push_back(static_cast<float>(m.number));
    keepUsableMarks(marks, sampleCount);
    return marks;
}

std::int32_t dynamicFromString(const std::string& d) {
    if (d == "p" || d == "pp" || d == "soft")
        return 0;
    if (d == "f" || d == "ff" || d == "loud")
        return 2;
    return 1;
}

bool cancelled(const std::function<bool()>& cancel) { return cancel && cancel(); }

} // namespace

bool usableUnitRate(double sampleRate) noexcept {
    return sampleRate >= kMinUnitRate && sampleRate <= kMaxUnitRate; // false for NaN
}

float unitPitch(double hz) noexcept {
    return hz >= kMinUnitPitchHz && hz <= kMaxUnitPitchHz ? static_cast<float>(hz) : 0.0f;
}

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

void finishVoicedUnit(SampleData& data) {
    const std::size_t count = data.samples.size();
    if (data.marks.empty() && data.pitchHz > 0.0f && count <= static_cast<std::size_t>(INT32_MAX))
        data.marks = computePitchMarks(data.samples.data(), static_cast<int>(count), data.sampleRate, data.pitchHz);
    const std::size_t m = data.marks.size();
    if (data.loopEnd <= data.loopStart && m >= 8) {
        data.loopStart = markToSample(data.marks[m / 4]);
        data.loopEnd = markToSample(data.marks[17 * m / 20]);
    }
    data.loopStart = clampToCount(data.loopStart, count);
    data.loopEnd = clampToCount(data.loopEnd, count);
    if (data.loopEnd - data.loopStart >= 257)
        data.rms = levelFromMeanSquare(
            meanSquare(data.samples, static_cast<std::size_t>(data.loopStart), static_cast<std::size_t>(data.loopEnd)));
    else
        data.rms = wholeUnitRms(data.samples);
    computeMarkGains(data);
}

bool parseUnit(const JsonValue& unit, const std::string& folder, VocalUnit& out, std::string& error) {
    const std::string file = unit.stringOr("file", "");
    const std::string path = joinBankPath(folder, file);
    WavData wav;
    if (!isReadableFile(path) || !readWav(path, wav) || !usableUnitRate(wav.sampleRate) ||
        (!wav.channels.empty() && wav.channels.front().size() > static_cast<std::size_t>(INT32_MAX))) {
        error = "cannot read " + file;
        return false;
    }

    auto data = std::make_shared<SampleData>();
    data->rms = 0.1f;
    data->samples = monoSamples(wav.channels);
    wav.channels.clear();
    data->sampleRate = wav.sampleRate;
    data->pitchHz = unitPitch(unit.numberOr("pitchHz", 0.0));
    data->loopStart = unit.intOr("loopStart", 0);
    data->loopEnd = unit.intOr("loopEnd", 0);
    data->marks = marksFromRecord(unit, data->samples.size());

    const std::string type = unit.stringOr("type", "vowel");
    const Phoneme phoneme = phonemeFromName(unit.stringOr("phoneme", "AH"));
    const PhonemeInfo& info = phonemeInfo(phoneme);
    out.phoneme = phoneme;
    out.pitchHz = data->pitchHz;
    out.dynamic = dynamicFromString(unit.stringOr("dynamic", "mf"));
    out.articulation = articulationFromName(unit.stringOr("articulation", "sustain"));
    out.variant = unit.intOr("variant", 0);
    out.name = file;

    const std::size_t n = data->samples.size();
    if (type == "vowel" || type == "voiced") {
        out.kind = UnitKind::Voiced;
        out.vowel = info.tract;
        if (out.vowel < 0) {
            error = file + ": phoneme has no voiced tract target";
            return false;
        }
        finishVoicedUnit(*data);
    } else if (type == "ensemble") {
        out.kind = UnitKind::Ensemble;
        out.vowel = std::max(info.tract, 0);
        data->rms = wholeUnitRms(data->samples);
        if (data->loopEnd <= data->loopStart) {
            const std::int64_t n32 = static_cast<std::int64_t>(n);
            data->loopStart = static_cast<std::int32_t>(n32 / 5);
            data->loopEnd = static_cast<std::int32_t>(9 * n32 / 10);
        }
    } else {
        const bool breath = type == "breath";
        out.kind = UnitKind::Noise;
        out.noiseClass = breath ? static_cast<std::uint8_t>(NoiseKind::Breath) : static_cast<std::uint8_t>(info.noise);
        if (breath)
            out.articulation = Articulation::Breath;
        if (out.noiseClass == 0) {
            error = file + ": phoneme has no noise unit";
            return false;
        }
        data->rms = wholeUnitRms(data->samples);
    }
    // Whatever the record says, a region the players walk lies inside the audio.
    data->loopStart = clampToCount(data->loopStart, n);
    data->loopEnd = clampToCount(data->loopEnd, n);
    out.data = std::move(data);
    return true;
}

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
    text.clear();
    const std::string format = root.stringOr("format", "");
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
    std::array<int, kBankSections> counter{};
    int sampledSingers = 0;
    // Every unit record, of a singer or an ensemble, is preceded by a look at the cancel predicate.
    const auto readUnit = [&](const JsonValue& record, VocalUnit& unit) {
        if (cancelled(cancel)) {
            error = "cancelled";
            return false;
        }
        return parseUnit(record, folder, unit, error);
    };

    for (const JsonValue& record : root.itemsOf("singers")) {
        const int section = sectionFromString(record.stringOr("section", ""));
        if (section < 0) {
            error = "singer '" + record.stringOr("id", "") + "' has no valid section";
            return nullptr;
        }
        SourceIdentity identity = *templates->identity(section, counter[static_cast<std::size_t>(section)]);
        identity.units = VocalUnitIndex{};
        identity.name = record.stringOr("id", identity.name);
        identity.levelDb = static_cast<float>(record.numberIn("levelDb", 0.0, kMinLevelDb, kMaxLevelDb));
        identity.license = record.stringOr("license", "");
        identity.attribution = record.stringOr("attribution", "");
        bool sampled = false;
        for (const JsonValue& unitRecord : record.itemsOf("units")) {
            VocalUnit unit;
            if (!readUnit(unitRecord, unit))
                return nullptr;
            sampled = sampled || unit.kind == UnitKind::Voiced;
            identity.units.add(unit);
        }
        identity.sampled = sampled;
        bank->addIdentity(std::move(identity));
        sampledSingers += sampled ? 1 : 0;
        ++counter[static_cast<std::size_t>(section)];
    }
    const bool developmentOnly = sampledSingers == 0;

    for (const JsonValue& record : root.itemsOf("ensembles")) {
        const int section = sectionFromString(record.stringOr("section", ""));
        if (section < 0)
            continue;
        for (const JsonValue& unitRecord : record.itemsOf("units")) {
            VocalUnit unit;
            if (!readUnit(unitRecord, unit))
                return nullptr;
            unit.kind = UnitKind::Ensemble;
            bank->ensembles[static_cast<std::size_t>(section)].add(unit);
        }
    }

    for (int s = 0; s < kBankSections; ++s)
        if (counter[static_cast<std::size_t>(s)] == 0)
            addDevelopmentSingers(*bank, *templates, s, kTemplateSingers);
    bank->developmentOnly = developmentOnly;
    return bank;
}

} // namespace quillmora
