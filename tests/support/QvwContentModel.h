#pragma once

// A seeded content encoder of the full shape (seven convolutions of 512 channels, twelve layers of 768 with
// a feed-forward width of 3072) written as a voice-weight file. Every large tensor reads its binary16
// elements from one shared random block at its own offset, so the file stays near 10 MB while the loaded
// network has its real size; norms and biases have their own small binary32 data.

#include "tests/support/QvwWriter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace quillmora::test {

struct ContentModelOptions {
    std::set<std::string> omit;  // tensors left out of the file
    std::string misshapen;       // a tensor written with one element too many in its first dimension
    int posKernel = 128;
};

namespace detail {

inline std::uint64_t splitmix(std::uint64_t& s) {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Uniform in [-1, 1).
inline float uniform(std::uint64_t& s) {
    return static_cast<float>(static_cast<double>(splitmix(s) >> 11) * (2.0 / 9007199254740992.0) - 1.0);
}

// Round-to-nearest binary16 bits of a small normal float (the block's values never need more).
inline std::uint16_t toHalf(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    const std::uint32_t sign = (u >> 16) & 0x8000u;
    const int exponent = static_cast<int>((u >> 23) & 0xFF) - 127 + 15;
    if (exponent <= 0)
        return static_cast<std::uint16_t>(sign);
    std::uint32_t mant = (u & 0x7FFFFFu) + 0x1000u;
    std::uint32_t e = static_cast<std::uint32_t>(exponent);
    if (mant & 0x800000u) {
        mant = 0;
        ++e;
    }
    return static_cast<std::uint16_t>(sign | (e << 10) | (mant >> 13));
}

} // namespace detail

inline QvwWriter contentModel(std::uint64_t seed, const ContentModelOptions& opt = {}) {
    // The largest tensor is the positional convolution; tensors start at different places in the block.
    const std::int64_t kBlock = 768LL * 48 * std::max(128, opt.posKernel) + 768;
    constexpr std::int64_t kSlack = 4096;
    constexpr float kScale = 0.05f;
    std::uint64_t s = seed;
    std::vector<std::uint16_t> block(static_cast<std::size_t>(kBlock + kSlack));
    for (auto& h : block)
        h = detail::toHalf(kScale * detail::uniform(s));

    QvwWriter w;
    w.meta("{\"kind\": \"content\", \"seed\": " + std::to_string(seed) + "}");
    const std::uint64_t base = w.block(block.data(), block.size() * 2);

    auto shapeOf = [&](const std::string& name, std::vector<std::int64_t> shape) {
        if (name == opt.misshapen)
            shape[0] += 1;
        return shape;
    };
    auto big = [&](const std::string& name, std::vector<std::int64_t> shape) {
        if (opt.omit.count(name))
            return;
        const std::uint64_t at = base + 2 * (detail::splitmix(s) % kSlack);
        w.addAt(name, shapeOf(name, std::move(shape)), at, "f16");
    };
    auto small = [&](const std::string& name, std::int64_t size, float centre, float spread) {
        if (opt.omit.count(name))
            return;
        const std::vector<std::int64_t> shape = shapeOf(name, {size});
        std::vector<float> v(static_cast<std::size_t>(shape[0]));
        for (float& x : v)
            x = centre + spread * detail::uniform(s);
        w.add(name, shape, v);
    };

    const std::string fe = "feature_extractor.conv_layers.";
    const int kernels[7] = {10, 3, 3, 3, 3, 2, 2};
    for (int d = 0; d < 7; ++d)
        big(fe + std::to_string(d) + ".conv.weight", {512, d == 0 ? 1 : 512, kernels[d]});
    small(fe + "0.layer_norm.weight", 512, 1.0f, 0.1f);
    small(fe + "0.layer_norm.bias", 512, 0.0f, 0.05f);
    small("feature_projection.layer_norm.weight", 512, 1.0f, 0.1f);
    small("feature_projection.layer_norm.bias", 512, 0.0f, 0.05f);
    big("feature_projection.projection.weight", {768, 512});
    small("feature_projection.projection.bias", 768, 0.0f, 0.02f);
    big("encoder.pos_conv_embed.conv.weight", {768, 48, opt.posKernel});
    small("encoder.pos_conv_embed.conv.bias", 768, 0.0f, 0.02f);
    small("encoder.layer_norm.weight", 768, 1.0f, 0.1f);
    small("encoder.layer_norm.bias", 768, 0.0f, 0.05f);
    for (int L = 0; L < 12; ++L) {
        const std::string p = "encoder.layers." + std::to_string(L);
        for (const char* proj : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
            big(p + ".attention." + proj + ".weight", {768, 768});
            small(p + ".attention." + proj + ".bias", 768, 0.0f, 0.02f);
        }
        small(p + ".layer_norm.weight", 768, 1.0f, 0.1f);
        small(p + ".layer_norm.bias", 768, 0.0f, 0.05f);
        big(p + ".feed_forward.intermediate_dense.weight", {3072, 768});
        small(p + ".feed_forward.intermediate_dense.bias", 3072, 0.0f, 0.02f);
        big(p + ".feed_forward.output_dense.weight", {768, 3072});
        small(p + ".feed_forward.output_dense.bias", 768, 0.0f, 0.02f);
        small(p + ".final_layer_norm.weight", 768, 1.0f, 0.1f);
        small(p + ".final_layer_norm.bias", 768, 0.0f, 0.05f);
    }
    return w;
}

// Writes the model to `path`; false when the file cannot be written.
inline bool writeContentModel(const std::string& path, std::uint64_t seed, const ContentModelOptions& opt = {}) {
    return contentModel(seed, opt).write(path);
}

} // namespace quillmora::test
