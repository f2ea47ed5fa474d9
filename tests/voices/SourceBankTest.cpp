/*
 * Checks how a bank of synthetic singers is generated, looked up and summarised. The generation
 * tests build banks from a shared seed and compare recipes exactly, either between banks or with
 * draws recomputed in the test, and the range test holds the singers of a larger bank to limits
 * per section. The lookup and summary tests also fill small banks by hand through addIdentity,
 * which appends to identities and records the new position in bySection. These two lists have to
 * agree, because identity() chooses a section's list and then wraps the singer number within it.
 */
#include "voices/SingerSourceBank.h"

#include "analysis/Random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace quillmora {
namespace {

constexpr std::uint64_t kSeed = kDevelopmentBankSeed;

// Flattens a recipe into floats, flags included, so that two recipes compare with one vector ==.
// The range test also uses it to compare noise class 0 with a default-built recipe. A field left
// out here would go unnoticed in both places.
std::vector<float> noiseFields(const NoiseRecipe& n) {
    return {n.centreHz, n.q,     n.lowCutHz, n.attackMs, n.releaseMs, n.holdMs, n.level, float(n.sustained),
            float(n.throughTract), n.whiteMix};
}

// The recipe fields as one comparable record.
bool sameRecipe(const SourceIdentity& a, const SourceIdentity& b) {
    auto floats = [](const SourceIdentity& x) {
        std::vector<float> v = {x.openQuotient, x.tilt, x.aspiration, x.jitter, x.shimmer,
                                x.f4Hz,         x.f5Hz, x.bandwidthScale, x.levelDb};
        for (const VowelRecipe& r : x.vowels) {
            v.insert(v.end(), r.formantHz.begin(), r.formantHz.end());
            v.insert(v.end(), r.bandwidthHz.begin(), r.bandwidthHz.end());
            v.push_back(r.gainDb);
        }
        for (const NoiseRecipe& n : x.noises) {
            const std::vector<float> f = noiseFields(n);
            v.insert(v.end(), f.begin(), f.end());
        }
        return v;
    };
    // The floats are compared exactly, without tolerance. Name, license, attribution and units
    // take no part, so singers from banks of different sizes can match.
    return a.section == b.section && a.sampled == b.sampled && floats(a) == floats(b);
}

// v within lo..hi, allowing for float rounding of products of the bounds.
testing::AssertionResult within(float v, float lo, float hi) {
    // The slack grows with the larger bound: 0.45 .. 0.75 gets about 7.6e-6 and 5250 .. 9100 about
    // 0.091. A NaN fails both comparisons below and is therefore reported as outside.
    const float eps = 1e-5f * std::max(std::fabs(lo), std::fabs(hi)) + 1e-7f;
    if (v >= lo - eps && v <= hi + eps)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << v << " outside " << lo << " .. " << hi;
}

TEST(SourceBank, DevelopmentBankLayoutAndSummary) {
    const auto bank = SingerSourceBank::createDevelopmentBank(12, kSeed);
    ASSERT_TRUE(bank);
    EXPECT_EQ(bank->summary(),
              "QUILLMORA Development Bank [DEVELOPMENT ONLY]: S=12 A=12 T=12 B=12 | sampled singers 0, recorded units 0");
    EXPECT_EQ(bank->name, "QUILLMORA Development Bank");
    EXPECT_EQ(bank->description,
              "Internal synthetic development singers (glottal source + formant recipes). For engine testing only; "
              "not a recording of real singers and not representative of final commercial realism.");
    EXPECT_TRUE(bank->developmentOnly);
    // ASSERT stops the test here on a wrong size, because the loop below indexes up to
    // identities[47].
    ASSERT_EQ(bank->identities.size(), 48u);
    const char* prefixes[] = {"Soprano_", "Alto_", "Tenor_", "Bass_"};
    for (int s = 0; s < 4; ++s) {
        ASSERT_EQ(bank->bySection[s].size(), 12u);
        for (int k = 0; k < 12; ++k) {
            // Sections are stored one after another, so alto 0 is identities[12] and bass 11 is
            // identities[47]. bySection holds these positions, not copies of the singers.
            EXPECT_EQ(bank->bySection[s][k], s * 12 + k);
            const SourceIdentity& id = bank->identities[static_cast<std::size_t>(s * 12 + k)];
            EXPECT_EQ(id.section, s);
            EXPECT_FALSE(id.sampled);
            EXPECT_TRUE(id.units.units.empty());
            // 'A' + k is an int, so the cast is needed to append a letter; k = 11 gives the L of
            // Bass_L.
            EXPECT_EQ(id.name, std::string(prefixes[s]) + static_cast<char>('A' + k));
            EXPECT_TRUE(id.attribution.empty());
            EXPECT_NE(id.license.find("procedurally generated"), std::string::npos);
        }
        EXPECT_TRUE(bank->ensembles[s].units.empty());
    }
    EXPECT_EQ(bank->identities[47].name, "Bass_L");
}

TEST(SourceBank, NamesPastTheAlphabetAreNumbers) {
    const auto bank = SingerSourceBank::createDevelopmentBank(28, kSeed);
    // Letters end at index 25. Index 26 is named by its zero-based number, and with 28 singers per
    // section the altos begin at identities[28].
    EXPECT_EQ(bank->identities[25].name, "Soprano_Z");
    EXPECT_EQ(bank->identities[26].name, "Soprano_26");
    EXPECT_EQ(bank->identities[28 + 27].name, "Alto_27");
    // Adding singers leaves the first ones as they were.
    const auto small = SingerSourceBank::createDevelopmentBank(12, kSeed);
    // Alto 5 sits at position 33 in the large bank and at 17 in the small one, so its draws must
    // depend on section and singer number, not on position or count.
    EXPECT_TRUE(sameRecipe(bank->identities[28 + 5], small->identities[12 + 5]));
}

TEST(SourceBank, EmptyCountGivesNoSingers) {
    for (int count : {0, -3}) {
        const auto bank = SingerSourceBank::createDevelopmentBank(count, kSeed);
        EXPECT_TRUE(bank->identities.empty());
        EXPECT_EQ(bank->summary(),
                  "QUILLMORA Development Bank [DEVELOPMENT ONLY]: S=0 A=0 T=0 B=0 | sampled singers 0, recorded units 0");
        // A bank without singers still answers with a neutral, parametric identity.
        for (auto [s, i] : {std::pair{0, 0}, std::pair{3, 99}, std::pair{-2, -7}}) {
            const SourceIdentity* id = bank->identity(s, i);
            // ASSERT guards the dereferences that follow.
            ASSERT_NE(id, nullptr);
            EXPECT_FALSE(id->sampled);
            EXPECT_EQ(id->openQuotient, 0.6f);
            EXPECT_EQ(id->f4Hz, 3300.0f);
            EXPECT_EQ(id->vowels[0].formantHz[0], 600.0f);
            EXPECT_EQ(id->levelDb, 0.0f);
        }
    }
}

TEST(SourceBank, SeedDecidesEverySinger) {
    const auto a = SingerSourceBank::createDevelopmentBank(12, kSeed);
    const auto b = SingerSourceBank::createDevelopmentBank(12, kSeed);
    const auto c = SingerSourceBank::createDevelopmentBank(12, kSeed + 1);
    for (std::size_t i = 0; i < 48; ++i) {
        EXPECT_TRUE(sameRecipe(a->identities[i], b->identities[i])) << i;
        EXPECT_EQ(a->identities[i].name, b->identities[i].name);
        EXPECT_FALSE(sameRecipe(a->identities[i], c->identities[i])) << i;
        // The quotient is clamped to 0.45 .. 0.75, so this also asks that no singer sits at the
        // same limit in both banks.
        EXPECT_NE(a->identities[i].openQuotient, c->identities[i].openQuotient) << i;
        // Compares each singer with the earlier ones, 48 x 47 / 2 = 1128 pairs, so two singers
        // sharing one random stream would show up.
        for (std::size_t j = 0; j < i; ++j)
            EXPECT_FALSE(sameRecipe(a->identities[i], a->identities[j])) << i << " vs " << j;
    }
}

TEST(SourceBank, FirstDrawsFollowTheSeedChain) {
    // Singer k of section s draws from xorshift64* seeded by the section and singer hashes; its first normal
    // scales the tract and its second sets the open quotient.
    const auto bank = SingerSourceBank::createDevelopmentBank(3, kSeed);
    for (int s = 0; s < 4; ++s)
        for (int k = 0; k < 3; ++k) {
            // The offsets 31 and 977 are part of the seed chain: changing one in the bank gives
            // the singers other draws and fails this test.
            const std::uint64_t sectionSeed = splitmix(combine(kSeed, static_cast<std::int32_t>(s + 31)));
            // Setting the lowest bit keeps the state nonzero; a xorshift generator started at zero
            // stays at zero.
            Xorshift64Star rng(splitmix(combine(sectionSeed, static_cast<std::int32_t>(k + 977))) | 1u);
            // The value is dropped but the call is needed, since it moves the generator on to the
            // draw for the open quotient.
            rng.normal();
            const float n = rng.normal();
            float oq = 0.6f + 0.06f * n;
            // n = 1 gives 0.66 and passes through, while n = 3 gives 0.78 and is held to 0.75. The
            // comparison below is exact, so this arithmetic must round as the bank's does.
            oq = oq < 0.45f ? 0.45f : std::min(oq, 0.75f);
            EXPECT_EQ(bank->identities[static_cast<std::size_t>(s * 3 + k)].openQuotient, oq) << s << " " << k;
        }
}

TEST(SourceBank, EveryDevelopmentSingerStaysInsideItsRanges) {
    const auto bank = SingerSourceBank::createDevelopmentBank(40, kSeed);
    // The first four tables are indexed by section in the order soprano, alto, tenor, bass; shape
    // is indexed by formant.
    const float typeScale[] = {1.18f, 1.12f, 1.0f, 0.92f};
    const float f4Base[] = {3950.0f, 3700.0f, 3050.0f, 2800.0f};
    const float f5Base[] = {4950.0f, 4700.0f, 3500.0f, 3250.0f};
    const float bwBase[] = {1.15f, 1.1f, 1.0f, 0.95f};
    const float shape[] = {70.0f, 90.0f, 130.0f, 170.0f, 220.0f};
    const NoiseRecipe defaults;
    for (const SourceIdentity& id : bank->identities) {
        const int s = id.section;
        SCOPED_TRACE(id.name);
        EXPECT_TRUE(within(id.openQuotient, 0.45f, 0.75f));
        EXPECT_TRUE(within(id.tilt, -1.0f, 1.0f));
        EXPECT_TRUE(within(id.aspiration, 0.01f, 0.18f));
        EXPECT_TRUE(within(id.jitter, 0.002f, 0.012f));
        EXPECT_TRUE(within(id.shimmer, 0.01f, 0.08f));
        EXPECT_TRUE(within(id.f4Hz, f4Base[s] * 0.9f, f4Base[s] * 1.1f));
        // A tenor's f4Hz can reach 3050 x 1.1 = 3355, which puts the floor for f5Hz at 3705, above
        // the 3500 x 0.9 = 3150 that its own range allows.
        EXPECT_GE(id.f5Hz, id.f4Hz + 350.0f);
        EXPECT_TRUE(within(id.f5Hz, f5Base[s] * 0.9f, std::max(f5Base[s] * 1.1f, id.f4Hz + 350.0f)));
        EXPECT_TRUE(within(id.bandwidthScale, 0.75f, 1.35f));
        EXPECT_TRUE(within(id.levelDb, -2.5f, 2.5f));

        for (int v = 0; v < kTractCount; ++v) {
            SCOPED_TRACE(v);
            const VowelRecipe& r = id.vowels[static_cast<std::size_t>(v)];
            const ReferenceTract& ref = referenceTract(v);
            const float* f = r.formantHz.data();
            // The gaps are checked from the top down: the third formant stays 250 Hz below f4Hz
            // and the second 200 Hz below the third.
            EXPECT_LE(f[2], id.f4Hz - 250.0f);
            EXPECT_LE(f[1], f[2] - 200.0f);
            // One scale per singer (0.91 .. 1.09) multiplies a smaller spread per formant. For a
            // tenor, whose type scale is 1, the first formant lies between 0.91 x 0.92 = 0.837 and
            // 1.09 x 1.08 = 1.177 times the reference.
            const float lo = typeScale[s] * 0.91f, hi = typeScale[s] * 1.09f;
            EXPECT_TRUE(within(f[0], ref.f1 * lo * 0.92f, ref.f1 * hi * 1.08f));
            // The lower bound is 0 because the spacing rules above can pull this formant below its
            // drawn range; the same holds for the third.
            EXPECT_TRUE(within(f[1], 0.0f, ref.f2 * hi * 1.1f));
            EXPECT_TRUE(within(f[2], 0.0f, ref.f3 * hi * 1.08f));
            EXPECT_TRUE(within(f[3], id.f4Hz * 0.96f, id.f4Hz * 1.04f));
            EXPECT_TRUE(within(f[4], id.f5Hz * 0.96f, id.f5Hz * 1.04f));
            // Bandwidths have no draw per vowel: they follow from the singer's single
            // bandwidthScale, so they are checked by value and not by range.
            for (int i = 0; i < 5; ++i)
                EXPECT_FLOAT_EQ(r.bandwidthHz[static_cast<std::size_t>(i)],
                                bwBase[s] * id.bandwidthScale * ref.bandwidthScale * shape[i]);
            EXPECT_EQ(r.gainDb, ref.gainDb);
        }

        EXPECT_EQ(noiseFields(id.noises[0]), noiseFields(defaults)) << "class 0 keeps the defaults";
        for (int c = 1; c < kNoiseClassCount; ++c) {
            const NoiseRecipe& n = id.noises[static_cast<std::size_t>(c)];
            EXPECT_GT(n.centreHz, 0.0f);
            EXPECT_GT(n.level, 0.0f);
            EXPECT_GT(n.releaseMs, 0.0f);
            EXPECT_GT(n.attackMs, 0.0f);
            // Classes 6 to 9 are the ones with a hold time and without sustain; the checks below
            // tie the two properties together.
            const bool burst = c >= 6 && c <= 9;
            EXPECT_EQ(n.sustained, burst ? 0 : 1) << c;
            EXPECT_EQ(n.throughTract, c == 5 ? 1 : 0) << c;
            EXPECT_EQ(n.whiteMix, c == 10 ? 0.02f : 0.25f) << c;
            EXPECT_EQ(n.holdMs > 0.0f, burst) << c;
        }
        // Two fixed rows with their draw ranges: S/Z and breath.
        EXPECT_EQ(id.noises[1].q, 1.0f);
        EXPECT_TRUE(within(id.noises[1].centreHz, 7000.0f * 0.75f, 7000.0f * 1.3f));
        EXPECT_TRUE(within(id.noises[10].attackMs, 90.0f * 0.6f, 90.0f * 1.6f));
        EXPECT_TRUE(within(id.noises[9].holdMs, 18.0f * 0.6f, 18.0f * 1.5f));
    }
}

TEST(SourceBank, SopranoAndAltoNoisesSitHigherOnAverage) {
    // The centre bias (1.06 for upper voices, 0.97 for lower) shows in the mean hiss centre.
    const auto bank = SingerSourceBank::createDevelopmentBank(60, kSeed);
    double upper = 0, lower = 0;
    // Each group has 2 x 60 = 120 singers, so the ratio of the sums is also the ratio of the
    // means.
    for (const SourceIdentity& id : bank->identities)
        (id.section < 2 ? upper : lower) += id.noises[1].centreHz;
    // The biases alone give 1.06 / 0.97 = 1.093. The limits, 1.05 and about 1.147, leave room for
    // the spread of the draws.
    EXPECT_GT(upper / lower, 1.05);
    EXPECT_LT(upper / lower, 1.05 * 1.06 / 0.97);
}

TEST(SourceBank, IdentityLookupWraps) {
    const auto bank = SingerSourceBank::createDevelopmentBank(12, kSeed);
    // Section 7 is clamped to 3, whose singers begin at 36, and 30 % 12 = 6.
    EXPECT_EQ(bank->identity(7, 30), &bank->identities[36 + 6]);
    // A negative singer number goes to the first singer and does not wrap from the end.
    EXPECT_EQ(bank->identity(-1, -5), &bank->identities[0]);
    EXPECT_EQ(bank->identity(1, 11), &bank->identities[23]);
    EXPECT_EQ(bank->identity(1, 12), &bank->identities[12]);
    // 2147483647 % 12 = 7, so this is identities[31].
    EXPECT_EQ(bank->identity(2, 0x7FFFFFFF), &bank->identities[24 + 0x7FFFFFFF % 12]);

    // Section 2 left empty: its lookups wrap over every identity.
    SingerSourceBank gap;
    for (int s : {0, 0, 1, 3, 3}) {
        SourceIdentity id;
        id.section = s;
        gap.addIdentity(std::move(id));
    }
    EXPECT_EQ(gap.identity(2, 0), &gap.identities[0]);
    EXPECT_EQ(gap.identity(2, 3), &gap.identities[3]);
    // Five identities in all, so 7 % 5 = 2 selects the only one of section 1.
    EXPECT_EQ(gap.identity(2, 7), &gap.identities[2]);
    EXPECT_EQ(gap.identity(3, 1), &gap.identities[4]);
}

TEST(SourceBank, AddIdentityClampsOnlyTheListSection) {
    SingerSourceBank bank;
    SourceIdentity high;
    high.section = 9;
    high.name = "high";
    SourceIdentity low;
    low.section = -3;
    // The return value is the position in identities, whichever section list the singer joins.
    EXPECT_EQ(bank.addIdentity(std::move(high)), 0);
    EXPECT_EQ(bank.addIdentity(std::move(low)), 1);
    EXPECT_EQ(bank.bySection[3], (std::vector<std::int32_t>{0}));
    EXPECT_EQ(bank.bySection[0], (std::vector<std::int32_t>{1}));
    EXPECT_EQ(bank.identities[0].section, 9);
    EXPECT_EQ(bank.identities[0].name, "high");
}

TEST(SourceBank, SummaryOfARecordedBank) {
    SingerSourceBank bank;
    bank.name = "Chapel";
    const auto audio = std::make_shared<SampleData>();
    for (int s = 0; s < 4; ++s) {
        SourceIdentity id;
        id.section = s;
        // The tenor stays parametric but still gets units, which separates the two counts: 3
        // sampled singers, yet 1 + 2 + 3 + 4 = 10 units.
        id.sampled = s != 2;
        VocalUnit u;
        u.kind = UnitKind::Voiced;
        u.vowel = 2;
        u.data = audio;
        for (int k = 0; k <= s; ++k)
            id.units.add(u);
        bank.addIdentity(std::move(id));
    }
    EXPECT_EQ(bank.summary(), "Chapel: S=1 A=1 T=1 B=1 | sampled singers 3, recorded units 10");

    VocalUnit e;
    e.kind = UnitKind::Ensemble;
    e.vowel = 0;
    // Ensemble units belong to the bank and not to a singer, so the count of recorded units stays
    // at 10.
    bank.ensembles[1].add(e);
    EXPECT_EQ(bank.summary(), "Chapel: S=1 A=1 T=1 B=1 | sampled singers 3, recorded units 10 | ensemble layer A");
    bank.ensembles[3].add(e);
    bank.developmentOnly = true;
    EXPECT_EQ(bank.summary(), "Chapel [DEVELOPMENT ONLY]: S=1 A=1 T=1 B=1 | sampled singers 3, recorded units 10"
                              " | ensemble layer A | ensemble layer B");

    // Copying an identity copies its units but shares their audio.
    const SourceIdentity copy = bank.identities[3];
    EXPECT_EQ(copy.units.units.size(), 4u);
    EXPECT_EQ(copy.units.units[0].data.get(), audio.get());
}

} // namespace
} // namespace quillmora
