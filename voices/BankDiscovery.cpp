#include "voices/BankDiscovery.h"

#include "voices/BankFolder.h"
#include "voices/Json.h"
#include "voices/UnitBankImport.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace quillmora {

namespace {

namespace fs = std::filesystem;

constexpr int kFilledSection = 12;
constexpr int kAlto = 1;
constexpr int kTenor = 2;
constexpr double kAltoMeanPitchHz = 210.0;

bool entryExists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// What discovery reads of a singer's manifest before importing it.
struct ManifestGlance {
    int section = kTenor;                 // alto when the vowel units lie high on average
    std::string binaryFile = "units.bin"; // the unit file the import will read
};

// Alto when the singer's vowel units lie high on average, otherwise (also for an unreadable manifest) tenor.
ManifestGlance glanceAt(const std::string& singerFolder) {
    ManifestGlance glance;
    std::string text;
    JsonValue manifest;
    std::string ignored;
    if (!readTextFile(joinBankPath(singerFolder, "manifest.json"), text) || !JsonParser::parse(text, manifest, ignored))
        return glance;
    glance.binaryFile = manifest.stringOr("binaryFile", "units.bin");
    double sum = 0.0;
    int count = 0;
    for (const JsonValue& entry : manifest.itemsOf("units"))
        if (entry.stringOr("type", "") == "V") {
            sum += unitPitch(entry.numberOr("sourcePitch", 0.0));
            ++count;
        }
    glance.section = count > 0 && sum / count > kAltoMeanPitchHz ? kAlto : kTenor;
    return glance;
}

// The files one import reads, by file identity: singer folders that are links to one folder, or whose files
// are links to the same files, hold the same singer.
using FileIdentity = std::pair<std::uint64_t, std::uint64_t>;
using ImportIdentity = std::pair<FileIdentity, FileIdentity>;

bool fileIdentity(const std::string& path, FileIdentity& out) {
    struct stat st {};
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0)
        return false;
    out = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    return true;
}

// A singer imported before under another folder name, copied under this one: the units share their audio.
SourceIdentity renamedCopy(const SourceIdentity& imported, const std::string& name) {
    SourceIdentity copy = imported;
    for (VocalUnit& unit : copy.units.units)
        if (unit.name.starts_with(imported.name + ":"))
            unit.name = name + unit.name.substr(imported.name.size());
    copy.name = name;
    return copy;
}

// The folder itself as written, or its imported singer subfolders sorted by path, byte by byte per component.
std::vector<std::string> singerFolders(const std::string& folder) {
    if (isImportedSingerFolder(folder))
        return {folder};
    std::vector<fs::path> found;
    std::error_code ec;
    fs::directory_iterator it(fs::path(folder), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code kindError;
        const fs::path& p = it->path();
        if (fs::is_directory(p, kindError) && isImportedSingerFolder(p.string()))
            found.push_back(p);
    }
    std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) { return a.compare(b) < 0; });
    std::vector<std::string> paths;
    paths.reserve(found.size());
    for (const fs::path& p : found)
        paths.push_back(p.string());
    return paths;
}

} // namespace

bool isImportedSingerFolder(const std::string& folder) {
    const fs::path p(folder);
    return entryExists(p / "manifest.json") && entryExists(p / "units.bin");
}

std::unique_ptr<SingerSourceBank> loadAnyBankFolder(const std::string& folder, std::string& error,
                                                    const std::function<bool()>& cancel) {
    if (entryExists(fs::path(folder) / "bank.json"))
        return loadBankFolder(folder, error, cancel);

    const std::vector<std::string> singers = singerFolders(folder);
    if (singers.empty()) {
        error = "no bank.json and no VSBK bank found in " + folder;
        return nullptr;
    }
    if (singers.size() > kMaxBankSingers) {
        error = "too many singer folders in " + folder + " (" + std::to_string(singers.size()) + ", at most " +
                std::to_string(kMaxBankSingers) + ")";
        return nullptr;
    }

    const std::unique_ptr<SingerSourceBank> templates =
        SingerSourceBank::createDevelopmentBank(kFilledSection, kDevelopmentBankSeed);
    auto bank = std::make_unique<SingerSourceBank>();
    bank->name = "External recorded singers (" + lastPathComponent(folder) + ") + development bank";
    bank->description = "Imported VSBK unit banks (development / evaluation only: derived from one human voice, "
                        "CC BY-SA 4.0) completed with development singers.";
    bank->developmentOnly = true;
    std::array<int, kBankSections> counter{};
    // Position in the bank of the singer each pair of files became, so links to it are not imported again.
    std::map<ImportIdentity, int> importedFrom;

    for (const std::string& singer : singers) {
        if (cancel && cancel()) {
            error = "cancelled";
            return nullptr;
        }
        const std::string singerName = lastPathComponent(singer);
        const ManifestGlance glance = glanceAt(singer);
        const int section = glance.section;
        ImportIdentity files;
        const bool identified = fileIdentity(joinBankPath(singer, "manifest.json"), files.first) &&
                                fileIdentity(joinBankPath(singer, glance.binaryFile), files.second);
        if (identified) {
            if (const auto known = importedFrom.find(files); known != importedFrom.end()) {
                bank->addIdentity(renamedCopy(bank->identities[static_cast<std::size_t>(known->second)], singerName));
                ++counter[static_cast<std::size_t>(section)];
                continue;
            }
        }
        std::string message;
        if (importVsbkSinger(*bank, singer, section, singerName, message)) {
            ++counter[static_cast<std::size_t>(section)];
            if (identified)
                importedFrom.emplace(files, static_cast<int>(bank->identities.size()) - 1);
        } else {
            if (!error.empty())
                error += "; ";
            error += singerName + ": " + message;
        }
    }
    if (std::all_of(counter.begin(), counter.end(), [](int c) { return c == 0; }))
        return nullptr;

    for (int s = 0; s < kBankSections; ++s)
        addDevelopmentSingers(*bank, *templates, s,
                              kFilledSection - std::min(counter[static_cast<std::size_t>(s)], 11));
    error.clear();
    return bank;
}

} // namespace quillmora
