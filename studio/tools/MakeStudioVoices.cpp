// Makes the STUDIO voice files a user needs, from nothing outside this program: the content encoder
// "content.qvw" (a seeded network of the encoder's shape, compact where the shape allows) and the timbre
// profiles "profiles.qvw", learned from the development singers: each sings a line across its section's
// range, its audio is encoded into content frames, the frames of all singers are clustered into classes, and
// every singer's spectral envelopes are averaged per class and pitch band with a loudness slope.
//
// Usage: quillmora-make-studio-voices <folder>. Every run writes the same bytes. The files are written under
// temporary names and renamed into place, so a folder never holds half a file.

#include "analysis/PitchTracker.h"
#include "studio/ContentEncoder.h"
#include "studio/MelSpectrum.h"
#include "studio/NetworkMath.h"
#include "studio/Resample.h"
#include "studio/TimbreProfiles.h"
#include "studio/VoiceShaping.h"
#include "studio/WeightFileWriter.h"
#include "voices/DemoVocal.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace quillmora;

// Every content frame is kWidth floats. The shared content vector, the centroids and all index
// arithmetic below rest on that stride, so the encoder's output must have this width too.
constexpr int kWidth = 768;
constexpr int kChannels = 64;     // feature-extractor channels
constexpr int kFeedForward = 768; // feed-forward width
constexpr int kPosKernel = 32;
constexpr int kClasses = 64;
constexpr int kBands = 19;
constexpr int kMel = 128;
constexpr double kRate = 44100.0;
constexpr float kSilentDb = -60.0f; // frames below this level teach nothing
// A band whose mean over a singer's line stays this far (natural log of amplitude; 30 dB) below the line's
// strongest band was never really sung by the singer, only grazed by its noise: the profile marks it
// unmeasured rather than teaching the render to pull a voice's air down to that level.
constexpr double kMeasuredRange = 30.0 / 8.685889638;

// ---- seeded numbers, half precision and writing files ------------------------------------------------

std::uint64_t splitmix(std::uint64_t& s) {
    // Each call moves the caller's state on by one step, so a value depends on how many draws came
    // before it. Adding, removing or reordering a draw changes every later value made from the
    // same state.
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Uniform in [-1, 1).
double uniform(std::uint64_t& s) { return static_cast<double>(splitmix(s) >> 11) * (2.0 / 9007199254740992.0) - 1.0; }

// Converts by moving the exponent from bias 127 to bias 15 and rounding the mantissa from 23 bits
// to 10. 1.0f has exponent 127, which becomes 15, and a zero mantissa, giving 0x3C00. There is no
// branch for values too large for binary16; the weights made here stay below 0.55, the amplitude
// for a fan-in of 10.
std::uint16_t toHalf(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    const std::uint32_t sign = (u >> 16) & 0x8000u;
    const int exponent = static_cast<int>((u >> 23) & 0xFF) - 127 + 15;
    // Magnitudes below 2^-14 become a zero that keeps its sign; no subnormal halves are produced.
    if (exponent <= 0)
        return static_cast<std::uint16_t>(sign);
    // 0x1000 is half of the lowest mantissa bit that survives the shift by 13, so the shift rounds
    // to nearest, ties away from zero.
    std::uint32_t mant = (u & 0x7FFFFFu) + 0x1000u;
    auto e = static_cast<std::uint32_t>(exponent);
    // Rounding can carry out of the mantissa: for the largest float below 2.0, 0x7FFFFF + 0x1000
    // sets bit 23, so the mantissa becomes 0 and the exponent goes from 15 to 16, which is exactly
    // 2.0 (0x4000).
    if (mant & 0x800000u) {
        mant = 0;
        ++e;
    }
    return static_cast<std::uint16_t>(sign | (e << 10) | (mant >> 13));
}

// Written beside the target and renamed into place, so that a run cut short never leaves a half file.
bool writeInPlace(const studio::WeightFileWriter& w, const fs::path& path) {
    // The temporary file lies in the same folder as the target, so the rename stays within one
    // file system. When writing reports failure, the function returns before the rename and an
    // earlier file under the final name stays as it was.
    const fs::path tmp = path.string() + ".tmp";
    if (!w.write(tmp.string()))
        return false;
    // With an error code the rename reports failure through the return value instead of throwing.
    std::error_code ec;
    fs::rename(tmp, path, ec);
    return !ec;
}

// ---- the content encoder --------------------------------------------------------------------------------

// A seeded network of the encoder's shape. Its large weights read binary16 values at their own offsets of a
// few shared random blocks, one per fan-in, each scaled so that a layer keeps the size of what it is given;
// the file stays a few megabytes while the loaded network has its full size.
bool writeContentEncoder(const fs::path& path) {
    // One state feeds the blocks, the offsets drawn in big and the values drawn in small, so the
    // order of the statements below is part of what fixes the bytes of the file.
    std::uint64_t s = 0x51ed0c0de5ull;
    studio::WeightFileWriter w;
    w.meta("{\"kind\": \"content\", \"made by\": \"quillmora-make-studio-voices\", \"version\": 1}");
    // Spare values at the end of every block. A tensor may start up to 4095 values in and still
    // end inside: the first block has 640 + 4096 = 4736 values, and the last one a tensor can read
    // is 4095 + 639 = 4734.
    constexpr std::int64_t kSlack = 4096;
    auto makeBlock = [&](std::int64_t size, double fanIn) {
        // Uniform values in [-a, a) have variance a * a / 3, which this makes 1 / fanIn, so a sum
        // over fanIn inputs keeps their variance. For a fan-in of 768, a is sqrt(3 / 768) =
        // 0.0625.
        const double a = std::sqrt(3.0 / fanIn);
        std::vector<std::uint16_t> b(static_cast<std::size_t>(size + kSlack));
        for (auto& h : b)
            h = toHalf(static_cast<float>(a * uniform(s)));
        // The writer copies the values into its data area, so the local vector may go; what comes
        // back is a byte offset, not a count of values.
        return w.block(b.data(), b.size() * 2);
    };
    const std::uint64_t conv0 = makeBlock(kChannels * 10, 10.0);
    // Sized for the largest of the later convolutions, 64 x 64 x 3; those with a kernel of 2 need
    // only 8192 of the 12288 values.
    const std::uint64_t conv = makeBlock(kChannels * kChannels * 3, kChannels * 3.0);
    const std::uint64_t proj = makeBlock(kWidth * kChannels, kChannels);
    const std::uint64_t pos = makeBlock(kWidth * 48 * kPosKernel, 48.0 * kPosKernel);
    // Serves both the attention matrices and the first feed-forward matrix. They can share a block
    // because both take kWidth inputs and so need the same scale; the max keeps it large enough
    // for whichever has more outputs.
    const std::uint64_t wide = makeBlock(kWidth * std::max(kWidth, kFeedForward), kWidth);
    const std::uint64_t ff2 = makeBlock(kWidth * kFeedForward, kFeedForward);
    // Adds only a header entry, no data. The drawn start is counted in values and doubled into
    // bytes, as a binary16 value takes two, so tensors on one block read overlapping but usually
    // shifted stretches of it.
    auto big = [&](const std::string& name, std::vector<std::int64_t> shape, std::uint64_t base) {
        w.addAt(name, shape, base + 2 * (splitmix(s) % kSlack), "f16");
    };
    // One-dimensional tensors get binary32 data of their own, uniform in centre ± spread: a norm
    // weight with 1.0 and 0.1 lies between 0.9 and 1.1.
    auto small = [&](const std::string& name, std::int64_t size, double centre, double spread) {
        std::vector<float> v(static_cast<std::size_t>(size));
        for (float& x : v)
            x = static_cast<float>(centre + spread * uniform(s));
        w.add(name, {size}, v);
    };
    const std::string fe = "feature_extractor.conv_layers.";
    const int kernels[7] = {10, 3, 3, 3, 3, 2, 2};
    // The first layer reads a single input channel, the audio itself, and has its own block
    // because its fan-in is 10 instead of 192.
    for (int d = 0; d < 7; ++d)
        big(fe + std::to_string(d) + ".conv.weight", {kChannels, d == 0 ? 1 : kChannels, kernels[d]},
            d == 0 ? conv0 : conv);
    small(fe + "0.layer_norm.weight", kChannels, 1.0, 0.1);
    small(fe + "0.layer_norm.bias", kChannels, 0.0, 0.05);
    small("feature_projection.layer_norm.weight", kChannels, 1.0, 0.1);
    small("feature_projection.layer_norm.bias", kChannels, 0.0, 0.05);
    big("feature_projection.projection.weight", {kWidth, kChannels}, proj);
    small("feature_projection.projection.bias", kWidth, 0.0, 0.02);
    big("encoder.pos_conv_embed.conv.weight", {kWidth, 48, kPosKernel}, pos);
    small("encoder.pos_conv_embed.conv.bias", kWidth, 0.0, 0.02);
    small("encoder.layer_norm.weight", kWidth, 1.0, 0.1);
    small("encoder.layer_norm.bias", kWidth, 0.0, 0.05);
    // Weight shapes are given outputs first, so intermediate_dense is {kFeedForward, kWidth} and
    // output_dense the reverse. The two widths are equal now, which would hide a swap until one of
    // them changes.
    for (int L = 0; L < 12; ++L) {
        const std::string p = "encoder.layers." + std::to_string(L);
        for (const char* name : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
            big(p + ".attention." + name + ".weight", {kWidth, kWidth}, wide);
            small(p + ".attention." + name + ".bias", kWidth, 0.0, 0.02);
        }
        small(p + ".layer_norm.weight", kWidth, 1.0, 0.1);
        small(p + ".layer_norm.bias", kWidth, 0.0, 0.05);
        big(p + ".feed_forward.intermediate_dense.weight", {kFeedForward, kWidth}, wide);
        small(p + ".feed_forward.intermediate_dense.bias", kFeedForward, 0.0, 0.02);
        big(p + ".feed_forward.output_dense.weight", {kWidth, kFeedForward}, ff2);
        small(p + ".feed_forward.output_dense.bias", kWidth, 0.0, 0.02);
        small(p + ".final_layer_norm.weight", kWidth, 1.0, 0.1);
        small(p + ".final_layer_norm.bias", kWidth, 0.0, 0.05);
    }
    return writeInPlace(w, path);
}

// ---- the development singers' lines ---------------------------------------------------------------------

struct DevSinger {
    const char* name;
    int section;   // 0 sopranos .. 3 basses
    int low, high; // MIDI range sung
    std::uint64_t seed;
};

// A singer's place in this array is its index in the medians, in the first dimension of every
// profile tensor and in the metadata, so all of them follow a change of order. low must be less
// than high, since analyse takes a remainder by twice their difference.
constexpr DevSinger kSingers[] = {
    {"dev_soprano_1", 0, 60, 79, 1101}, {"dev_soprano_2", 0, 62, 81, 1102}, {"dev_alto_1", 1, 53, 72, 1201},
    {"dev_alto_2", 1, 55, 74, 1202},    {"dev_tenor_1", 2, 48, 67, 1301},   {"dev_tenor_2", 2, 50, 69, 1302},
    {"dev_bass_1", 3, 40, 60, 1401},    {"dev_bass_2", 3, 41, 62, 1402},
};

constexpr const char* kLyrics =
    "we sing of light and morning, the rain upon the sea, a quiet road is calling, it calls to you and me; "
    "over hills the evening, under stars we stay, all our voices ringing, carry us away";

// Everything here runs at the mel frame rate, 44100 / 512 or about 86 frames a second. Content
// frames come at 50 a second, so content holds indices, and neighbouring frames often share one.
struct Frames {
    std::vector<float> env;     // kMel per frame, frame after frame
    std::vector<float> levels;  // dB per frame
    std::vector<float> f0;      // Hz per frame
    std::vector<int> content;   // index into the shared content frames
};

// The window is centred on sample i * hop, and the sum is divided by the full window even where
// the audio covers only part of it. At i = 0 a window of 2048 holds 1024 samples, so a constant
// signal of 1 reads sqrt(0.5) = 0.71 there.
std::vector<float> rmsEnvelope(const std::vector<float>& x, int window, int hop, int count) {
    std::vector<float> out(static_cast<std::size_t>(count));
    const auto n = static_cast<std::int64_t>(x.size());
    for (int i = 0; i < count; ++i) {
        const std::int64_t start = static_cast<std::int64_t>(i) * hop - window / 2;
        double sq = 0.0;
        for (std::int64_t k = std::max<std::int64_t>(start, 0); k < std::min<std::int64_t>(start + window, n); ++k)
            sq += static_cast<double>(x[static_cast<std::size_t>(k)]) * x[static_cast<std::size_t>(k)];
        out[static_cast<std::size_t>(i)] = static_cast<float>(std::sqrt(sq / window));
    }
    return out;
}

// One singer's line analysed as the render analyses a guide; its content frames are appended to `content`.
Frames analyse(const DevSinger& singer, const studio::ContentEncoder& encoder, std::vector<float>& content,
               float& median) {
    DemoVocalSpec spec;
    spec.lyrics = kLyrics;
    spec.section = singer.section;
    spec.seed = singer.seed;
    spec.syllableSeconds = 0.42;
    // Leaves only the 64 notes pushed below in the line.
    spec.notes.clear();
    // A walk over the range that visits every note up and down.
    const int span = singer.high - singer.low;
    // The walk repeats every 2 * span notes. For 60 to 79 the span is 19: k = 19 gives 79, k = 20
    // gives 78, k = 37 gives 61 and k = 38 is back at 60. The widest span, 21, needs 42 notes for
    // a full turn, so 64 cover every singer's range.
    for (int k = 0; k < 64; ++k) {
        const int p = k % (2 * span);
        spec.notes.push_back({singer.low + (p <= span ? p : 2 * span - p)});
    }
    const DemoVocal vocal = renderDemoVocal(spec, kRate);

    Frames f;
    int frames = 0;
    // The frame count set here sizes every per-frame array that follows; pitch, level and content
    // are all resampled or computed to match it.
    const std::vector<float> mel = studio::melSpectrum(vocal.audio, frames);
    std::vector<float> track, clarity;
    trackPitch(vocal.audio, kRate, track, clarity);
    f.f0.assign(static_cast<std::size_t>(frames), 0.0f);
    // The pitch track has one value every 0.01 s, so the nearest value is looked up by time: frame
    // 100 is at 1.161 s and takes entry 116. Frames past the end take the last entry, and with an
    // empty track all pitches stay 0.
    for (int i = 0; i < frames && !track.empty(); ++i) {
        const auto at = static_cast<long>(std::nearbyint((512.0 * i / kRate) / 0.01));
        f.f0[static_cast<std::size_t>(i)] = track[static_cast<std::size_t>(std::clamp<long>(at, 0, static_cast<long>(track.size()) - 1))];
    }
    const std::vector<float> env = studio::spectralEnvelope(mel, f.f0, frames);
    const std::vector<float> rms = rmsEnvelope(vocal.audio, 2048, 512, frames);
    f.levels.resize(static_cast<std::size_t>(frames));
    // The small term keeps the logarithm finite: digital silence comes out at -120 dB, well below
    // kSilentDb.
    for (int i = 0; i < frames; ++i)
        f.levels[static_cast<std::size_t>(i)] = static_cast<float>(20.0 * std::log10(rms[static_cast<std::size_t>(i)] + 1e-6));
    f.env.resize(static_cast<std::size_t>(frames) * kMel);
    // Turns the envelope from one band after another into one frame after another, the order in
    // which writeProfiles reads it.
    for (int i = 0; i < frames; ++i)
        for (int b = 0; b < kMel; ++b)
            f.env[static_cast<std::size_t>(i) * kMel + b] = env[static_cast<std::size_t>(b) * frames + i];

    int contentFrames = 0;
    const std::vector<float> c = encoder.encodeLong(studio::resample(vocal.audio, kRate, 16000.0), contentFrames, 1);
    // Taken before the insert, so it is the number of frames earlier singers left there and the
    // index of this singer's first one.
    const int first = static_cast<int>(content.size() / kWidth);
    content.insert(content.end(), c.begin(), c.end());
    f.content.resize(static_cast<std::size_t>(frames));
    for (int i = 0; i < frames; ++i) {
        // Finds the nearest content frame by time: mel frame 100 is at 1.161 s, times 50 is 58.05,
        // so it takes content frame 58. The inner max keeps the clamp's upper bound from falling
        // below 0 when no content frames came back.
        const long at = std::lround(512.0 * i / kRate * 50.0);
        f.content[static_cast<std::size_t>(i)] = first + static_cast<int>(std::clamp<long>(at, 0, std::max(contentFrames - 1, 0)));
    }

    std::vector<float> notes;
    // Only frames with a pitch above 30 Hz count, which leaves out those stored as 0. Pitches
    // become fractional MIDI notes, with 440 Hz as 69.
    for (float hz : f.f0)
        if (hz > 30.0f)
            notes.push_back(static_cast<float>(69.0 + 12.0 * std::log2(hz / 440.0)));
    // The value for a line in which no pitch was found.
    median = 60.0f;
    if (!notes.empty()) {
        // Places just the middle element correctly, without a full sort; for an even count it is
        // the upper of the two middle notes.
        std::nth_element(notes.begin(), notes.begin() + static_cast<std::ptrdiff_t>(notes.size() / 2), notes.end());
        median = notes[notes.size() / 2];
    }
    return f;
}

// ---- clustering -----------------------------------------------------------------------------------------

double distance(const float* a, const float* b) {
    // Returns the squared distance, which is the weight k-means++ needs, so no root is taken.
    double d = 0.0;
    for (int i = 0; i < kWidth; ++i) {
        const double x = static_cast<double>(a[i]) - b[i];
        d += x * x;
    }
    return d;
}

// k-means over the content frames: seeded k-means++ starts, then Lloyd's iterations.
std::vector<float> cluster(const std::vector<float>& content, const std::vector<int>& used) {
    std::uint64_t s = 0xc1a55e5ull;
    const std::size_t n = used.size();
    std::vector<float> centroids(static_cast<std::size_t>(kClasses) * kWidth, 0.0f);
    // Maps a position in `used` to the frame's values in `content`. All loops below count
    // positions in `used`, whose size must be at least 1 for the remainder that picks the first
    // start.
    auto row = [&](std::size_t i) { return content.data() + static_cast<std::size_t>(used[i]) * kWidth; };
    std::vector<double> nearest(n, 1e300);
    std::size_t pick = splitmix(s) % n;
    for (int k = 0; k < kClasses; ++k) {
        std::copy_n(row(pick), kWidth, centroids.begin() + static_cast<std::ptrdiff_t>(k) * kWidth);
        double total = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            // Only the newest centroid is compared, because nearest already holds the smallest
            // distance to the earlier ones; 1e300 gives way to the first real distance.
            nearest[i] = std::min(nearest[i], distance(row(i), centroids.data() + static_cast<std::size_t>(k) * kWidth));
            total += nearest[i];
        }
        // Draws the next start with a chance proportional to its squared distance. With distances
        // 4, 0, 12 and a draw of 0.5 the target is 8; it falls to 4, stays at 4, then reaches -8,
        // so the third frame is picked. Frames equal to a centroid weigh nothing.
        double target = (uniform(s) * 0.5 + 0.5) * total;
        // Used when rounding leaves the target slightly above zero after the whole walk.
        pick = n - 1;
        for (std::size_t i = 0; i < n; ++i) {
            target -= nearest[i];
            if (target <= 0.0) {
                pick = i;
                break;
            }
        }
    }
    std::vector<int> assigned(n, 0);
    constexpr std::size_t kRows = 1024;
    std::vector<float> block(kRows * kWidth), dots(kRows * kClasses), norms(kClasses);
    // The count is fixed, with no test for convergence.
    for (int iteration = 0; iteration < 15; ++iteration) {
        // Nearest centroid by |c|^2 - 2 x.c, the products a block of frames at a time.
        for (int k = 0; k < kClasses; ++k) {
            // The frame's own |x|^2 is the same for every centroid, so leaving it out of the score
            // does not change which one is nearest.
            double sq = 0.0;
            for (int d = 0; d < kWidth; ++d)
                sq += static_cast<double>(centroids[static_cast<std::size_t>(k) * kWidth + d]) *
                      centroids[static_cast<std::size_t>(k) * kWidth + d];
            norms[static_cast<std::size_t>(k)] = static_cast<float>(sq);
        }
        for (std::size_t b0 = 0; b0 < n; b0 += kRows) {
            const std::size_t rows = std::min(kRows, n - b0);
            // The chosen frames may lie apart in `content`; copying them makes the dense matrix
            // the product works on. The last block may have fewer than kRows rows.
            for (std::size_t i = 0; i < rows; ++i)
                std::copy_n(row(b0 + i), kWidth, block.begin() + static_cast<std::ptrdiff_t>(i * kWidth));
            studio::matmul(block.data(), centroids.data(), dots.data(), static_cast<int>(rows), kClasses, kWidth, true,
                           1.0f, 0.0f);
            for (std::size_t i = 0; i < rows; ++i) {
                // The strict comparison gives a tie to the lower class number, as classify in
                // writeProfiles does.
                float best = 3e38f;
                for (int k = 0; k < kClasses; ++k) {
                    const float score = norms[static_cast<std::size_t>(k)] - 2.0f * dots[i * kClasses + static_cast<std::size_t>(k)];
                    if (score < best) {
                        best = score;
                        assigned[b0 + i] = k;
                    }
                }
            }
        }
        std::vector<double> sums(static_cast<std::size_t>(kClasses) * kWidth, 0.0);
        std::vector<int> counts(kClasses, 0);
        for (std::size_t i = 0; i < n; ++i) {
            ++counts[static_cast<std::size_t>(assigned[i])];
            for (int d = 0; d < kWidth; ++d)
                sums[static_cast<std::size_t>(assigned[i]) * kWidth + d] += row(i)[d];
        }
        // A class that received no frames keeps its previous centroid, which also avoids a
        // division by zero.
        for (int k = 0; k < kClasses; ++k)
            if (counts[static_cast<std::size_t>(k)] > 0)
                for (int d = 0; d < kWidth; ++d)
                    centroids[static_cast<std::size_t>(k) * kWidth + d] =
                        static_cast<float>(sums[static_cast<std::size_t>(k) * kWidth + d] / counts[static_cast<std::size_t>(k)]);
    }
    return centroids;
}

// ---- the profiles ---------------------------------------------------------------------------------------

bool writeProfiles(const fs::path& path, const studio::ContentEncoder& encoder) {
    // Works in three stages: analyse every singer, cluster their content frames together so that a
    // class means the same for all of them, then average each singer's envelopes within those
    // classes. The learned tensors are written only once every singer has succeeded.
    const int S = static_cast<int>(std::size(kSingers));
    std::vector<float> content;
    std::vector<Frames> lines;
    std::vector<float> medians(static_cast<std::size_t>(S));
    // `content` may move in memory as it grows, which is harmless because each Frames keeps
    // indices into it and no pointers.
    for (int si = 0; si < S; ++si) {
        lines.push_back(analyse(kSingers[si], encoder, content, medians[static_cast<std::size_t>(si)]));
        std::printf("  %s: %zu frames, median note %.1f\n", kSingers[si].name, lines.back().levels.size(),
                    static_cast<double>(medians[static_cast<std::size_t>(si)]));
    }
    if (content.empty())
        return false;
    std::vector<int> used;
    for (const Frames& f : lines)
        for (std::size_t i = 0; i < f.levels.size(); ++i)
            if (f.levels[i] > kSilentDb)
                used.push_back(f.content[i]);
    // Several mel frames point to the same content frame, which would otherwise weigh more than
    // once in the clustering. The sort is needed because unique removes only equal neighbours.
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    // Too few distinct frames to give each of the 64 classes a start of its own.
    if (used.size() < static_cast<std::size_t>(kClasses))
        return false;
    const std::vector<float> centroids = cluster(content, used);

    // Classes as the render will find them, by the profiles' own rule.
    studio::TimbreProfiles rule;
    std::vector<float> norms(kClasses);
    for (int k = 0; k < kClasses; ++k) {
        double sq = 0.0;
        for (int d = 0; d < kWidth; ++d)
            sq += static_cast<double>(centroids[static_cast<std::size_t>(k) * kWidth + d]) * centroids[static_cast<std::size_t>(k) * kWidth + d];
        norms[static_cast<std::size_t>(k)] = static_cast<float>(sq);
    }
    // Assigns anew rather than reusing the assignments from cluster, which were made before the
    // centroids' last update and cover only one entry per content frame.
    auto classify = [&](const float* x) {
        double best = 1e30;
        int cls = 0;
        for (int k = 0; k < kClasses; ++k) {
            double dot = 0.0;
            for (int d = 0; d < kWidth; ++d)
                dot += static_cast<double>(centroids[static_cast<std::size_t>(k) * kWidth + d]) * x[d];
            const double score = norms[static_cast<std::size_t>(k)] - 2.0 * dot;
            if (score < best) {
                best = score;
                cls = k;
            }
        }
        return cls;
    };

    // Each class has 20 rows, one more than kBands, and the results of rule.band index them
    // directly, so they must stay within 0 to 19.
    const int B = kBands + 1;
    // Rows run by singer, then class, then band: 8 x 64 x 20 = 10240 rows of 128 values, about 5
    // MB as floats.
    const std::size_t rows = static_cast<std::size_t>(S) * kClasses * B;
    std::vector<float> table(rows * kMel, 0.0f), counts(rows, 0.0f);
    std::vector<float> classMean(static_cast<std::size_t>(S) * kClasses * kMel, 0.0f);
    std::vector<float> slope(static_cast<std::size_t>(S) * kMel, 0.0f), loudRef(static_cast<std::size_t>(S), 0.0f);
    for (int si = 0; si < S; ++si) {
        const Frames& f = lines[static_cast<std::size_t>(si)];
        // A class of -1 marks a silent frame; every later loop skips it, so its band of 0 is never
        // read.
        std::vector<int> cls(f.levels.size(), -1), band(f.levels.size(), 0);
        double levelSum = 0.0;
        int n = 0;
        for (std::size_t i = 0; i < f.levels.size(); ++i) {
            // Written as a negated comparison so that a level that is not a number is skipped as
            // well, matching the test that filled `used`.
            if (!(f.levels[i] > kSilentDb))
                continue;
            cls[i] = classify(content.data() + static_cast<std::size_t>(f.content[i]) * kWidth);
            band[i] = rule.band(f.f0[i]);
            levelSum += f.levels[i];
            ++n;
        }
        if (n == 0)
            return false;
        // The singer's mean level over audible frames; the slope below is measured around it, and
        // it is stored so that the averages have a known loudness.
        const double ref = levelSum / n;
        loudRef[static_cast<std::size_t>(si)] = static_cast<float>(ref);

        // Raw class means, then the slope of what is left against loudness, then both again without it.
        std::vector<double> mean(static_cast<std::size_t>(kClasses) * kMel, 0.0), all(kMel, 0.0);
        std::vector<int> perClass(kClasses, 0);
        for (std::size_t i = 0; i < f.levels.size(); ++i) {
            if (cls[i] < 0)
                continue;
            ++perClass[static_cast<std::size_t>(cls[i])];
            for (int b = 0; b < kMel; ++b) {
                mean[static_cast<std::size_t>(cls[i]) * kMel + b] += f.env[i * kMel + b];
                all[static_cast<std::size_t>(b)] += f.env[i * kMel + b];
            }
        }
        std::vector<bool> measured(kMel, true);
        {
            double strongest = -1e300;
            for (int b = 0; b < kMel; ++b)
                strongest = std::max(strongest, all[static_cast<std::size_t>(b)] / n);
            // The range is about 3.45: with the strongest band at a mean of -2.0 the limit is
            // -5.45, so a band at -5 counts as measured and one at -6 does not.
            for (int b = 0; b < kMel; ++b)
                measured[static_cast<std::size_t>(b)] = all[static_cast<std::size_t>(b)] / n > strongest - kMeasuredRange;
        }
        // Turns sums into means. A class this singer never reached takes the mean over the
        // singer's whole line.
        for (int k = 0; k < kClasses; ++k)
            for (int b = 0; b < kMel; ++b)
                mean[static_cast<std::size_t>(k) * kMel + b] =
                    perClass[static_cast<std::size_t>(k)] > 0 ? mean[static_cast<std::size_t>(k) * kMel + b] / perClass[static_cast<std::size_t>(k)]
                                                             : all[static_cast<std::size_t>(b)] / n;
        // Least-squares slope for each mel band, fitted to what remains after the class mean so
        // that differences between classes are not taken for loudness. Two frames of one class at
        // -20 and -30 dB with remainders of +0.5 and -0.5 give dl = 5 and -5, num = 5, den = 50
        // and a slope of 0.1 per dB.
        std::vector<double> num(kMel, 0.0);
        double den = 0.0;
        for (std::size_t i = 0; i < f.levels.size(); ++i) {
            if (cls[i] < 0)
                continue;
            const double dl = f.levels[i] - ref;
            den += dl * dl;
            for (int b = 0; b < kMel; ++b)
                num[static_cast<std::size_t>(b)] += dl * (f.env[i * kMel + b] - mean[static_cast<std::size_t>(cls[i]) * kMel + b]);
        }
        // When all audible frames have the same level there is nothing to fit, and the slope is 0.
        for (int b = 0; b < kMel; ++b)
            slope[static_cast<std::size_t>(si) * kMel + b] = den > 0.0 ? static_cast<float>(num[static_cast<std::size_t>(b)] / den) : 0.0f;

        std::vector<double> rowSum(static_cast<std::size_t>(kClasses) * B * kMel, 0.0), clsSum(static_cast<std::size_t>(kClasses) * kMel, 0.0);
        std::vector<int> rowCount(static_cast<std::size_t>(kClasses) * B, 0);
        for (std::size_t i = 0; i < f.levels.size(); ++i) {
            if (cls[i] < 0)
                continue;
            const double dl = f.levels[i] - ref;
            const std::size_t r = static_cast<std::size_t>(cls[i]) * B + static_cast<std::size_t>(band[i]);
            ++rowCount[r];
            for (int b = 0; b < kMel; ++b) {
                // Moves the frame to the reference level. In the example above the louder frame
                // loses 0.1 * 5 = 0.5 and the quieter one gains it, so both land on the class
                // mean.
                const double v = f.env[i * kMel + b] - slope[static_cast<std::size_t>(si) * kMel + b] * dl;
                rowSum[r * kMel + b] += v;
                clsSum[static_cast<std::size_t>(cls[i]) * kMel + b] += v;
            }
        }
        // Empty places are filled from the next coarser average: a row without frames takes its
        // class mean, and a class without frames the line's mean already stored in `mean`. The
        // count of 0 still tells a filled row from a measured one.
        for (int k = 0; k < kClasses; ++k) {
            const std::size_t cm = (static_cast<std::size_t>(si) * kClasses + k) * kMel;
            for (int b = 0; b < kMel; ++b)
                classMean[cm + b] = perClass[static_cast<std::size_t>(k)] > 0
                                        ? static_cast<float>(clsSum[static_cast<std::size_t>(k) * kMel + b] / perClass[static_cast<std::size_t>(k)])
                                        : static_cast<float>(mean[static_cast<std::size_t>(k) * kMel + b]);
            for (int bd = 0; bd < B; ++bd) {
                const std::size_t r = static_cast<std::size_t>(k) * B + bd;
                const std::size_t out = (static_cast<std::size_t>(si) * kClasses + k) * B + bd;
                counts[out] = static_cast<float>(rowCount[r]);
                for (int b = 0; b < kMel; ++b)
                    table[out * kMel + b] = rowCount[r] > 0 ? static_cast<float>(rowSum[r * kMel + b] / rowCount[r]) : classMean[cm + b];
            }
        }
        // Has to come after the loop above, which writes every row and class mean and would
        // overwrite the marks. The counts stay, as they count frames and not mel bands.
        for (int b = 0; b < kMel; ++b) {
            if (measured[static_cast<std::size_t>(b)])
                continue;
            slope[static_cast<std::size_t>(si) * kMel + b] = 0.0f;
            for (int k = 0; k < kClasses; ++k) {
                classMean[(static_cast<std::size_t>(si) * kClasses + k) * kMel + b] = studio::kUnmeasuredBand;
                for (int bd = 0; bd < B; ++bd)
                    table[((static_cast<std::size_t>(si) * kClasses + k) * B + bd) * kMel + b] = studio::kUnmeasuredBand;
            }
        }
    }

    std::string singers;
    // The order must be that of the tensors' first dimension. Names go into the JSON text without
    // escaping, so they must hold no quotes or backslashes.
    for (int si = 0; si < S; ++si) {
        char median[32];
        std::snprintf(median, sizeof median, "%.2f", static_cast<double>(medians[static_cast<std::size_t>(si)]));
        singers += std::string(si ? ", " : "") + "{\"name\": \"" + kSingers[si].name +
                   "\", \"source\": \"Tarnwell development voices\", \"kind\": \"" +
                   (kSingers[si].section < 2 ? "woman" : "man") + "\", \"median\": " + median + "}";
    }
    studio::WeightFileWriter w;
    // The three pitch values have to describe the same bands that rule.band used to fill the rows,
    // or a reader would look up the wrong ones.
    w.meta("{\"classes\": " + std::to_string(kClasses) + ", \"pitchLo\": 33, \"pitchW\": 3, \"pitchN\": " +
           std::to_string(kBands) + ", \"singers\": [" + singers + "]}");
    // The writer does not compare a shape with the number of values, so each shape must multiply
    // out to its vector's size, slowest index first.
    w.add("centroids", {kClasses, kWidth}, centroids);
    w.add("table", {S, kClasses, B, kMel}, table);
    w.add("counts", {S, kClasses, B}, counts);
    w.add("class_mean", {S, kClasses, kMel}, classMean);
    w.add("slope", {S, kMel}, slope);
    w.add("loud_ref", {S}, loudRef);
    return writeInPlace(w, path);
}

} // namespace

// Returns 2 for a wrong call and 1 when a step fails. The encoder file comes first because the
// profiles are learned through it; if learning fails, the new content.qvw is already in place.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const fs::path folder = argv[1];
    // A folder that already exists is not an error here.
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        std::fprintf(stderr, "cannot create %s\n", folder.c_str());
        return 1;
    }
    const fs::path contentPath = folder / "content.qvw";
    if (!writeContentEncoder(contentPath)) {
        std::fprintf(stderr, "cannot write %s\n", contentPath.c_str());
        return 1;
    }
    // Loads the file just written instead of keeping the network in memory, so the classes are
    // learned from the very weights in that file. Profiles belong to the encoder they were learned
    // with: a change to its weights calls for new ones.
    studio::ContentEncoder encoder;
    std::string err;
    if (!encoder.load(contentPath.string(), err)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return 1;
    }
    const fs::path profilesPath = folder / "profiles.qvw";
    if (!writeProfiles(profilesPath, encoder)) {
        std::fprintf(stderr, "cannot learn or write %s\n", profilesPath.c_str());
        return 1;
    }
    std::printf("studio voice files written to %s\n", folder.c_str());
    return 0;
}
