/*
 * Runs a neural singing model over a part in fixed-length chunks, giving kSamplesPerFrame samples
 * of audio per pitch frame. load() has to succeed first: it reads the singers' table, checks its
 * sizes, then opens the model and stores it with its chunk length and identity in the shared
 * State. sing() then steps a Singing object, which appends audio until it is finished, while
 * chunk() is the single locked model run. The static helpers and blendIdentity() derive pitch
 * bins, excitation and singer-coloured content in the layouts that chunk() takes.
 */
#include "studio/AiSinger.h"

#include "studio/AiSingerState.h"
#include "studio/NetworkMath.h"
#include "studio/Sha256.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>

namespace quillmora::studio {

namespace {

constexpr double kPi = 3.14159265358979323846;
// These scale unit-variance noise, so they are standard deviations: unvoiced frames get about
// eleven times the noise of voiced ones, which also carry the sine.
constexpr double kVoicedNoise = 0.003;
constexpr double kUnvoicedNoise = 1.0 / 30.0;
constexpr double kSineAmplitude = 0.1;
// The mel value 1127 ln(1 + f / 700) at 50 Hz and at 1100 Hz, the ends of the pitch bins.
constexpr double kMelLo = 77.754966165794258;
constexpr double kMelHi = 1064.4082331636394;

// A pitch the excitation may follow: positive and finite; anything else is unvoiced.
bool voicedHz(double hz) noexcept { return hz > 0.0 && std::isfinite(hz); }

std::string hex8(const Sha256::Digest& d) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 8; ++i) {
        s += digits[d[static_cast<std::size_t>(i)] >> 4];
        s += digits[d[static_cast<std::size_t>(i)] & 15];
    }
    return s;
}

} // namespace

// Marsaglia's polar method: an accepted point in the unit disc yields two independent normals, one
// returned and one kept for the next call. The top 53 bits of a draw, scaled by 2/2^53, fill a
// double's precision over -1 up to but excluding 1.
double PolarNormal::next() {
    if (haveSpare_) {
        haveSpare_ = false;
        return spare_;
    }
    for (;;) {
        const double u = static_cast<double>(engine_() >> 11) * (2.0 / 9007199254740992.0) - 1.0;
        const double v = static_cast<double>(engine_() >> 11) * (2.0 / 9007199254740992.0) - 1.0;
        const double s = u * u + v * v;
        // Points outside the disc would spoil the distribution, and zero would reach the logarithm
        // and the division.
        if (s >= 1.0 || s == 0.0)
            continue;
        const double m = std::sqrt(-2.0 * std::log(s) / s);
        spare_ = v * m;
        haveSpare_ = true;
        return u * m;
    }
}

// Same method on 24 bits, a float's precision. It has its own spare, but draws from the same
// engine as next(), so the order in which the two are called changes both sequences.
float PolarNormal::nextFloat() {
    if (haveSpareFloat_) {
        haveSpareFloat_ = false;
        return spareFloat_;
    }
    for (;;) {
        const float u = static_cast<float>(engine_() >> 40) * (2.0f / 16777216.0f) - 1.0f;
        const float v = static_cast<float>(engine_() >> 40) * (2.0f / 16777216.0f) - 1.0f;
        const float s = u * u + v * v;
        if (s >= 1.0f || s == 0.0f)
            continue;
        const float m = std::sqrt(-2.0f * std::log(s) / s);
        spareFloat_ = v * m;
        haveSpareFloat_ = true;
        return u * m;
    }
}

AiSinger::AiSinger() : state_(std::make_unique<State>()) {}
AiSinger::~AiSinger() = default;

bool AiSinger::isLoaded() const noexcept { return state_->model != nullptr; }
int AiSinger::chunkFrames() const noexcept { return state_->chunkFrames; }
int AiSinger::bankRows() const noexcept { return state_->bank; }
const std::vector<std::string>& AiSinger::singers() const noexcept { return state_->singers; }
const std::string& AiSinger::identity() const noexcept { return state_->identity; }

// The index found here also selects the singer's speaker row and bank rows; an unknown name gives
// -1, which speakerRow() and blendIdentity() both tolerate.
int AiSinger::singer(const std::string& name) const {
    const auto& s = state_->singers;
    const auto it = std::find(s.begin(), s.end(), name);
    return it == s.end() ? -1 : static_cast<int>(it - s.begin());
}

// Points into the loaded weight table, so the caller must not free it or keep it beyond this
// object.
const float* AiSinger::speakerRow(int speaker) const noexcept {
    if (speaker < 0 || static_cast<std::size_t>(speaker) >= state_->singers.size() || state_->speakers == nullptr)
        return nullptr;
    return state_->speakers->data.data() + static_cast<std::size_t>(speaker) * kSpeakerWidth;
}

bool AiSinger::load(const std::string& folder, const std::string& cacheRoot, std::string& err) {
    State& s = *state_;
    const std::string table = folder + "/aisingers.qvw";
    if (!s.weights.load(table, err))
        return false;
    const JsonValue& meta = s.weights.meta;
    // An entry that is not a string still takes a place, as an empty name, so later names keep the
    // index of their rows.
    for (const JsonValue& v : meta.itemsOf("singers"))
        s.singers.push_back(v.kind == JsonKind::String ? v.text.str() : std::string());
    s.bank = std::max(0, meta.intOr("bank", 0));
    const auto speakers = s.weights.tensors.find("speakers");
    if (s.singers.empty() || speakers == s.weights.tensors.end()) {
        err = table + ": no singers";
        return false;
    }
    // Every row a part can name must lie inside its tensor: one speaker row per singer, and `bank` content
    // rows per singer when a bank is declared.
    const std::size_t count = s.singers.size();
    if (speakers->second.data.size() / kSpeakerWidth < count) {
        err = table + ": the speaker table holds " + std::to_string(speakers->second.data.size() / kSpeakerWidth) +
              " rows of 256 for " + std::to_string(count) + " singers";
        return false;
    }
    s.speakers = &speakers->second;
    s.banks = nullptr;
    // A declared bank without its tensor is no error: banks stays null and blendIdentity() leaves
    // content as it is. Rows are divided, rounding down, among the singers: 100 rows for 3 singers
    // allow a bank of 33, while 34 is refused.
    if (const auto banks = s.weights.tensors.find("banks"); banks != s.weights.tensors.end() && s.bank > 0) {
        const std::size_t rows = banks->second.data.size() / kContentWidth;
        if (rows / count < static_cast<std::size_t>(s.bank)) {
            err = table + ": the bank table holds " + std::to_string(rows) + " rows of 768, not " +
                  std::to_string(s.bank) + " for each of " + std::to_string(count) + " singers";
            return false;
        }
        s.banks = &banks->second;
    }

    std::unique_ptr<AiModel> model = loadAiModel(folder, "sing", cacheRoot, err);
    if (model == nullptr)
        return false;
    const int c = model->inputDim("phone", 1);
    if (c < 1) {
        err = "the AI singers' model has no fixed length";
        return false;
    }
    // A chunk no longer than the overlap would bring no new frames.
    if (c <= kOverlapFrames || c > kMaxChunkFrames) {
        err = "the AI singers' model sings chunks of " + std::to_string(c) + " frames; it needs more than " +
              std::to_string(kOverlapFrames) + " (the overlap of two chunks) and at most " +
              std::to_string(kMaxChunkFrames);
        return false;
    }
    const JsonValue* checkpoint = meta.find("checkpoint", JsonKind::String);
    // Chunk length and bank size are part of the identity, so changing either gives another one
    // even with the same model and checkpoint.
    const std::string text = model->identity() + "|" + (checkpoint != nullptr ? checkpoint->text.str() : std::string()) +
                             "|" + std::to_string(c) + "|" + std::to_string(s.bank);
    s.identity = hex8(Sha256::of(text.data(), text.size()));
    s.chunkFrames = c;
    // Stored last, because isLoaded() and chunk() take a non-null model to mean that everything
    // else is in place.
    s.model = std::move(model);
    return true;
}

// Every input must cover exactly one full chunk of chunkFrames() frames, and `out` needs room for
// kSamplesPerFrame samples for each of them; none of these sizes is checked here.
bool AiSinger::chunk(const float* phone, const std::int32_t* pitch, const float* g, const float* noise,
                     const float* sine, float* out, std::string& err) const {
    const State& s = *state_;
    if (s.model == nullptr) {
        err = "the AI singers are not loaded";
        return false;
    }
    const std::int64_t c = s.chunkFrames;
    const std::vector<AiModel::Input> inputs = {
        {"phone", phone, {1, c, kContentWidth}, false},
        {"pitch", pitch, {1, c}, true},
        {"g", g, {1, kSpeakerWidth, 1}, false},
        {"noise", noise, {1, kNoiseRows, c}, false},
        {"sine", sine, {1, kSamplesPerFrame * c, 1}, false},
    };
    std::string modelErr;
    bool ok = false;
    {
        // Threads sharing this singer take turns at the model; the inputs are set up before the
        // lock to keep the wait short.
        std::lock_guard<std::mutex> lock(s.lock);
        ok = s.model->run(inputs, "audio", out, static_cast<std::size_t>(kSamplesPerFrame * c), modelErr);
    }
    if (!ok) {
        err = "AI singers: " + modelErr;
        return false;
    }
    return true;
}

int AiSinger::coarsePitch(double hz) noexcept {
    const double m = 1127.0 * std::log(1.0 + hz / 700.0);
    // The mel span maps linearly onto 1 to 255: 50 Hz gives 1, 1100 Hz gives 255, and 440 Hz (mel
    // 549.6) gives 122.48, so bin 122. Unvoiced 0 Hz has mel 0 and falls to bin 1 below.
    const double v = m > 0.0 ? 1.0 + 254.0 * (m - kMelLo) / (kMelHi - kMelLo) : m;
    if (!(v > 1.0)) // also every NaN
        return 1;
    if (v >= 255.0)
        return 255;
    return static_cast<int>(std::nearbyint(v)); // the default rounding: ties to even
}

// Excitation of noise plus, in voiced frames, a sine at the pitch. The same pitch and seed repeat
// it exactly.
std::vector<float> AiSinger::sineSource(const float* f0, int n, std::uint64_t seed) {
    std::vector<float> out(static_cast<std::size_t>(std::max(n, 0)) * kSamplesPerFrame);
    PolarNormal normal(seed);
    double phase = 0.0;
    for (int t = 0; t < n; ++t) {
        const double hz = f0[t];
        const bool voiced = voicedHz(hz);
        const double step = voiced ? hz / kSampleRate : 0.0;
        const double amplitude = voiced ? kVoicedNoise : kUnvoicedNoise;
        float* frame = out.data() + static_cast<std::size_t>(t) * kSamplesPerFrame;
        for (int k = 1; k <= kSamplesPerFrame; ++k) {
            // Drawn for voiced and unvoiced samples alike, so a change of pitch never shifts the
            // noise of later samples.
            const double noise = normal.next() * amplitude;
            const double tone = voiced ? kSineAmplitude * std::sin(2.0 * kPi * (k * step + phase)) : 0.0;
            frame[k - 1] = static_cast<float>(noise + tone);
        }
        // Phase is counted in cycles and carried over so the sine joins without a click at frame
        // edges. The inner step drops whole cycles, leaving -0.5 to 0.5: 4.4 cycles in a frame add
        // 0.4, and 4.6 add -0.4. An unvoiced frame adds 0, so the phase waits for the next voiced
        // one.
        phase = std::fmod(phase + (std::fmod(kSamplesPerFrame * step + 0.5, 1.0) - 0.5), 1.0);
    }
    return out;
}

// Pulls each content frame, in place, toward a weighted mean of its nearest rows in the singer's
// bank. An amount of 1 replaces the frame by that mean; zero, negative or NaN leaves it untouched,
// as does an unknown speaker.
void AiSinger::blendIdentity(float* content, int frames, int speaker, float amount) const {
    const State& s = *state_;
    if (!(amount > 0.0f) || s.bank < 1 || s.banks == nullptr || frames < 1 || speaker < 0 ||
        static_cast<std::size_t>(speaker) >= s.singers.size())
        return;
    const int rows = s.bank;
    const float* bank = s.banks->data.data() + static_cast<std::size_t>(speaker) * rows * kContentWidth;
    std::vector<double> norms(static_cast<std::size_t>(rows));
    for (int j = 0; j < rows; ++j) {
        double sum = 0.0;
        for (int i = 0; i < kContentWidth; ++i) {
            const double v = bank[static_cast<std::size_t>(j) * kContentWidth + i];
            sum += v * v;
        }
        norms[static_cast<std::size_t>(j)] = sum;
    }
    // A bank of fewer than eight rows blends over all of them.
    const int near = std::min(kBlendNeighbours, rows);
    std::vector<float> dots(static_cast<std::size_t>(kBlockFrames) * rows);
    std::vector<int> order(static_cast<std::size_t>(rows));
    std::vector<double> d(static_cast<std::size_t>(rows));
    std::vector<float> v(kContentWidth);
    for (int b0 = 0; b0 < frames; b0 += kBlockFrames) {
        const int f = std::min(kBlockFrames, frames - b0);
        float* block = content + static_cast<std::size_t>(b0) * kContentWidth;
        matmul(block, bank, dots.data(), f, rows, kContentWidth, true, 1.0f, 0.0f);
        for (int t = 0; t < f; ++t) {
            float* x = block + static_cast<std::size_t>(t) * kContentWidth;
            double xx = 0.0;
            for (int i = 0; i < kContentWidth; ++i)
                xx += static_cast<double>(x[i]) * x[i];
            // Squared distance as |b|² + |x|² - 2x·b, which lets one matrix product serve a whole
            // block. Rounding can push a near match slightly below zero, and the clamp keeps its
            // weight from turning negative or exploding.
            for (int j = 0; j < rows; ++j)
                d[static_cast<std::size_t>(j)] =
                    std::max(0.0, norms[static_cast<std::size_t>(j)] + xx -
                                      2.0 * dots[static_cast<std::size_t>(t) * rows + j]);
            std::iota(order.begin(), order.end(), 0);
            std::partial_sort(order.begin(), order.begin() + near, order.end(), [&](int a, int b) {
                const double da = d[static_cast<std::size_t>(a)], db = d[static_cast<std::size_t>(b)];
                // Equal distances fall back to the row number, so the chosen rows and their
                // summing order are repeatable.
                return da < db || (da == db && a < b);
            });
            std::fill(v.begin(), v.end(), 0.0f);
            double total = 0.0;
            for (int k = 0; k < near; ++k) {
                const int j = order[static_cast<std::size_t>(k)];
                // Inverse-distance weight: with two rows at squared distances 1 and 3, the shares
                // are about 0.75 and 0.25. The small term keeps an exact match finite, though it
                // then outweighs nearly everything else.
                const double w = 1.0 / (d[static_cast<std::size_t>(j)] + 0.000001);
                const auto wf = static_cast<float>(w);
                const float* row = bank + static_cast<std::size_t>(j) * kContentWidth;
                for (int i = 0; i < kContentWidth; ++i)
                    v[static_cast<std::size_t>(i)] += wf * row[i];
                total += w;
            }
            const auto inv = static_cast<float>(1.0 / total);
            for (int i = 0; i < kContentWidth; ++i)
                x[i] = amount * (v[static_cast<std::size_t>(i)] * inv) + (1.0f - amount) * x[i];
        }
    }
}

// A failed step discards the audio made so far and returns an empty vector, with the reason left
// to `err`.
std::vector<float> AiSinger::sing(const Part& part, std::string& err) const {
    const bool profile = std::getenv("QUILLMORA_AI_PROFILE") != nullptr;
    Singing singing(*this, part, 0);
    std::vector<float> out;
    out.reserve(part.pitch.size() * kSamplesPerFrame);
    while (!singing.finished())
        if (!singing.step(out, err))
            return {};
    if (profile)
        std::printf("      ai: %.1f s part: identity %.2f s, inputs %.2f s, model or cache %.2f s\n",
                    static_cast<double>(part.pitch.size()) / 100.0, singing.identitySeconds(),
                    singing.inputSeconds(), singing.modelSeconds());
    return out;
}

void AiSinger::useChunkCache(const std::string& folder, std::uint64_t limit) { state_->cache.use(folder, limit); }
bool AiSinger::chunkCacheOn() const noexcept { return state_->cache.on(); }
const std::string& AiSinger::chunkCacheFolder() const noexcept { return state_->cache.folder(); }
ChunkCache::Counts AiSinger::counts() const noexcept { return state_->cache.counts(); }
void AiSinger::pruneChunkCache() const { state_->cache.prune(); }
void AiSinger::failChunksForTesting(int speaker, int fromFrame) const noexcept {
    // The frame is stored before the speaker, so a thread that reads the new speaker first and
    // then the frame does not pair it with the old frame.
    state_->failFrom.store(fromFrame);
    state_->failSpeaker.store(speaker);
}
void AiSinger::setChunkCacheFreeSpaceFloorForTesting(std::uint64_t bytes) noexcept {
    state_->cache.setFreeSpaceFloorForTesting(bytes);
}

} // namespace quillmora::studio
