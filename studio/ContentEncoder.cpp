/*
 * Runs a fixed network from audio samples to content frames, and joins the results of overlapping
 * windows when the input is long. Loading resolves each weight once into net_, whose pointers lead
 * into weights_, so encoding only follows pointers and changes no member. Samples pass through
 * strided convolutions, a projection to the content width, a positional convolution and the
 * transformer layers. For long input, threads draw windows from a shared counter, write each
 * result at its window's index, and the caller blends them after joining. A load must succeed
 * first and must not overlap an encode.
 */
#include "studio/ContentEncoder.h"

#include "studio/NetworkMath.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <system_error>
#include <thread>

namespace quillmora::studio {

namespace {

// The strides multiply to 320, which is kHop; changing one would break the frame positions that
// assemble works out.
constexpr int kStrides[7] = {5, 2, 2, 2, 2, 2, 2};
constexpr int kLayers = 12;
constexpr int kHeads = 12;
// Each filter sees 768 / 16 = 48 input channels, the second dimension bind demands of the
// positional weight.
constexpr int kPosGroups = 16;
constexpr int kPosPad = 64;
constexpr float kEps = 1e-5f;
constexpr const char* kLastTensor = "encoder.layers.11.final_layer_norm.weight";

// A size of 0 or less never matches, so bind can pass 0 to reject a weight whose rank or kernel is
// unusable. The value count is checked too, because the arithmetic later reads by shape alone:
// {768, 512} needs 393216 values.
bool shapeIs(const Tensor& t, std::initializer_list<int> dims) {
    if (t.shape.size() != dims.size())
        return false;
    std::size_t count = 1;
    std::size_t i = 0;
    for (const int d : dims) {
        if (d <= 0 || t.shape[i++] != d)
            return false;
        count *= static_cast<std::size_t>(d);
    }
    return t.data.size() == count;
}

// Per-channel normalisation over time of T frames of C channels, statistics in double. Each pass walks the
// frames in memory order with a sum per channel, which adds every channel's frames in the same order as a pass
// per channel would (so the same bits), without striding across the whole window once per channel.
void normaliseChannels(float* x, int T, int C, const Tensor& weight, const Tensor& bias) {
    const auto channels = static_cast<std::size_t>(C);
    std::vector<double> sum(channels, 0.0), sq(channels, 0.0);
    for (int t = 0; t < T; ++t) {
        const float* row = x + static_cast<std::size_t>(t) * channels;
        for (std::size_t c = 0; c < channels; ++c)
            sum[c] += row[c];
    }
    std::vector<double> mean(channels);
    for (std::size_t c = 0; c < channels; ++c)
        mean[c] = sum[c] / T;
    for (int t = 0; t < T; ++t) {
        const float* row = x + static_cast<std::size_t>(t) * channels;
        for (std::size_t c = 0; c < channels; ++c) {
            const double d = row[c] - mean[c];
            sq[c] += d * d;
        }
    }
    std::vector<float> inv(channels);
    // The small term keeps a constant channel finite: its variance is 0, the factor is about 316,
    // the differences are 0, and only the bias remains. T must be above 0, which encode makes sure
    // of.
    for (std::size_t c = 0; c < channels; ++c)
        inv[c] = static_cast<float>(1.0 / std::sqrt(sq[c] / T + 1e-5));
    for (int t = 0; t < T; ++t) {
        float* row = x + static_cast<std::size_t>(t) * channels;
        for (std::size_t c = 0; c < channels; ++c)
            row[c] = static_cast<float>(row[c] - mean[c]) * inv[c] * weight.data[c] + bias.data[c];
    }
}

void addInto(std::vector<float>& x, const float* y, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        x[i] += y[i];
}

} // namespace

bool ContentEncoder::load(const std::string& path, std::string& err) {
    // Cleared first, so that after a failed reload encode returns nothing instead of following
    // pointers into replaced weights.
    loaded_ = false;
    std::string loadErr;
    const bool ok = weights_.load(path, loadErr);
    if (!ok) {
        err = loadErr;
        return false;
    }
    // A tensor of the last layer stands for the whole network here: a file without it is refused
    // with a general message before bind looks for single weights.
    if (weights_.tensors.find(kLastTensor) == weights_.tensors.end()) {
        if (err.empty())
            err = path + ": not a content encoder";
        return false;
    }
    loaded_ = bind(path, err);
    return loaded_;
}

// Resolves every tensor the network reads and checks it has the shape the network reads it as.
bool ContentEncoder::bind(const std::string& path, std::string& err) {
    const Tensor* missing = nullptr;
    std::string bad;
    // A missing weight gives null and the search goes on, so the code below needs no early exits.
    // Only the first problem is reported, and expect passes over null since find has already
    // recorded it.
    auto find = [&](const std::string& name) -> const Tensor* {
        const auto it = weights_.tensors.find(name);
        if (it != weights_.tensors.end())
            return &it->second;
        if (bad.empty()) {
            bad = name;
            err = path + ": missing weight " + name;
        }
        return missing;
    };
    auto expect = [&](const Tensor* t, const std::string& name, std::initializer_list<int> dims) {
        if (t != nullptr && !shapeIs(*t, dims) && bad.empty()) {
            bad = name;
            err = path + ": weight " + name + " has the wrong shape";
        }
    };
    // Filled locally and copied to net_ only when every check has passed. The pointers lead into
    // the map inside weights_, so they hold only while that map stays unchanged; this is also why
    // the encoder cannot be copied.
    Net n{};
    const std::string fe = "feature_extractor.conv_layers.";
    for (int d = 0; d < 7; ++d) {
        const std::string name = fe + std::to_string(d) + ".conv.weight";
        n.conv[d] = find(name);
        if (n.conv[d] == nullptr)
            continue;
        const Tensor& w = *n.conv[d];
        // The first convolution sets the channel count and all later ones must agree with it. Its
        // own input is the mono waveform, hence one input channel.
        if (d == 0 && w.shape.size() == 3)
            n.channels = w.shape[0];
        const int cin = d == 0 ? 1 : n.channels;
        // The kernel length is free, taken from the weight itself; a weight that is not
        // three-dimensional gets 0 and so fails the check.
        const int k = w.shape.size() == 3 ? w.shape[2] : 0;
        expect(n.conv[d], name, {n.channels, cin, k});
    }
    const int C = n.channels;
    auto vec = [&](const std::string& name, int size) {
        const Tensor* t = find(name);
        expect(t, name, {size});
        return t;
    };
    auto mat = [&](const std::string& name, int rows, int cols) {
        const Tensor* t = find(name);
        expect(t, name, {rows, cols});
        return t;
    };
    n.conv0NormW = vec(fe + "0.layer_norm.weight", C);
    n.conv0NormB = vec(fe + "0.layer_norm.bias", C);
    n.projNormW = vec("feature_projection.layer_norm.weight", C);
    n.projNormB = vec("feature_projection.layer_norm.bias", C);
    n.projW = mat("feature_projection.projection.weight", kWidth, C);
    n.projB = vec("feature_projection.projection.bias", kWidth);
    n.posW = find("encoder.pos_conv_embed.conv.weight");
    if (n.posW != nullptr) {
        // The padded convolution must give at least one output frame per input frame.
        const int k = n.posW->shape.size() == 3 ? n.posW->shape[2] : 0;
        // With stride 1, T frames give T + 128 - k + 1: a kernel of 129 gives exactly T and one of
        // 128 gives T + 1. A longer one would leave encode reading past the end of the result, so
        // it is turned into a 0 that fails.
        expect(n.posW, "encoder.pos_conv_embed.conv.weight",
               {kWidth, kWidth / kPosGroups, k >= 1 && k <= 2 * kPosPad + 1 ? k : 0});
    }
    n.posB = vec("encoder.pos_conv_embed.conv.bias", kWidth);
    n.encNormW = vec("encoder.layer_norm.weight", kWidth);
    n.encNormB = vec("encoder.layer_norm.bias", kWidth);
    for (int L = 0; L < kLayers; ++L) {
        const std::string p = "encoder.layers." + std::to_string(L);
        Layer& l = n.layers[L];
        l.qW = mat(p + ".attention.q_proj.weight", kWidth, kWidth);
        l.qB = vec(p + ".attention.q_proj.bias", kWidth);
        l.kW = mat(p + ".attention.k_proj.weight", kWidth, kWidth);
        l.kB = vec(p + ".attention.k_proj.bias", kWidth);
        l.vW = mat(p + ".attention.v_proj.weight", kWidth, kWidth);
        l.vB = vec(p + ".attention.v_proj.bias", kWidth);
        l.oW = mat(p + ".attention.out_proj.weight", kWidth, kWidth);
        l.oB = vec(p + ".attention.out_proj.bias", kWidth);
        l.norm1W = vec(p + ".layer_norm.weight", kWidth);
        l.norm1B = vec(p + ".layer_norm.bias", kWidth);
        const std::string ff1 = p + ".feed_forward.intermediate_dense.weight";
        l.ff1W = find(ff1);
        // Layer 0 sets the feed-forward width for all layers, because encode shares one buffer of
        // that width among them.
        if (l.ff1W != nullptr && L == 0 && l.ff1W->shape.size() == 2)
            n.intermediate = l.ff1W->shape[0];
        expect(l.ff1W, ff1, {n.intermediate, kWidth});
        l.ff1B = vec(p + ".feed_forward.intermediate_dense.bias", n.intermediate);
        l.ff2W = mat(p + ".feed_forward.output_dense.weight", kWidth, n.intermediate);
        l.ff2B = vec(p + ".feed_forward.output_dense.bias", kWidth);
        l.norm2W = vec(p + ".final_layer_norm.weight", kWidth);
        l.norm2B = vec(p + ".final_layer_norm.bias", kWidth);
    }
    if (!bad.empty())
        return false;
    net_ = n;
    return true;
}

std::vector<float> ContentEncoder::encode(const float* samples, int n, int& frames, int threads) const {
    frames = 0;
    if (!loaded_ || n < kMinSamples || samples == nullptr)
        return {};
    const Net& net = net_;
    threads = std::max(threads, 1);
    // Row-wise steps split by frames; a step's rows are computed as they would be alone.
    const auto rowsOf = [threads](int rows, const std::function<void(int, int)>& f) { forRanges(rows, threads, f); };
    // Products in blocks of a fixed number of frames, whole blocks to each thread: the library's product of a
    // block is not always bit for bit its share of a taller one, so the blocks are the same for every count.
    constexpr int kRowBlock = 512;
    // For example, 1200 rows make blocks of 512, 512 and 176 whether one thread or three take
    // them.
    const auto linearRows = [&](const float* in, int rows, int width, const Tensor& W, const Tensor* bias,
                                float* out) {
        const int O = W.shape.empty() ? 0 : W.shape[0];
        rowsOf((rows + kRowBlock - 1) / kRowBlock, [&](int first, int end) {
            for (int a = first * kRowBlock; a < std::min(rows, end * kRowBlock); a += kRowBlock)
                linear(in + static_cast<std::size_t>(a) * width, std::min(kRowBlock, rows - a), width, W, bias,
                       out + static_cast<std::size_t>(a) * O);
        });
    };
    const auto geluRows = [&](float* x, int rows, int width) {
        rowsOf(rows, [&](int a, int b) {
            gelu(x + static_cast<std::size_t>(a) * width, static_cast<std::size_t>(b - a) * width);
        });
    };
    const auto normRows = [&](float* x, int rows, int width, const Tensor& g, const Tensor& b) {
        rowsOf(rows, [&](int r0, int r1) {
            layerNorm(x + static_cast<std::size_t>(r0) * width, r1 - r0, width, g, b, kEps);
        });
    };

    // Feature extractor: seven strided convolutions, the first one's output normalised per channel.
    std::vector<float> cur(samples, samples + n);
    // The waveform enters as n frames of one channel.
    int T = n;
    int channels = 1;
    for (int d = 0; d < 7; ++d) {
        int outT = 0;
        // The extractor's convolutions have no bias, padding or groups, so each one shortens the
        // sequence by its stride and kernel.
        std::vector<float> y =
            conv1d(cur.data(), T, channels, *net.conv[d], nullptr, kStrides[d], 0, 1, outT, threads);
        // Leaves before normaliseChannels would divide by a frame count of 0; frames is still 0
        // then.
        if (outT <= 0)
            return {};
        channels = net.channels;
        if (d == 0)
            normaliseChannels(y.data(), outT, channels, *net.conv0NormW, *net.conv0NormB);
        geluRows(y.data(), outT, channels);
        cur = std::move(y);
        T = outT;
    }

    const auto size = static_cast<std::size_t>(T) * kWidth;
    // Normalised while still at the extractor's width, since these weights have one value per
    // extractor channel; the projection then widens each frame to 768.
    normRows(cur.data(), T, channels, *net.projNormW, *net.projNormB);
    std::vector<float> x(size);
    linearRows(cur.data(), T, channels, *net.projW, net.projB, x.data());
    cur = {};

    {
        int posT = 0;
        std::vector<float> pos =
            conv1d(x.data(), T, kWidth, *net.posW, net.posB, 1, kPosPad, kPosGroups, posT, threads);
        geluRows(pos.data(), T, kWidth); // only the first T frames count
        // The size covers T frames, so a surplus frame from an even kernel is left out.
        addInto(x, pos.data(), size);
    }
    normRows(x.data(), T, kWidth, *net.encNormW, *net.encNormB);

    // Work buffers shared by all layers, which run strictly one after another; x alone carries the
    // result from layer to layer.
    std::vector<float> q(size), k(size), v(size), a(size);
    std::vector<float> h(static_cast<std::size_t>(T) * net.intermediate);
    for (const Layer& l : net.layers) {
        linearRows(x.data(), T, kWidth, *l.qW, l.qB, q.data());
        linearRows(x.data(), T, kWidth, *l.kW, l.kB, k.data());
        linearRows(x.data(), T, kWidth, *l.vW, l.vB, v.data());
        // Twelve heads of 768 / 12 = 64 values each. This is the only step of a layer in which
        // frames influence one another; the others treat each frame alone.
        attention(q.data(), k.data(), v.data(), a.data(), T, kWidth, kHeads, threads);
        // The queries have been used by now, so q takes the output that is added back to x.
        linearRows(a.data(), T, kWidth, *l.oW, l.oB, q.data());
        addInto(x, q.data(), size);
        // Each half of a layer adds its result to x and then normalises the sum. The weights
        // belong to this order, so normalising before the add would give other features.
        normRows(x.data(), T, kWidth, *l.norm1W, *l.norm1B);
        linearRows(x.data(), T, kWidth, *l.ff1W, l.ff1B, h.data());
        geluRows(h.data(), T, net.intermediate);
        linearRows(h.data(), T, net.intermediate, *l.ff2W, l.ff2B, q.data());
        addInto(x, q.data(), size);
        normRows(x.data(), T, kWidth, *l.norm2W, *l.norm2B);
    }
    frames = T;
    return x;
}

// For 960000 samples the windows are (0, 480000), (448000, 480000) and (896000, 64000). Another
// window is added only when the last one was full and ended short of n, so each later window is
// longer than the 32000-sample overlap and well above kMinSamples.
ContentEncoder::WindowList ContentEncoder::windowsFor(int n) {
    WindowList w;
    if (n <= 0)
        return w;
    w.emplace_back(0, std::min(n, kWindow));
    while (static_cast<long>(w.back().first) + w.back().second < n) {
        const int start = w.back().first + kWindowStep;
        w.emplace_back(start, std::min(n - start, kWindow));
    }
    return w;
}

std::vector<float> ContentEncoder::assemble(const WindowList& windows, const std::vector<Window>& encoded, int n,
                                            int& frames) {
    const int count = n > 0 ? n / kHop : 0;
    // The count comes from the input length, not from the encodings; a frame that no encoding
    // reaches keeps its zeros.
    frames = count;
    std::vector<float> out(static_cast<std::size_t>(count) * kWidth, 0.0f);
    // Accumulated in double, so a frame that one window alone covers comes back exactly as encoded.
    std::vector<double> acc(kWidth);
    const std::size_t used = std::min(windows.size(), encoded.size());
    for (int f = 0; f < count; ++f) {
        std::fill(acc.begin(), acc.end(), 0.0);
        double weight = 0.0;
        for (std::size_t i = 0; i < used; ++i) {
            const auto [start, length] = windows[i];
            const Window& e = encoded[i];
            // Takes the smaller of the stated frame count and what the vector holds, so a window
            // that encoded to nothing adds nothing and no read passes its end.
            const int b = std::min<long>(e.frames, static_cast<long>(e.features.size() / kWidth));
            // Exact because window starts are multiples of kHop: the second window begins at
            // 448000 / 320 = frame 1400.
            const int d = start / kHop;
            const int j = f - d;
            if (b <= 0 || j < 0 || j >= b)
                continue;
            float w = 1.0f;
            // The fade-in rises from 1/101 to 100/101 and never reaches 0, so a frame with only
            // one window still has a weight to divide by. The first window has no neighbour before
            // it and starts at full weight.
            if (start > 0 && j < kFadeFrames)
                w = static_cast<float>(j + 1) / 101.0f;
            // The fade-out counts back from the frames really encoded and is left out for a window
            // that reaches the end of the input. The smaller weight wins where a short window has
            // both fades.
            if (static_cast<long>(start) + length < n && j >= b - kFadeFrames)
                w = std::min(w, static_cast<float>(b - j) / 101.0f);
            const float* src = e.features.data() + static_cast<std::size_t>(j) * kWidth;
            for (int c = 0; c < kWidth; ++c)
                acc[c] += static_cast<double>(w) * src[c];
            weight += w;
        }
        // Dividing by the sum means the two fades need not add up to 1. If the first window gave
        // 1499 frames, frame 1400 weighs 99/101 there and 1/101 in the second, so the result is 99
        // parts to 1 out of 100.
        if (weight > 0.0) {
            float* dst = out.data() + static_cast<std::size_t>(f) * kWidth;
            for (int c = 0; c < kWidth; ++c)
                dst[c] = static_cast<float>(acc[c] / weight);
        }
    }
    return out;
}

std::vector<float> ContentEncoder::encodeLong(const std::vector<float>& samples, int& frames, int threads) const {
    // The length is held to the largest int, because windows and frames are counted in int.
    const int n = static_cast<int>(std::min<std::size_t>(samples.size(), 0x7FFFFFFF));
    if (n <= kWindow)
        return encode(samples.data(), n, frames, threads);

    const WindowList windows = windowsFor(n);
    std::vector<Window> encoded(windows.size());
    // Each thread draws the next index from here, so a window is encoded once and a slow one does
    // not hold up the rest.
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr failure;
    std::mutex failureLock;

    // With 8 threads and 3 windows, 3 workers run and each encode gets 8 / 3 = 2 threads. A thread
    // count below 1 leaves the caller working alone.
    const int workers = threads > 0 ? std::min<int>(threads, static_cast<int>(windows.size())) : 1;
    // Fewer windows than threads: the windows share the rest out among their layers.
    const int inner = std::max(1, std::max(threads, 1) / workers);

    auto work = [&] {
        try {
            for (std::size_t i = next.fetch_add(1); i < windows.size() && !failed.load(); i = next.fetch_add(1)) {
                Window& w = encoded[i];
                w.features = encode(samples.data() + windows[i].first, windows[i].second, w.frames, inner);
            }
        } catch (...) {
            // An exception leaving a thread's function would end the process, so it is kept here.
            // The first one wins, and the flag stops the other threads from drawing more windows.
            const std::lock_guard<std::mutex> lock(failureLock);
            if (!failure)
                failure = std::current_exception();
            failed.store(true);
        }
    };

    std::vector<std::thread> pool;
    // Reserved before any thread starts: if the vector had to grow later and ran out of memory,
    // destroying threads that are not joined would end the process.
    pool.reserve(static_cast<std::size_t>(workers - 1));
    for (int i = 1; i < workers; ++i) {
        try {
            pool.emplace_back(work);
        } catch (const std::system_error&) {
            break; // fewer threads than asked: the others take the remaining windows
        }
    }
    work();
    // The threads use this function's locals by reference, so all must have ended before it
    // returns or throws. After the joins, failure and the encodings can be read without the lock.
    for (std::thread& t : pool)
        t.join();
    if (failure)
        std::rethrow_exception(failure);
    return assemble(windows, encoded, n, frames);
}

} // namespace quillmora::studio
