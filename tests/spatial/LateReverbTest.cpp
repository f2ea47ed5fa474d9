// The late tail as a listener hears it: how long it rings against the reverb time asked for (measured on the
// impulse response's energy decay), how different its left and right are, exact silence, and finite, bounded
// output for every room setting and for broken input. Also the network's configuration worked by hand at 48 kHz
// and the absence of allocation once prepared.

#include "spatial/LateReverb.h"
#include "spatial/RoomGeometry.h"
#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

using namespace quillmora;

// Drives a LateReverb from outside and reduces what comes out to a few figures. prepare comes
// before configure, because preparing puts the default room back; process then keeps its tail from
// one call to the next, so successive runs on one object continue the same sound. The setup tests
// read the computed lengths, gains and coefficients straight from the object's fields. The decay
// tests fit a slope to an impulse response, and the sound tests compare channels, look for exact
// zeros or track the peak. kRates holds the sample rates swept by the decay, decorrelation and
// room-limit tests.
constexpr double kRates[] = {44100.0, 48000.0, 96000.0};

// The four outputs of one run.
struct Outputs {
    std::vector<float> aL, aR, bL, bR;
    explicit Outputs(std::size_t n) : aL(n), aR(n), bL(n), bR(n) {}
    const std::vector<float>* all() const { return &aL; }
};

// Feeds the input in consecutive blocks and lets the reverb carry its state across them. Both
// inputs and the four outputs must hold at least inL.size() samples. The last block may be short:
// 4800 samples make 37 blocks of 128 and one of 64.
void run(LateReverb& reverb, const std::vector<float>& inL, const std::vector<float>& inR, Outputs& out,
         int block = 128) {
    const int n = static_cast<int>(inL.size());
    for (int start = 0; start < n; start += block) {
        const int len = std::min(block, n - start);
        reverb.process(inL.data() + start, inR.data() + start, out.aL.data() + start, out.aR.data() + start,
                       out.bL.data() + start, out.bR.data() + start, len);
    }
}

RoomSettings roomWith(float reverbtime) {
    RoomSettings room;
    room.reverbtime = reverbtime;
    return room;
}

// The order matters: prepare returns the reverb to the default room, so a configure done before it
// would be lost. The 8 and 6 are the stage extents, passed in the places that the room sweep below
// calls maxY and maxAbsX.
void prepareFor(LateReverb& reverb, double rate, const RoomSettings& room) {
    reverb.prepare(rate);
    reverb.configure(room, RoomGeometry::fromSettings(room, 8.0f, 6.0f));
}

// Deterministic white noise in [-amplitude, amplitude).
std::vector<float> noise(std::size_t n, float amplitude, std::uint32_t seed) {
    std::vector<float> v(n);
    // The seed must not be 0. Shifts and exclusive-ors keep a zero state at zero, and the whole
    // vector would then be the constant -amplitude.
    std::uint32_t s = seed;
    for (float& x : v) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        // Maps the 32-bit state linearly around zero: a state of 0x40000000 gives 0.5 - 1, so the
        // sample is -0.5 times the amplitude.
        x = amplitude * (static_cast<float>(s) / 2147483648.0f - 1.0f);
    }
    return v;
}

// Reverberation time from the energy decay curve (backward-integrated squared response): the straight-line fit
// between -5 and -35 dB, extended to 60 dB.
double decayTime(const std::vector<float>& h, double rate) {
    std::vector<double> edc(h.size());
    double tail = 0.0;
    // Walks backwards so that edc[i] holds the energy from sample i to the end. Testing the
    // unsigned index before decrementing it lets sample 0 be visited and ends the loop without
    // wrapping round.
    for (std::size_t i = h.size(); i-- > 0;) {
        tail += static_cast<double>(h[i]) * h[i];
        edc[i] = tail;
    }
    double sx = 0, sy = 0, sxx = 0, sxy = 0, count = 0;
    for (std::size_t i = 0; i < h.size(); ++i) {
        // Level relative to the total energy. The tiny constant keeps the logarithm finite where
        // the rest of the response is exactly zero: it gives -3000 dB, far outside the fit. A
        // wholly silent response divides 0 by 0, contributes no point and returns NaN, which fails
        // the callers' comparisons.
        const double db = 10.0 * std::log10(edc[i] / edc[0] + 1e-300);
        if (db <= -5.0 && db >= -35.0) {
            const double t = static_cast<double>(i) / rate;
            sx += t;
            sy += db;
            sxx += t * t;
            sxy += t * db;
            count += 1;
        }
    }
    // Least-squares slope in dB per second over the points taken. A slope of -30 dB per second
    // gives -60 / -30, a reverb time of 2 s.
    const double slope = (count * sxy - sx * sy) / (count * sxx - sx * sx);
    return -60.0 / slope;
}

// An octave band around f0 (two passes of a band-pass biquad), for the mid-frequency reverb time.
std::vector<float> octaveBand(const std::vector<float>& x, double rate, double f0) {
    const double w = 2.0 * 3.141592653589793 * f0 / rate;
    // 1.4142 is the filter's Q, which puts the -3 dB points of one pass about an octave apart. The
    // gain at f0 is 1, so the level in the middle of the band is kept.
    const double alpha = std::sin(w) / (2.0 * 1.4142);
    const double a0 = 1.0 + alpha, a1 = -2.0 * std::cos(w), a2 = 1.0 - alpha;
    std::vector<float> y = x;
    for (int pass = 0; pass < 2; ++pass) {
        // The filter memory starts from zero on each pass, and the second pass filters the first
        // one's result in place. That is why the input sample is copied to a local before v is
        // overwritten.
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (float& v : y) {
            const double in = v;
            const double out = (alpha * in - alpha * x2 - a1 * y1 - a2 * y2) / a0;
            x2 = x1;
            x1 = in;
            y2 = y1;
            y1 = out;
            v = static_cast<float>(out);
        }
    }
    return y;
}

// Puts a single 1 into both inputs at sample 0 and records the outputs from that instant. The
// duration must cover at least one sample, since in[0] is written without a check.
Outputs impulseResponse(double rate, const RoomSettings& room, double seconds) {
    LateReverb reverb;
    prepareFor(reverb, rate, room);
    const auto n = static_cast<std::size_t>(seconds * rate);
    std::vector<float> in(n, 0.0f);
    in[0] = 1.0f;
    Outputs out(n);
    run(reverb, in, in, out);
    return out;
}

// Normalised correlation of a[i] with b[i - lag]; a positive lag means that a runs later than b.
// The energies are summed over the same overlapping samples as the product, which keeps the result
// between -1 and 1. A silent channel gives NaN, and the limits checked by the callers then fail.
double correlation(const std::vector<float>& a, const std::vector<float>& b, int lag) {
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = static_cast<std::size_t>(std::max(0, lag)); i < a.size(); ++i) {
        // A negative lag relies on unsigned wrap-around: with lag -3, i = 0 becomes j = 3. The
        // bounds check that follows drops the samples at the end that have no partner.
        const std::size_t j = i - static_cast<std::size_t>(lag);
        if (j >= b.size())
            continue;
        ab += static_cast<double>(a[i]) * b[j];
        aa += static_cast<double>(a[i]) * a[i];
        bb += static_cast<double>(b[j]) * b[j];
    }
    return ab / std::sqrt(aa * bb);
}

TEST(LateReverbSetup, UnpreparedStateAndSilentOutput) {
    LateReverb reverb;
    EXPECT_EQ(reverb.sampleRate, 48000.0);
    EXPECT_EQ(reverb.damping, 0.5f);
    EXPECT_EQ(reverb.rt60, 2.0f);
    EXPECT_EQ(reverb.maxLength, 0);
    for (const auto& d : reverb.diffusers) {
        EXPECT_EQ(d.length, 100);
        EXPECT_EQ(d.gain, 0.5f);
        EXPECT_TRUE(d.buffer.empty());
    }
    const std::vector<float> in(64, 0.5f);
    Outputs out(64);
    // Outputs starts out as zeros, so a process call that wrote nothing would look silent too.
    // Filling aL with 7 makes the check prove that zeros were really written.
    std::fill(out.aL.begin(), out.aL.end(), 7.0f);
    run(reverb, in, in, out);
    for (float v : out.aL)
        EXPECT_EQ(v, 0.0f);
}

TEST(LateReverbSetup, DefaultHallAt48kHz) {
    LateReverb reverb;
    reverb.prepare(48000.0);
    // The storage expected here is a quarter of a second plus 16 samples: 48000 / 4 + 16 = 12016.
    // The 96 kHz test below expects 24016 by the same sum.
    EXPECT_EQ(reverb.maxLength, 12016);
    for (const auto& line : reverb.lines)
        EXPECT_EQ(line.size(), 12016u);
    constexpr int kLengths[8] = {1149, 1375, 1675, 1939, 2241, 2579, 2955, 3407};
    // Each gain spreads a 60 dB loss over the reverb time, 10^(-3 * length / (rate * rt60)). For
    // the first line, -3 * 1149 / 96000 is -0.0359, which gives 0.921; the longest line loses more
    // on each trip and gets 0.783.
    constexpr float kGains[8] = {0.921f, 0.906f, 0.886f, 0.870f, 0.851f, 0.831f, 0.808f, 0.783f};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(reverb.lineLength[static_cast<std::size_t>(i)], kLengths[i]) << i;
        EXPECT_NEAR(reverb.lineGain[static_cast<std::size_t>(i)], kGains[i], 0.001f) << i;
    }
    constexpr int kDiffusers[4] = {254, 379, 292, 427};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(reverb.diffusers[static_cast<std::size_t>(k)].length, kDiffusers[k]);
        EXPECT_EQ(reverb.diffusers[static_cast<std::size_t>(k)].buffer.size(), static_cast<std::size_t>(kDiffusers[k]));
        EXPECT_FLOAT_EQ(reverb.diffusers[static_cast<std::size_t>(k)].gain, 0.6f);
    }
    // A 7920 Hz cut-off.
    EXPECT_NEAR(reverb.damping, 1.0 - std::exp(-2.0 * 3.141592653589793 * 7920.0 / 48000.0), 1e-6);
    EXPECT_FLOAT_EQ(reverb.rt60, 2.0f);
    // The step is only about 7.7e-6 per sample, so the tolerance has to be this small for the
    // check to tell one rate from another.
    EXPECT_NEAR(reverb.lfoIncrement, 0.37 / 48000.0, 1e-12);
}

TEST(LateReverbSetup, PreparingForANewRateResizesAndSilences) {
    LateReverb reverb;
    prepareFor(reverb, 48000.0, roomWith(8.0f));
    // Loads the network with a loud signal in an 8 s room, so that anything surviving the second
    // prepare would still be ringing when silence is fed in below.
    const std::vector<float> loud = noise(9600, 1.0f, 21);
    Outputs out(loud.size());
    run(reverb, loud, loud, out);
    reverb.prepare(96000.0);
    EXPECT_EQ(reverb.maxLength, 24016);
    // Not simply twice the 48 kHz lengths, because fractions are cut off after scaling: a delay of
    // 6.1 ms is 292.8 samples at 48 kHz and 585.6 at 96 kHz, giving 292 and 585.
    constexpr int kDiffusers[4] = {508, 758, 585, 854};
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(reverb.diffusers[static_cast<std::size_t>(k)].length, kDiffusers[k]);
    EXPECT_EQ(reverb.lineLength[0], 2297);
    EXPECT_FLOAT_EQ(reverb.rt60, 2.0f); // the default room again
    const std::vector<float> silence(4096, 0.0f);
    Outputs quiet(silence.size());
    run(reverb, silence, silence, quiet);
    for (const auto* o = quiet.all(); o != quiet.all() + 4; ++o)
        for (float v : *o)
            ASSERT_EQ(v, 0.0f);
}

TEST(LateReverbSetup, SettingsAreBounded) {
    struct Case {
        const char* what;
        double rate;
        float absorb, diffusion;
        float cutoff, gain;
    };
    // Absorption pulls the damping cut-off from 12000 Hz down to 1800 Hz, and diffusion raises the
    // diffuser gain from 0.25 to 0.75. Values outside 0 to 1 must give the same results as the
    // nearest end. In the last row 12000 Hz lies above half the 8 kHz rate, so the cut-off is held
    // at 0.45 * 8000 = 3600 Hz.
    constexpr Case kCases[] = {
        {"no absorption", 48000.0, 0.0f, 0.0f, 12000.0f, 0.25f},
        {"full absorption", 48000.0, 1.0f, 1.0f, 1800.0f, 0.75f},
        {"below the range", 48000.0, -1.0f, -1.0f, 12000.0f, 0.25f},
        {"above the range", 48000.0, 3.0f, 3.0f, 1800.0f, 0.75f},
        {"cut-off under the rate", 8000.0, 0.0f, 0.5f, 3600.0f, 0.5f},
    };
    for (const Case& c : kCases) {
        LateReverb reverb;
        RoomSettings room;
        room.roomabsorb = c.absorb;
        room.roomdiffusion = c.diffusion;
        prepareFor(reverb, c.rate, room);
        EXPECT_NEAR(reverb.damping, 1.0 - std::exp(-2.0 * 3.141592653589793 * c.cutoff / c.rate), 1e-6) << c.what;
        for (const auto& d : reverb.diffusers)
            EXPECT_FLOAT_EQ(d.gain, c.gain) << c.what;
    }

    // The reverb's own floor under the room's.
    LateReverb reverb;
    reverb.prepare(48000.0);
    RoomGeometry geometry = RoomGeometry::fromSettings(RoomSettings{}, 8.0f, 6.0f);
    // Written into the geometry by hand, past the limits that fromSettings applies. The default
    // RoomSettings go in alongside it, so the expected 0.15 also shows that configure takes its
    // reverb time from the geometry.
    geometry.rt60 = 0.1f;
    reverb.configure(RoomSettings{}, geometry);
    EXPECT_FLOAT_EQ(reverb.rt60, 0.15f);
}

TEST(LateReverbSetup, LineLengthsAreOddAndInsideTheirStorage) {
    struct Case {
        double rate;
        float meanFreePathMs;
    };
    // The mean free path sets the line lengths, so it is pushed to both ends and beyond. Infinity
    // and NaN are included because a length derived from them must be bounded before it becomes an
    // integer index into the storage.
    constexpr Case kCases[] = {
        {1000.0, 39.22f},  // every line under the 31-sample floor
        {8000.0, 2.0f},    {44100.0, 39.22f}, {48000.0, 73.2f}, {96000.0, 39.22f},
        {48000.0, 1e6f},   // far beyond the storage: the longest odd length that fits
        {96000.0, 1e6f},   {44100.0, std::numeric_limits<float>::infinity()},
        {48000.0, std::numeric_limits<float>::quiet_NaN()},
    };
    for (const Case& c : kCases) {
        LateReverb reverb;
        reverb.prepare(c.rate);
        RoomGeometry geometry;
        geometry.meanFreePathMs = c.meanFreePathMs;
        reverb.configure(RoomSettings{}, geometry);
        for (int length : reverb.lineLength) {
            EXPECT_EQ(length % 2, 1) << c.rate << " " << c.meanFreePathMs;
            EXPECT_GE(length, 31);
            EXPECT_LE(length, reverb.maxLength - 8);
        }
    }
    LateReverb tiny;
    // At 1000 Hz one sample lasts one millisecond, so the fractional lengths noted below are also
    // the default hall's line delays in milliseconds. No configure is needed, as prepare has
    // already applied that room.
    tiny.prepare(1000.0);
    EXPECT_EQ(tiny.lineLength[0], 31); // 23.9 samples
    EXPECT_EQ(tiny.lineLength[1], 31); // 28.6 samples
    EXPECT_EQ(tiny.lineLength[2], 35); // 34.9 samples, made odd
    for (const auto& d : tiny.diffusers)
        EXPECT_EQ(d.length, 8); // 5 to 8 samples at this rate, raised to 8
}

TEST(LateReverbDecay, FollowsTheReverbTimeAtEveryRate) {
    for (double rate : kRates) {
        for (float rt : {0.2f, 0.5f, 1.0f, 2.0f, 4.0f, 8.0f}) {
            // The window outlasts the reverb time so that cutting the response short hardly bends
            // the fit: at 1.2 times the reverb time the tail is about 72 dB down, while the fit
            // ends at -35 dB. A 0.2 s room is recorded for 0.54 s and an 8 s room for 9.9 s.
            const Outputs ir = impulseResponse(rate, roomWith(rt), 1.2 * rt + 0.3);
            const std::vector<float>* outputs = ir.all();
            for (int k = 0; k < 4; ++k) {
                const double t30 = decayTime(outputs[k], rate);
                // Comparing the ratio gives each reverb time the same 15 % margin: a 2 s room may
                // measure from 1.7 to 2.3 s.
                EXPECT_NEAR(t30 / rt, 1.0, 0.15) << "rate " << rate << ", reverb time " << rt << ", output " << k;
            }
        }
    }
}

TEST(LateReverbDecay, MidFrequencyDecayFollowsTheReverbTime) {
    // Reverb time as halls quote it: the mean of the 500 Hz and 1 kHz octave bands.
    for (double rate : kRates) {
        for (float rt : {0.2f, 1.0f, 2.0f, 8.0f}) {
            const Outputs ir = impulseResponse(rate, roomWith(rt), 1.2 * rt + 0.3);
            const double mid =
                0.5 * (decayTime(octaveBand(ir.aL, rate, 500.0), rate) + decayTime(octaveBand(ir.aL, rate, 1000.0), rate));
            EXPECT_NEAR(mid / rt, 1.0, 0.15) << "rate " << rate << ", reverb time " << rt;
        }
    }
}

TEST(LateReverbDecay, ReverbTimeBeyondItsRangeIsBounded) {
    // 0.1 s rings like 0.2 s.
    const Outputs shortest = impulseResponse(48000.0, roomWith(0.1f), 1.0);
    EXPECT_NEAR(decayTime(shortest.aL, 48000.0) / 0.2, 1.0, 0.15);
}

TEST(LateReverbSound, LeftAndRightAreDecorrelated) {
    // The same signal into both inputs, as from a source in the middle of the stage.
    for (double rate : kRates) {
        for (float rt : {0.2f, 2.0f, 8.0f}) {
            for (float diffusion : {0.0f, 0.7f, 1.0f}) {
                LateReverb reverb;
                RoomSettings room = roomWith(rt);
                room.roomdiffusion = diffusion;
                prepareFor(reverb, rate, room);
                const std::vector<float> in = noise(static_cast<std::size_t>(2.0 * rate), 0.5f, 17);
                Outputs out(in.size());
                run(reverb, in, in, out);
                // Shifts of up to 1 ms either way, 48 samples at 48 kHz. Two channels that were
                // merely delayed copies could look unrelated at lag 0, but would show a high peak
                // at the lag that lines them up.
                const int maxLag = static_cast<int>(0.001 * rate);
                for (int lag = -maxLag; lag <= maxLag; ++lag) {
                    ASSERT_LT(std::fabs(correlation(out.aL, out.aR, lag)), 0.2)
                        << "A, rate " << rate << ", rt " << rt << ", diffusion " << diffusion << ", lag " << lag;
                    ASSERT_LT(std::fabs(correlation(out.bL, out.bR, lag)), 0.2)
                        << "B, rate " << rate << ", rt " << rt << ", diffusion " << diffusion << ", lag " << lag;
                }
                EXPECT_LT(std::fabs(correlation(out.aL, out.bL, 0)), 0.2);
            }
        }
    }
}

TEST(LateReverbSound, TheRoomMixOfBothOutputsHoldsTogetherInMono) {
    // The room bus adds output A (the main array's share) and output B (the room array's) with gains of similar
    // size. A hall's tail is heard on a mono speaker too: its left and right must neither cancel each other (a
    // negative correlation swallows the tail in the mono sum) nor fold into one signal. Measured in the free
    // tail after a burst, as a listener hears a phrase ring out, over the whole band and in 500-2000 Hz, for
    // the share of B against A from A alone to B alone, at every rate from 44.1 to 192 kHz; three bursts are
    // pooled so that a short tail still gives a steady figure.
    const double kShares[] = {0.0, 0.5, 0.83, 1.0, 2.0, -1.0}; // -1: B alone
    const std::uint32_t kSeeds[] = {23, 41, 77};
    for (double rate : {44100.0, 48000.0, 88200.0, 96000.0, 192000.0}) {
        for (float rt : {0.5f, 2.0f, 8.0f}) {
            for (float diffusion : {0.0f, 0.7f}) {
                RoomSettings room = roomWith(rt);
                room.roomdiffusion = diffusion;
                const auto burst = static_cast<std::size_t>(0.5 * rate);
                // The recorded tail grows with the reverb time but is capped at 2.5 s to bound the
                // work: 0.5 s, 2 s and 8 s rooms give totals of 0.8 s, 1.7 s and 3 s, the burst
                // included.
                const auto length = static_cast<std::size_t>((0.5 + std::min(2.5, 0.6 * rt)) * rate);
                // The tail from 50 ms after the burst (the diffusers have emptied) to the end of the window.
                const auto from = burst + static_cast<std::size_t>(0.05 * rate);
                std::vector<Outputs> runs;
                for (std::uint32_t seed : kSeeds) {
                    LateReverb reverb;
                    prepareFor(reverb, rate, room);
                    std::vector<float> in = noise(length, 0.5f, seed);
                    std::fill(in.begin() + static_cast<std::ptrdiff_t>(burst), in.end(), 0.0f);
                    runs.emplace_back(in.size());
                    run(reverb, in, in, runs.back());
                }
                // The mix is a plain weighted sum of recorded outputs, so the three runs serve all
                // the shares and the reverb is not run again for each one.
                for (double share : kShares) {
                    const double gA = share < 0.0 ? 0.0 : 1.0;
                    const double gB = share < 0.0 ? 1.0 : share;
                    std::vector<float> l, r, lMid, rMid;
                    for (const Outputs& out : runs) {
                        std::vector<float> tl(length - from), tr(length - from);
                        for (std::size_t i = from; i < length; ++i) {
                            tl[i - from] = static_cast<float>(gA * out.aL[i] + gB * out.bL[i]);
                            tr[i - from] = static_cast<float>(gA * out.aR[i] + gB * out.bR[i]);
                        }
                        // Each burst's tail is filtered on its own before being joined to the
                        // others. Filtering the joined signal would let the band-pass ring across
                        // the jumps between tails.
                        const std::vector<float> ml = octaveBand(tl, rate, 1000.0), mr = octaveBand(tr, rate, 1000.0);
                        l.insert(l.end(), tl.begin(), tl.end());
                        r.insert(r.end(), tr.begin(), tr.end());
                        lMid.insert(lMid.end(), ml.begin(), ml.end());
                        rMid.insert(rMid.end(), mr.begin(), mr.end());
                    }
                    // The limit holds on both sides. With channels of equal power, a correlation
                    // of -0.2 leaves the mono sum 0.8 times the power it would have if they were
                    // unrelated, a loss of about 1 dB.
                    EXPECT_NEAR(correlation(l, r, 0), 0.0, 0.2)
                        << "rate " << rate << ", rt " << rt << ", diffusion " << diffusion << ", B/A " << share;
                    EXPECT_NEAR(correlation(lMid, rMid, 0), 0.0, 0.2)
                        << "500-2000 Hz, rate " << rate << ", rt " << rt << ", diffusion " << diffusion << ", B/A "
                        << share;
                }
            }
        }
    }
}

TEST(LateReverbSound, SilenceAfterResetIsExactlyZero) {
    LateReverb reverb;
    prepareFor(reverb, 48000.0, roomWith(8.0f));
    const std::vector<float> loud = noise(48000, 1.0f, 5);
    Outputs out(loud.size());
    run(reverb, loud, loud, out);
    reverb.reset();
    const std::vector<float> silence(48000, 0.0f);
    // Reuses the loud run's outputs, so the zeros found below must have been written by this call.
    // In an 8 s room one second of silence would lower an uncleared tail by only about 7.5 dB.
    run(reverb, silence, silence, out);
    for (const auto* o = out.all(); o != out.all() + 4; ++o)
        for (float v : *o)
            ASSERT_EQ(v, 0.0f);
}

TEST(LateReverbSound, TailDiesAwayToExactZero) {
    // After the input stops the tail falls 60 dB in about the reverb time and then to exact zeros, lines,
    // diffusers and damping states included, instead of lingering in denormal numbers.
    LateReverb reverb;
    prepareFor(reverb, 48000.0, roomWith(1.0f));
    const std::vector<float> loud = noise(24000, 1.0f, 9);
    Outputs out(loud.size());
    run(reverb, loud, loud, out);
    const std::vector<float> silence(48000, 0.0f);
    Outputs after(silence.size());
    // Ten seconds at a 1 s reverb time is a drop of about 600 dB, a factor of 1e-30, which a float
    // can still hold. Exact zeros therefore need small values to be flushed, not just decay. Each
    // pass overwrites the buffers, so the checks see the tenth second.
    for (int second = 0; second < 10; ++second)
        run(reverb, silence, silence, after);
    for (const auto* o = after.all(); o != after.all() + 4; ++o)
        for (float v : *o)
            ASSERT_EQ(v, 0.0f);
    for (float s : reverb.dampState)
        EXPECT_EQ(s, 0.0f);
    for (const auto& line : reverb.lines)
        EXPECT_TRUE(std::all_of(line.begin(), line.end(), [](float v) { return v == 0.0f; }));
    for (const auto& d : reverb.diffusers)
        EXPECT_TRUE(std::all_of(d.buffer.begin(), d.buffer.end(), [](float v) { return v == 0.0f; }));
}

TEST(LateReverbSound, ReconfiguringKeepsTheTailRinging) {
    LateReverb reverb;
    prepareFor(reverb, 48000.0, roomWith(4.0f));
    const std::vector<float> loud = noise(4800, 1.0f, 3);
    Outputs out(loud.size());
    run(reverb, loud, loud, out);
    RoomSettings smaller = roomWith(1.0f);
    smaller.roomsize = 0.0f;
    reverb.configure(smaller, RoomGeometry::fromSettings(smaller, 1.0f, 1.0f));
    const std::vector<float> silence(256, 0.0f);
    Outputs next(silence.size());
    // The input is silent, so any energy comes from what the lines and diffusers held before
    // configure. Had configure cleared them, the output would be exactly zero, as it is after
    // reset. The limit of 1e-3 over 256 samples is an RMS level of about 0.002.
    run(reverb, silence, silence, next);
    double energy = 0.0;
    for (float v : next.aL)
        energy += static_cast<double>(v) * v;
    EXPECT_GT(energy, 1e-3);
}

TEST(LateReverbSound, NoBlockOnlyFlushesTheDampingStates) {
    LateReverb reverb;
    reverb.prepare(48000.0);
    // 1e-25 is still a normal float, far above the denormal range, so only an explicit threshold
    // in process turns it into zero. The 0.5 beside it shows that larger states are kept.
    reverb.dampState[0] = 1e-25f;
    reverb.dampState[1] = 0.5f;
    float untouched = 3.0f;
    reverb.process(nullptr, nullptr, &untouched, &untouched, &untouched, &untouched, 0);
    EXPECT_EQ(reverb.dampState[0], 0.0f);
    EXPECT_EQ(reverb.dampState[1], 0.5f);
    EXPECT_EQ(untouched, 3.0f);
}

TEST(LateReverbSound, FiniteAndBoundedForEveryRoom) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        RoomSettings room;
        float maxY, maxAbsX;
    };
    // The six numbers fill RoomSettings in its declared field order, so reordering those fields
    // would silently change the cases. After the ordinary extremes come values far outside the
    // ranges, then NaN and infinities in both the settings and the stage extents.
    const Case kCases[] = {
        {{0.0f, 0.0f, 0.0f, 0.2f, 0.0f, 0.0f}, 0.0f, 0.0f},
        {{1.0f, 1.0f, 1.0f, 8.0f, 1.5f, 1.5f}, 45.0f, 22.0f},
        {{1.0f, 0.0f, 1.0f, 8.0f, 1.5f, 1.5f}, 45.0f, 22.0f},
        {{0.0f, 1.0f, 0.0f, 0.2f, 0.0f, 0.0f}, 1.0f, 1.0f},
        {{-5.0f, -5.0f, -5.0f, -5.0f, -5.0f, -5.0f}, -50.0f, -50.0f},
        {{9.0f, 9.0f, 9.0f, 100.0f, 9.0f, 9.0f}, 1e30f, 1e30f},
        {{nan, nan, nan, nan, nan, nan}, nan, nan},
        {{inf, -inf, inf, inf, inf, inf}, inf, inf},
    };
    const std::size_t n = 96000;
    std::vector<float> noisy = noise(n, 1.0f, 11);
    // The opposite extreme to noise: a constant input sits at 0 Hz, where a one-pole low-pass
    // damps nothing.
    const std::vector<float> dc(n, 1.0f);
    // Broken samples among the noise: they must not poison the tail.
    noisy[100] = nan;
    noisy[5000] = inf;
    noisy[7000] = -inf;
    for (double rate : kRates) {
        for (const Case& c : kCases) {
            // The cast gives both list entries the same pointer type. Without it one is a pointer
            // to non-const and the other to const, and the braced list has no single element type
            // to deduce.
            for (const std::vector<float>* input : {static_cast<const std::vector<float>*>(&noisy), &dc}) {
                LateReverb reverb;
                reverb.prepare(rate);
                reverb.configure(c.room, RoomGeometry::fromSettings(c.room, c.maxY, c.maxAbsX));
                Outputs out(n);
                run(reverb, *input, *input, out, 256);
                float peak = 0.0f;
                for (const auto* o = out.all(); o != out.all() + 4; ++o) {
                    for (float v : *o) {
                        // Must come before the peak is updated: std::max(peak, NaN) returns peak,
                        // so a NaN would slip past the limit below unnoticed.
                        ASSERT_TRUE(std::isfinite(v)) << rate << " size " << c.room.roomsize;
                        peak = std::max(peak, std::fabs(v));
                    }
                }
                // Unit input peaks below 7 even in the longest, most diffuse hall; growth would mean instability.
                EXPECT_LT(peak, 32.0f) << rate << " size " << c.room.roomsize;
            }
        }
    }
}

TEST(LateReverbSound, ProcessingAllocatesNothing) {
    LateReverb reverb;
    prepareFor(reverb, 48000.0, roomWith(2.0f));
    const std::vector<float> in = noise(4096, 0.5f, 1);
    Outputs out(in.size());
    RoomSettings other = roomWith(5.0f);
    const RoomGeometry geometry = RoomGeometry::fromSettings(other, 20.0f, 10.0f);
    // Whatever the test itself allocates is created above this line, and prepare, which sizes the
    // storage, has run as well. The count then covers processing at two block sizes, a change of
    // room and a reset.
    test::AllocationCounter counter;
    run(reverb, in, in, out);
    reverb.configure(other, geometry);
    run(reverb, in, in, out, 64);
    reverb.reset();
    EXPECT_EQ(counter.count(), 0u);
}

} // namespace
