/*
 * Builds small model packages in a temporary folder, loads them through loadAiModel and checks the
 * compiled copy in the cache, the exact error texts and the numbers a run gives. A test first
 * writes a package with writeLayers, then calls load, then compares runModel with expected, which
 * works the same layers out independently. These steps share the fixture's weights, input and
 * folders, so expected always speaks of the package written last. Which of package and compiled
 * copy serves a load depends on file times, so several tests set those times by hand.
 */
#include "studio/ModelBridge.h"

#include "tests/support/ModelPackage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quillmora::studio {
namespace {

namespace fs = std::filesystem;
using test::LayersModel;

// Gives each test its own folder tree, removed again afterwards, so no compiled model carries over
// from one test to the next.
class ModelPackages : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's name is part of the path, so tests of this fixture running at the same time
        // in separate processes do not delete each other's files.
        root = fs::temp_directory_path() /
               ("quillmora-models-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // A run that was killed before TearDown may have left a compiled model here, which a load
        // could pick up. Removing a path that does not exist is no error.
        fs::remove_all(root);
        voices = root / "Voices";
        // Only the path is set; the folder is not created here, so the first successful load also
        // shows that the loader makes it.
        cache = root / "Cache" / "models";
        fs::create_directories(voices);
        // 32 values fill the declared shape [1, 4, 8]: 4 rows of 8, with value i of row r at x[r *
        // 8 + i].
        x.resize(32);
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] = std::sin(0.7f * static_cast<float>(i)) * 1.5f;
    }
    void TearDown() override { fs::remove_all(root); }

    // The seed picks the weights, which stay in the fixture's model for expected to read. A null
    // manifest writes a package without Manifest.json.
    bool writeLayers(std::uint64_t seed, const char* manifest = "{\"model\": \"sing\", \"v\": 1}",
                     const std::string& meta = "") {
        return test::writeModelPackage(voices, "sing", manifest, model.write(seed, meta));
    }
    std::unique_ptr<AiModel> load(std::string& err, const std::string& name = "sing") {
        return loadAiModel(voices.string(), name, cache.string(), err);
    }
    // The entries point at the fixture's x and step, so they hold only while the fixture lives.
    // The last flag marks int32 data; without it the data is float32.
    std::vector<AiModel::Input> inputs() const {
        return {{"x", x.data(), {1, 4, 8}, false}, {"step", &step, {1}, true}};
    }
    // The output has 4 rows of 3 values. Prefilling with -7 makes a value the run failed to write
    // stand out in the comparison.
    std::vector<float> runModel(const AiModel& m) const {
        std::vector<float> y(12, -7.0f);
        std::string err;
        EXPECT_TRUE(m.run(inputs(), "y", y.data(), y.size(), err)) << err;
        return y;
    }
    // The layers of the package summed plainly in double, with the exact erf.
    std::vector<float> expected() const {
        // Values are appended row by row, so output o of row r lands at y[r * 3 + o].
        std::vector<float> y;
        for (int r = 0; r < 4; ++r) {
            double h[6];
            for (int o = 0; o < 6; ++o) {
                // w0 is stored by output: the 8 weights of output o start at o * 8, and b0 adds
                // one bias for each output.
                double s = model.b0[o];
                for (int i = 0; i < 8; ++i)
                    s += static_cast<double>(model.w0[o * 8 + i]) * x[r * 8 + i];
                // The exact GELU, s times the normal distribution's cumulative value at s. For s =
                // 1 it gives 0.5 x 1 x (1 + 0.6827) = 0.841.
                h[o] = 0.5 * s * (1.0 + std::erf(s / std::sqrt(2.0)));
            }
            // Mean and variance are taken over the 6 values of this row alone, and the variance
            // divides by 6, not 5.
            double mean = 0.0, var = 0.0;
            for (double v : h)
                mean += v / 6.0;
            // This needs the finished mean, hence a second pass over h.
            for (double v : h)
                var += (v - mean) * (v - mean) / 6.0;
            // The 1e-5 under the root keeps a row of equal values from dividing by zero. Scale g
            // and shift beta apply after the normalisation.
            for (int o = 0; o < 6; ++o)
                h[o] = (h[o] - mean) / std::sqrt(var + 1e-5) * model.g[o] + model.beta[o];
            for (int o = 0; o < 3; ++o) {
                // The last layer has no bias, so the sum starts at zero.
                double s = 0.0;
                for (int i = 0; i < 6; ++i)
                    s += static_cast<double>(model.w1[o * 6 + i]) * h[i];
                y.push_back(static_cast<float>(s));
            }
        }
        return y;
    }
    fs::path compiled() const { return cache / "sing.mlmodelc"; }
    fs::path manifest() const { return voices / "sing.mlpackage" / "Manifest.json"; }

    fs::path root, voices, cache;
    // Holds the weights of the latest writeLayers call; a test that needs the earlier ones must
    // copy it first.
    LayersModel model;
    std::vector<float> x;
    // The model declares this input, so a run must pass it, though the layers never read it and
    // expected leaves it out.
    std::int32_t step = 3;
};

// ASSERT_EQ leaves only this helper, not the calling test, but it does keep the loop from reading
// past the shorter vector. The tolerance allows for the model's float results against sums in
// double.
void expectNear(const std::vector<float>& a, const std::vector<float>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        EXPECT_NEAR(a[i], b[i], 1e-4) << i;
}

TEST_F(ModelPackages, CompilesIntoTheCacheAndRuns) {
    ASSERT_TRUE(writeLayers(1));
    std::string err;
    const auto m = load(err);
    ASSERT_NE(m, nullptr) << err;
    EXPECT_TRUE(err.empty());
    EXPECT_TRUE(fs::is_regular_file(compiled() / "model.qvw"));
    EXPECT_EQ(m->identity(), "{\"model\": \"sing\", \"v\": 1}");
    expectNear(runModel(*m), expected());
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(cache))
        ++entries;
    EXPECT_EQ(entries, 1) << "the temporary folder went into the compiled model by its rename";
}

TEST_F(ModelPackages, ReloadsWithoutCompilingAndRecompilesAfterTheManifestChanges) {
    ASSERT_TRUE(writeLayers(1));
    std::string err;
    ASSERT_NE(load(err), nullptr) << err;
    // The time of the compiled folder itself is the reference for the steps below: unchanged means
    // reused, later means compiled again.
    const auto compiledAt = fs::last_write_time(compiled());

    // With the package's weights gone only the compiled model can serve the next load.
    fs::remove(voices / "sing.mlpackage" / "model.qvw");
    const auto again = load(err);
    ASSERT_NE(again, nullptr) << err;
    expectNear(runModel(*again), expected());
    EXPECT_EQ(fs::last_write_time(compiled()), compiledAt);

    // A manifest newer than the compiled model compiles again, and this package cannot be compiled.
    fs::last_write_time(manifest(), compiledAt + std::chrono::seconds(5));
    EXPECT_EQ(load(err), nullptr);
    // rfind with position 0 tests for a prefix; the rest of the message is left open.
    EXPECT_EQ(err.rfind("sing could not be prepared: ", 0), 0u) << err;

    // New weights and a new manifest: the new model is compiled and identified by the new text.
    LayersModel old = model;
    // This also puts back the weight file removed above and replaces the fixture's weights, so
    // expected now describes the second model.
    ASSERT_TRUE(writeLayers(2, "{\"model\": \"sing\", \"v\": 2}"));
    // The explicit step of 10 seconds makes the manifest the newer one even where file times are
    // coarse.
    fs::last_write_time(manifest(), fs::last_write_time(compiled()) + std::chrono::seconds(10));
    const auto changed = load(err);
    ASSERT_NE(changed, nullptr) << err;
    EXPECT_EQ(changed->identity(), "{\"model\": \"sing\", \"v\": 2}");
    expectNear(runModel(*changed), expected());
    // Guards the comparison above: with equal weights the old compiled model would have passed it
    // too.
    EXPECT_NE(old.w0, model.w0);
    EXPECT_GT(fs::last_write_time(compiled()), compiledAt);
}

TEST_F(ModelPackages, PackageWithoutManifestLoadsFromItsCompiledModelWithNoIdentity) {
    ASSERT_TRUE(writeLayers(1));
    std::string err;
    ASSERT_NE(load(err), nullptr) << err;
    // The compiled model is already in the cache; without a manifest there is no time to compare
    // it with, and it is used as it stands.
    fs::remove(manifest());
    const auto m = load(err);
    ASSERT_NE(m, nullptr) << err;
    EXPECT_EQ(m->identity(), "");
    expectNear(runModel(*m), expected());
}

TEST_F(ModelPackages, LoadingErrors) {
    const std::string pkg = (voices / "sing.mlpackage").string();
    const std::string qvw = (voices / "sing.mlpackage" / "model.qvw").string();
    const std::string prepared = "sing could not be prepared: ";
    const std::string meta = LayersModel::kMeta;
    // Replaces the first match only. A text that is not found fails the expectation, and replace
    // then throws, so a case cannot run unnoticed with unchanged metadata.
    auto with = [&](const std::string& from, const std::string& to) {
        std::string m = meta;
        const auto at = m.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return m.replace(at, from.size(), to);
    };
    // Each case changes one thing in a good package. The sizes 65536 x 65536 x 8 multiply to 2^35,
    // beyond a 32-bit count, and the width 7 no longer fits the first layer's 8 weights per
    // output.
    const struct {
        const char* what;
        bool manifest;
        std::string meta;
        std::string message;
    } kCases[] = {
        {"no manifest and nothing compiled", false, "", prepared + pkg + " has no Manifest.json"},
        {"unknown kind", true, with("\"layers\", \"inputs\"", "\"big\", \"inputs\""),
         prepared + qvw + ": unknown model kind \"big\""},
        {"no inputs", true, with("\"inputs\"", "\"inputz\""), prepared + qvw + ": no inputs declared"},
        {"input without a shape", true, with("\"shape\": [1, 4, 8]", "\"shape\": []"),
         prepared + qvw + ": input x has no fixed shape"},
        {"input of size 0", true, with("[1, 4, 8]", "[1, 0, 8]"), prepared + qvw + ": input x has no fixed shape"},
        {"input of half a size", true, with("[1, 4, 8]", "[1, 4.5, 8]"),
         prepared + qvw + ": input x has no fixed shape"},
        {"input too big", true, with("[1, 4, 8]", "[65536, 65536, 8]"),
         prepared + qvw + ": input x has no fixed shape"},
        {"unknown type", true, with("\"int32\"", "\"int64\""),
         prepared + qvw + ": input step has type \"int64\", not float32 or int32"},
        {"name twice", true, with("\"step\"", "\"x\""), prepared + qvw + ": input x is declared twice"},
        {"no output", true, with("\"output\"", "\"outputs\""), prepared + qvw + ": no output declared"},
        {"layers read an int input", true, with("\"from\": \"x\"", "\"from\": \"step\""),
         prepared + qvw + ": the layers read \"step\", which is no float32 input"},
        {"missing weight", true, with("\"l1.weight\"", "\"l2.weight\""), prepared + qvw + ": missing weight l2.weight"},
        {"weight of another width", true, with("[1, 4, 8]", "[1, 4, 7]"),
         prepared + qvw + ": a weight of layer 0 has the wrong shape"},
        {"unknown op", true, with("\"gelu\"", "\"relu\""), prepared + qvw + ": layer 1 has the unknown op \"relu\""},
        {"output of another shape", true, with("[1, 4, 3]", "[1, 3, 4]"),
         prepared + qvw + ": output y has shape [1, 3, 4], the layers give 4 rows of 3"},
    };
    for (const auto& c : kCases) {
        // Starting from an empty tree keeps an earlier case's files from serving this load; the
        // case without a manifest relies on nothing being compiled.
        fs::remove_all(root);
        fs::create_directories(voices);
        ASSERT_TRUE(writeLayers(1, c.manifest ? "{}" : nullptr, c.meta));
        std::string err;
        EXPECT_EQ(load(err), nullptr) << c.what;
        EXPECT_EQ(err, c.message) << c.what;
        // A refused package must leave no compiled folder, or a later load could take it for a
        // finished model.
        EXPECT_FALSE(fs::exists(compiled())) << c.what;
    }

    // A package that is not there at all.
    std::string err;
    EXPECT_EQ(load(err, "content"), nullptr);
    EXPECT_EQ(err, "content could not be prepared: " + (voices / "content.mlpackage").string() + " has no Manifest.json");
}

TEST_F(ModelPackages, WeightFileErrorsOfThePackage) {
    ASSERT_TRUE(writeLayers(1));
    const std::string qvw = (voices / "sing.mlpackage" / "model.qvw").string();
    // Only the weight file is overwritten; the manifest stays good, so the error comes from
    // reading the weights.
    test::QvwWriter::writeFile(qvw, {'Q', 'L', 'M', 'R'});
    std::string err;
    EXPECT_EQ(load(err), nullptr);
    EXPECT_EQ(err, "sing could not be prepared: " + qvw + " is not a QUILLMORA voice file");
}

TEST_F(ModelPackages, CacheThatCannotBeWrittenAndCompiledModelThatCannotBeRead) {
    ASSERT_TRUE(writeLayers(1));
    // The cache below a plain file: the package is good, but cannot be stored.
    std::ofstream(root / "plain") << "x";
    std::string err;
    // No folder can be created below a plain file, so storing fails after the package itself was
    // read.
    EXPECT_EQ(loadAiModel(voices.string(), "sing", (root / "plain" / "cache").string(), err), nullptr);
    EXPECT_EQ(err.rfind("sing could not be stored: ", 0), 0u) << err;
    // Some reason must follow the prefix, but its wording comes from the system and is not fixed
    // here.
    EXPECT_GT(err.size(), std::string("sing could not be stored: ").size());

    // A damaged compiled model newer than the manifest is loaded as it is, and refused.
    ASSERT_NE(load(err), nullptr) << err;
    test::QvwWriter::writeFile((compiled() / "model.qvw").string(), {'x'});
    // Overwriting a file inside a folder need not change the folder's own time, so it is set here.
    // The package is still good, and a fresh compilation would hide the damage.
    fs::last_write_time(compiled(), fs::last_write_time(manifest()) + std::chrono::seconds(5));
    EXPECT_EQ(load(err), nullptr);
    EXPECT_EQ(err, "sing could not be loaded: " + (compiled() / "model.qvw").string() +
                       " is not a QUILLMORA voice file");
}

TEST_F(ModelPackages, RunChecksNamesShapesAndTypes) {
    ASSERT_TRUE(writeLayers(1));
    std::string err;
    const auto m = load(err);
    ASSERT_NE(m, nullptr) << err;
    const float* xs = x.data();
    // The shapes [1, 8, 4] and [32] also hold 32 values, so these cases show that shapes are
    // compared axis by axis and not by their number of values.
    const struct {
        const char* what;
        std::vector<AiModel::Input> inputs;
        const char* output;
        std::string message;
    } kCases[] = {
        {"unknown input", {{"x", xs, {1, 4, 8}, false}, {"step", &step, {1}, true}, {"z", xs, {1}, false}}, "y",
         "unknown input z"},
        {"missing input", {{"x", xs, {1, 4, 8}, false}}, "y", "missing input step"},
        {"wrong shape", {{"x", xs, {1, 8, 4}, false}, {"step", &step, {1}, true}}, "y",
         "input x has shape [1, 8, 4], the model takes [1, 4, 8]"},
        {"fewer axes", {{"x", xs, {32}, false}, {"step", &step, {1}, true}}, "y",
         "input x has shape [32], the model takes [1, 4, 8]"},
        {"ints for floats", {{"x", xs, {1, 4, 8}, true}, {"step", &step, {1}, true}}, "y", "input x must be float32"},
        {"floats for ints", {{"x", xs, {1, 4, 8}, false}, {"step", &step, {1}, false}}, "y",
         "input step must be int32"},
        {"no data", {{"x", nullptr, {1, 4, 8}, false}, {"step", &step, {1}, true}}, "y", "input x has no data"},
        {"wrong output", {{"x", xs, {1, 4, 8}, false}, {"step", &step, {1}, true}}, "z", "no output z"},
    };
    for (const auto& c : kCases) {
        std::vector<float> y(12, -7.0f);
        std::string e;
        EXPECT_FALSE(m->run(c.inputs, c.output, y.data(), y.size(), e)) << c.what;
        EXPECT_EQ(e, c.message) << c.what;
    }

    // A later input of the same name replaces the earlier one.
    std::vector<float> zeros(32, 0.0f);
    // The zeros come first and the real x last; had the first entry counted, the output would not
    // match expected.
    std::vector<AiModel::Input> twice = {{"x", zeros.data(), {1, 4, 8}, false}, {"step", &step, {1}, true},
                                         {"x", xs, {1, 4, 8}, false}};
    std::vector<float> y(12);
    ASSERT_TRUE(m->run(twice, "y", y.data(), y.size(), err)) << err;
    expectNear(y, expected());
}

TEST_F(ModelPackages, OutputFillsAtMostWhatTheModelGives) {
    ASSERT_TRUE(writeLayers(1));
    std::string err;
    const auto m = load(err);
    ASSERT_NE(m, nullptr) << err;
    const std::vector<float> full = expected();

    std::vector<float> few(5, -7.0f);
    // The count passed is 3 although the buffer has room for 5, so the last two values must keep
    // their -7.
    ASSERT_TRUE(m->run(inputs(), "y", few.data(), 3, err)) << err;
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(few[i], full[i], 1e-4);
    EXPECT_EQ(few[3], -7.0f);
    EXPECT_EQ(few[4], -7.0f);

    std::vector<float> many(20, -7.0f);
    // Asking for 20 values where the model gives 12 is no error: the run succeeds and fills the
    // first 12.
    ASSERT_TRUE(m->run(inputs(), "y", many.data(), many.size(), err)) << err;
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(many[i], full[i], 1e-4);
    for (int i = 12; i < 20; ++i)
        EXPECT_EQ(many[i], -7.0f) << "beyond the output's 12 values nothing is written";
}

TEST_F(ModelPackages, InputDimensions) {
    ASSERT_TRUE(writeLayers(1));
    std::string err;
    const auto m = load(err);
    ASSERT_NE(m, nullptr) << err;
    // An axis outside the shape, negative or too large, gives 0, and so does a name the model does
    // not declare.
    const struct {
        const char* name;
        int axis;
        int size;
    } kDims[] = {{"x", 0, 1}, {"x", 1, 4}, {"x", 2, 8}, {"x", 3, 0}, {"x", -1, 0}, {"step", 0, 1}, {"audio", 1, 0}};
    for (const auto& d : kDims)
        EXPECT_EQ(m->inputDim(d.name, d.axis), d.size) << d.name << " axis " << d.axis;
}

TEST(ModelBridge, DescribeWithoutAnError) {
    EXPECT_EQ(describe(nullptr), "unknown error");
    // A default error code has the value 0, meaning no error, and is described just like a null
    // pointer.
    const std::error_code none;
    EXPECT_EQ(describe(&none), "unknown error");
    const std::error_code missing = std::make_error_code(std::errc::no_such_file_or_directory);
    // The text differs between platforms, so it is compared with the code's own message instead of
    // a literal.
    EXPECT_EQ(describe(&missing), missing.message());
}

} // namespace
} // namespace quillmora::studio
