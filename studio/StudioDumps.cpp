/*
 * Reads the render's environment switches and writes its diagnostics: memory lines on standard
 * output, and a folder with parts.json and WAV tracks. Switches are looked up afresh on each call,
 * while the integer readers work on text already fetched. partsJson and dumpParts take guide names
 * from the same function, so the JSON matches the files beside it. Failed file writes are passed
 * over; the dump functions return false just when the folder is not there.
 */
#include "studio/StudioDumps.h"

#include "wav/Wav.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

namespace quillmora::studio {

namespace {

const char* kindName(std::uint8_t kind) {
    switch (kind) {
    case 1:
        return "man";
    case 2:
        return "child";
    default:
        return "woman";
    }
}

// A "VmRSS:" style line of /proc/self/status, in kB; -1 when absent.
double statusKb(const std::string& text, const char* key) {
    const std::size_t at = text.find(key);
    if (at == std::string::npos)
        return -1.0;
    // strtod skips the white space after the key and stops before the unit, so the rest of the
    // text does no harm.
    return std::strtod(text.c_str() + at + std::char_traits<char>::length(key), nullptr);
}

} // namespace

bool switchSet(const char* name) noexcept { return std::getenv(name) != nullptr; }

std::string switchText(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::string(v) : std::string();
}

// Values are stored as they are read, so a failure can leave out partly written: "1,x" with count
// 2 sets out[0] to 1 and returns false.
bool switchIntegers(const std::string& text, int* out, int count) {
    const char* p = text.c_str();
    for (int i = 0; i < count; ++i) {
        if (i > 0) {
            if (*p != ',')
                return false;
            ++p;
        }
        char* end = nullptr;
        // White space is skipped before a number but not before a comma: "1, 2" reads as two
        // integers, "1 ,2" fails.
        const long long v = std::strtoll(p, &end, 10); // saturates, where "%d" is undefined
        if (end == p)
            return false;
        // 3000000000 fits long long and is stored as 2147483647.
        out[i] = static_cast<int>(std::clamp<long long>(v, std::numeric_limits<int>::min(),
                                                        std::numeric_limits<int>::max()));
        p = end;
    }
    return true;
}

int switchInteger(const std::string& text, int lo, int hi, int fallback) {
    int v = 0;
    // With lo 0 and hi 24, "40" gives 24. The fallback is returned as given, without clamping.
    return switchIntegers(text, &v, 1) ? std::clamp(v, lo, hi) : fallback;
}

void memoryFigures(double& residentGb, double& peakGb) {
    residentGb = 0.0;
    peakGb = 0.0;
    std::ifstream f("/proc/self/status");
    if (!f)
        return;
    std::stringstream text;
    text << f.rdbuf();
    const double rss = statusKb(text.str(), "VmRSS:");
    const double hwm = statusKb(text.str(), "VmHWM:");
    // Both figures are needed; if either is absent, both stay 0.
    if (rss < 0.0 || hwm < 0.0)
        return;
    constexpr double kGb = 1024.0 * 1024.0; // kB in 2^30 bytes
    residentGb = rss / kGb;
    peakGb = hwm / kGb;
}

void memo(const char* label) {
    // Checked first, so that without profiling /proc is not read.
    if (!switchSet("QUILLMORA_STUDIO_PROFILE"))
        return;
    double resident = 0.0, peak = 0.0;
    memoryFigures(resident, peak);
    std::printf("  memory %-28s %.2f GB (most so far %.2f GB)\n", label, resident, peak);
}

std::string guideFileName(int slot) {
    char name[32];
    std::snprintf(name, sizeof name, "guide_%02d.wav", slot);
    return name;
}

std::string partsJson(const std::vector<Part>& parts, const std::vector<SingerInfo>& singers, double leadRate) {
    std::ostringstream o;
    // Frame k of f0 is centred at k x 512 / 44100 + 256 / 44100 s, the time at which
    // pitchFromRequest samples it. The stream's default precision writes six significant digits.
    o << "{\"sampleRate\": " << leadRate << ", \"f0FrameRate\": " << 44100.0 / 512.0
      << ", \"f0FrameOffset\": " << 256.0 / 44100.0 << ", \"parts\": [\n";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const Part& p = parts[i];
        // A part without a singer holds -1 and gets an empty name.
        const bool cast = p.singer >= 0 && static_cast<std::size_t>(p.singer) < singers.size();
        o << "  { \"slot\": " << p.slot << ", \"guide\": \"" << guideFileName(p.slot) << "\", \"singer\": \""
          << (cast ? singers[static_cast<std::size_t>(p.singer)].name : std::string()) << "\", \"kind\": \""
          << kindName(p.kind) << "\", \"tract\": " << p.tract << ", \"f0\": [";
        for (std::size_t k = 0; k < p.f0.size(); ++k)
            o << (k ? "," : "") << p.f0[k];
        // No comma after the last part, as JSON does not allow one.
        o << "] }" << (i + 1 < parts.size() ? ",\n" : "");
    }
    o << "\n]}\n";
    return o.str();
}

bool dumpParts(const std::string& folder, const std::vector<Part>& parts, const std::vector<SingerInfo>& singers,
               const PhraseCache& guides, double leadRate, bool partsOnly) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // The folder's presence decides, not the error from creating it. The error_code overloads
    // report failures without throwing.
    if (!std::filesystem::is_directory(folder, ec))
        return false;
    {
        // The block closes the JSON file before the WAVs are written.
        std::ofstream f(folder + "/parts.json", std::ios::binary | std::ios::trunc);
        if (f)
            f << partsJson(parts, singers, leadRate);
    }
    if (!partsOnly)
        for (const Part& p : parts)
            (void)writeWavMono(folder + "/" + guideFileName(p.slot), guides.track(p.slot), leadRate);
    return true;
}

std::string previewFileName(int slot) {
    char name[32];
    std::snprintf(name, sizeof name, "slot_%02d.wav", slot);
    return name;
}

bool dumpPreview(const std::string& folder, const std::vector<Part>& parts, const PhraseCache& cache, double leadRate) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (!std::filesystem::is_directory(folder, ec))
        return false;
    // Each track is written as the cache holds it at this moment.
    for (const Part& p : parts)
        (void)writeWavMono(folder + "/" + previewFileName(p.slot), cache.track(p.slot), leadRate);
    return true;
}

} // namespace quillmora::studio
