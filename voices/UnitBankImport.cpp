/*
 * Builds one sampled singer from a folder in three stages: the manifest becomes a JSON tree, the
 * unit file is read whole into slots ordered by record index, and the manifest's entries are then
 * matched to those slots by id. The identity starts as a copy of a development singer, so its
 * recipes are in place before the recorded units are added. The bank is changed only by the last
 * step, after at least one vowel unit was accepted, so the early returns have nothing to undo. A
 * bad entry is skipped, while a bad file ends the import with an error text.
 */
#include "voices/UnitBankImport.h"

#include "analysis/Phoneme.h"
#include "voices/BankFolder.h"
#include "voices/Json.h"
#include "voices/VocalUnit.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

namespace quillmora {

namespace {

constexpr int kTemplateSingers = 4;
constexpr std::uint64_t kRecordHeadBytes = 12;

// One record as stored. A slot that no record names keeps empty samples, and the id check in the
// import skips it.
struct Raw {
    std::vector<std::int16_t> samples;
    std::vector<std::int32_t> marks;
};

// NotVsbk covers the header (magic, version, record count); Corrupt covers whatever fails after
// it. Each value has its own error text in the import.
enum class UnitFileResult { Ok, NotFound, NotVsbk, Corrupt };

// Each byte is widened to 32 bits before the shift, so a top byte of 0x80 or more never lands in
// the sign bit of an int. The result does not depend on the host's byte order or on the alignment
// of p.
std::uint32_t le32(const unsigned char* p) noexcept {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The vectors are filled with raw file bytes, which are already right on a little-endian host; the
// loop exists only in big-endian builds.
template <typename T>
void fromLittleEndian(std::vector<T>& v) noexcept {
    if constexpr (std::endian::native == std::endian::big) {
        for (T& x : v) {
            auto* b = reinterpret_cast<unsigned char*>(&x);
            std::reverse(b, b + sizeof(T));
        }
    }
}

// Reads from a file of known size; every read is refused up front when fewer bytes remain than it asks for.
class BoundedReader {
public:
    BoundedReader(std::FILE* f, std::uint64_t size) noexcept : f_(f), remaining_(size) {}
    std::uint64_t remaining() const noexcept { return remaining_; }

    // The count drops before the read, so after a short read it no longer matches the file
    // position; callers must stop at the first false. Zero bytes succeed without touching dst,
    // which may be null for an empty vector.
    bool read(void* dst, std::uint64_t bytes) noexcept {
        if (bytes > remaining_)
            return false;
        remaining_ -= bytes;
        return bytes == 0 || std::fread(dst, 1, static_cast<std::size_t>(bytes), f_) == bytes;
    }
    // Seeking past the end of a file can succeed, so the comparison with the remaining bytes is
    // what notices a record cut off inside its last field.
    bool skip(std::uint64_t bytes) noexcept {
        if (bytes > remaining_)
            return false;
        remaining_ -= bytes;
        return std::fseek(f_, static_cast<long>(bytes), SEEK_CUR) == 0;
    }

private:
    std::FILE* f_;
    std::uint64_t remaining_;
};

// Records may come in any order because each names its own slot, and a later record with the same
// index replaces the earlier one. On failure the slots may be partly filled and must not be used.
UnitFileResult readUnitFile(const std::string& path, std::vector<Raw>& slots) {
    // The C string given to fopen ends at the first NUL, so a name containing one would open
    // another path than the one the file checks looked at.
    if (path.find('\0') != std::string::npos)
        return UnitFileResult::NotFound;
    const std::filesystem::path p(path);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(p, ec))
        return UnitFileResult::NotFound;
    const std::uintmax_t size = std::filesystem::file_size(p, ec);
    if (ec)
        return UnitFileResult::NotFound;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file)
        return UnitFileResult::NotFound;
    BoundedReader in(file.get(), size);

    unsigned char header[12];
    if (!in.read(header, sizeof header) || header[0] != 'V' || header[1] != 'S' || header[2] != 'B' ||
        header[3] != 'K' || le32(header + 4) != kVsbkVersion)
        return UnitFileResult::NotVsbk;
    const std::uint32_t count = le32(header + 8);
    if (count < 1 || count > kVsbkMaxRecords)
        return UnitFileResult::NotVsbk;
    // The heads alone must fit before the slots are allocated: a header claiming 200000 records
    // needs 2400000 more bytes in the file.
    if (static_cast<std::uint64_t>(count) * kRecordHeadBytes > in.remaining())
        return UnitFileResult::Corrupt;

    slots.assign(count, Raw{});
    for (std::uint32_t r = 0; r < count; ++r) {
        unsigned char head[kRecordHeadBytes];
        if (!in.read(head, sizeof head))
            return UnitFileResult::Corrupt;
        const std::int32_t index = static_cast<std::int32_t>(le32(head));
        const std::uint32_t sampleCount = le32(head + 4);
        const std::uint32_t markCount = le32(head + 8);
        // An index with the top bit set turns negative in the cast and is refused here along with
        // those at or above the record count.
        if (index < 0 || static_cast<std::uint32_t>(index) >= count || sampleCount > kVsbkMaxSamples ||
            markCount > kVsbkMaxMarks)
            return UnitFileResult::Corrupt;
        // Samples, marks and one byte per mark: all of it must be in the file before any of it is sized.
        const std::uint64_t body = 2ull * sampleCount + 5ull * markCount;
        // With 1000 samples and 10 marks the body is 2000 + 50 = 2050 bytes. The sum is formed in
        // 64 bits.
        if (body > in.remaining())
            return UnitFileResult::Corrupt;
        Raw& raw = slots[static_cast<std::size_t>(index)];
        raw.samples.assign(sampleCount, 0);
        raw.marks.assign(markCount, 0);
        if (!in.read(raw.samples.data(), 2ull * sampleCount) || !in.read(raw.marks.data(), 4ull * markCount) ||
            !in.skip(markCount))
            return UnitFileResult::Corrupt;
        fromLittleEndian(raw.samples);
        fromLittleEndian(raw.marks);
    }
    return UnitFileResult::Ok;
}

// Range is tested on the integers, before the conversion. The conversion is exact, because a float
// holds whole numbers up to 16777216 and a record has at most 10000000 samples.
std::vector<float> usableMarks(const std::vector<std::int32_t>& stored, std::size_t sampleCount) {
    std::vector<float> marks;
    marks.reserve(stored.size());
    for (const std::int32_t m : stored)
        if (m >= 0 && static_cast<std::size_t>(m) < sampleCount)
            marks.push_back(static_cast<float>(m));
    keepUsableMarks(marks, sampleCount);
    return marks;
}

// Turns a position counted from the same origin as `start` into an offset within the record. With
// start 4000 and 3000 samples, 5000 becomes 1000 and 9000 is limited to 3000. The subtraction is
// done in 64 bits because both values come from the manifest and could overflow 32.
std::int32_t clampedOffset(std::int32_t position, std::int32_t start, std::size_t sampleCount) noexcept {
    const std::int64_t d = static_cast<std::int64_t>(position) - start;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(d, 0, static_cast<std::int64_t>(sampleCount)));
}

} // namespace

bool importVsbkSinger(SingerSourceBank& bank, const std::string& folder, int section, const std::string& name,
                      std::string& error) {
    std::string text;
    if (!readTextFile(joinBankPath(folder, "manifest.json"), text)) {
        error = "manifest.json not found";
        return false;
    }
    JsonValue manifest;
    if (!JsonParser::parse(text, manifest, error))
        return false;
    std::string().swap(text); // the tree is all that is read from here on

    const double sampleRate = manifest.numberIn("sampleRate", 44100.0, kMinUnitRate, kMaxUnitRate);
    const std::string binaryFile = manifest.stringOr("binaryFile", "units.bin");
    std::vector<Raw> slots;
    switch (readUnitFile(joinBankPath(folder, binaryFile), slots)) {
    case UnitFileResult::Ok:
        break;
    case UnitFileResult::NotFound:
        error = "units.bin not found";
        return false;
    case UnitFileResult::NotVsbk:
        error = "not a VSBK v2 file";
        return false;
    case UnitFileResult::Corrupt:
        error = "corrupt units.bin";
        return false;
    }
    std::uint64_t storedSamples = 0;
    for (const Raw& raw : slots)
        storedSamples += raw.samples.size();

    // The clamp keeps the template lookup inside the sections of the development bank; the
    // dereference below relies on that bank having a first singer in each of them.
    section = std::clamp(section, 0, kBankSections - 1);
    const std::unique_ptr<SingerSourceBank> templates =
        SingerSourceBank::createDevelopmentBank(kTemplateSingers, kDevelopmentBankSeed);
    SourceIdentity identity = *templates->identity(section, 0);
    // The template's own units are dropped so they cannot mix with the recorded ones. Its vowel
    // and noise recipes stay, since the renderer falls back to them where no recording fits.
    identity.units = VocalUnitIndex{};
    identity.name = name;
    identity.section = section;
    const std::string license = manifest.stringOr("license", "CC BY-SA 4.0");
    const std::string dataset = manifest.stringOr("sourceDataset", "");
    identity.license = license + " - " + dataset + " by " + manifest.stringOr("sourceDatasetCreator", "");
    identity.attribution =
        "Contains the voice of " + dataset + " (" + manifest.stringOr("sourceDatasetUrl", "") + "), " + license;

    // A manifest without the key gets its own message. An empty list passes here and ends at the
    // check for usable vowels.
    if (manifest.find("units") == nullptr) {
        error = "manifest has no units";
        return false;
    }

    // 80 ms, which is 3528 samples at 44100 Hz.
    const std::int64_t shortestSustain = static_cast<std::int64_t>(0.08 * sampleRate);
    // Manifest entries may share a record; each use copies its audio. Beyond this many times the stored audio
    // further entries are skipped, so a short manifest cannot multiply a large file into gigabytes. The budget
    // and the cheap checks come before the marks are sorted, and a record's marks are sorted once however
    // many entries use it, so a manifest repeating one entry costs no more than the record itself.
    const std::uint64_t sampleBudget = kUnitCopiesPerStoredSample * storedSamples;
    std::uint64_t samplesUsed = 0;
    std::vector<std::vector<float>> sortedMarks(slots.size());
    std::vector<bool> marksSorted(slots.size(), false);
    int voiced = 0;
    for (const JsonValue& entry : manifest.itemsOf("units")) {
        const std::string type = entry.stringOr("type", "");
        const JsonValue* idValue = entry.find("id", JsonKind::Number);
        // A missing id becomes -1 and falls to the range check below.
        const std::int32_t id = idValue != nullptr ? truncateToInt32(idValue->number, -1) : -1;
        if (id < 0 || static_cast<std::size_t>(id) >= slots.size() ||
            slots[static_cast<std::size_t>(id)].samples.empty())
            continue;
        const Raw& raw = slots[static_cast<std::size_t>(id)];
        const std::string key = entry.stringOr("key", "");
        const bool isVowel = type == "V", isConsonant = type == "C", isBreath = type == "BREATH";
        if (!isVowel && !isConsonant && !isBreath)
            continue;
        // A leading underscore is dropped for the lookup only, so "_AA" is looked up as "AA" while
        // the unit's name keeps the key as written.
        const Phoneme phoneme =
            isBreath ? Phoneme::BREATH : phonemeFromName(key.starts_with('_') ? key.substr(1) : key);
        const PhonemeInfo& info = phonemeInfo(phoneme);
        const std::size_t n = raw.samples.size();
        // The loop goes on rather than ending, because a later, shorter record may still fit the
        // budget.
        if (samplesUsed + n > sampleBudget)
            continue;

        auto data = std::make_shared<SampleData>();
        VocalUnit unit;
        unit.phoneme = phoneme;
        unit.name = name + ":" + key + "#" + std::to_string(id);
        if (isVowel) {
            if (info.phonemeClass != PhonemeClass::Vowel)
                continue;
            const std::int32_t start = entry.intOr("start", 0);
            data->loopStart = clampedOffset(entry.intOr("sustainStart", 0), start, n);
            data->loopEnd = clampedOffset(entry.intOr("sustainEnd", 0), start, n);
            // The clamped ends may coincide or be reversed; the difference is then zero or
            // negative and the entry is skipped as well.
            if (data->loopEnd - data->loopStart < shortestSustain)
                continue;
            const std::size_t slot = static_cast<std::size_t>(id);
            if (!marksSorted[slot]) {
                sortedMarks[slot] = usableMarks(raw.marks, n);
                marksSorted[slot] = true;
            }
            if (sortedMarks[slot].size() < 8)
                continue;
            data->marks = sortedMarks[slot];
            data->pitchHz = unitPitch(entry.numberOr("sourcePitch", 0.0));
            unit.kind = UnitKind::Voiced;
            unit.vowel = info.tract;
            unit.pitchHz = data->pitchHz;
        } else if (isConsonant) {
            // Only voiceless consonants with a noise class can serve as noise units, so the others
            // are skipped.
            if (info.voiced != 0 || info.noise == NoiseKind::None)
                continue;
            unit.kind = UnitKind::Noise;
            unit.noiseClass = static_cast<std::uint8_t>(info.noise);
        } else {
            unit.kind = UnitKind::Noise;
            unit.noiseClass = static_cast<std::uint8_t>(NoiseKind::Breath);
            unit.articulation = Articulation::Breath;
        }
        // Counted only once the entry has passed its checks, so a refused one uses up no budget.
        samplesUsed += n;

        data->sampleRate = sampleRate;
        // A starting value: the renderer scales by 0.1 / rms, so 0.1 means a gain of 1. Noise
        // units get their measured value below.
        data->rms = 0.1f;
        data->samples.resize(n);
        for (std::size_t i = 0; i < n; ++i)
            data->samples[i] = static_cast<float>(raw.samples[i]) / 32768.0f;
        if (isVowel) {
            // Runs last because the samples, marks, pitch and rate must be in place by then.
            finishVoicedUnit(*data);
            ++voiced;
        } else {
            data->rms = wholeUnitRms(data->samples);
        }
        unit.data = std::move(data);
        identity.units.add(unit);
    }

    // Breaths and consonants alone do not make a singer; at least one vowel has to sing.
    if (voiced == 0) {
        error = "no usable vowel units in " + folder;
        return false;
    }
    // The renderer takes its sampled path only for identities with this flag.
    identity.sampled = true;
    bank.addIdentity(std::move(identity));
    return true;
}

} // namespace quillmora
