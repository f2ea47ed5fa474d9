// The per-block work of the spatial renderer: a slot's block written into the rings through its taps, with
// the 30 ms change-over after every recomputation, and the rings read out into the buses with the early
// reflections and the late tail. Inner loops run over contiguous ring pieces, split where the ring wraps.

#include "spatial/SpatialRenderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>

namespace quillmora {

namespace {

constexpr float kDenormalFloor = 1e-20f;

float flushed(float v) { return std::abs(v) < kDenormalFloor ? 0.0f : v; }

// Four floats processed together; the compiler turns each operation into one vector instruction, with exactly
// the arithmetic of the scalar code (no fused multiply-adds), so results match it bit for bit.
using Lanes = float __attribute__((vector_size(16)));
constexpr int kLanes = 4;

Lanes loadLanes(const float* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void storeLanes(float* p, Lanes v) { std::memcpy(p, &v, sizeof v); }

Lanes splat(float v) { return Lanes{v, v, v, v}; }

// The twelve one-pole low-passes y += (x - y) c of a slot, run side by side over one input block: each filter
// alone would wait on its own previous sample, together they keep the processor busy.
constexpr int kBankLanes = 12;

// Four successive samples of four filters (one vector a sample) turned into four samples of each filter.
void transposeStore(Lanes a, Lanes b, Lanes c, Lanes d, float* o0, float* o1, float* o2, float* o3) {
    const Lanes t0 = __builtin_shufflevector(a, b, 0, 4, 1, 5);
    const Lanes t1 = __builtin_shufflevector(a, b, 2, 6, 3, 7);
    const Lanes t2 = __builtin_shufflevector(c, d, 0, 4, 1, 5);
    const Lanes t3 = __builtin_shufflevector(c, d, 2, 6, 3, 7);
    storeLanes(o0, __builtin_shufflevector(t0, t2, 0, 1, 4, 5));
    storeLanes(o1, __builtin_shufflevector(t0, t2, 2, 3, 6, 7));
    storeLanes(o2, __builtin_shufflevector(t1, t3, 0, 1, 4, 5));
    storeLanes(o3, __builtin_shufflevector(t1, t3, 2, 3, 6, 7));
}

void lowPassBank(const float* in, int n, float* const* out, const float* coef, float* state) {
    Lanes y[3] = {loadLanes(state), loadLanes(state + 4), loadLanes(state + 8)};
    const Lanes c[3] = {loadLanes(coef), loadLanes(coef + 4), loadLanes(coef + 8)};
    int i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        const Lanes x0 = splat(in[i]);
        const Lanes x1 = splat(in[i + 1]);
        const Lanes x2 = splat(in[i + 2]);
        const Lanes x3 = splat(in[i + 3]);
        for (int g = 0; g < 3; ++g) {
            const Lanes a = y[g] + (x0 - y[g]) * c[g];
            const Lanes b = a + (x1 - a) * c[g];
            const Lanes cc = b + (x2 - b) * c[g];
            const Lanes d = cc + (x3 - cc) * c[g];
            y[g] = d;
            float* const* o = out + kLanes * g;
            transposeStore(a, b, cc, d, o[0] + i, o[1] + i, o[2] + i, o[3] + i);
        }
    }
    for (; i < n; ++i) {
        const Lanes x = splat(in[i]);
        for (int g = 0; g < 3; ++g) {
            y[g] = y[g] + (x - y[g]) * c[g];
            for (int k = 0; k < kLanes; ++k)
                out[kLanes * g + k][i] = y[g][k];
        }
    }
    for (int g = 0; g < 3; ++g)
        for (int k = 0; k < kLanes; ++k)
            state[kLanes * g + k] = flushed(y[g][k]);
}

// dst[i] += g x[i].
void addRun(float* dst, const float* x, float g, int n) {
    int i = 0;
    const Lanes gv = splat(g);
    for (; i + kLanes <= n; i += kLanes)
        storeLanes(dst + i, loadLanes(dst + i) + gv * loadLanes(x + i));
    for (; i < n; ++i)
        dst[i] += g * x[i];
}

// dst[i] += x[i].
void addRun(float* dst, const float* x, int n) {
    int i = 0;
    for (; i + kLanes <= n; i += kLanes)
        storeLanes(dst + i, loadLanes(dst + i) + loadLanes(x + i));
    for (; i < n; ++i)
        dst[i] += x[i];
}

// ring[start + i] += g x[i], masked, in contiguous pieces.
void addScaled(float* ring, int mask, int start, const float* x, float g, int n) {
    int pos = start & mask;
    int done = 0;
    while (done < n) {
        const int piece = std::min(n - done, mask + 1 - pos);
        addRun(ring + pos, x + done, g, piece);
        done += piece;
        pos = 0;
    }
}

// ring[start + i] += x[i], masked, in contiguous pieces.
void addPlain(float* ring, int mask, int start, const float* x, int n) {
    int pos = start & mask;
    int done = 0;
    while (done < n) {
        const int piece = std::min(n - done, mask + 1 - pos);
        addRun(ring + pos, x + done, piece);
        done += piece;
        pos = 0;
    }
}

// dst[i] += g t x[i] (rising) or g (1 - t) x[i] (falling), t = from + h (first + i).
void addFadedRun(float* dst, const float* x, float g, float from, float h, int first, bool rising, int n) {
    int i = 0;
    const Lanes gv = splat(g);
    const Lanes fromv = splat(from);
    const Lanes hv = splat(h);
    const Lanes one = splat(1.0f);
    const float f0 = static_cast<float>(first);
    Lanes index = Lanes{f0, f0 + 1.0f, f0 + 2.0f, f0 + 3.0f}; // whole numbers, exact in single precision
    for (; i + kLanes <= n; i += kLanes, index += splat(4.0f)) {
        const Lanes t = fromv + hv * index;
        const Lanes k = rising ? gv * t : gv * (one - t);
        storeLanes(dst + i, loadLanes(dst + i) + k * loadLanes(x + i));
    }
    for (; i < n; ++i) {
        const float t = from + h * static_cast<float>(first + i);
        dst[i] += (rising ? g * t : g * (1.0f - t)) * x[i];
    }
}

void addFaded(float* ring, int mask, int start, const float* x, float g, float from, float h, bool rising, int n) {
    int pos = start & mask;
    int done = 0;
    while (done < n) {
        const int piece = std::min(n - done, mask + 1 - pos);
        addFadedRun(ring + pos, x + done, g, from, h, done, rising, piece);
        done += piece;
        pos = 0;
    }
}

// The delay slides from prevDelay to delay and the gain from prevGain to gain; each sample is split between
// the two ring samples around its fractional position. The whole part of the delay changes only a few times
// in a block, so the samples are written in runs that share it.
void addGliding(float* ring, int mask, int start, const float* x, int prevDelay, int delay, float prevGain,
                float gain, float from, float h, int n, float* nearPart, float* farPart, int* whole) {
    const float dd = static_cast<float>(delay - prevDelay);
    const float dg = gain - prevGain;
    const float d0 = static_cast<float>(prevDelay);
    if (delay == prevDelay) {
        // Only the gain moves: every sample lands whole on its own ring sample.
        int pos = (start + delay) & mask;
        int done = 0;
        while (done < n) {
            const int piece = std::min(n - done, mask + 1 - pos);
            float* dst = ring + pos;
            const float* src = x + done;
            int i = 0;
            const float f0 = static_cast<float>(done);
            Lanes index = Lanes{f0, f0 + 1.0f, f0 + 2.0f, f0 + 3.0f};
            for (; i + kLanes <= piece; i += kLanes, index += splat(4.0f)) {
                const Lanes t = splat(from) + splat(h) * index;
                storeLanes(dst + i, loadLanes(dst + i) + (splat(prevGain) + splat(dg) * t) * loadLanes(src + i));
            }
            for (; i < piece; ++i) {
                const float t = from + h * static_cast<float>(done + i);
                dst[i] += (prevGain + dg * t) * src[i];
            }
            done += piece;
            pos = 0;
        }
        return;
    }
    using WholeLanes = int __attribute__((vector_size(16)));
    int i0 = 0;
    Lanes index = Lanes{0.0f, 1.0f, 2.0f, 3.0f};
    for (; i0 + kLanes <= n; i0 += kLanes, index += splat(4.0f)) {
        const Lanes t = splat(from) + splat(h) * index;
        const Lanes d = splat(d0) + splat(dd) * t;
        const Lanes g = splat(prevGain) + splat(dg) * t;
        const WholeLanes w = __builtin_convertvector(d, WholeLanes);
        const Lanes frac = d - __builtin_convertvector(w, Lanes);
        const Lanes v = g * loadLanes(x + i0);
        std::memcpy(whole + i0, &w, sizeof w);
        storeLanes(nearPart + i0, (splat(1.0f) - frac) * v);
        storeLanes(farPart + i0, frac * v);
    }
    for (int i = i0; i < n; ++i) {
        const float t = from + h * static_cast<float>(i);
        const float d = d0 + dd * t;
        const float g = prevGain + dg * t;
        const int w = static_cast<int>(d);
        const float frac = d - static_cast<float>(w);
        const float v = g * x[i];
        whole[i] = w;
        nearPart[i] = (1.0f - frac) * v;
        farPart[i] = frac * v;
    }
    // The delay moves one way through the block, so each whole part holds for one run, found by bisection.
    const bool rising = whole[n - 1] >= whole[0];
    int i = 0;
    while (i < n) {
        const int w = whole[i];
        const int j = std::max(
            i + 1, static_cast<int>(rising ? std::upper_bound(whole + i, whole + n, w) - whole
                                           : std::upper_bound(whole + i, whole + n, w, std::greater<int>()) - whole));
        // Within a run, ring sample base + k takes the near part of sample k and the far part of sample k - 1.
        const int base = start + i + w;
        float* merged = nearPart + i;
        const float* farBefore = farPart + i - 1;
        int k = 1;
        for (; k + kLanes <= j - i; k += kLanes)
            storeLanes(merged + k, loadLanes(merged + k) + loadLanes(farBefore + k));
        for (; k < j - i; ++k)
            merged[k] += farBefore[k];
        addPlain(ring, mask, base, merged, j - i);
        ring[(base + j - i) & mask] += farPart[j - 1];
        i = j;
    }
}

// out[i] = ring[start + i]; the ring is cleared where it was read.
void takeRing(float* ring, int mask, int start, float* out, int n) {
    int pos = start & mask;
    int done = 0;
    while (done < n) {
        const int piece = std::min(n - done, mask + 1 - pos);
        std::copy(ring + pos, ring + pos + piece, out + done);
        std::fill(ring + pos, ring + pos + piece, 0.0f);
        done += piece;
        pos = 0;
    }
}

// out[i] += g ring[start + i]; the ring is cleared where it was read.
void takeRingAdding(float* ring, int mask, int start, float* out, float g, int n) {
    int pos = start & mask;
    int done = 0;
    while (done < n) {
        const int piece = std::min(n - done, mask + 1 - pos);
        addRun(out + done, ring + pos, g, piece);
        std::fill(ring + pos, ring + pos + piece, 0.0f);
        done += piece;
        pos = 0;
    }
}

} // namespace

bool SpatialRenderer::heard(const Tap& tap, bool fading) {
    if (!tap.active)
        return false;
    const bool silentNow = tap.gainL == 0.0f && tap.gainR == 0.0f;
    const bool silentBefore = tap.prevGainL == 0.0f && tap.prevGainR == 0.0f;
    return !(silentNow && (!fading || silentBefore));
}

void SpatialRenderer::writeTap(StereoRing& ring, Tap& tap, const float* x, int n, bool fading, float from,
                               float to) {
    float* left = ring.left.data();
    float* right = ring.right.data();
    if (!fading) {
        if (tap.gainL != 0.0f)
            addScaled(left, ringMask, writePos + tap.delayL, x, tap.gainL, n);
        if (tap.gainR != 0.0f)
            addScaled(right, ringMask, writePos + tap.delayR, x, tap.gainR, n);
        return;
    }
    const float h = (to - from) / static_cast<float>(n);
    const int glideLimit = static_cast<int>(0.0006 * sampleRate);
    if (std::abs(tap.delayL - tap.prevDelayL) <= glideLimit && std::abs(tap.delayR - tap.prevDelayR) <= glideLimit) {
        float* nearPart = glideParts.data();
        float* farPart = glideParts.data() + blockSize;
        if (tap.prevGainL != 0.0f || tap.gainL != 0.0f)
            addGliding(left, ringMask, writePos, x, tap.prevDelayL, tap.delayL, tap.prevGainL, tap.gainL, from, h, n,
                       nearPart, farPart, glideWhole.data());
        if (tap.prevGainR != 0.0f || tap.gainR != 0.0f)
            addGliding(right, ringMask, writePos, x, tap.prevDelayR, tap.delayR, tap.prevGainR, tap.gainR, from, h,
                       n, nearPart, farPart, glideWhole.data());
        return;
    }
    if (tap.prevGainL != 0.0f)
        addFaded(left, ringMask, writePos + tap.prevDelayL, x, tap.prevGainL, from, h, false, n);
    if (tap.prevGainR != 0.0f)
        addFaded(right, ringMask, writePos + tap.prevDelayR, x, tap.prevGainR, from, h, false, n);
    if (tap.gainL != 0.0f)
        addFaded(left, ringMask, writePos + tap.delayL, x, tap.gainL, from, h, true, n);
    if (tap.gainR != 0.0f)
        addFaded(right, ringMask, writePos + tap.delayR, x, tap.gainR, from, h, true, n);
}

void SpatialRenderer::renderSinger(int index, const float* in, int n) {
    if (index < 0 || index >= static_cast<int>(singers.size()) || in == nullptr || n <= 0)
        return;
    n = std::min(n, blockSize); // the scratch buffers hold one block
    SingerState& slot = singers[static_cast<std::size_t>(index)];
    if (!slot.placed)
        return;

    const float step = static_cast<float>(n / (kChangeOverSeconds * sampleRate));
    bool fading = false;
    float from = 1.0f;
    float to = 1.0f;
    if (!slot.primed) {
        // Twice, so that the previous and the current taps agree and nothing fades in.
        computeTaps(slot);
        computeTaps(slot);
        slot.primed = true;
        slot.fading = false;
        slot.fade = 1.0f;
    } else if (slot.fading) {
        fading = true;
        from = slot.fade;
        to = std::min(1.0f, slot.fade + step);
        slot.fade = to;
    } else if (length(slot.target - slot.pos) > 0.005f || slot.dirty) {
        slot.pos = slot.target;
        computeTaps(slot);
        slot.fading = true;
        fading = true;
        from = 0.0f;
        to = std::min(1.0f, step);
        slot.fade = to;
    }

    bool silent = slot.reflectionState == 0.0f;
    for (int t = 0; silent && t < kDirectTaps; ++t)
        silent = slot.taps[t].lpState == 0.0f;
    for (int i = 0; silent && i < n; ++i)
        silent = in[i] == 0.0f;
    if (silent) {
        if (fading && to >= 1.0f)
            slot.fading = false;
        return;
    }

    // Every heard direct tap low-passes the input with its own filter, and the reflections share one; a tap
    // not heard keeps no state, since nothing of it sounds and its next sound starts with a change-over.
    float* outs[kBankLanes];
    float coefs[kBankLanes];
    float states[kBankLanes];
    for (int k = 0; k < kBankLanes; ++k) {
        outs[k] = directInputs.data() + static_cast<std::size_t>(k * blockSize); // every lane its own
        coefs[k] = 0.0f;
        states[k] = 0.0f;
    }
    bool tapHeard[kDirectTaps];
    for (int t = 0; t < kDirectTaps; ++t) {
        Tap& tap = slot.taps[t];
        tapHeard[t] = heard(tap, fading);
        if (!tapHeard[t]) {
            if (tap.active)
                tap.lpState = 0.0f;
            continue;
        }
        coefs[t] = tap.lpCoef;
        states[t] = tap.lpState;
    }
    float* reflected = scratch[1].data();
    outs[kDirectTaps] = reflected;
    coefs[kDirectTaps] = slot.reflectionCoef;
    states[kDirectTaps] = slot.reflectionState;
    lowPassBank(in, n, outs, coefs, states);
    for (int t = 0; t < kDirectTaps; ++t)
        if (tapHeard[t])
            slot.taps[t].lpState = states[t];
    slot.reflectionState = states[kDirectTaps];

    auto& rings = sectionRings[std::clamp(slot.section, 0, kSections - 1)];
    for (int t = 0; t < kDirectTaps; ++t) {
        if (!tapHeard[t])
            continue;
        StereoRing& ring = t < 3 || t == kFocusTap ? rings[0] : (t < 7 ? rings[1] : rings[2]);
        writeTap(ring, slot.taps[t], outs[t], n, fading, from, to);
    }
    for (int r = 0; r < kReflections; ++r) {
        for (int c = 0; c < 4; ++c) {
            Tap& tap = slot.taps[kFirstReflectionTap + 4 * r + c];
            if (heard(tap, fading))
                writeTap(c < 2 ? mainReflections : roomReflections, tap, reflected, n, fading, from, to);
        }
    }
    if (fading && to >= 1.0f)
        slot.fading = false;
}

void SpatialRenderer::finishBlock(float* sections[4][2], float* roomBus[2], int n) {
    if (n <= 0)
        return;
    // Before preparation there is nothing to hear; beyond the prepared block only silence.
    const int m = singers.empty() ? 0 : std::min(n, blockSize);
    for (int c = 0; c < 2; ++c) {
        std::fill(roomBus[c], roomBus[c] + n, 0.0f);
        for (int s = 0; s < kSections; ++s)
            std::fill(sections[s][c] + m, sections[s][c] + n, 0.0f);
    }

    if (m == 0)
        return;
    for (int s = 0; s < kSections; ++s) {
        StereoRing* rings = sectionRings[s];
        takeRing(rings[0].left.data(), ringMask, writePos, sections[s][0], m);
        takeRing(rings[0].right.data(), ringMask, writePos, sections[s][1], m);
        for (int i = 0; i < m; ++i) {
            sections[s][0][i] *= mics.mainlevel;
            sections[s][1][i] *= mics.mainlevel;
        }
        takeRingAdding(rings[1].left.data(), ringMask, writePos, sections[s][0], mics.closelevel, m);
        takeRingAdding(rings[1].right.data(), ringMask, writePos, sections[s][1], mics.closelevel, m);
        takeRingAdding(rings[2].left.data(), ringMask, writePos, roomBus[0], mics.roomlevel, m);
        takeRingAdding(rings[2].right.data(), ringMask, writePos, roomBus[1], mics.roomlevel, m);
    }

    float* mainEarlyL = scratch[2].data();
    float* mainEarlyR = scratch[3].data();
    float* roomEarlyL = scratch[4].data();
    float* roomEarlyR = scratch[5].data();
    float* reverbInL = scratch[6].data();
    float* reverbInR = scratch[7].data();
    takeRing(mainReflections.left.data(), ringMask, writePos, mainEarlyL, m);
    takeRing(mainReflections.right.data(), ringMask, writePos, mainEarlyR, m);
    takeRing(roomReflections.left.data(), ringMask, writePos, roomEarlyL, m);
    takeRing(roomReflections.right.data(), ringMask, writePos, roomEarlyR, m);
    const float early = room.roomearly;
    for (int i = 0; i < m; ++i) {
        reverbInL[i] = mainEarlyL[i] + 0.5f * roomEarlyL[i];
        reverbInR[i] = mainEarlyR[i] + 0.5f * roomEarlyR[i];
        roomBus[0][i] += (mics.mainlevel * mainEarlyL[i] + mics.roomlevel * roomEarlyL[i]) * early;
        roomBus[1][i] += (mics.mainlevel * mainEarlyR[i] + mics.roomlevel * roomEarlyR[i]) * early;
    }

    std::copy(reverbInL, reverbInL + m, mainEarlyL);
    std::copy(reverbInR, reverbInR + m, mainEarlyR);
    float* aL = scratch[4].data();
    float* aR = scratch[5].data();
    float* bL = scratch[6].data();
    float* bR = scratch[7].data();
    late.process(mainEarlyL, mainEarlyR, aL, aR, bL, bR, m);

    const float g = room.roomlate * 1.6f;
    const float dm =
        0.5f * (diffuseFactor(mainArray.capsules[0].pattern) + diffuseFactor(mainArray.capsules[1].pattern));
    const float gA = mics.mainlevel * g * 0.6f * dm;
    const float gB = mics.roomlevel * g;
    float kL = 1.0f;
    float kR = 1.0f;
    // The balance is a pan of the tail only; outside -1..1 it would turn a channel's tail upside down.
    const float balance = lateBalance > -1.0f ? std::min(lateBalance, 1.0f) : (lateBalance <= -1.0f ? -1.0f : 0.0f);
    if (balance != 0.0f) {
        panGains(balance, kL, kR);
        kL *= std::numbers::sqrt2_v<float>;
        kR *= std::numbers::sqrt2_v<float>;
    }
    for (int i = 0; i < m; ++i) {
        roomBus[0][i] += (aL[i] * gA + bL[i] * gB) * kL;
        roomBus[1][i] += (aR[i] * gA + bR[i] * gB) * kR;
    }
    writePos = (writePos + m) & ringMask;
}

} // namespace quillmora
