#pragma once

// A small timbre-profile file for the studio render's tests: the singers given (name, kind, median note,
// source), one content class with a zero centroid of the content width, one pitch band, and flat envelopes that
// rise with the frame level.

#include "tests/support/QvwWriter.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quillmora::test {

struct ProfileSinger {
    const char* name;
    const char* kind; // "woman", "man" or "child"
    float median;
    const char* source;
};

inline bool writeStudioProfiles(const std::string& path, const std::vector<ProfileSinger>& singers) {
    std::string meta = "{\"classes\": 1, \"pitchN\": 1, \"singers\": [";
    for (std::size_t i = 0; i < singers.size(); ++i) {
        const ProfileSinger& s = singers[i];
        meta += (i ? ", " : "") + std::string("{\"name\": \"") + s.name + "\", \"kind\": \"" + s.kind +
                "\", \"median\": " + std::to_string(s.median) + ", \"source\": \"" + s.source + "\"}";
    }
    meta += "]}";
    QvwWriter w;
    w.meta(meta);
    const auto n = static_cast<std::int64_t>(singers.size());
    w.add("centroids", {1, 768}, std::vector<float>(768, 0.0f));
    w.add("table", {n, 1, 2, 128}, std::vector<float>(static_cast<std::size_t>(n * 2 * 128), 0.0f));
    w.add("counts", {n, 1, 2}, std::vector<float>(static_cast<std::size_t>(n * 2), 10.0f));
    w.add("class_mean", {n, 1, 128}, std::vector<float>(static_cast<std::size_t>(n * 128), 0.0f));
    // The envelope follows the frame level one to one: ln(10) / 20 per dB.
    w.add("slope", {n, 128}, std::vector<float>(static_cast<std::size_t>(n * 128), 0.115129255f));
    w.add("loud_ref", {n}, std::vector<float>(static_cast<std::size_t>(n), 0.0f));
    return w.write(path);
}

} // namespace quillmora::test
