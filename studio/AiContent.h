#pragma once

// Content features (768 values per 20 ms frame, the space of the studio's own content encoder) computed by
// the optional content model of the voices folder, "ai/content.mlpackage", through the model bridge. The
// model takes a fixed number of 16 kHz samples, so long audio goes through it in windows that overlap by
// 100 frames and are cross-faded.
//
// `encode` may run on several studio workers at once: only the model call is serialised, the copying and
// cross-fading run in parallel.

#include "studio/ModelBridge.h"

#include <memory>
#include <string>
#include <vector>

namespace quillmora::studio {

class AiContent {
public:
    static constexpr int kHop = 320;     // input samples per content frame
    static constexpr int kWidth = 768;   // values per content frame
    static constexpr int kOverlap = 100; // frames shared by neighbouring windows

    AiContent();
    ~AiContent();
    AiContent(const AiContent&) = delete;
    AiContent& operator=(const AiContent&) = delete;

    bool isLoaded() const noexcept;

    // Loads `folder`/content.mlpackage through the model bridge (compiled into `cacheRoot`). On failure the
    // bridge's message, "ContentVec's model has no fixed length", or, for a window of 100 frames or fewer
    // (which leaves no step between overlapping windows), "ContentVec's model window is too short: ...";
    // a model held before stays.
    bool load(const std::string& folder, const std::string& cacheRoot, std::string& err);
    // As load, with a model already made.
    bool use(std::unique_ptr<AiModel> model, std::string& err);

    int inputSamples() const noexcept;
    int windowFrames() const noexcept;

    // Content of n samples of 16 kHz audio: frames = n / 320, frames x 768 floats frame after frame; empty on
    // failure ("ContentVec is not loaded", or "ContentVec: " + the model's message) and for n below 320.
    std::vector<float> encode(const float* samples, int n, int& frames, std::string& err) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace quillmora::studio
