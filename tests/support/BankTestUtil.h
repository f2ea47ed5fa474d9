#pragma once

// Singer banks on disk for the bank tests: a temporary folder that removes itself, text and byte files, sung
// vowels and noise as unit audio, and writers for imported singer folders (a manifest and a "VSBK" unit file).

#include "wav/Wav.h"
#include "analysis/Phoneme.h"
#include "analysis/Random.h"
#include "SungPhrase.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace quillmora::test {

// A fresh folder under the system's temporary folder, removed with everything in it on destruction.
class TempFolder {
public:
    TempFolder() {
        static std::atomic<int> counter{0};
        path_ = std::filesystem::temp_directory_path() /
                ("quillmora-banks-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    // A subfolder, created on first use.
    std::string sub(const std::string& name) const {
        const auto p = path_ / name;
        std::filesystem::create_directories(p);
        return p.string();
    }

private:
    std::filesystem::path path_;
};

inline std::string joined(const std::string& folder, const std::string& name) {
    return (std::filesystem::path(folder) / name).string();
}

inline void writeBytes(const std::string& path, const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return;
    if (!bytes.empty())
        std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

inline std::string readBytes(const std::string& path) {
    std::string out;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return out;
    char buffer[65536];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        out.append(buffer, got);
    std::fclose(f);
    return out;
}

// A sung vowel at a steady pitch: harmonics shaped by the vowel's formants, 8 ms fades at both ends.
inline std::vector<float> sungVowel(Phoneme vowel, double hz, double seconds, double sampleRate, float level = 0.3f) {
    const double midi = 69.0 + 12.0 * std::log2(hz / 440.0);
    return renderPhrase({sung(vowel, midi, seconds, false, level)}, sampleRate);
}

inline std::vector<float> noiseBurst(double seconds, double sampleRate, float cornerHz = 4000.0f,
                                     std::uint64_t seed = 3) {
    return renderPhrase({hiss(seconds, 0.1f, cornerHz)}, sampleRate, seed);
}

// Marks every period from the first full one on: what a recording tool would store for a steady tone.
inline std::vector<std::int32_t> periodMarks(double hz, double sampleRate, std::size_t sampleCount) {
    std::vector<std::int32_t> marks;
    const double period = sampleRate / hz;
    for (double m = period; m < static_cast<double>(sampleCount) - 1.0; m += period)
        marks.push_back(static_cast<std::int32_t>(std::lround(m)));
    return marks;
}

// --- "VSBK" version 2 unit files --------------------------------------------------------------------------

struct VsbkRecord {
    std::int32_t index = 0;
    std::vector<std::int16_t> samples;
    std::vector<std::int32_t> marks;
};

inline void putLe32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A record head as stored, for files that declare more than they hold.
inline std::string vsbkHead(std::int32_t index, std::uint32_t sampleCount, std::uint32_t markCount) {
    std::string out;
    putLe32(out, static_cast<std::uint32_t>(index));
    putLe32(out, sampleCount);
    putLe32(out, markCount);
    return out;
}

inline std::string vsbkHeader(std::uint32_t count, std::uint32_t version = 2, const char* magic = "VSBK") {
    std::string out(magic, 4);
    putLe32(out, version);
    putLe32(out, count);
    return out;
}

inline std::string vsbkRecordBytes(const VsbkRecord& r) {
    std::string out =
        vsbkHead(r.index, static_cast<std::uint32_t>(r.samples.size()), static_cast<std::uint32_t>(r.marks.size()));
    for (const std::int16_t s : r.samples) {
        out.push_back(static_cast<char>(static_cast<std::uint16_t>(s) & 0xff));
        out.push_back(static_cast<char>(static_cast<std::uint16_t>(s) >> 8));
    }
    for (const std::int32_t m : r.marks)
        putLe32(out, static_cast<std::uint32_t>(m));
    out.append(r.marks.size(), '\x7f'); // per-mark bytes, unused by the reader
    return out;
}

inline std::string vsbkFile(const std::vector<VsbkRecord>& records) {
    std::string out = vsbkHeader(static_cast<std::uint32_t>(records.size()));
    for (const VsbkRecord& r : records)
        out += vsbkRecordBytes(r);
    return out;
}

inline std::vector<std::int16_t> toPcm16(const std::vector<float>& samples) {
    std::vector<std::int16_t> out(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
        out[i] = static_cast<std::int16_t>(std::lround(std::clamp(samples[i], -1.0f, 0.99997f) * 32768.0f));
    return out;
}

// One manifest entry; the sustained part spans from `sustainStart` to `sustainEnd` samples of the record.
struct ManifestUnit {
    std::string type = "V";
    int id = 0;
    std::string key = "AA";
    double sourcePitch = 220.0;
    long start = 1000;
    long sustainStart = 1000;
    long sustainEnd = 1000;
};

inline std::string manifestJson(const std::vector<ManifestUnit>& units, const std::string& extra = "") {
    std::string s = "{\n  \"sampleRate\": 44100,\n  \"license\": \"CC BY-SA 4.0\",\n"
                    "  \"sourceDataset\": \"Test Voices\",\n  \"sourceDatasetCreator\": \"Quillmora Tests\",\n"
                    "  \"sourceDatasetUrl\": \"https://example.invalid/voices\",\n" +
                    extra + "  \"units\": [";
    for (std::size_t i = 0; i < units.size(); ++i) {
        const ManifestUnit& u = units[i];
        s += (i ? ",\n    " : "\n    ");
        s += "{\"type\": \"" + u.type + "\", \"id\": " + std::to_string(u.id) + ", \"key\": \"" + u.key +
             "\", \"sourcePitch\": " + std::to_string(u.sourcePitch) + ", \"start\": " + std::to_string(u.start) +
             ", \"sustainStart\": " + std::to_string(u.sustainStart) +
             ", \"sustainEnd\": " + std::to_string(u.sustainEnd) + "}";
    }
    return s + "\n  ]\n}\n";
}

// A vowel record of `seconds` at 44100 Hz with marks every period; its manifest entry uses it from sample 0
// with the sustained part between 20 % and 80 %.
inline VsbkRecord vowelRecord(std::int32_t index, Phoneme vowel, double hz, double seconds = 0.5) {
    VsbkRecord r;
    r.index = index;
    const std::vector<float> audio = sungVowel(vowel, hz, seconds, 44100.0);
    r.samples = toPcm16(audio);
    r.marks = periodMarks(hz, 44100.0, audio.size());
    return r;
}

inline ManifestUnit manifestEntry(const std::string& type, int id, const std::string& key, double pitch,
                                  long sustainStart, long sustainEnd, long start = 0) {
    ManifestUnit u;
    u.type = type;
    u.id = id;
    u.key = key;
    u.sourcePitch = pitch;
    u.start = start;
    u.sustainStart = sustainStart;
    u.sustainEnd = sustainEnd;
    return u;
}

inline ManifestUnit vowelEntry(int id, const std::string& key, double hz, std::size_t sampleCount) {
    return manifestEntry("V", id, key, hz, static_cast<long>(sampleCount / 5), static_cast<long>(sampleCount * 4 / 5));
}

inline VsbkRecord noiseRecord(std::int32_t index, double seconds = 0.2, std::uint64_t seed = 3) {
    VsbkRecord r;
    r.index = index;
    r.samples = toPcm16(noiseBurst(seconds, 44100.0, 4000.0f, seed));
    return r;
}

inline ManifestUnit noiseEntry(const std::string& type, int id, const std::string& key) {
    return manifestEntry(type, id, key, 0.0, 0, 0);
}

// An imported singer folder `folder`/`name` whose vowel units AA, IY and OW sing at `hz`, with an S noise and
// a breath.
inline std::string writeImportedSinger(const std::string& folder, const std::string& name, double hz) {
    const std::string dir = joined(folder, name);
    std::filesystem::create_directories(dir);
    std::vector<VsbkRecord> records = {vowelRecord(0, Phoneme::AA, hz), vowelRecord(1, Phoneme::IY, hz),
                                       vowelRecord(2, Phoneme::OW, hz), noiseRecord(3), noiseRecord(4, 0.3, 9)};
    std::vector<ManifestUnit> units = {
        vowelEntry(0, "AA", hz, records[0].samples.size()), vowelEntry(1, "IY", hz, records[1].samples.size()),
        vowelEntry(2, "OW", hz, records[2].samples.size()), noiseEntry("C", 3, "S"), noiseEntry("BREATH", 4, "breath")};
    writeBytes(joined(dir, "units.bin"), vsbkFile(records));
    writeBytes(joined(dir, "manifest.json"), manifestJson(units));
    return dir;
}

} // namespace quillmora::test
