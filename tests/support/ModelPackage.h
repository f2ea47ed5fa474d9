#pragma once

// Writes model packages for the model bridge's tests: "<name>.mlpackage" folders holding a Manifest.json and
// a model.qvw whose meta declares the model. Packages are made in temporary folders while the tests run and
// never kept.

#include "tests/support/QvwContentModel.h"
#include "tests/support/QvwWriter.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quillmora::test {

// Writes `folder`/<name>.mlpackage with the manifest text (none when `manifest` is null) and the weights.
inline bool writeModelPackage(const std::filesystem::path& folder, const std::string& name, const char* manifest,
                              const QvwWriter& weights) {
    const std::filesystem::path package = folder / (name + ".mlpackage");
    std::error_code ec;
    std::filesystem::create_directories(package, ec);
    if (ec)
        return false;
    if (manifest != nullptr) {
        std::ofstream f(package / "Manifest.json", std::ios::binary | std::ios::trunc);
        f << manifest;
        if (!f)
            return false;
    }
    return weights.write((package / "model.qvw").string());
}

// A small "layers" model: input "x" [1, 4, 8] through linear 8 -> 6 with bias, gelu, layerNorm and linear
// 6 -> 3 without bias to output "y" [1, 4, 3]; an int32 input "step" [1] is declared and checked but unused.
// `meta` replaces the declaration when given, for refusal cases.
struct LayersModel {
    std::vector<float> w0, b0, g, beta, w1; // weights as written, for reference sums in the tests

    QvwWriter write(std::uint64_t seed, const std::string& meta = "") {
        std::uint64_t s = seed;
        auto fill = [&](std::vector<float>& v, std::size_t n, float centre, float spread) {
            v.resize(n);
            for (float& x : v)
                x = centre + spread * detail::uniform(s);
        };
        fill(w0, 6 * 8, 0.0f, 0.5f);
        fill(b0, 6, 0.0f, 0.1f);
        fill(g, 6, 1.0f, 0.2f);
        fill(beta, 6, 0.0f, 0.1f);
        fill(w1, 3 * 6, 0.0f, 0.5f);
        QvwWriter w;
        w.meta(meta.empty() ? kMeta : meta);
        w.add("l0.weight", {6, 8}, w0);
        w.add("l0.bias", {6}, b0);
        w.add("norm.weight", {6}, g);
        w.add("norm.bias", {6}, beta);
        w.add("l1.weight", {3, 6}, w1);
        return w;
    }

    static constexpr const char* kMeta =
        "{\"kind\": \"layers\", \"inputs\": [{\"name\": \"x\", \"shape\": [1, 4, 8], \"type\": \"float32\"},"
        " {\"name\": \"step\", \"shape\": [1], \"type\": \"int32\"}], \"output\": {\"name\": \"y\", \"shape\": [1, 4, 3]},"
        " \"from\": \"x\", \"layers\": [{\"op\": \"linear\", \"weight\": \"l0.weight\", \"bias\": \"l0.bias\"},"
        " {\"op\": \"gelu\"}, {\"op\": \"layerNorm\", \"weight\": \"norm.weight\", \"bias\": \"norm.bias\"},"
        " {\"op\": \"linear\", \"weight\": \"l1.weight\"}]}";
};

// The seeded content encoder of full shape as a "content" package taking `samples` of 16 kHz audio.
inline QvwWriter contentPackageModel(std::uint64_t seed, int samples) {
    QvwWriter w = contentModel(seed);
    const int frames = (samples - 400) / 320 + 1;
    w.meta("{\"kind\": \"content\", \"inputs\": [{\"name\": \"audio\", \"shape\": [1, " + std::to_string(samples) +
           "], \"type\": \"float32\"}], \"output\": {\"name\": \"content\", \"shape\": [1, " + std::to_string(frames) +
           ", 768]}}");
    return w;
}

} // namespace quillmora::test
