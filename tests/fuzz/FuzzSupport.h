#pragma once

// Shared by the fuzz programs: checks that end the run with a message libFuzzer records as a finding, the
// split of one input into named files, and a scratch folder of this process that every input refills.
//
// The folder targets read their input as files, each introduced by a line "@@ <name>" and running up to the
// newline before the next such line (or to the end of the input); bytes before the first line are ignored.
// A name is a relative path of one or two components made of letters, digits, '.', '_' and '-' (never "."
// or ".."); a file with any other name is dropped, so no input can write outside the scratch folder.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace quillmora::fuzz {

// A broken promise of the code under test: printed, then aborted so the input is kept as a crash.
[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

inline void check(bool ok, const char* what) {
    if (!ok)
        fail(what);
}

struct InputFile {
    std::string name;
    std::string_view content;
};

inline constexpr std::size_t kMaxFiles = 16;
inline constexpr std::size_t kMaxNameBytes = 64;

inline bool usableName(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameBytes)
        return false;
    int components = 0;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos)
            end = name.size();
        const std::string_view part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == ".." || ++components > 2)
            return false;
        for (const char c : part) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                            c == '_' || c == '-';
            if (!ok)
                return false;
        }
        start = end + 1;
    }
    return true;
}

inline std::vector<InputFile> splitFiles(std::string_view input) {
    constexpr std::string_view kHead = "@@ ";
    constexpr std::string_view kNextHead = "\n@@ ";
    std::vector<InputFile> files;
    std::size_t head = input.starts_with(kHead) ? 0 : input.find(kNextHead);
    if (head != 0 && head != std::string_view::npos)
        ++head; // the newline ends what came before
    while (head != std::string_view::npos && files.size() < kMaxFiles) {
        const std::size_t nameStart = head + kHead.size();
        std::size_t nameEnd = input.find('\n', nameStart);
        if (nameEnd == std::string_view::npos)
            nameEnd = input.size();
        const std::size_t contentStart = std::min(nameEnd + 1, input.size());
        const std::size_t next = input.find(kNextHead, nameEnd);
        const std::size_t contentEnd = next == std::string_view::npos ? input.size() : std::max(next, contentStart);
        const std::string_view name = input.substr(nameStart, nameEnd - nameStart);
        if (usableName(name))
            files.push_back({std::string(name), input.substr(contentStart, contentEnd - contentStart)});
        head = next == std::string_view::npos ? next : next + 1;
    }
    return files;
}

// A folder made once per process under the temporary folder and removed when the process ends normally.
class ScratchFolder {
public:
    static ScratchFolder& instance() {
        static ScratchFolder folder;
        return folder;
    }

    const std::string& path() const { return path_; }

    // Empties the folder, writes `files` into it and returns its path.
    const std::string& fill(const std::vector<InputFile>& files) {
        clear();
        for (const InputFile& f : files) {
            const std::filesystem::path p = std::filesystem::path(path_) / f.name;
            std::error_code ec;
            std::filesystem::create_directories(p.parent_path(), ec);
            write(p.string(), f.content);
        }
        return path_;
    }

    // Empties the folder and writes one file; returns that file's path.
    std::string fillOne(const std::string& name, std::string_view content) {
        clear();
        const std::string p = (std::filesystem::path(path_) / name).string();
        write(p, content);
        return p;
    }

    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

private:
    ScratchFolder() {
        std::error_code ec;
        std::string pattern = (std::filesystem::temp_directory_path(ec) / "quillmora-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            fail("cannot make a scratch folder");
        path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }

    void clear() {
        std::error_code ec;
        for (std::filesystem::directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code removeError;
            std::filesystem::remove_all(it->path(), removeError);
        }
    }

    static void write(const std::string& path, std::string_view content) {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr)
            return; // a name that clashes with a folder of an earlier file
        if (!content.empty() && std::fwrite(content.data(), 1, content.size(), f) != content.size())
            fail("cannot write a scratch file");
        std::fclose(f);
    }

    std::string path_;
};

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

} // namespace quillmora::fuzz
