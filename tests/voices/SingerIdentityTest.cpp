/*
 * Checks generated singers by replaying the random stream behind them: a persona's hash seeds the
 * same generator, and the drawn fields are compared with values worked out from their fixed places
 * in that stream. The trait table holds those places with mean, deviation and limits, and serves
 * both the exact replay and the statistics over many personas. An extra singer whose tract comes
 * out too close to average uses one more draw, which moves the later fields on by one. Inserting,
 * removing or reordering a draw in the generator therefore shifts what follows it and shows up
 * here.
 */
#include "voices/SingerIdentity.h"

#include "analysis/Random.h"
#include "tests/support/PersonaTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <set>
#include <vector>

using namespace quillmora;

namespace {

// A persona's stream of uniform draws, replayed from its hash.
std::vector<float> uniforms(std::uint64_t hash, int n) {
    // A xorshift generator started at zero stays at zero, so the lowest bit is set to rule that
    // state out.
    Xorshift64Star rng(splitmix(hash) | 1u);
    std::vector<float> u(static_cast<std::size_t>(n));
    for (float& v : u)
        v = rng.next();
    return u;
}

// The sum of four uniforms has mean 2 and variance 4/12, so subtracting 2 and multiplying by the
// square root of 3 gives mean 0 and variance 1. The result stays within about -3.46 to 3.46. It
// reads u[k] to u[k + 3], so u must reach that far.
float normalAt(const std::vector<float>& u, int k) {
    return (u[k] + u[k + 1] + u[k + 2] + u[k + 3] - 2.0f) * 1.7320508f;
}

struct Trait {
    const char* name;
    // A pointer to member lets one loop compare or collect whichever field the row names.
    float SingerIdentity::*field;
    int draw; // first of the four uniforms behind the field, for a singer without the extra tract draw
    float mean, sd, lo, hi;
};

// The normally drawn traits after the formant scales, in drawing order. The vibrato rate's mean depends on the
// section and is checked on its own.
const std::vector<Trait>& traits() {
    // The gaps in the draw column belong to fields checked elsewhere: 32 to 35 give the range
    // shift and 68 to 71 the vibrato rate. The vibrato phase takes the single uniform 92, which is
    // why the rows after it start at 93 and no longer at multiples of four.
    static const std::vector<Trait> t = {
        {"colour", &SingerIdentity::colour, 16, 0.0f, 0.4f, -1.0f, 1.0f},
        {"breathiness", &SingerIdentity::breathiness, 20, 0.22f, 0.12f, 0.03f, 0.6f},
        {"levelDb", &SingerIdentity::levelDb, 24, 0.0f, 1.3f, -3.0f, 3.0f},
        {"dynamics", &SingerIdentity::dynamics, 28, 1.0f, 0.15f, 0.6f, 1.3f},
        {"pitchBiasCents", &SingerIdentity::pitchBiasCents, 36, 0.0f, 5.0f, -12.0f, 12.0f},
        {"pitchPushCents", &SingerIdentity::pitchPushCents, 40, 1.5f, 3.0f, -5.0f, 8.0f},
        {"pitchSpreadCents", &SingerIdentity::pitchSpreadCents, 44, 6.0f, 2.5f, 1.5f, 13.0f},
        {"scoopCents", &SingerIdentity::scoopCents, 48, 28.0f, 16.0f, 0.0f, 70.0f},
        {"scoopMs", &SingerIdentity::scoopMs, 52, 75.0f, 25.0f, 30.0f, 150.0f},
        {"overshoot", &SingerIdentity::overshoot, 56, 0.2f, 0.18f, 0.0f, 0.7f},
        {"driftCents", &SingerIdentity::driftCents, 60, 5.5f, 2.0f, 1.5f, 11.0f},
        {"settleMs", &SingerIdentity::settleMs, 64, 75.0f, 28.0f, 30.0f, 170.0f},
        {"vibratoRateJitter", &SingerIdentity::vibratoRateJitter, 72, 0.25f, 0.1f, 0.05f, 0.5f},
        {"vibratoDepthCents", &SingerIdentity::vibratoDepthCents, 76, 20.0f, 9.0f, 4.0f, 50.0f},
        {"vibratoDepthJitter", &SingerIdentity::vibratoDepthJitter, 80, 0.2f, 0.08f, 0.05f, 0.4f},
        {"vibratoOnsetMs", &SingerIdentity::vibratoOnsetMs, 84, 300.0f, 110.0f, 90.0f, 650.0f},
        {"vibratoWobble", &SingerIdentity::vibratoWobble, 88, 0.18f, 0.08f, 0.03f, 0.45f},
        {"timingBiasMs", &SingerIdentity::timingBiasMs, 93, 5.0f, 9.0f, -14.0f, 28.0f},
        {"timingSpreadMs", &SingerIdentity::timingSpreadMs, 97, 9.0f, 3.0f, 3.5f, 17.0f},
        {"releaseBiasMs", &SingerIdentity::releaseBiasMs, 101, 0.0f, 14.0f, -30.0f, 35.0f},
        {"consonantBiasMs", &SingerIdentity::consonantBiasMs, 105, 0.0f, 6.0f, -12.0f, 14.0f},
        {"consonantStrength", &SingerIdentity::consonantStrength, 109, 1.0f, 0.18f, 0.6f, 1.4f},
        {"vowelLagMs", &SingerIdentity::vowelLagMs, 113, 4.0f, 4.0f, 0.0f, 14.0f},
        {"softness", &SingerIdentity::softness, 117, 0.5f, 0.2f, 0.0f, 1.0f},
        {"staggerSeconds", &SingerIdentity::staggerSeconds, 121, 9.0f, 2.2f, 5.0f, 15.0f},
        {"breathNeed", &SingerIdentity::breathNeed, 125, 0.5f, 0.2f, 0.1f, 1.0f},
        {"breathMs", &SingerIdentity::breathMs, 129, 160.0f, 80.0f, 30.0f, 380.0f},
        {"vibratoChance", &SingerIdentity::vibratoChance, 133, 0.55f, 0.25f, 0.05f, 1.0f},
    };
    return t;
}

// Clamping comes after scaling, so values pile up on the limits. With four uniforms of 0,
// breathiness would be 0.22 - 0.12 x 3.46 = -0.20 and becomes 0.03.
float drawn(const std::vector<float>& u, int k, float mean, float sd, float lo, float hi) {
    return std::clamp(mean + sd * normalAt(u, k), lo, hi);
}

// Checks every field of p against the replayed stream; `offset` is 1 when an extra took its extra tract draw.
void expectDrawnInOrder(const SingerIdentity& p, bool core, int offset) {
    // The last trait starts at 133 and takes four draws, so with an offset of 1 the highest index
    // read is 137. A trait added at the end needs a longer replay.
    const std::vector<float> u = uniforms(p.hash, 140);
    const float formantSd = core ? 0.008f : 0.02f;
    // The comparisons are exact, not near: the replay has to do the same float arithmetic as the
    // generator, rounding included.
    EXPECT_EQ(p.f1Scale, drawn(u, 4 + offset, 1.0f, formantSd, 0.95f, 1.05f));
    EXPECT_EQ(p.f2Scale, drawn(u, 8 + offset, 1.0f, formantSd, 0.95f, 1.05f));
    EXPECT_EQ(p.f3Scale, drawn(u, 12 + offset, 1.0f, formantSd, 0.95f, 1.05f));
    for (const Trait& t : traits())
        EXPECT_EQ(p.*t.field, drawn(u, t.draw + offset, t.mean, t.sd, t.lo, t.hi)) << t.name;
    EXPECT_EQ(p.vibratoRateHz, drawn(u, 68 + offset, p.section < 2 ? 5.3f : 5.1f, 0.6f, 4.0f, 6.9f));
    // The phase is one plain uniform and not a normal, so it takes a single place in the stream.
    EXPECT_EQ(p.vibratoPhase, u[static_cast<std::size_t>(92 + offset)]);
    // Rounding follows the clamp, so the shift is a whole number of semitones from -2 to 2. A
    // normal of 0.5 gives 0.6 and so a shift of 1.
    const int shift = static_cast<int>(std::round(drawn(u, 32 + offset, 0.0f, 1.2f, -2.0f, 2.0f)));
    EXPECT_EQ(p.range.comfortLow, sectionRange(p.section).comfortLow + shift);
}

// Takes a copy because it sorts, leaving the caller's order alone. The list must not be empty;
// with an even count the upper of the two middle values is returned.
float median(std::vector<float> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The spread of the four-uniform normal read from its interquartile range (about 1.397 for unit variance).
float spread(std::vector<float> v) {
    // Quartiles are used because the clamped tails would shrink an ordinary standard deviation.
    // Breathiness, for one, is cut about 1.6 deviations below its mean, well outside the quartiles
    // at about 0.7.
    std::sort(v.begin(), v.end());
    return (v[3 * v.size() / 4] - v[v.size() / 4]) / 1.397f;
}

} // namespace

// The defaults are values of their own, not the means used for drawing: breathiness is 0.2 here
// against 0.22 there, and the vibrato rate 5.5 Hz against 5.3 or 5.1.
TEST(SingerIdentity, NeutralPersonaCarriesHashOne) {
    const SingerIdentity p;
    EXPECT_EQ(p.hash, 1u);
    EXPECT_EQ(p.id, 0);
    EXPECT_EQ(p.voice, 0);
    EXPECT_EQ(p.range.lowest, 0);
    EXPECT_EQ(p.range.highest, 0);
    EXPECT_EQ(p.tractScale, 1.0f);
    EXPECT_EQ(p.breathiness, 0.2f);
    EXPECT_EQ(p.vibratoRateHz, 5.5f);
    EXPECT_EQ(p.vibratoDepthCents, 22.0f);
    EXPECT_EQ(p.vibratoChance, 0.5f);
    EXPECT_EQ(p.releaseBiasMs, 0.0f);
    EXPECT_EQ(p.breathMs, 150.0f);
}

TEST(SingerIdentity, SameSeedSectionAndIndexAlwaysGiveTheSamePersona) {
    for (std::uint64_t seed : {0ull, 1ull, 0x5b9f3e26ull, ~0ull}) {
        std::set<std::uint64_t> hashes;
        for (int s = 0; s < 4; ++s)
            for (int i = 0; i < 24; ++i) {
                const SingerIdentity a = SingerIdentity::generate(seed, s, i, 5);
                EXPECT_TRUE(test::samePersona(a, SingerIdentity::generate(seed, s, i, 5)));
                EXPECT_EQ(a.id, i + 24 * s);
                EXPECT_EQ(a.section, s);
                EXPECT_EQ(a.index, i);
                // The section is mixed in and scrambled before the index is added. The voice
                // count, 5 here, has no part in the hash, so a singer keeps the same stream
                // whatever the number of voices.
                EXPECT_EQ(a.hash, splitmix(combine(splitmix(combine(seed, std::int32_t{s + 101})), std::int32_t{i + 7})));
                hashes.insert(a.hash);
            }
        EXPECT_EQ(hashes.size(), 96u);
    }
    EXPECT_FALSE(test::samePersona(SingerIdentity::generate(1, 0, 0, 5), SingerIdentity::generate(2, 0, 0, 5)));
}

TEST(SingerIdentity, FieldsAreDrawnInTheirFixedOrder) {
    int snapped = 0;
    for (std::uint64_t seed = 0; seed < 40; ++seed)
        for (int i = 0; i < 24; ++i) {
            // Cycling the section with the index lets both core singers and extras meet both
            // vibrato means.
            const int section = i % 4;
            const SingerIdentity p = SingerIdentity::generate(seed, section, i, 6);
            const std::vector<float> u = uniforms(p.hash, 8);
            const bool core = i < 6;
            int offset = 0;
            if (core) {
                EXPECT_EQ(p.tractScale, drawn(u, 0, 1.0f, 0.012f, 0.975f, 1.025f));
            } else {
                const float raw = drawn(u, 0, 1.0f, 0.035f, 0.93f, 1.07f);
                // An extra within 0.015 of the average tract is moved to one side by the fifth
                // uniform. A raw 1.01 becomes 0.975 when u[4] is below 0.5 and 1.025 otherwise,
                // and the formants then start at draw 5 instead of 4.
                if (std::fabs(raw - 1.0f) < 0.015f) {
                    offset = 1;
                    ++snapped;
                    EXPECT_EQ(p.tractScale, u[4] < 0.5f ? 0.975f : 1.025f);
                } else {
                    EXPECT_EQ(p.tractScale, raw);
                }
            }
            expectDrawnInOrder(p, core, offset);
        }
    EXPECT_GT(snapped, 50); // the extra draw was exercised
}

TEST(SingerIdentity, VoiceCountShapesOnlyVoiceTractAndFormants) {
    for (std::uint64_t seed = 7; seed < 47; ++seed)
        for (int i = 0; i < 24; ++i) {
            const SingerIdentity many = SingerIdentity::generate(seed, 2, i, 24); // everyone core
            const SingerIdentity few = SingerIdentity::generate(seed, 2, i, 3);
            EXPECT_EQ(many.voice, i);
            EXPECT_EQ(few.voice, i % 3);
            if (i < 3) {
                // Indices 0 to 2 are core singers with either count and get the same voice number,
                // so nothing may differ.
                EXPECT_TRUE(test::samePersona(many, few));
                continue;
            }
            EXPECT_GE(std::fabs(few.tractScale - 1.0f), 0.015f);
            const float raw = drawn(uniforms(few.hash, 4), 0, 1.0f, 0.035f, 0.93f, 1.07f);
            if (std::fabs(raw - 1.0f) < 0.015f)
                continue; // its later fields come one draw further on, checked above
            // The fields that may depend on the voice count are copied over, and whatever remains
            // must match. A field that comes to depend on the count has to be added here.
            SingerIdentity aligned = few;
            aligned.voice = many.voice;
            aligned.tractScale = many.tractScale;
            aligned.f1Scale = many.f1Scale;
            aligned.f2Scale = many.f2Scale;
            aligned.f3Scale = many.f3Scale;
            EXPECT_TRUE(test::samePersona(aligned, many)) << seed << " " << i;
        }
}

TEST(SingerIdentity, CountsOfZeroOrOneLeaveOnlyIndexZeroInTheCore) {
    for (std::uint64_t seed = 0; seed < 30; ++seed)
        for (int i = 0; i < 24; ++i) {
            const SingerIdentity zero = SingerIdentity::generate(seed, 1, i, 0);
            const SingerIdentity one = SingerIdentity::generate(seed, 1, i, 1);
            // A count of zero is treated as one, so index 0 is core, the others are extras and all
            // get voice 0.
            EXPECT_TRUE(test::samePersona(zero, one));
            EXPECT_EQ(one.voice, 0);
            if (i == 0) {
                EXPECT_GE(one.tractScale, 0.975f);
                EXPECT_LE(one.tractScale, 1.025f);
            } else {
                EXPECT_GE(std::fabs(one.tractScale - 1.0f), 0.015f);
            }
        }
}

TEST(SingerIdentity, PersonalRangeShiftsTheMiddleLimitsWithinTheSectionsOuterLimits) {
    struct Example {
        int section;
        int shift;
        std::array<int, 6> expected;
    };
    // The four inner limits move and the outer two stay. For section 3 the comfortable range 41 to
    // 60 becomes 39 to 58, while 36 and 65 remain.
    const Example examples[] = {{0, 2, {57, 61, 64, 81, 84, 86}}, {3, -2, {36, 36, 39, 58, 60, 65}}};
    for (const Example& e : examples) {
        bool found = false;
        // The shift cannot be asked for, so seeds are searched until a singer has it. The check on
        // found keeps the test from passing without a comparison.
        for (std::uint64_t seed = 0; seed < 200 && !found; ++seed)
            for (int i = 0; i < 24 && !found; ++i) {
                const SingerIdentity p = SingerIdentity::generate(seed, e.section, i, 4);
                if (p.range.comfortLow - sectionRange(e.section).comfortLow != e.shift)
                    continue;
                found = true;
                const std::array<int, 6> r = {p.range.lowest,      p.range.lowStretch,  p.range.comfortLow,
                                              p.range.comfortHigh, p.range.highStretch, p.range.highest};
                EXPECT_EQ(r, e.expected);
            }
        EXPECT_TRUE(found) << e.section;
    }
}

TEST(SingerIdentity, SectionsBeyondBassUseTheBassRangeAndTheLowVibratoMean) {
    const SingerIdentity p = SingerIdentity::generate(11, 5, 3, 4);
    // The id is 3 + 24 x 5 = 123: the section number is kept as given, and only the lookups fall
    // back to the bass.
    EXPECT_EQ(p.id, 123);
    EXPECT_EQ(p.section, 5);
    EXPECT_EQ(p.range.lowest, 36);
    EXPECT_EQ(p.range.highest, 65);
    EXPECT_EQ(p.range.comfortHigh - p.range.comfortLow, 60 - 41);
    expectDrawnInOrder(p, true, 0); // includes the rate drawn about 5.1 Hz
}

TEST(SingerIdentity, ManyPersonasSpreadAsTheirMeansAndRangesSay) {
    std::vector<SingerIdentity> all;
    // This makes 200 x 4 x 24 = 19200 personas. The seeds are fixed, so the statistics below come
    // out the same on every run.
    for (std::uint64_t seed = 1000; seed < 1200; ++seed)
        for (int s = 0; s < 4; ++s)
            for (int i = 0; i < 24; ++i)
                all.push_back(SingerIdentity::generate(seed, s, i, 8));

    for (const Trait& t : traits()) {
        std::vector<float> v;
        for (const SingerIdentity& p : all)
            v.push_back(p.*t.field);
        EXPECT_GE(*std::min_element(v.begin(), v.end()), t.lo) << t.name;
        EXPECT_LE(*std::max_element(v.begin(), v.end()), t.hi) << t.name;
        EXPECT_NEAR(median(v), t.mean, 0.04f * t.sd) << t.name;
        EXPECT_NEAR(spread(v), t.sd, 0.06f * t.sd) << t.name;
    }

    std::vector<float> highRate, lowRate, phase, coreTract, extraTract, coreF2, extraF2;
    int shiftCounts[5] = {};
    for (const SingerIdentity& p : all) {
        (p.section < 2 ? highRate : lowRate).push_back(p.vibratoRateHz);
        EXPECT_GE(p.vibratoRateHz, 4.0f);
        EXPECT_LE(p.vibratoRateHz, 6.9f);
        phase.push_back(p.vibratoPhase);
        EXPECT_GE(p.vibratoPhase, 0.0f);
        EXPECT_LT(p.vibratoPhase, 1.0f);
        const bool core = p.index < 8;
        (core ? coreTract : extraTract).push_back(p.tractScale);
        (core ? coreF2 : extraF2).push_back(p.f2Scale);
        EXPECT_GE(p.f1Scale, 0.95f);
        EXPECT_LE(p.f3Scale, 1.05f);
        EXPECT_GE(p.tractScale, core ? 0.975f : 0.93f);
        EXPECT_LE(p.tractScale, core ? 1.025f : 1.07f);
        if (!core) {
            EXPECT_GE(std::fabs(p.tractScale - 1.0f), 0.015f);
        }

        const SectionRange& r = sectionRange(p.section);
        const int shift = p.range.comfortLow - r.comfortLow;
        // These checks must stop the test before the shift is used as an index, since shiftCounts
        // has just five places for -2 to 2.
        ASSERT_GE(shift, -2);
        ASSERT_LE(shift, 2);
        ++shiftCounts[shift + 2];
        EXPECT_EQ(p.range.comfortHigh - r.comfortHigh, shift);
        EXPECT_EQ(p.range.lowest, r.lowest);
        EXPECT_EQ(p.range.highest, r.highest);
        EXPECT_GE(p.range.lowStretch, p.range.lowest);
        EXPECT_LE(p.range.highStretch, p.range.highest);
        EXPECT_EQ(p.voice, p.index % 8);
    }
    EXPECT_NEAR(median(highRate), 5.3f, 0.03f);
    EXPECT_NEAR(median(lowRate), 5.1f, 0.03f);
    EXPECT_NEAR(spread(highRate), 0.6f, 0.04f);
    EXPECT_NEAR(median(phase), 0.5f, 0.02f);

    // Extras stray further from the average singer than the core does.
    EXPECT_NEAR(median(coreTract), 1.0f, 0.001f);
    EXPECT_NEAR(spread(coreTract), 0.012f, 0.001f);
    // The deviations are 0.035 and 0.012, a ratio of about 2.9, so 2.5 leaves some margin.
    EXPECT_GT(spread(extraTract), 2.5f * spread(coreTract));
    EXPECT_NEAR(spread(coreF2), 0.008f, 0.0006f);
    EXPECT_NEAR(spread(extraF2), 0.02f, 0.0015f);

    // Range shifts: -2..2 semitones, symmetric, a third of the singers unshifted.
    const double n = static_cast<double>(all.size());
    // A shift of 0 needs a draw between -0.5 and 0.5, which is within about 0.42 deviations of 1.2
    // semitones.
    EXPECT_NEAR(shiftCounts[2] / n, 0.32, 0.03);
    EXPECT_NEAR(shiftCounts[0] / n, shiftCounts[4] / n, 0.02);
    EXPECT_NEAR(shiftCounts[1] / n, shiftCounts[3] / n, 0.02);
    EXPECT_GT(shiftCounts[0], 0);
}
