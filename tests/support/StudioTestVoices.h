#pragma once

// Studio voices for the render's tests, loaded from generated files: a seeded content encoder of full shape and
// a small timbre-profile file for the given singers, written into a folder of their own and removed again.

#include "studio/StudioVoices.h"
#include "tests/support/QvwContentModel.h"
#include "tests/support/StudioProfilesFile.h"

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quillmora::test {

// Null when the files could not be written or loaded, with the reason in `err`.
inline std::unique_ptr<studio::StudioVoices> generatedStudioVoices(const std::vector<ProfileSinger>& singers,
                                                                   std::string& err) {
    const auto folder = std::filesystem::temp_directory_path() / ("studio_voices_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    auto voices = std::make_unique<studio::StudioVoices>();
    const bool written = writeContentModel((folder / "content.qvw").string(), 0x2b) &&
                         writeStudioProfiles((folder / "profiles.qvw").string(), singers);
    const bool loaded = written && voices->load(folder.string(), err);
    std::filesystem::remove_all(folder);
    if (!written)
        err = "the generated voice files could not be written";
    return loaded ? std::move(voices) : nullptr;
}

} // namespace quillmora::test
