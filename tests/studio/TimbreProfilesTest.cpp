/*
 * Checks how TimbreProfiles reads a profile file and turns singer, class, pitch and loudness into
 * an envelope of 128 bins. ProfileFile describes a small file whose rows hold their own numbers; a
 * test changes its fields, then the fixture's load writes it to a temporary path and reads it
 * back. Changes made after that have no effect until the next load. envelopeRow reduces an
 * envelope to one number, which tells which row was read and how far loudness moved it.
 */
#include "studio/TimbreProfiles.h"

#include "tests/support/QvwWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillmora::studio {
namespace {

namespace fs = std::filesystem;
using test::QvwWriter;

// A small profile file: S singers, K classes of width D, the default 19 pitch bands. Table row r holds r in
// every bin, class_mean row g holds 1000 + g, so an envelope shows which row it came from.
struct ProfileFile {
    // The constructor sizes counts and centroids from these values. A test that changes S later
    // must refill counts and supply a meta that fits.
    int S = 2, K = 3, D = 4, pitchN = 19;
    std::string meta;
    // Tensors named here are left out of the file.
    std::set<std::string> omit;
    std::string misshapen;        // written with one extra singer
    std::vector<float> counts;    // S x K x B, all 5 unless changed
    std::vector<float> centroids; // K x D

    // The meta gives the class count but no pitch numbers, so the loader's own defaults decide the
    // bands.
    ProfileFile() {
        meta = "{\"singers\": [{\"name\": \"Ada\", \"source\": \"Studio A\", \"kind\": \"man\", \"median\": 50},"
               " {\"name\": \"Bea\", \"kind\": \"Child\"}], \"classes\": 3}";
        counts.assign(static_cast<std::size_t>(S * K * bands()), 5.0f);
        // Class k is the unit vector along dimension k; with K = 3 and D = 4 the last dimension
        // stays zero.
        for (int k = 0; k < K; ++k)
            for (int d = 0; d < D; ++d)
                centroids.push_back(k == d ? 1.0f : 0.0f);
    }
    // Band 0 is the extra one, for unpitched sound; pitched notes use 1 to pitchN.
    int bands() const { return pitchN + 1; }
    // Index of a row in table and counts, with the band running fastest: row(1, 2, 13) = (3 * 1 +
    // 2) * 20 + 13 = 113.
    std::size_t row(int s, int c, int b) const { return static_cast<std::size_t>((K * s + c) * bands() + b); }

    bool write(const std::string& path) const {
        QvwWriter w;
        w.meta(meta);
        auto add = [&](const std::string& name, std::vector<std::int64_t> shape, std::vector<float> v) {
            if (omit.count(name))
                return;
            if (name == misshapen) {
                // One more entry of the first dimension: loud_ref goes from {2} to {3}, centroids
                // from {3, 4} to {4, 4}. Shape and data grow together, so the tensor agrees with
                // itself and only the loader's comparison with the meta can refuse it.
                const std::size_t per = v.size() / static_cast<std::size_t>(shape[0]);
                shape[0] += 1;
                v.resize(v.size() + per, 0.0f);
            }
            w.add(name, shape, v);
        };
        std::vector<float> table(static_cast<std::size_t>(S * K * bands() * 128));
        // The integer division gives all 128 bins of a row the same number. Two singers make rows
        // 0 to 119, well apart from the class means that start at 1000.
        for (std::size_t i = 0; i < table.size(); ++i)
            table[i] = static_cast<float>(i / 128);
        std::vector<float> classMean(static_cast<std::size_t>(S * K * 128));
        for (std::size_t i = 0; i < classMean.size(); ++i)
            classMean[i] = 1000.0f + static_cast<float>(i / 128);
        std::vector<float> slope(static_cast<std::size_t>(S * 128));
        for (std::size_t i = 0; i < slope.size(); ++i)
            slope[i] = i < 128 ? 0.0f : 0.5f; // singer 1 gets louder by half the loudness difference
        add("centroids", {K, D}, centroids);
        add("table", {S, K, bands(), 128}, table);
        add("counts", {S, K, bands()}, counts);
        add("class_mean", {S, K, 128}, classMean);
        add("slope", {S, 128}, slope);
        std::vector<float> loudRef(static_cast<std::size_t>(S), 0.0f);
        // At loudness 0 singer 1 is 20 above this reference, which adds 0.5 * 20 = 10 to the row.
        // S must be at least 2 for the entry to exist.
        loudRef[1] = -20.0f;
        add("loud_ref", {S}, loudRef);
        return w.write(path);
    }
};

class TimbreProfilesFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's name is part of the path, so different tests do not overwrite each other's
        // file.
        path = (fs::temp_directory_path() /
                ("quillmora-profiles-" +
                 std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".qvw"))
                   .string();
    }
    // remove does not treat a missing file as an error, so a test may delete the file itself.
    void TearDown() override { fs::remove(path); }

    // Each call replaces the file at path, so a test can change f and load again into the same p.
    bool load(const ProfileFile& f, TimbreProfiles& p, std::string& err) {
        EXPECT_TRUE(f.write(path));
        return p.load(path, err);
    }
    float envelopeRow(const TimbreProfiles& p, int singer, int cls, float hz, float loud = 0.0f) {
        // No row holds -1, so a bin that envelope left unwritten would show.
        std::vector<float> out(128, -1.0f);
        p.envelope(singer, cls, hz, loud, out.data());
        // Rows and slopes are constant across the bins, so the whole envelope must be one value
        // and the first bin can stand for it.
        for (int i = 1; i < 128; ++i)
            EXPECT_EQ(out[i], out[0]);
        return out[0];
    }

    std::string path;
};

TEST_F(TimbreProfilesFile, SingersFromTheMeta) {
    ProfileFile f;
    f.meta = "{\"classes\": 3, \"singers\": [{\"name\": \"Ada\", \"source\": \"Studio A\", \"kind\": \"man\","
             " \"median\": 50}, {\"kind\": \"child\"}, {\"kind\": \"Man\"}, {\"kind\": \"woman\"}, {}]}";
    f.S = 5;
    // Five singers need 5 * 3 * 20 = 300 counts to match the shape that write gives the tensor;
    // the constructor made 120.
    f.counts.assign(static_cast<std::size_t>(f.S * f.K * f.bands()), 5.0f);
    TimbreProfiles p;
    std::string err;
    ASSERT_TRUE(load(f, p, err)) << err;
    EXPECT_TRUE(p.loaded);
    ASSERT_EQ(p.singers.size(), 5u);
    EXPECT_EQ(p.singers[0].name, "Ada");
    EXPECT_EQ(p.singers[0].source, "Studio A");
    EXPECT_EQ(p.singers[0].median, 50.0f);
    // 0 covers "woman" as well as an unknown or absent kind.
    const std::uint8_t kinds[] = {1, 2, 0, 0, 0}; // only the exact lower-case words count
    for (int s = 0; s < 5; ++s)
        EXPECT_EQ(p.singers[s].kind, kinds[s]) << s;
    EXPECT_EQ(p.singers[4].name, "");
    EXPECT_EQ(p.singers[4].median, 60.0f) << "no median: note 60";
    EXPECT_EQ(p.classes, 3);
    // The meta has no pitch keys, so these three are the defaults.
    EXPECT_EQ(p.pitchLo, 33);
    EXPECT_EQ(p.pitchW, 3);
    EXPECT_EQ(p.pitchN, 19);
    EXPECT_EQ(p.centroidNorms, (std::vector<float>{1.0f, 1.0f, 1.0f}));
}

TEST_F(TimbreProfilesFile, PitchBands) {
    ProfileFile f;
    TimbreProfiles p;
    std::string err;
    ASSERT_TRUE(load(f, p, err)) << err;
    // Band 0 takes zero, negative and NaN pitches and also 60 Hz, although that is note 34.5 and
    // lies in the same three-note step as 61 Hz. At the top, 2000 Hz would come to (95 - 33) / 3 =
    // 20, so band 21, and is held to 19, as infinity is.
    const struct {
        float hz;
        int band;
    } kBands[] = {
        {0.0f, 0}, {-5.0f, 0}, {60.0f, 0}, {std::numeric_limits<float>::quiet_NaN(), 0},
        {61.0f, 1},                       // note 34.8, below 36: band 1
        {70.0f, 2},                       // note 37.2
        {440.0f, 13},                     // note 69: (69 - 33) / 3 = 12
        {2000.0f, 19},                    // note 95: the highest band
        {20000.0f, 19}, {std::numeric_limits<float>::infinity(), 19},
    };
    for (const auto& c : kBands) {
        EXPECT_EQ(p.band(c.hz), c.band) << c.hz << " Hz";
        // The 10 is singer 1's loudness term at loudness 0: 0.5 * (0 + 20). For 440 Hz the
        // expected value is 113 + 10 = 123.
        EXPECT_EQ(envelopeRow(p, 1, 2, c.hz), static_cast<float>(f.row(1, 2, c.band)) + 10.0f) << c.hz << " Hz";
    }
}

TEST_F(TimbreProfilesFile, SparseRowsBorrowFromTheNearestBandOrTheClassMean) {
    // Singer 0, class 1: which rows have enough frames, and which row a pitch at band 5 then reads.
    const float hzBand5 = 440.0f * std::pow(2.0f, (46.5f - 69.0f) / 12.0f); // note 46.5: (46.5 - 33) / 3 = 4
    // A row needs at least 3 frames: 2 is too few, 3 is enough. The search moves outward one band
    // at a time, lower side first. In "two bands away" bands 4 and 6 hold 2 each, then band 3 with
    // 3 frames is taken before band 7 with 4. Unpitched sound does not search: with too few frames
    // in band 0 it goes straight to the class mean, though band 1 has 5.
    const struct {
        const char* what;
        std::vector<std::pair<int, float>> counts; // band, count (others as listed, rest 5)
        bool allLow;                               // every band of the pair below 3 first
        float hz;
        int band; // the table band used, -1 for class_mean
    } kCases[] = {
        {"enough frames", {}, false, hzBand5, 5},
        {"lower neighbour first", {{5, 2.0f}}, false, hzBand5, 4},
        {"upper neighbour when the lower is sparse", {{5, 2.0f}, {4, 0.0f}}, false, hzBand5, 6},
        {"two bands away", {{5, 2.0f}, {3, 3.0f}, {7, 4.0f}}, true, hzBand5, 3},
        {"far above", {{19, 3.0f}}, true, hzBand5, 19},
        {"nothing in any band", {}, true, hzBand5, -1},
        {"unpitched skips the search", {{0, 2.0f}}, false, 0.0f, -1},
        {"unpitched with enough frames", {}, false, 0.0f, 0},
    };
    for (const auto& c : kCases) {
        ProfileFile f;
        // The low fill comes first so that the listed counts can override it.
        for (int b = 0; b < f.bands(); ++b)
            if (c.allLow)
                f.counts[f.row(0, 1, b)] = 2.0f;
        for (const auto& [b, n] : c.counts)
            f.counts[f.row(0, 1, b)] = n;
        TimbreProfiles p;
        std::string err;
        ASSERT_TRUE(load(f, p, err)) << err;
        // Singer 0 has a flat slope, so the row number comes back without a loudness term: row(0,
        // 1, 5) = 25 for band 5, and 1001 for the class mean of class 1.
        const float expected =
            c.band < 0 ? 1000.0f + static_cast<float>(f.K * 0 + 1) : static_cast<float>(f.row(0, 1, c.band));
        EXPECT_EQ(envelopeRow(p, 0, 1, c.hz), expected) << c.what;
    }
}

TEST_F(TimbreProfilesFile, LoudnessMovesTheEnvelopeAlongTheSlope) {
    ProfileFile f;
    TimbreProfiles p;
    std::string err;
    ASSERT_TRUE(load(f, p, err)) << err;
    const float base = static_cast<float>(f.row(1, 0, 0));
    EXPECT_EQ(envelopeRow(p, 1, 0, 0.0f, -20.0f), base) << "at the reference loudness";
    // Ten above the reference of -20, times the slope of 0.5, gives 5: row 60 becomes 65.
    EXPECT_EQ(envelopeRow(p, 1, 0, 0.0f, -10.0f), base + 5.0f);
    // Singer 0 has slope 0, so even 30 above its reference of 0 changes nothing.
    EXPECT_EQ(envelopeRow(p, 0, 0, 0.0f, 30.0f), static_cast<float>(f.row(0, 0, 0))) << "flat slope";
}

TEST_F(TimbreProfilesFile, ClassifyTakesTheNearestCentroid) {
    ProfileFile f;
    f.centroids = {1, 0, 0, 0, /**/ 0, 2, 0, 0, /**/ 0, 2, 0, 0}; // classes 1 and 2 the same point
    TimbreProfiles p;
    std::string err;
    ASSERT_TRUE(load(f, p, err)) << err;
    // Squared distances: 0.01 + 0.01 = 0.02 to class 0, and 0.81 + 3.61 = 4.42 to classes 1 and 2.
    const float nearFirst[] = {0.9f, 0.1f, 0.0f, 0.0f};
    // 0.04 + 0.09 = 0.13 to both class 1 and class 2, so only the order of the classes can decide.
    const float nearSecond[] = {0.0f, 1.8f, 0.0f, 0.3f};
    EXPECT_EQ(p.classify(nearFirst), 0);
    EXPECT_EQ(p.classify(nearSecond), 1) << "a tie goes to the lower class";

    // NaN centroids do not stop a file from loading; they only matter when classify compares
    // scores.
    f.centroids[0] = std::numeric_limits<float>::quiet_NaN();
    ASSERT_TRUE(load(f, p, err)) << err;
    EXPECT_EQ(p.classify(nearFirst), 1) << "a class that scores no number is never chosen";
    for (float& c : f.centroids)
        c = std::numeric_limits<float>::quiet_NaN();
    ASSERT_TRUE(load(f, p, err)) << err;
    // With no usable score at all the answer is class 0, which is still a valid index.
    EXPECT_EQ(p.classify(nearFirst), 0);
}

TEST_F(TimbreProfilesFile, OptionalTensorsAreMissedOnlyWhenNeeded) {
    // The load accepts a file without these four tensors; envelope raises the error when it asks
    // for one.
    const struct {
        const char* omit;
        float hz;
    } kCases[] = {{"counts", 440.0f}, {"class_mean", 440.0f}, {"slope", 440.0f}, {"loud_ref", 440.0f}};
    for (const auto& c : kCases) {
        ProfileFile f;
        f.omit = {c.omit};
        // With the usual 5 frames per row the class mean would not be read, and its absence would
        // go unnoticed.
        if (std::string(c.omit) == "class_mean")
            f.counts.assign(f.counts.size(), 0.0f); // every lookup falls through to the class mean
        TimbreProfiles p;
        std::string err;
        ASSERT_TRUE(load(f, p, err)) << c.omit << ": " << err;
        std::vector<float> out(128);
        try {
            // Singer 0 at loudness 0 sits exactly at its reference with a flat slope, yet slope
            // and loud_ref are still fetched, so a missing one is reported even where it would add
            // nothing.
            p.envelope(0, 0, c.hz, 0.0f, out.data());
            ADD_FAILURE() << c.omit << " was not missed";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("missing weight ") + c.omit);
        }
    }
}

TEST_F(TimbreProfilesFile, RefusedFiles) {
    const std::string kNot = ": not a timbre profile file";
    // A meta without "classes" means 64, which the 3 centroids contradict. A pitchN of 18 means 19
    // bands with the unpitched one, but the table has 20. A pitchN of 2147483647 must be refused
    // before one is added to it, since that sum overflows an int.
    const struct {
        const char* what;
        std::string meta; // empty: the default
        std::set<std::string> omit;
        // The one tensor written with an extra entry in its first dimension; empty for none.
        std::string misshapen;
        std::string message;
    } kCases[] = {
        {"no singers", "{\"classes\": 3}", {}, "", kNot},
        {"empty singer list", "{\"classes\": 3, \"singers\": []}", {}, "", kNot},
        {"meta not an object", "[1, 2]", {}, "", kNot},
        {"no table", "", {"table"}, "", kNot},
        {"no centroids", "", {"centroids"}, "", kNot},
        // The numbers the lookups index by must fit the tensors.
        {"no classes", "{\"classes\": 0, \"singers\": [{}, {}]}", {}, "", ": class count out of range"},
        {"class count of the default 64", "{\"singers\": [{}, {}]}", {}, "", ": weight centroids has the wrong shape"},
        {"band width 0", "{\"classes\": 3, \"pitchW\": 0, \"singers\": [{}, {}]}", {}, "",
         ": pitch bands out of range"},
        {"no bands", "{\"classes\": 3, \"pitchN\": 0, \"singers\": [{}, {}]}", {}, "", ": pitch bands out of range"},
        {"too many bands", "{\"classes\": 3, \"pitchN\": 2147483647, \"singers\": [{}, {}]}", {}, "",
         ": pitch bands out of range"},
        {"other band count", "{\"classes\": 3, \"pitchN\": 18, \"singers\": [{}, {}]}", {}, "",
         ": weight table has the wrong shape"},
        {"more singers than the table", "{\"classes\": 3, \"singers\": [{}, {}, {}]}", {}, "",
         ": weight table has the wrong shape"},
        {"table", "", {}, "table", ": weight table has the wrong shape"},
        {"centroids", "", {}, "centroids", ": weight centroids has the wrong shape"},
        {"counts", "", {}, "counts", ": weight counts has the wrong shape"},
        {"class_mean", "", {}, "class_mean", ": weight class_mean has the wrong shape"},
        {"slope", "", {}, "slope", ": weight slope has the wrong shape"},
        {"loud_ref", "", {}, "loud_ref", ": weight loud_ref has the wrong shape"},
    };
    for (const auto& c : kCases) {
        ProfileFile f;
        if (!c.meta.empty())
            f.meta = c.meta;
        f.omit = c.omit;
        f.misshapen = c.misshapen;
        // A new object for each case, so a false loaded shows that the refused file did not set
        // it.
        TimbreProfiles p;
        std::string err;
        EXPECT_FALSE(load(f, p, err)) << c.what;
        EXPECT_EQ(err, path + c.message) << c.what;
        EXPECT_FALSE(p.loaded) << c.what;
    }
}

TEST_F(TimbreProfilesFile, WeightFileMessagesPassThroughAndClearLoaded) {
    ProfileFile f;
    TimbreProfiles p;
    std::string err;
    // A good load first, so that loaded is true and the failures below have something to clear.
    ASSERT_TRUE(load(f, p, err)) << err;
    fs::remove(path);
    EXPECT_FALSE(p.load(path, err));
    EXPECT_EQ(err, "cannot open " + path);
    EXPECT_FALSE(p.loaded);
    // This file opens but does not begin like a voice file, so the message differs from the one
    // for a missing file.
    QvwWriter::writeFile(path, {'n', 'o', 't', ' ', 'q', 'v', 'w', '!', 0, 0, 0, 0});
    EXPECT_FALSE(p.load(path, err));
    EXPECT_EQ(err, path + " is not a QUILLMORA voice file");
}

TEST(TimbreProfiles, DefaultsBeforeLoading) {
    // These values stay in force for keys that a meta leaves out. Band 1 begins at note 33 and
    // each band is 3 notes wide, so the 19 bands reach up to note 90.
    TimbreProfiles p;
    EXPECT_EQ(p.classes, 64);
    EXPECT_EQ(p.pitchLo, 33);
    EXPECT_EQ(p.pitchW, 3);
    EXPECT_EQ(p.pitchN, 19);
    EXPECT_FALSE(p.loaded);
}

} // namespace
} // namespace quillmora::studio
