// The studio voice library: where the voices folder is found, what loads from it and what its absence of
// optional pieces leaves. The STUDIO voice files are the ones the build generates; the AI singer is the
// stand-in fixture.

#include "studio/StudioVoices.h"

#include "engine/StudioSingers.h"
#include "tests/support/AiSingerPackage.h"
#include "tests/support/QvwWriter.h"
#include "tests/support/WavTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace quillmora::studio {
namespace {

namespace fs = std::filesystem;

const fs::path kGenerated = QUILLMORA_STUDIO_VOICE_FILES;

// A private home with XDG folders inside it, every studio switch cleared, and the product set to trained
// singers; all restored afterwards.
class VoicesHome : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : kVariables) {
            const char* v = std::getenv(name);
            saved.emplace_back(name, v != nullptr ? std::optional<std::string>(v) : std::nullopt);
            ::unsetenv(name);
        }
        home = dir.file("home");
        fs::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
        setStudioProduct("Pellavine 2", true);
    }
    void TearDown() override {
        for (const auto& [name, value] : saved)
            value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
        setStudioProduct("Pellavine 2", false);
    }

    // A voices folder with the generated STUDIO voice files and, when asked, the stand-in AI singer.
    fs::path voices(const std::string& name, bool ai) const {
        const fs::path f = dir.file(name);
        fs::create_directories(f);
        fs::copy_file(kGenerated / "content.qvw", f / "content.qvw");
        fs::copy_file(kGenerated / "profiles.qvw", f / "profiles.qvw");
        if (ai) {
            EXPECT_TRUE(test::AiSingerFixture{}.write(f / "ai"));
        }
        return f;
    }
    fs::path userVoices() const { return home / "data" / "Tarnwell" / "Pellavine 2" / "Voices"; }
    fs::path cacheRoot() const { return home / "cache" / "Tarnwell" / "Pellavine 2"; }

    static constexpr const char* kVariables[] = {
        "HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "QUILLMORA_STUDIO_VOICES", "QUILLMORA_STUDIO_NO_AI",
        "QUILLMORA_STUDIO_NO_CHUNK_CACHE", "QUILLMORA_STUDIO_CHUNK_CACHE"};
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    test::ScratchDir dir;
    fs::path home;
};

TEST_F(VoicesHome, GeneratedFilesLoadWithTheAiSinger) {
    const fs::path folder = voices("v", true);
    StudioVoices v;
    std::string err;
    ASSERT_TRUE(v.load(folder.string(), err)) << err;
    EXPECT_TRUE(err.empty());
    EXPECT_TRUE(v.encoder.loaded());
    EXPECT_TRUE(v.profiles.loaded);
    EXPECT_EQ(v.profiles.singers.size(), 8u);
    EXPECT_TRUE(v.aiSinger.isLoaded());
    EXPECT_TRUE(v.message.empty()) << v.message;
    EXPECT_EQ(v.aiSinger.chunkFrames(), 300);
    EXPECT_TRUE(v.aiSinger.chunkCacheOn());
    EXPECT_EQ(fs::path(v.aiSinger.chunkCacheFolder()), cacheRoot() / "chunks");
    EXPECT_TRUE(fs::is_directory(cacheRoot() / "sing.mlmodelc")); // the model is compiled below the cache root
    EXPECT_FALSE(v.aiContent.isLoaded());
    EXPECT_FALSE(v.vowelsOk);
    EXPECT_TRUE(studioTrainedSingers());
    EXPECT_TRUE(quillmora::studioTrainedSingers()); // what the engine's live harmony reads
}

TEST_F(VoicesHome, WithoutTheSpeakerTableEveryPartTakesTheStudioVoice) {
    const fs::path folder = voices("v", false);
    // Optional pieces that would load are left alone without the AI singers.
    fs::create_directories(folder / "ai");
    test::QvwWriter table;
    table.add("vowels", {5, 12, 768}, std::vector<float>(5 * 12 * 768, 0.1f));
    ASSERT_TRUE(table.write((folder / "ai" / "vowels.qvw").string()));
    StudioVoices v;
    std::string err;
    ASSERT_TRUE(v.load(folder.string(), err)) << err;
    EXPECT_FALSE(v.aiSinger.isLoaded());
    EXPECT_EQ(v.message, "cannot open " + (folder / "ai").string() + "/aisingers.qvw");
    EXPECT_FALSE(v.aiSinger.chunkCacheOn());
    EXPECT_FALSE(v.vowelsOk);
    EXPECT_TRUE(v.vowels.tensors.empty());
}

TEST_F(VoicesHome, SwitchesAndEditionsLeaveTheAiSingersOff) {
    const fs::path folder = voices("v", true);
    {
        ::setenv("QUILLMORA_STUDIO_NO_AI", "", 1); // even empty
        StudioVoices v;
        std::string err;
        ASSERT_TRUE(v.load(folder.string(), err)) << err;
        EXPECT_FALSE(v.aiSinger.isLoaded());
        EXPECT_TRUE(v.message.empty());
        ::unsetenv("QUILLMORA_STUDIO_NO_AI");
    }
    {
        setStudioProduct("Pellavine 2", false);
        StudioVoices v;
        std::string err;
        ASSERT_TRUE(v.load(folder.string(), err)) << err;
        EXPECT_FALSE(v.aiSinger.isLoaded());
        EXPECT_EQ(v.message, "this edition sings with the lead's own voice, re-shaped");
        EXPECT_FALSE(quillmora::studioTrainedSingers());
        setStudioProduct("Pellavine 2", true);
    }
    {
        ::setenv("QUILLMORA_STUDIO_NO_CHUNK_CACHE", "", 1);
        StudioVoices v;
        std::string err;
        ASSERT_TRUE(v.load(folder.string(), err)) << err;
        EXPECT_TRUE(v.aiSinger.isLoaded());
        EXPECT_FALSE(v.aiSinger.chunkCacheOn());
        ::unsetenv("QUILLMORA_STUDIO_NO_CHUNK_CACHE");
    }
    {
        const std::string chunks = dir.file("elsewhere/chunks");
        ::setenv("QUILLMORA_STUDIO_CHUNK_CACHE", chunks.c_str(), 1);
        StudioVoices v;
        std::string err;
        ASSERT_TRUE(v.load(folder.string(), err)) << err;
        EXPECT_EQ(v.aiSinger.chunkCacheFolder(), chunks);
        EXPECT_TRUE(fs::is_directory(chunks));
        ::unsetenv("QUILLMORA_STUDIO_CHUNK_CACHE");
    }
    {
        // A speaker table the singers cannot use: the studio voices still load, with the reason.
        test::AiSingerFixture f;
        f.speakerRows = 1;
        ASSERT_TRUE(f.table().write((folder / "ai" / "aisingers.qvw").string()));
        StudioVoices v;
        std::string err;
        ASSERT_TRUE(v.load(folder.string(), err)) << err;
        EXPECT_FALSE(v.aiSinger.isLoaded());
        EXPECT_NE(v.message.find(": the speaker table holds 1 rows of 256 for 3 singers"), std::string::npos) << v.message;
    }
}

TEST_F(VoicesHome, VowelTableNeedsThreeDimensionsEndingIn768) {
    const struct {
        std::vector<std::int64_t> shape;
        bool ok;
    } kCases[] = {{{5, 12, 768}, true}, {{5, 768}, false}, {{5, 12, 512}, false}, {{1, 1, 768}, true}, {{2, 3, 4, 768}, false}};
    const fs::path folder = voices("v", true);
    for (const auto& c : kCases) {
        std::int64_t n = 1;
        for (const std::int64_t d : c.shape)
            n *= d;
        test::QvwWriter table;
        table.add("vowels", c.shape, std::vector<float>(static_cast<std::size_t>(n), 0.25f));
        ASSERT_TRUE(table.write((folder / "ai" / "vowels.qvw").string()));
        StudioVoices v;
        std::string err;
        ASSERT_TRUE(v.load(folder.string(), err)) << err;
        EXPECT_EQ(v.vowelsOk, c.ok) << c.shape.size() << " dimensions, last " << c.shape.back();
    }
    // A table without the tensor, and an unreadable one.
    test::QvwWriter other;
    other.add("vowel", {5, 12, 768}, std::vector<float>(5 * 12 * 768, 0.25f));
    ASSERT_TRUE(other.write((folder / "ai" / "vowels.qvw").string()));
    StudioVoices a;
    std::string err;
    ASSERT_TRUE(a.load(folder.string(), err));
    EXPECT_FALSE(a.vowelsOk);
    std::ofstream((folder / "ai" / "vowels.qvw"), std::ios::trunc) << "not a voice file";
    StudioVoices b;
    ASSERT_TRUE(b.load(folder.string(), err));
    EXPECT_FALSE(b.vowelsOk);
}

TEST_F(VoicesHome, RequiredFilesFailTheLoad) {
    const fs::path folder = voices("v", true);
    fs::remove(folder / "profiles.qvw");
    StudioVoices v;
    std::string err;
    EXPECT_FALSE(v.load(folder.string(), err));
    EXPECT_EQ(err, "cannot open " + (folder / "profiles.qvw").string());
    EXPECT_FALSE(v.aiSinger.isLoaded());
    fs::remove(folder / "content.qvw");
    StudioVoices w;
    err.clear();
    EXPECT_FALSE(w.load(folder.string(), err));
    EXPECT_EQ(err, "cannot open " + (folder / "content.qvw").string());
}

TEST_F(VoicesHome, FolderSearch) {
    // Nothing installed: the user's folder, where the load then fails on the missing file.
    EXPECT_EQ(fs::path(studioVoicesFolder()), userVoices());

    // An empty override is ignored; a set one is taken as it is, qualifying or not.
    ::setenv("QUILLMORA_STUDIO_VOICES", "", 1);
    EXPECT_EQ(fs::path(studioVoicesFolder()), userVoices());
    ::setenv("QUILLMORA_STUDIO_VOICES", "/no/such/voices", 1);
    EXPECT_EQ(studioVoicesFolder(), "/no/such/voices");
    ::unsetenv("QUILLMORA_STUDIO_VOICES");

    // Only one of the two files: still the user's folder (the computer-wide one holds nothing here).
    fs::create_directories(userVoices());
    fs::copy_file(kGenerated / "content.qvw", userVoices() / "content.qvw");
    EXPECT_EQ(fs::path(studioVoicesFolder()), userVoices());
    StudioVoices v;
    std::string err;
    EXPECT_FALSE(v.load(studioVoicesFolder(), err));
    EXPECT_EQ(err, "cannot open " + (userVoices() / "profiles.qvw").string());

    // Both files: the user's folder qualifies and is loaded.
    fs::copy_file(kGenerated / "profiles.qvw", userVoices() / "profiles.qvw");
    EXPECT_EQ(fs::path(studioVoicesFolder()), userVoices());

    // Another product looks in its own folders.
    setStudioProduct("Pellavine 3", true);
    EXPECT_EQ(studioProductFolder(), "Pellavine 3");
    EXPECT_EQ(fs::path(studioVoicesFolder()), home / "data" / "Tarnwell" / "Pellavine 3" / "Voices");
    EXPECT_EQ(fs::path(studioCacheRoot()), home / "cache" / "Tarnwell" / "Pellavine 3");
    setStudioProduct("Pellavine 2", true);
    EXPECT_EQ(fs::path(studioCacheRoot()), cacheRoot());
}

TEST(GeneratedVoices, ProfilesDescribeTheDevelopmentSingers) {
    TimbreProfiles p{64, 33, 3, 19};
    std::string err;
    ASSERT_TRUE(p.load((kGenerated / "profiles.qvw").string(), err)) << err;
    ASSERT_EQ(p.singers.size(), 8u);
    int women = 0, men = 0;
    for (const SingerInfo& s : p.singers) {
        women += s.kind == 0;
        men += s.kind == 1;
        EXPECT_NE(s.source.find("Tarnwell"), std::string::npos);
    }
    EXPECT_EQ(women, 4);
    EXPECT_EQ(men, 4);
    // Higher sections sing higher.
    EXPECT_GT(p.singers[0].median, p.singers[2].median);
    EXPECT_GT(p.singers[2].median, p.singers[4].median);
    EXPECT_GT(p.singers[4].median, p.singers[6].median);
    // Every class has frames behind it, and the envelopes are finite log magnitudes.
    const Tensor& counts = p.file.get("counts");
    std::vector<double> perClass(64, 0.0);
    for (std::size_t r = 0; r < counts.data.size(); ++r)
        perClass[(r / 20) % 64] += counts.data[r];
    int used = 0;
    for (double c : perClass)
        used += c > 0.0;
    EXPECT_GE(used, 60);
    std::vector<float> env(128);
    p.envelope(3, 5, 220.0f, -20.0f, env.data());
    for (float v : env) {
        ASSERT_TRUE(std::isfinite(v));
        ASSERT_GT(v, -12.0f);
        ASSERT_LT(v, 12.0f);
    }
}

} // namespace
} // namespace quillmora::studio
