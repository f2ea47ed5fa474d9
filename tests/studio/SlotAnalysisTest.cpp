// Slot analysis of guides as a listener would check it: the pitch the engine was asked to sing (or tracked
// from the guide when no request is usable), the level, the median note and how far the guide trails the lead.
// Also the envelopes and lag search on their own, the parts made from a guide cache and the content classes.

#include "studio/SlotAnalysis.h"

#include "analysis/Phoneme.h"
#include "studio/ContentEncoder.h"
#include "studio/MelSpectrum.h"
#include "studio/Resample.h"
#include "studio/StudioRender.h"
#include "tests/support/QvwWriter.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillmora::studio {
namespace {

// Guides are made at 48 kHz while mel frames and loudness hops count samples at 44.1 kHz, so the
// analysis has to change the rate before its frame times come out right.
constexpr double kGuideRate = 48000.0;

// The phase is computed from the sample index rather than summed up, so long tones don't drift
// from their pitch. The tone starts at zero phase, and a fractional sample count is cut down.
std::vector<float> sine(double hz, double seconds, float amplitude, double rate = kGuideRate) {
    std::vector<float> x(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    return x;
}

// A request at the engine's curve rate asking for `hz` on an open vowel throughout.
PrerenderResult::Request steadyRequest(float hz, double seconds) {
    PrerenderResult::Request r;
    r.singer = 5;
    r.curveRate = 187.5;
    // One point more than the whole steps that fit, so that the curve reaches the end: 1.5 s x
    // 187.5 = 281.25 gives 282 points, the last at 1.499 s. All five curves share this length,
    // since one index reads the same moment in each.
    const auto n = static_cast<std::size_t>(seconds * r.curveRate) + 1;
    r.f0.assign(n, hz);
    // Loud enough for the pitch to count. The test that lowers the level to 0.01 expects those
    // frames to lose theirs.
    r.level.assign(n, 0.4f);
    r.phoneme.assign(n, static_cast<std::uint8_t>(Phoneme::AA));
    r.delay.assign(n, 0.0f);
    r.unvoiced.assign(n, 0);
    return r;
}

// The centre of mel frame i in seconds, for a hop of 512 samples at 44.1 kHz. Frame 0 lies at 256
// / 44100 = 5.8 ms, and not at the start of the guide.
double melFrameTime(int i) { return (512.0 * i + 256.0) / 44100.0; }

TEST(SlotAnalysisTest, RmsEnvelopeCentresItsWindowAndCountsOutsideAsZero) {
    const std::vector<float> x(100, 2.0f);
    // A window of 20 samples, a hop of 50 and 4 values put the centres at samples 0, 50, 100 and
    // 150. The divisor stays the full window at the edges: 10 samples of value 2 among 20 give
    // sqrt(40 / 20) = 1.414.
    const std::vector<float> e = rmsEnvelope(x, 20, 50, 4);
    ASSERT_EQ(e.size(), 4u);
    EXPECT_FLOAT_EQ(e[0], 2.0f * std::sqrt(0.5f)); // window -10..9: half of it before the start
    EXPECT_FLOAT_EQ(e[1], 2.0f);                   // 40..59
    EXPECT_FLOAT_EQ(e[2], 2.0f * std::sqrt(0.5f)); // 90..109
    EXPECT_FLOAT_EQ(e[3], 0.0f);                   // 140..159: past the end
    EXPECT_TRUE(rmsEnvelope(x, 20, 50, 0).empty());
}

TEST(SlotAnalysisTest, LoudnessEnvelopeHasOneValuePerHopPlusOne) {
    // Pairs of sample count and expected values, with a hop of 220: 219 / 220 + 1 = 1, 220 / 220 +
    // 1 = 2 and 44100 / 220 + 1 = 201 in whole numbers. Even an empty input has one value.
    const int sizes[][2] = {{0, 1}, {219, 1}, {220, 2}, {44100, 201}};
    for (const auto& c : sizes) {
        const std::vector<float> e = loudnessEnvelope(std::vector<float>(static_cast<std::size_t>(c[0]), 0.0f));
        ASSERT_EQ(static_cast<int>(e.size()), c[1]) << c[0];
        for (const float v : e)
            EXPECT_FLOAT_EQ(v, std::log(1e-5f)); // silence: ln of the floor, never -inf
    }
}

// Vowels, glides, nasals, voiced fricatives and voiced stops keep a pitch. Both affricates are
// classed as unvoiced, JH along with CH.
TEST(SlotAnalysisTest, VoicedPhonemeClasses) {
    const struct {
        Phoneme p;
        bool voiced;
    } cases[] = {
        {Phoneme::AA, true}, {Phoneme::AY, true}, {Phoneme::L, true},   {Phoneme::W, true},
        {Phoneme::M, true},  {Phoneme::NG, true}, {Phoneme::V, true},   {Phoneme::Z, true},
        {Phoneme::B, true},  {Phoneme::G, true},  {Phoneme::SIL, false}, {Phoneme::BREATH, false},
        {Phoneme::F, false}, {Phoneme::S, false}, {Phoneme::SH, false}, {Phoneme::HH, false},
        {Phoneme::P, false}, {Phoneme::K, false}, {Phoneme::CH, false}, {Phoneme::JH, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(voicedPhoneme(static_cast<std::uint8_t>(c.p)), c.voiced) << phonemeInfo(c.p).name;
    EXPECT_FALSE(voicedPhoneme(200)); // beyond the inventory reads row 0, silence
}

// A loudness curve with an irregular shape, so that only the true delay lines it up.
std::vector<float> bumpyCurve(int n) {
    std::vector<float> v(static_cast<std::size_t>(n));
    // The two waves repeat after about 17 and 5.6 values, so their sum has peaks of uneven height
    // and a shift by one short period doesn't bring it back onto itself.
    for (int i = 0; i < n; ++i)
        v[static_cast<std::size_t>(i)] = static_cast<float>(std::sin(0.37 * i) + 0.6 * std::sin(1.13 * i + 0.4));
    return v;
}

// Moves the curve d values later at the same length, dropping the last d values. The gap at the
// front holds -3, lower than anything bumpyCurve yields (at least -1.6), like a guide that is
// still quiet. A d of the whole length or more leaves only the -3.
std::vector<float> delayed(const std::vector<float>& lead, int d) {
    std::vector<float> g(lead.size(), -3.0f);
    for (std::size_t i = static_cast<std::size_t>(d); i < lead.size(); ++i)
        g[i] = lead[i - static_cast<std::size_t>(d)];
    return g;
}

// The guide is the first argument and the lead the second. A positive result is the number of hops
// by which the guide trails.
TEST(SlotAnalysisTest, LagSearchFindsTheDelayWithinItsLimits) {
    const std::vector<float> lead = bumpyCurve(400);
    // Includes 0 and 16, the two ends of the range, which must both be found.
    for (const int d : {0, 1, 7, 16})
        EXPECT_EQ(loudnessLag(delayed(lead, d), lead), d) << d;
    EXPECT_LE(loudnessLag(delayed(lead, 20), lead), 16) << "no lag beyond 16 hops is tried";

    // 9 or fewer common values: no lag tried. 10 to 25: lags 0 .. m - 10.
    const std::vector<float> short9(lead.begin(), lead.begin() + 9);
    EXPECT_EQ(loudnessLag(delayed(short9, 3), short9), 0);
    const std::vector<float> short14(lead.begin(), lead.begin() + 14);
    // With 14 values the largest lag is 14 - 10 = 4, so a delay of 3 is still within reach.
    EXPECT_EQ(loudnessLag(delayed(short14, 3), short14), 3);
    EXPECT_EQ(loudnessLag(delayed(short14, 5), short14), 4) << "only lags 0..4 are tried for 14 values";

    // A flat curve correlates with nothing: every lag scores the same, and the first stays.
    EXPECT_EQ(loudnessLag(std::vector<float>(100, 1.0f), lead), 0);
    EXPECT_EQ(loudnessLag({}, lead), 0);
}

// The request decides the pitch here, but a frame keeps it only where the phoneme is voiced and
// the level high enough. The guide sounds at full level throughout, so a gap in the pitch can come
// only from the request's curves.
TEST(SlotAnalysisTest, RequestedPitchOnVoicedLoudFramesOnly) {
    const double seconds = 1.5;
    const std::vector<float> guide = sine(220.0, seconds, 0.5f);
    PrerenderResult::Request r = steadyRequest(220.0f, seconds);
    // A sibilant from 0.4 s to 0.6 s, and a quiet stretch from 1.0 s to 1.2 s carrying a pitch.
    for (std::size_t j = 0; j < r.f0.size(); ++j) {
        // Point j of each curve belongs to the time j / curveRate.
        const double t = static_cast<double>(j) / r.curveRate;
        if (t >= 0.4 && t < 0.6)
            r.phoneme[j] = static_cast<std::uint8_t>(Phoneme::S);
        if (t >= 1.0 && t < 1.2)
            r.level[j] = 0.01f;
    }
    Part part;
    part.slot = 5;
    // Made from the guide itself, so the two loudness curves match without a shift and the lag
    // must be zero.
    const std::vector<float> lead = loudnessEnvelope(resample(guide, kGuideRate, 44100.0));
    analyseSlot(part, guide, kGuideRate, &r, lead, false);

    // Only whole frames count: 1.5 s is 66150 samples at 44.1 kHz, and 66150 / 512 gives 129
    // frames. The mel then holds 128 values for each frame.
    const int frames = static_cast<int>(std::ceil(seconds * 44100.0)) / 512;
    ASSERT_EQ(part.frames, frames);
    ASSERT_EQ(static_cast<int>(part.mel.size()), 128 * frames);
    ASSERT_EQ(static_cast<int>(part.f0.size()), frames);
    ASSERT_EQ(static_cast<int>(part.levels.size()), frames);
    // Both stay empty because the pitch tracker has nothing to do when a request supplies the
    // pitch.
    EXPECT_TRUE(part.pitchTrack.empty());
    EXPECT_TRUE(part.clarity.empty());
    EXPECT_TRUE(part.audio.empty()); // released after the analysis
    // Being empty isn't enough, since a cleared vector keeps its memory. Zero capacity shows that
    // the samples were really given back.
    EXPECT_EQ(part.audio.capacity(), 0u);
    for (int i = 0; i < frames; ++i) {
        const double t = melFrameTime(i);
        // The edges of both stretches have a margin of 5 ms. Curve points lie 5.3 ms apart, so a
        // frame that close to an edge may read a point from either side; such frames fall into
        // neither group and go unchecked.
        const bool inSibilant = t > 0.405 && t < 0.595, inQuiet = t > 1.005 && t < 1.195;
        const bool outside = (t < 0.395 || t > 0.605) && (t < 0.995 || t > 1.205);
        if (inSibilant || inQuiet) {
            EXPECT_EQ(part.f0[static_cast<std::size_t>(i)], 0.0f) << t;
        } else if (outside) {
            EXPECT_EQ(part.f0[static_cast<std::size_t>(i)], 220.0f) << t;
        }
    }
    // 69 + 12 x log2(220 / 440) = 57. The unpitched frames hold 0 and must not pull the median
    // down.
    EXPECT_NEAR(part.medianNote, 57.0f, 1e-4f); // A3
    // A sine of amplitude 0.5 has an RMS of 0.354: -9.03 dB away from the ends.
    EXPECT_NEAR(part.levels[static_cast<std::size_t>(frames / 2)], -9.03f, 0.1f);
    // 66150 / 220 + 1 = 301 values.
    EXPECT_EQ(part.loudness.size(), 66150u / 220 + 1);
    EXPECT_EQ(part.lag, 0.0);
}

TEST(SlotAnalysisTest, GuideTrailingTheLeadGivesItsLag) {
    // Bursts of tone, the guide 8 loudness hops (about 40 ms) after the lead.
    std::vector<float> lead = sine(330.0, 2.0, 0.3f);
    // Two silencing patterns of different length, repeating every 13230 and 28000 samples, overlap
    // without the whole repeating within the 96000 samples. That gives the lag search an uneven
    // curve; a steady tone would fit about equally well at many lags.
    for (std::size_t i = 0; i < lead.size(); ++i)
        if ((i / 4410) % 3 == 2 || (i / 7000) % 4 == 1)
            lead[i] = 0.0f;
    // 8 hops of 220 samples at 44.1 kHz are 1915.6 samples at 48 kHz, cut to 1915.
    const std::size_t shift = static_cast<std::size_t>(8 * 220 * kGuideRate / 44100.0);
    std::vector<float> guide(lead.size(), 0.0f);
    for (std::size_t i = shift; i < guide.size(); ++i)
        guide[i] = lead[i - shift];

    Part part;
    const std::vector<float> leadLoudness = loudnessEnvelope(resample(lead, kGuideRate, 44100.0));
    const PrerenderResult::Request r = steadyRequest(330.0f, 2.0);
    analyseSlot(part, guide, kGuideRate, &r, leadLoudness, false);
    // The lag is a whole number of hops turned into seconds, 1760 / 44100 = 0.0399 s. The fraction
    // of a sample lost in the shift therefore doesn't show, and the tolerance can be this tight.
    EXPECT_NEAR(part.lag, 8 * 220 / 44100.0, 1e-12);
}

// Three requests that can't be used: none at all, one with a curve rate of zero and one with empty
// curves. The last two ask for 440 Hz while the guide sounds at 220 Hz, so the result tells which
// source the pitch came from.
TEST(SlotAnalysisTest, WithoutAUsableRequestThePitchIsTracked) {
    const std::vector<float> guide = sine(220.0, 1.0, 0.5f);
    PrerenderResult::Request noRate = steadyRequest(440.0f, 1.0);
    noRate.curveRate = 0.0;
    PrerenderResult::Request noFrames = steadyRequest(440.0f, 1.0);
    noFrames.f0.clear();
    noFrames.level.clear();
    noFrames.phoneme.clear();
    const PrerenderResult::Request* requests[] = {nullptr, &noRate, &noFrames};
    for (const PrerenderResult::Request* r : requests) {
        Part part;
        analyseSlot(part, guide, kGuideRate, r, {}, false);
        ASSERT_FALSE(part.pitchTrack.empty());
        EXPECT_EQ(part.pitchTrack.size(), part.clarity.size());
        // Counts the frames within 3 Hz of the guide. One second has 86 frames, of which more than
        // 68 must match; the rest leaves room for frames that the tracker misses, such as those at
        // the ends.
        int near = 0;
        for (const float f : part.f0)
            near += std::fabs(f - 220.0f) < 3.0f ? 1 : 0;
        EXPECT_GT(near, part.frames * 8 / 10); // the guide's own pitch, not the 440 Hz the request carries
        EXPECT_NEAR(part.medianNote, 57.0f, 0.2f);
    }
}

TEST(SlotAnalysisTest, AGuideTooShortForOneMelFrame) {
    // Under 512 samples at 44.1 kHz: no mel frame; under 220: one loudness value.
    const std::vector<float> guide = sine(220.0, 200.0 / 44100.0, 0.5f);
    Part part;
    const PrerenderResult::Request r = steadyRequest(220.0f, 0.1);
    // The lead's envelope takes the guide without resampling. That makes no difference here, as
    // its 217 samples at 48 kHz are also fewer than one hop of 220 and give one value.
    analyseSlot(part, guide, kGuideRate, &r, loudnessEnvelope(guide), false);
    EXPECT_EQ(part.frames, 0);
    EXPECT_TRUE(part.f0.empty());
    EXPECT_TRUE(part.levels.empty());
    // No frame has a pitch to take a median of, so the note stays at the 60 that a part has before
    // analysis.
    EXPECT_EQ(part.medianNote, 60.0f);
    EXPECT_EQ(part.loudness.size(), 1u);
    EXPECT_EQ(part.lag, 0.0);
}

TEST(SlotAnalysisTest, ProfilingPrintsEveryStep) {
    const std::vector<float> guide = sine(220.0, 0.2, 0.5f);
    Part part;
    part.slot = 7;
    // Only one capture of stdout can be open at a time, so each is read back, which also closes
    // it, before the next begins.
    testing::internal::CaptureStdout();
    analyseSlot(part, guide, kGuideRate, nullptr, {}, true);
    const std::string out = testing::internal::GetCapturedStdout();
    for (const char* step : {"resample", "mel", "pitch", "loud+lag"}) {
        char prefix[64];
        // Rebuilds the start of the line exactly: the slot in two columns and the step's name
        // padded to twelve. What follows the prefix isn't checked, as it may differ from run to
        // run.
        std::snprintf(prefix, sizeof prefix, "    slot  7 %-12s ", step);
        EXPECT_NE(out.find(prefix), std::string::npos) << step << "\n" << out;
    }
    testing::internal::CaptureStdout();
    analyseSlot(part, guide, kGuideRate, nullptr, {}, false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(SlotAnalysisTest, PartsFollowTheSungTracksAndTheSectionsVoices) {
    PhraseCache guides;
    // Slots on both sides of the first section border, one inside the third section and the last
    // slot of the fourth. With 24 slots to a section, 23 / 24 = 0, 24 / 24 = 1, 50 / 24 = 2 and 95
    // / 24 = 3.
    for (const int s : {0, 23, 24, 50, 95})
        guides.setTrack(s, std::vector<float>(10, 0.1f));
    const struct {
        ChoirType type;
        // The expected kind for each section in order: 0 for women, 1 for men and 2 for children.
        std::uint8_t kinds[4];
    } cases[] = {
        {ChoirType::Mixed, {0, 0, 1, 1}},
        {ChoirType::Children, {2, 2, 2, 2}},
        {ChoirType::Men, {1, 1, 1, 1}},
    };
    for (const auto& c : cases) {
        const std::vector<Part> parts = partsOf(guides, c.type);
        ASSERT_EQ(parts.size(), 5u);
        const int slots[] = {0, 23, 24, 50, 95};
        for (std::size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(parts[i].slot, slots[i]);
            EXPECT_EQ(parts[i].section, slots[i] / 24);
            EXPECT_EQ(parts[i].kind, c.kinds[parts[i].section]) << static_cast<int>(c.type) << " " << slots[i];
            // These four still have their starting values, since partsOf neither analyses nor
            // casts. A singer of -1 means not cast yet.
            EXPECT_EQ(parts[i].frames, 0);
            EXPECT_EQ(parts[i].medianNote, 60.0f);
            EXPECT_EQ(parts[i].singer, -1);
            EXPECT_EQ(parts[i].tract, 1.0f);
        }
    }
}

// Sine guides k = 0 .. count - 1 at slot first + k x step, pitch hz + k x hzStep and level level + k x
// levelStep, and the lead's loudness; every other slot has a request for its pitch, the others are tracked.
struct SineGuides {
    PhraseCache cache;
    // Starts with no request for any slot; a slot left that way has its pitch tracked. The entries
    // set later point into owned, so they are valid only as long as this struct lives.
    RequestTable requests{};
    std::vector<PrerenderResult::Request> owned;
    std::vector<float> lead;
};

std::unique_ptr<SineGuides> sineGuides(int count, int first, int step, double hz, double hzStep, float level,
                                       float levelStep, double seconds) {
    auto g = std::make_unique<SineGuides>();
    g->cache.sampleRate = kGuideRate;
    // Room for all requests up front. Without it a later push_back could move the elements and
    // leave the addresses already stored in the table dangling.
    g->owned.reserve(static_cast<std::size_t>(count));
    for (int k = 0; k < count; ++k) {
        const int slot = first + k * step;
        const double f = hz + hzStep * k;
        g->cache.setTrack(slot, sine(f, seconds, level + levelStep * static_cast<float>(k)));
        if (k % 2 == 0) {
            g->owned.push_back(steadyRequest(static_cast<float>(f), seconds));
            g->requests[static_cast<std::size_t>(slot)] = &g->owned.back();
        }
    }
    g->lead = loudnessEnvelope(resample(sine(200.0, seconds, 0.3f), kGuideRate, 44100.0));
    return g;
}

// Parts are compared for exact equality, so neither the number of workers nor the order in which
// they finish may touch a result. The eight guides lie on slots 0 to 77 and rise from 150 to 430
// Hz, so parts mixed up between workers would show.
TEST(SlotAnalysisTest, ManyWorkersGiveTheSameAnalysisAsOne) {
    const auto g = sineGuides(8, 0, 11, 150.0, 40.0, 0.2f, 0.05f, 0.6);
    std::vector<Part> one = partsOf(g->cache, ChoirType::Mixed);
    std::vector<Part> four = partsOf(g->cache, ChoirType::Mixed);
    analyseSlots(one, g->cache, g->requests, g->lead, 1, false, {});
    analyseSlots(four, g->cache, g->requests, g->lead, 4, false, {});
    ASSERT_EQ(one.size(), 8u);
    for (std::size_t i = 0; i < one.size(); ++i) {
        EXPECT_EQ(one[i].mel, four[i].mel);
        EXPECT_EQ(one[i].f0, four[i].f0);
        EXPECT_EQ(one[i].levels, four[i].levels);
        EXPECT_EQ(one[i].loudness, four[i].loudness);
        EXPECT_EQ(one[i].medianNote, four[i].medianNote);
        EXPECT_EQ(one[i].lag, four[i].lag);
        // Parts come in slot order, so index i is guide i: the even ones have a request and no
        // track, the odd ones were tracked.
        EXPECT_EQ(one[i].pitchTrack.empty(), i % 2 == 0);
        // The MIDI note of the guide's pitch: 150 Hz gives 50.37 for the first and 430 Hz gives
        // 68.60 for the last.
        const float wanted = 69.0f + 12.0f * std::log2((150.0f + 40.0f * static_cast<float>(i)) / 440.0f);
        EXPECT_NEAR(one[i].medianNote, wanted, 0.2f) << i;
    }
}

// The render keeps its guides compactly when no AI singer reads them: the analysis must come out as from the
// float guides, the slots and levels exactly, the spectra and pitch within what 16 bits change.
TEST(SlotAnalysisTest, CompactGuidesGiveTheAnalysisOfTheFloatGuides) {
    const auto g = sineGuides(4, 5, 23, 180.0, 70.0, 0.05f, 0.1f, 0.7);
    std::vector<Part> floats = partsOf(g->cache, ChoirType::Mixed);
    analyseSlots(floats, g->cache, g->requests, g->lead, 2, false, {});

    // The tracks go to the compact store through a cache of their own, so the one behind the float
    // analysis isn't handed over.
    PhraseCache taken;
    for (const Part& p : floats)
        taken.setTrack(p.slot, g->cache.track(p.slot));
    CompactGuides compact;
    compact.take(taken);
    std::vector<Part> parts = partsOf(compact, ChoirType::Mixed);
    // The rate is an argument here, whereas the float overload gets it from the cache's
    // sampleRate. A third worker also makes the split differ from that of the float run.
    analyseSlots(parts, compact, kGuideRate, g->requests, g->lead, 3, false, {});
    ASSERT_EQ(parts.size(), floats.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(parts[i].slot, floats[i].slot);
        EXPECT_EQ(parts[i].kind, floats[i].kind);
        ASSERT_EQ(parts[i].frames, floats[i].frames);
        EXPECT_EQ(parts[i].lag, floats[i].lag) << i;
        EXPECT_NEAR(parts[i].medianNote, floats[i].medianNote, 0.01f) << i;
        double worstLevel = 0.0, worstMel = 0.0, worstPitch = 0.0;
        for (std::size_t j = 0; j < parts[i].levels.size(); ++j)
            worstLevel = std::max(worstLevel, static_cast<double>(std::abs(parts[i].levels[j] - floats[i].levels[j])));
        for (std::size_t j = 0; j < parts[i].f0.size(); ++j)
            worstPitch = std::max(worstPitch, static_cast<double>(std::abs(parts[i].f0[j] - floats[i].f0[j])));
        // The sine's own bands (the loudest 60 dB) keep their level.
        const float loudest = *std::max_element(floats[i].mel.begin(), floats[i].mel.end());
        // The mel is a natural log, so 6.9 below the loudest value is a factor of about 1000, or
        // 60 dB. Bands further down hold little but rounding noise, where a tiny change in
        // amplitude is a large one in the log.
        for (std::size_t j = 0; j < parts[i].mel.size(); ++j)
            if (floats[i].mel[j] > loudest - 6.9f)
                worstMel = std::max(worstMel, static_cast<double>(std::abs(parts[i].mel[j] - floats[i].mel[j])));
        EXPECT_LT(worstLevel, 0.01) << i;  // dB
        EXPECT_LT(worstMel, 0.01) << i;    // natural log
        EXPECT_LT(worstPitch, 0.5) << i;   // Hz
    }
}

TEST(SlotAnalysisTest, PublishedProgressRunsFromTheStartToItsEnd) {
    PhraseCache guides;
    guides.sampleRate = kGuideRate;
    for (const int s : {1, 2, 3, 4})
        guides.setTrack(s, sine(220.0, 0.2, 0.3f));
    StudioProgress progress;
    std::atomic<int> done{0};
    std::vector<Part> parts = partsOf(guides, ChoirType::Mixed);
    // Publishing is on and the fraction starts at 0.2. With all four parts counted it has moved by
    // 0.08, the whole share of this step.
    analyseSlots(parts, guides, RequestTable{}, {}, 2, false, {&progress, &done, true, 0.2f});
    EXPECT_EQ(done.load(), 4);
    EXPECT_FLOAT_EQ(progress.fraction.load(), 0.28f);

    // Not published: neither the counter nor the fraction moves.
    progress.fraction = 0.5f;
    done = 0;
    analyseSlots(parts, guides, RequestTable{}, {}, 2, false, {&progress, &done, false, 0.2f});
    EXPECT_EQ(done.load(), 0);
    EXPECT_EQ(progress.fraction.load(), 0.5f);
}

// A profile file with `classes` centroids of width `width`: centroid c is c in every value.
std::string profileFile(int classes, int width, const std::string& name) {
    test::QvwWriter w;
    w.meta("{\"classes\": " + std::to_string(classes) + ", \"pitchN\": 1, \"singers\": [{\"name\": \"a\"}]}");
    std::vector<float> centroids(static_cast<std::size_t>(classes * width));
    for (int c = 0; c < classes; ++c)
        for (int j = 0; j < width; ++j)
            centroids[static_cast<std::size_t>(c * width + j)] = static_cast<float>(c);
    w.add("centroids", {classes, width}, centroids);
    // The number of values must match the product of the shape, 1 x classes x 2 x 128. Zeros will
    // do, because the tests using this file look only at the centroids.
    w.add("table", {1, classes, 2, 128}, std::vector<float>(static_cast<std::size_t>(classes * 2 * 128), 0.0f));
    // The caller removes the file when done and puts the process id in the name, which keeps test
    // runs at the same time from sharing one.
    const std::string path = (std::filesystem::temp_directory_path() / name).string();
    EXPECT_TRUE(w.write(path));
    return path;
}

TEST(SlotAnalysisTest, ContentFramesTakeTheirNearestClass) {
    TimbreProfiles profiles;
    std::string err;
    const std::string path = profileFile(4, ContentEncoder::kWidth, (std::to_string(getpid()) + "_slot_analysis_profiles.qvw"));
    ASSERT_TRUE(profiles.load(path, err)) << err;
    // One level per frame, repeated over the full width, so the nearest centroid is the nearest of
    // 0 to 3: 1.4 goes to 1 and 2.2 to 2. Levels outside that range go to the end classes, 7 to 3
    // and -5 to 0.
    const float levels[] = {0.1f, 2.9f, 1.4f, 7.0f, -5.0f, 2.2f};
    const int frames = 6;
    std::vector<float> content(static_cast<std::size_t>(frames * ContentEncoder::kWidth));
    for (int i = 0; i < frames; ++i)
        for (int j = 0; j < ContentEncoder::kWidth; ++j)
            content[static_cast<std::size_t>(i * ContentEncoder::kWidth + j)] = levels[i];
    // Splitting the six frames over three workers must keep each class at its own frame's place.
    for (const int workers : {1, 3}) {
        const std::vector<std::int32_t> classes = classifyContent(profiles, content, frames, workers);
        EXPECT_EQ(classes, (std::vector<std::int32_t>{0, 3, 1, 3, 0, 2})) << workers;
    }
    EXPECT_TRUE(classifyContent(profiles, content, 0, 2).empty());
    // More frames claimed than the content holds: only the frames present are classed.
    EXPECT_EQ(classifyContent(profiles, content, 50, 2).size(), 6u);
    std::filesystem::remove(path);
}

TEST(SlotAnalysisTest, ProfilesOfAnotherContentWidthAreRefused) {
    TimbreProfiles profiles;
    std::string err;
    const std::string path = profileFile(2, 16, (std::to_string(getpid()) + "_slot_analysis_narrow.qvw"));
    // Loading accepts the narrow centroids; the width is checked only when content is classed.
    ASSERT_TRUE(profiles.load(path, err)) << err;
    const std::vector<float> content(static_cast<std::size_t>(2 * ContentEncoder::kWidth), 0.0f);
    // The error has to reach the caller as an exception even though two workers are asked for.
    EXPECT_THROW(classifyContent(profiles, content, 2, 2), std::runtime_error);
    std::filesystem::remove(path);
}

} // namespace
} // namespace quillmora::studio
