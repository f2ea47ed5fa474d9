#pragma once

// A stand-in AI singer for the tests and benchmarks: a "sing" model package built from the studio's own
// network kernels that sings its "sine" excitation (one linear layer scales it), so its output carries the
// part's pitch and can be checked by ear-like measurements, and a speaker table naming a few singers with
// speaker rows and content banks. A test fixture only, written into temporary folders, never offered to users.

#include "tests/support/ModelPackage.h"
#include "tests/support/QvwWriter.h"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quillmora::test {

struct AiSingerFixture {
    int chunkFrames = 300;
    float gain = 4.0f; // the sine's 0.1 becomes 0.4
    std::vector<std::string> singers{"alto_a", "tenor_b", "alto_a"};
    int bank = 8;
    std::string checkpoint = "stand-in 1";
    const char* manifest = "{\"stand-in\": \"sing\"}";
    bool withBanks = true;
    int speakerRows = -1; // rows actually written (-1: one per singer), for refusal cases
    int bankRowsWritten = -1; // bank rows actually written (-1: bank per singer)

    static std::string meta(int c) {
        const std::string n = std::to_string(c);
        return "{\"kind\": \"layers\", \"inputs\": ["
               "{\"name\": \"phone\", \"shape\": [1, " + n + ", 768], \"type\": \"float32\"}, "
               "{\"name\": \"pitch\", \"shape\": [1, " + n + "], \"type\": \"int32\"}, "
               "{\"name\": \"g\", \"shape\": [1, 256, 1], \"type\": \"float32\"}, "
               "{\"name\": \"noise\", \"shape\": [1, 192, " + n + "], \"type\": \"float32\"}, "
               "{\"name\": \"sine\", \"shape\": [1, " + std::to_string(480 * c) + ", 1], \"type\": \"float32\"}], "
               "\"output\": {\"name\": \"audio\", \"shape\": [1, " + std::to_string(480 * c) + ", 1]}, "
               "\"from\": \"sine\", \"layers\": [{\"op\": \"linear\", \"weight\": \"gain\"}]}";
    }

    // Bank row j of singer s: a pattern of its own, so rows are far apart.
    static std::vector<float> bankRow(int s, int j) {
        std::vector<float> row(768);
        for (int i = 0; i < 768; ++i)
            row[static_cast<std::size_t>(i)] = static_cast<float>(std::sin(0.01 * (i + 1) * (3 * s + j + 1)));
        return row;
    }

    // Writes `folder`/sing.mlpackage and `folder`/aisingers.qvw (folder being <voices>/ai).
    bool write(const std::filesystem::path& folder) const {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        QvwWriter model;
        model.meta(meta(chunkFrames));
        model.add("gain", {1, 1}, {gain});
        if (!writeModelPackage(folder, "sing", manifest, model))
            return false;
        return table().write((folder / "aisingers.qvw").string());
    }

    QvwWriter table() const {
        QvwWriter w;
        std::string names;
        for (std::size_t i = 0; i < singers.size(); ++i)
            names += (i ? ", \"" : "\"") + singers[i] + "\"";
        w.meta("{\"singers\": [" + names + "], \"bank\": " + std::to_string(bank) + ", \"checkpoint\": \"" +
               checkpoint + "\"}");
        const int rows = speakerRows >= 0 ? speakerRows : static_cast<int>(singers.size());
        std::vector<float> speakers(static_cast<std::size_t>(rows) * 256);
        for (std::size_t i = 0; i < speakers.size(); ++i)
            speakers[i] = 0.01f * static_cast<float>(i % 97);
        w.add("speakers", {rows, 256}, speakers);
        if (withBanks) {
            const int total = bankRowsWritten >= 0 ? bankRowsWritten : bank * static_cast<int>(singers.size());
            std::vector<float> banks;
            for (int r = 0; r < total; ++r) {
                const std::vector<float> row = bankRow(r / std::max(bank, 1), r % std::max(bank, 1));
                banks.insert(banks.end(), row.begin(), row.end());
            }
            w.add("banks", {total, 768}, banks);
        }
        return w;
    }
};

} // namespace quillmora::test
