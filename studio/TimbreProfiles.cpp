/*
 * Loads the singers' envelope tables and answers two questions about them: which content class a
 * frame belongs to, and what envelope a singer has for a class, pitch and loudness. Lookups
 * compute flat offsets into the tensors without bounds checks, relying on the shape checks in
 * load. Callers must therefore load first and keep singer and class within range. The squared
 * centroid lengths computed at the end of load are what classify scores with.
 */
#include "studio/TimbreProfiles.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>

namespace quillmora::studio {

namespace {

constexpr float kMinCount = 3.0f; // training frames a table row needs to be trusted

const Tensor* find(const WeightFile& f, const char* name) {
    const auto it = f.tensors.find(name);
    return it == f.tensors.end() ? nullptr : &it->second;
}

const Tensor& need(const WeightFile& f, const char* name) {
    const Tensor* t = find(f, name);
    if (t == nullptr)
        throw std::runtime_error(std::string("missing weight ") + name);
    return *t;
}

// Exactly these dimensions, each positive, and data for all of them.
bool shapeIs(const Tensor& t, std::initializer_list<std::int64_t> dims) {
    if (t.shape.size() != dims.size())
        return false;
    std::size_t count = 1;
    std::size_t i = 0;
    for (const std::int64_t d : dims) {
        // Sizes of zero or less are refused before the cast to an unsigned type, where a negative
        // one would turn huge.
        if (d <= 0 || t.shape[i++] != d)
            return false;
        count *= static_cast<std::size_t>(d);
    }
    return t.data.size() == count;
}

std::uint8_t kindOf(const std::string& word) {
    if (word == "man")
        return 1;
    if (word == "child")
        return 2;
    // An empty or unknown word also ends up here, so it does not fail the load.
    return 0;
}

} // namespace

bool TimbreProfiles::load(const std::string& path, std::string& err) {
    // Cleared first so that every failing return leaves it false, even though the singers and
    // numbers below may already have been replaced.
    loaded = false;
    if (!file.load(path, err))
        return false;

    const JsonValue& meta = file.meta;
    classes = meta.intOr("classes", 64);
    pitchLo = meta.intOr("pitchLo", 33);
    pitchW = meta.intOr("pitchW", 3);
    pitchN = meta.intOr("pitchN", 19);

    singers.clear();
    for (const JsonValue& s : meta.itemsOf("singers")) {
        SingerInfo info;
        info.name = s.stringOr("name", "");
        info.source = s.stringOr("source", "");
        info.kind = kindOf(s.stringOr("kind", ""));
        info.median = static_cast<float>(s.numberOr("median", 60.0));
        singers.push_back(std::move(info));
    }

    const Tensor* table = find(file, "table");
    const Tensor* centroids = find(file, "centroids");
    if (singers.empty() || table == nullptr || centroids == nullptr) {
        err = path + ": not a timbre profile file";
        return false;
    }

    // Every index the lookups form comes from these numbers, so they must describe the tensors exactly.
    if (classes < 1) {
        err = path + ": class count out of range";
        return false;
    }
    if (pitchW < 1 || pitchN < 1 || pitchN > kMaxPitchBands) {
        err = path + ": pitch bands out of range";
        return false;
    }
    const std::int64_t S = static_cast<std::int64_t>(singers.size());
    const std::int64_t K = classes;
    // Band 0 holds unpitched frames, so 19 pitched bands need 20 columns.
    const std::int64_t B = pitchN + 1;
    auto wrong = [&](const char* name) {
        err = path + ": weight " + name + " has the wrong shape";
        return false;
    };
    // The meta gives no content width, so the tensor's own second dimension is passed back as the
    // expected one. That still demands two dimensions, K rows, a positive width and matching data.
    if (centroids->shape.size() != 2 || !shapeIs(*centroids, {K, centroids->shape[1]}))
        return wrong("centroids");
    if (!shapeIs(*table, {S, K, B, kBins}))
        return wrong("table");
    // Counts, class_mean, slope and loud_ref may be absent; a wrong shape fails the load, while
    // absence surfaces later as an exception from envelope.
    const Tensor* counts = find(file, "counts");
    if (counts != nullptr && !shapeIs(*counts, {S, K, B}))
        return wrong("counts");
    const Tensor* classMean = find(file, "class_mean");
    if (classMean != nullptr && !shapeIs(*classMean, {S, K, kBins}))
        return wrong("class_mean");
    const Tensor* slope = find(file, "slope");
    if (slope != nullptr && !shapeIs(*slope, {S, kBins}))
        return wrong("slope");
    const Tensor* loudRef = find(file, "loud_ref");
    if (loudRef != nullptr && !shapeIs(*loudRef, {S}))
        return wrong("loud_ref");

    const auto D = static_cast<std::size_t>(centroids->shape[1]);
    centroidNorms.assign(static_cast<std::size_t>(K), 0.0f);
    for (std::size_t i = 0; i < centroidNorms.size(); ++i) {
        double sum = 0.0;
        for (std::size_t j = 0; j < D; ++j) {
            const double v = centroids->data[i * D + j];
            sum += v * v;
        }
        centroidNorms[i] = static_cast<float>(sum);
    }
    loaded = true;
    return true;
}

int TimbreProfiles::classify(const float* x) const {
    if (classes < 1)
        return 0;
    const Tensor& centroids = need(file, "centroids");
    const std::size_t D = centroids.shape.size() == 2 ? static_cast<std::size_t>(centroids.shape[1]) : 0;
    const auto K = std::min(static_cast<std::size_t>(classes), centroidNorms.size());
    int best = 0;
    double bestScore = 1e30;
    for (std::size_t i = 0; i < K; ++i) {
        const float* c = centroids.data.data() + i * D;
        double dot = 0.0;
        for (std::size_t j = 0; j < D; ++j)
            dot += static_cast<double>(c[j]) * x[j];
        // The squared distance is |x|² - 2 x·c + |c|². The first term is the same for every class,
        // so it is left out and the order is unchanged. A score that is not a number fails the
        // comparison below and cannot win.
        const double score = centroidNorms[i] - 2.0 * dot;
        if (score < bestScore) {
            bestScore = score;
            best = static_cast<int>(i);
        }
    }
    return best;
}

int TimbreProfiles::band(float hz) const noexcept {
    // Written as a negated test so that a NaN pitch also lands in band 0.
    if (!(hz > 60.0f))
        return 0;
    const float m = 12.0f * std::log2(hz / 440.0f) + 69.0f;
    // With the defaults, 440 Hz is note 69, (69 - 33) / 3 = 12, and the result is band 13. Notes
    // under pitchLo share band 1, and from note 87 upward everything shares band 19.
    const float f = std::floor((m - static_cast<float>(pitchLo)) / static_cast<float>(pitchW));
    if (f < 0.0f)
        return 1;
    // Compared as a float so that a huge pitch never meets an integer conversion it cannot fit.
    if (f >= static_cast<float>(pitchN - 1))
        return pitchN;
    return static_cast<int>(f) + 1;
}

void TimbreProfiles::envelope(int singer, int cls, float hz, float loudness, float* out) const {
    const int b = band(hz);
    const std::size_t B = static_cast<std::size_t>(pitchN) + 1;
    // Rows run by singer, then class, then band. With 64 classes and 20 bands, singer 1, class 2
    // and band 13 give group 66 and row 66 x 20 + 13 = 1333.
    const std::size_t group = static_cast<std::size_t>(classes) * static_cast<std::size_t>(singer) +
                              static_cast<std::size_t>(cls);
    const std::size_t r = group * B + static_cast<std::size_t>(b);

    const Tensor& counts = need(file, "counts");
    const float* base = nullptr;
    if (counts.data[r] >= kMinCount) {
        base = need(file, "table").data.data() + r * kBins;
    } else if (b > 0 && pitchN >= 2) {
        // A thin row borrows the nearest pitched band with enough frames, the lower one first at
        // equal distance: from band 13 the search goes 12, 14, 11, 15 and so on. Band 0 is
        // excluded, and an unpitched request skips the search entirely.
        for (int k = 1; k < pitchN && base == nullptr; ++k) {
            for (const int nb : {b - k, b + k}) {
                if (nb >= 1 && nb <= pitchN && counts.data[group * B + static_cast<std::size_t>(nb)] >= kMinCount) {
                    base = need(file, "table").data.data() + (group * B + static_cast<std::size_t>(nb)) * kBins;
                    break;
                }
            }
        }
    }
    // No band had enough frames, so the singer's mean for the class stands in; class_mean is
    // needed just in this case.
    if (base == nullptr)
        base = need(file, "class_mean").data.data() + group * kBins;

    const float* slope = need(file, "slope").data.data() + static_cast<std::size_t>(singer) * kBins;
    const float delta = loudness - need(file, "loud_ref").data[static_cast<std::size_t>(singer)];
    // At the singer's reference loudness delta is 0 and the stored envelope comes out unchanged.
    for (int i = 0; i < kBins; ++i)
        out[i] = slope[i] * delta + base[i];
}

} // namespace quillmora::studio
