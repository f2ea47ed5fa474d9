#pragma once

// Turns 16 kHz mono audio into content features: 768 floats for every 320 input samples (50 frames per
// second), from the studio's own network of seven strided convolutions and twelve post-norm transformer
// layers. Audio longer than 30 s is cut into overlapping windows, encoded on several threads and joined with
// cross-fades.
//
// The encoder is loaded once and then only read: `encode` and `encodeLong` may run on any number of threads
// at once. Every tensor the network reads is looked up and its shape checked at load, so encoding never
// looks up a weight and cannot fail on a worker thread for want of one.

#include "studio/WeightFile.h"

#include <string>
#include <utility>
#include <vector>

namespace quillmora::studio {

class ContentEncoder {
public:
    static constexpr int kWidth = 768;            // content values per frame
    static constexpr int kHop = 320;              // input samples per frame
    static constexpr int kMinSamples = 400;       // shorter inputs give no frames
    static constexpr int kWindow = 480000;        // 30 s
    static constexpr int kWindowStep = 448000;    // 28 s: windows overlap by 100 frames
    static constexpr int kFadeFrames = 100;

    struct Window {
        std::vector<float> features; // frames x 768, frame-major
        int frames = 0;
    };
    using WindowList = std::vector<std::pair<int, int>>; // (start, length) in 16 kHz samples

    ContentEncoder() = default;
    ContentEncoder(const ContentEncoder&) = delete;
    ContentEncoder& operator=(const ContentEncoder&) = delete;

    // Loads the weight file. On failure `loaded()` stays false and `err` says why: the weight file's own
    // message, or the path followed by ": not a content encoder", ": missing weight <name>" or
    // ": weight <name> has the wrong shape".
    bool load(const std::string& path, std::string& err);

    bool loaded() const noexcept { return loaded_; }
    const WeightFile& weights() const noexcept { return weights_; }

    // The network on n samples; frames gets the frame count. Empty with frames 0 when n < 400 or the encoder
    // is not loaded. `threads` share each layer's work; the features do not depend on how many.
    std::vector<float> encode(const float* samples, int n, int& frames, int threads = 1) const;

    static WindowList windowsFor(int n);
    // Features of the whole input of n samples from its windows' encodings (same order), cross-faded where
    // windows overlap; frames = n / 320.
    static std::vector<float> assemble(const WindowList& windows, const std::vector<Window>& encoded, int n,
                                       int& frames);

    // `encode` up to one window's length; longer inputs window by window on up to `threads` threads, the
    // caller being one of them. An exception inside a worker (memory exhaustion) is raised again here after
    // every thread has been joined.
    std::vector<float> encodeLong(const std::vector<float>& samples, int& frames, int threads) const;

private:
    struct Layer {
        const Tensor *qW, *qB, *kW, *kB, *vW, *vB, *oW, *oB;
        const Tensor *norm1W, *norm1B;
        const Tensor *ff1W, *ff1B, *ff2W, *ff2B;
        const Tensor *norm2W, *norm2B;
    };
    struct Net {
        const Tensor* conv[7];
        const Tensor *conv0NormW, *conv0NormB;
        const Tensor *projNormW, *projNormB, *projW, *projB;
        const Tensor *posW, *posB;
        const Tensor *encNormW, *encNormB;
        Layer layers[12];
        int channels = 0;     // feature-extractor channels
        int intermediate = 0; // feed-forward width
    };

    bool bind(const std::string& path, std::string& err);

    WeightFile weights_;
    Net net_{};
    bool loaded_ = false;
};

} // namespace quillmora::studio
