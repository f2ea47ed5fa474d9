/*
 * Turns 16 kHz audio into content rows by running a fixed-length model over overlapping windows
 * and averaging the overlaps by weight. A model arrives through load or use, which share the same
 * checks; the lengths derived there set the window and step that encode relies on. The model and
 * its lengths sit in one state object, whose lock lets a single model call run at a time.
 */
#include "studio/AiContent.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

namespace quillmora::studio {

struct AiContent::State {
    std::unique_ptr<AiModel> model;
    int inputSamples = 0;
    int windowFrames = 0;
    mutable std::mutex lock; // one model call at a time
};

AiContent::AiContent() : state_(std::make_unique<State>()) {}
AiContent::~AiContent() = default;

bool AiContent::isLoaded() const noexcept { return state_->model != nullptr; }
int AiContent::inputSamples() const noexcept { return state_->inputSamples; }
int AiContent::windowFrames() const noexcept { return state_->windowFrames; }

bool AiContent::load(const std::string& folder, const std::string& cacheRoot, std::string& err) {
    std::unique_ptr<AiModel> model = loadAiModel(folder, "content", cacheRoot, err);
    return model != nullptr && use(std::move(model), err);
}

bool AiContent::use(std::unique_ptr<AiModel> model, std::string& err) {
    if (model == nullptr) {
        err = "ContentVec is not loaded";
        return false;
    }
    const int samples = model->inputDim("audio", 1);
    if (samples < 1) {
        err = "ContentVec's model has no fixed length";
        return false;
    }
    // The window is taken as one frame fewer than the hops that fit: 160000 samples would give
    // 160000 / 320 - 1 = 499 frames, so windows would advance by 399.
    const int frames = samples / kHop - 1;
    // Windows advance by their length less the overlap; without a step the encoding would never end.
    if (frames <= kOverlap) {
        err = "ContentVec's model window is too short: " + std::to_string(samples) + " samples give " +
              std::to_string(frames) + " frames, more than " + std::to_string(kOverlap) + " are needed";
        return false;
    }
    // The checks come first, so a refused model leaves the held one and its lengths as they were.
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->model = std::move(model);
    state_->inputSamples = samples;
    state_->windowFrames = frames;
    return true;
}

std::vector<float> AiContent::encode(const float* samples, int n, int& frames, std::string& err) const {
    frames = std::max(n, 0) / kHop;
    const State& s = *state_;
    if (s.model == nullptr) {
        err = "ContentVec is not loaded";
        return {};
    }
    std::vector<float> result(static_cast<std::size_t>(frames) * kWidth, 0.0f);
    // Below one hop there are no frames: the result is empty and err stays untouched, which tells
    // this case from a failure.
    if (n < kHop)
        return result;
    std::vector<float> weight(static_cast<std::size_t>(frames), 0.0f);
    std::vector<float> input(static_cast<std::size_t>(s.inputSamples));
    const int W = s.windowFrames;

    for (int c = 0; c < frames;) {
        const std::int64_t from = static_cast<std::int64_t>(c) * kHop;
        const std::int64_t to = std::min<std::int64_t>(from + s.inputSamples, n);
        // Cleared for each window, because the last one may find fewer samples than the model
        // takes and the rest must be silence, not leftovers.
        std::fill(input.begin(), input.end(), 0.0f);
        std::copy(samples + from, samples + to, input.begin());

        std::vector<float> window(static_cast<std::size_t>(W) * kWidth, 0.0f);
        std::string message;
        bool ok;
        {
            std::lock_guard<std::mutex> hold(s.lock);
            const std::vector<AiModel::Input> inputs = {{"audio", input.data(), {1, s.inputSamples}, false}};
            ok = s.model->run(inputs, "content", window.data(), window.size(), message);
        }
        if (!ok) {
            err = "ContentVec: " + message;
            return {};
        }

        const bool last = c + W >= frames;
        const int rows = std::min(frames - c, W);
        for (int i = 0; i < rows; ++i) {
            // With windows of 200 frames or more the two ramps sum to one: the first shared frame
            // weighs 100/101 in the old window and 1/101 in the new. The first window has no
            // fade-in and the last no fade-out, as nothing overlaps there.
            const float fadeIn = i < kOverlap && c > 0 ? static_cast<float>(i + 1) / 101.0f : 1.0f;
            const float w = last || i < W - kOverlap
                                ? fadeIn
                                : std::min(fadeIn, static_cast<float>(W - i) / 101.0f);
            float* row = result.data() + static_cast<std::size_t>(c + i) * kWidth;
            const float* src = window.data() + static_cast<std::size_t>(i) * kWidth;
            for (int k = 0; k < kWidth; ++k)
                row[k] += src[k] * w;
            weight[static_cast<std::size_t>(c + i)] += w;
        }
        if (last)
            break;
        c += W - kOverlap;
    }
    // Dividing by the summed weights also covers windows shorter than 200 frames, where both ramps
    // meet and the sums differ from one.
    for (int f = 0; f < frames; ++f) {
        const float w = weight[static_cast<std::size_t>(f)];
        if (w > 0.0f) {
            float* row = result.data() + static_cast<std::size_t>(f) * kWidth;
            for (int k = 0; k < kWidth; ++k)
                row[k] /= w;
        }
    }
    return result;
}

} // namespace quillmora::studio
