// Loading the AI singers, their pitch bins, excitation and identity blend.

#include "studio/AiSinger.h"

#include "tests/support/AiSingerPackage.h"
#include "tests/support/WavTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <random>

namespace quillmora::studio {
namespace {

namespace fs = std::filesystem;

struct Loaded {
    test::ScratchDir dir;
    AiSinger singer;
    std::string err;
    bool ok = false;

    explicit Loaded(const test::AiSingerFixture& fixture) {
        const fs::path ai = dir.file("ai");
        if (!fixture.write(ai)) {
            err = "fixture not written";
            return;
        }
        ok = singer.load(ai.string(), dir.file("cache"), err);
    }
    std::string ai() const { return dir.file("ai"); }
};

TEST(AiSingerPitch, CoarseBinsOnTheMelScale) {
    const struct {
        double hz;
        int bin;
    } kCases[] = {{0.0, 1},    {-5.0, 1},    {-700.0, 1},  {-2000.0, 1}, {50.0, 1},  {100.0, 20},
                  {440.0, 122}, {1100.0, 255}, {4000.0, 255}, {NAN, 1},     {INFINITY, 255}};
    for (const auto& c : kCases)
        EXPECT_EQ(AiSinger::coarsePitch(c.hz), c.bin) << c.hz << " Hz";
    // The bins rise with the pitch.
    int last = 1;
    for (double hz = 50.0; hz <= 1100.0; hz *= 1.01) {
        const int b = AiSinger::coarsePitch(hz);
        EXPECT_GE(b, last) << hz;
        last = b;
    }
}

TEST(AiSingerExcitation, PolarPairsComeFirstValueFirst) {
    // The same draws by hand: two 53-bit uniforms in (-1, 1), rejected outside the unit circle.
    std::mt19937_64 e(99);
    PolarNormal normal(99);
    for (int pair = 0; pair < 50; ++pair) {
        double u, v, s;
        do {
            u = static_cast<double>(e() >> 11) * (2.0 / 9007199254740992.0) - 1.0;
            v = static_cast<double>(e() >> 11) * (2.0 / 9007199254740992.0) - 1.0;
            s = u * u + v * v;
        } while (s >= 1.0 || s == 0.0);
        const double m = std::sqrt(-2.0 * std::log(s) / s);
        ASSERT_EQ(normal.next(), u * m) << pair;
        ASSERT_EQ(normal.next(), v * m) << pair;
    }
    // Standard normal in both precisions.
    for (const bool single : {false, true}) {
        PolarNormal n(7);
        double sum = 0.0, sq = 0.0;
        const int count = 200000;
        for (int i = 0; i < count; ++i) {
            const double x = single ? n.nextFloat() : n.next();
            sum += x;
            sq += x * x;
        }
        EXPECT_NEAR(sum / count, 0.0, 0.01) << single;
        EXPECT_NEAR(std::sqrt(sq / count), 1.0, 0.01) << single;
    }
}

TEST(AiSingerExcitation, UnvoicedIsNoiseOnly) {
    const std::vector<float> f0(40, 0.0f);
    const std::vector<float> a = AiSinger::sineSource(f0.data(), 40, 5);
    ASSERT_EQ(a.size(), 40u * 480u);
    double sq = 0.0;
    for (float v : a)
        sq += static_cast<double>(v) * v;
    EXPECT_NEAR(std::sqrt(sq / static_cast<double>(a.size())), 1.0 / 30.0, 0.001);
    EXPECT_EQ(AiSinger::sineSource(f0.data(), 40, 5), a);
    EXPECT_NE(AiSinger::sineSource(f0.data(), 40, 6), a);
}

TEST(AiSingerExcitation, VoicedFollowsThePitchAndHoldsItsPhaseAcrossRests) {
    // 220 Hz, a rest of 3 frames, 220 Hz again: the second stretch continues the first stretch's sine.
    std::vector<float> f0(20, 220.0f);
    for (int t = 8; t < 11; ++t)
        f0[static_cast<std::size_t>(t)] = 0.0f;
    f0[12] = NAN; // counts as unvoiced, and must not spoil the phase
    const std::vector<float> a = AiSinger::sineSource(f0.data(), 20, 3);
    auto expected = [&](int t, int k, double phase) { return 0.1 * std::sin(2.0 * M_PI * (k * 220.0 / 48000.0 + phase)); };
    // Phase after 8 voiced frames of 220 Hz: each frame adds 480 x 220 / 48000 = 2.2, wrapped to 0.2.
    double phase = 0.0;
    for (int t = 0; t < 8; ++t)
        phase = std::fmod(phase + (std::fmod(2.2 + 0.5, 1.0) - 0.5), 1.0);
    double worst = 0.0;
    for (int k = 1; k <= 480; ++k)
        worst = std::max(worst, std::abs(a[11 * 480 + static_cast<std::size_t>(k) - 1] - expected(11, k, phase)));
    EXPECT_LT(worst, 0.02); // only the voiced noise (deviation 0.003) remains
    for (float v : a)
        ASSERT_TRUE(std::isfinite(v));
    // The rest frames hold no sine: their level is the unvoiced noise's.
    double sq = 0.0;
    for (int i = 8 * 480; i < 11 * 480; ++i)
        sq += static_cast<double>(a[static_cast<std::size_t>(i)]) * a[static_cast<std::size_t>(i)];
    EXPECT_NEAR(std::sqrt(sq / 1440.0), 1.0 / 30.0, 0.004);
}

TEST(AiSingerLoad, NamesChunkLengthAndIdentity) {
    Loaded l{test::AiSingerFixture{}};
    ASSERT_TRUE(l.ok) << l.err;
    EXPECT_TRUE(l.singer.isLoaded());
    EXPECT_EQ(l.singer.chunkFrames(), 300);
    EXPECT_EQ(l.singer.bankRows(), 8);
    EXPECT_EQ(l.singer.singer("alto_a"), 0); // named twice: the first
    EXPECT_EQ(l.singer.singer("tenor_b"), 1);
    EXPECT_EQ(l.singer.singer("bass_c"), -1);
    EXPECT_EQ(l.singer.identity().size(), 16u);
    EXPECT_EQ(l.singer.identity().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(l.singer.speakerRow(2), nullptr);
    EXPECT_EQ(l.singer.speakerRow(3), nullptr);
    EXPECT_EQ(l.singer.speakerRow(-1), nullptr);

    // A different checkpoint, manifest or bank size is a different singer to the cache.
    test::AiSingerFixture other;
    other.checkpoint = "stand-in 2";
    Loaded l2{other};
    ASSERT_TRUE(l2.ok) << l2.err;
    EXPECT_NE(l2.singer.identity(), l.singer.identity());
    test::AiSingerFixture manifest;
    manifest.manifest = "{\"stand-in\": \"sing\", \"v\": 2}";
    Loaded l3{manifest};
    ASSERT_TRUE(l3.ok) << l3.err;
    EXPECT_NE(l3.singer.identity(), l.singer.identity());
    test::AiSingerFixture bank;
    bank.bank = 9;
    Loaded l4{bank};
    ASSERT_TRUE(l4.ok) << l4.err;
    EXPECT_NE(l4.singer.identity(), l.singer.identity());
    // The same files give the same identity.
    Loaded l5{test::AiSingerFixture{}};
    ASSERT_TRUE(l5.ok) << l5.err;
    EXPECT_EQ(l5.singer.identity(), l.singer.identity());
}

TEST(AiSingerLoad, RefusesWhatItCannotSing) {
    struct Case {
        const char* what;
        std::function<void(test::AiSingerFixture&)> change;
        std::string message; // the end of the error
    };
    const std::vector<Case> kCases = {
        {"no singer names", [](test::AiSingerFixture& f) { f.singers.clear(); }, "/aisingers.qvw: no singers"},
        {"too few speaker rows", [](test::AiSingerFixture& f) { f.speakerRows = 2; },
         ": the speaker table holds 2 rows of 256 for 3 singers"},
        {"too few bank rows", [](test::AiSingerFixture& f) { f.bankRowsWritten = 23; },
         ": the bank table holds 23 rows of 768, not 8 for each of 3 singers"},
        {"a chunk no longer than the overlap", [](test::AiSingerFixture& f) { f.chunkFrames = 100; },
         "the AI singers' model sings chunks of 100 frames; it needs more than 100 (the overlap of two chunks) and at "
         "most 30000"},
    };
    for (const Case& c : kCases) {
        test::AiSingerFixture f;
        c.change(f);
        Loaded l{f};
        EXPECT_FALSE(l.ok) << c.what;
        EXPECT_FALSE(l.singer.isLoaded()) << c.what;
        ASSERT_GE(l.err.size(), c.message.size()) << c.what << ": " << l.err;
        EXPECT_EQ(l.err.substr(l.err.size() - c.message.size()), c.message) << c.what;
    }
    // The shortest chunk that leaves room beyond the overlap loads.
    test::AiSingerFixture f;
    f.chunkFrames = 101;
    Loaded l{f};
    EXPECT_TRUE(l.ok) << l.err;

    // Missing files: the weight file's and the model bridge's own messages.
    test::ScratchDir dir;
    AiSinger none;
    std::string err;
    EXPECT_FALSE(none.load(dir.file("ai"), dir.file("cache"), err));
    EXPECT_EQ(err, "cannot open " + dir.file("ai") + "/aisingers.qvw");
    fs::create_directories(dir.file("ai"));
    ASSERT_TRUE(test::AiSingerFixture{}.table().write(dir.file("ai") + "/aisingers.qvw"));
    err.clear();
    EXPECT_FALSE(none.load(dir.file("ai"), dir.file("cache"), err));
    EXPECT_EQ(err.rfind("sing could not be prepared: ", 0), 0u) << err;
}

TEST(AiSingerLoad, EveryRowALoadedTableNamesLiesInsideIt) {
    // Speaker and bank tables of every size around the right one, with banks declared larger, smaller or
    // negative: a table either loads, and then every singer's rows can be read, or is refused with a message.
    // (The sanitizer build reports any read outside a tensor.)
    int loaded = 0, refused = 0;
    for (const int bank : {-4, 0, 1, 8, 9, 1000000000})
        for (const int speakerRows : {0, 2, 3, 4})
            for (const int bankRows : {0, 23, 24, 27}) {
                test::AiSingerFixture f;
                f.bank = bank;
                f.speakerRows = speakerRows;
                f.bankRowsWritten = bankRows;
                Loaded l{f};
                if (!l.ok) {
                    EXPECT_FALSE(l.err.empty());
                    ++refused;
                    continue;
                }
                ++loaded;
                for (int s = 0; s < 3; ++s) {
                    ASSERT_NE(l.singer.speakerRow(s), nullptr);
                    std::vector<float> content(3 * 768, 0.3f);
                    l.singer.blendIdentity(content.data(), 3, s, 1.0f);
                    for (float v : content)
                        ASSERT_TRUE(std::isfinite(v));
                }
            }
    EXPECT_GT(loaded, 0);
    EXPECT_GT(refused, 0);
}

TEST(AiSingerLoad, ChunkBeforeLoadSaysSo) {
    AiSinger singer;
    std::string err;
    float x = 0.0f;
    std::int32_t p = 1;
    EXPECT_FALSE(singer.chunk(&x, &p, &x, &x, &x, &x, err));
    EXPECT_EQ(err, "the AI singers are not loaded");
}

TEST(AiSingerBlend, PullsFramesOntoTheSingersOwnContent) {
    Loaded l{test::AiSingerFixture{}};
    ASSERT_TRUE(l.ok) << l.err;
    // Frame 0 equals bank row 3 of singer 1; frame 1 lies between rows 0 and 1 of singer 1 but nearer row 0.
    const std::vector<float> row3 = test::AiSingerFixture::bankRow(1, 3);
    const std::vector<float> row0 = test::AiSingerFixture::bankRow(1, 0);
    const std::vector<float> row1 = test::AiSingerFixture::bankRow(1, 1);
    std::vector<float> content(2 * 768);
    for (int i = 0; i < 768; ++i) {
        content[static_cast<std::size_t>(i)] = row3[static_cast<std::size_t>(i)];
        content[768 + static_cast<std::size_t>(i)] =
            0.8f * row0[static_cast<std::size_t>(i)] + 0.2f * row1[static_cast<std::size_t>(i)];
    }
    const std::vector<float> before = content;

    std::vector<float> c = content;
    l.singer.blendIdentity(c.data(), 2, 1, 0.0f);
    EXPECT_EQ(c, before);
    l.singer.blendIdentity(c.data(), 2, 7, 1.0f); // no such singer
    EXPECT_EQ(c, before);

    l.singer.blendIdentity(c.data(), 2, 1, 1.0f);
    double off = 0.0, to0 = 0.0, to1 = 0.0;
    for (int i = 0; i < 768; ++i) {
        off = std::max(off, std::abs(static_cast<double>(c[static_cast<std::size_t>(i)]) - row3[static_cast<std::size_t>(i)]));
        to0 += std::pow(c[768 + static_cast<std::size_t>(i)] - row0[static_cast<std::size_t>(i)], 2);
        to1 += std::pow(c[768 + static_cast<std::size_t>(i)] - row1[static_cast<std::size_t>(i)], 2);
    }
    EXPECT_LT(off, 1e-4); // the exact row weighs a million times more than any other
    EXPECT_LT(to0, to1);  // the nearer row pulls harder

    // Half the amount lands half way.
    std::vector<float> h = before;
    l.singer.blendIdentity(h.data(), 2, 1, 0.5f);
    for (int i = 0; i < 768; ++i)
        ASSERT_NEAR(h[768 + static_cast<std::size_t>(i)],
                    0.5f * before[768 + static_cast<std::size_t>(i)] + 0.5f * c[768 + static_cast<std::size_t>(i)], 1e-5);

    // Without a bank the content stays.
    test::AiSingerFixture noBank;
    noBank.withBanks = false;
    Loaded nb{noBank};
    ASSERT_TRUE(nb.ok) << nb.err;
    std::vector<float> u = before;
    nb.singer.blendIdentity(u.data(), 2, 1, 1.0f);
    EXPECT_EQ(u, before);
}

TEST(AiSingerBlend, SmallBanksBlendOverEveryRow) {
    test::AiSingerFixture f;
    f.bank = 2;
    Loaded l{f};
    ASSERT_TRUE(l.ok) << l.err;
    std::vector<float> x(768, 0.0f);
    l.singer.blendIdentity(x.data(), 1, 0, 1.0f);
    for (float v : x)
        ASSERT_TRUE(std::isfinite(v));
    // Somewhere between the singer's two rows, equally far from the zero frame only by chance: just on
    // the segment between them.
    const std::vector<float> r0 = test::AiSingerFixture::bankRow(0, 0), r1 = test::AiSingerFixture::bankRow(0, 1);
    double num = 0.0, den = 0.0;
    for (int i = 0; i < 768; ++i) {
        num += (x[static_cast<std::size_t>(i)] - r0[static_cast<std::size_t>(i)]) * (r1[static_cast<std::size_t>(i)] - r0[static_cast<std::size_t>(i)]);
        den += std::pow(r1[static_cast<std::size_t>(i)] - r0[static_cast<std::size_t>(i)], 2);
    }
    const double t = num / den;
    EXPECT_GT(t, 0.0);
    EXPECT_LT(t, 1.0);
}

} // namespace
} // namespace quillmora::studio
