// Casting parts to the singers of a generated profile file: adult parts by score (spread over the singers, near
// the part's median note, toward or away from the maker's voices), child parts in a seeded rotation with a
// tract from the singer's age, and the names that QUILLMORA_STUDIO_EXCLUDE_SINGERS leaves out.

#include "studio/SingerCasting.h"

#include "tests/support/StudioProfilesFile.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace quillmora::studio {
namespace {

using Singer = test::ProfileSinger;

// A generated profile file for these singers, loaded.
std::vector<SingerInfo> loadSingers(const std::vector<Singer>& singers) {
    const std::string name = std::to_string(getpid()) + "_singer_casting_profiles.qvw";
    const std::string path = (std::filesystem::temp_directory_path() / name).string();
    EXPECT_TRUE(test::writeStudioProfiles(path, singers));
    TimbreProfiles profiles;
    std::string err;
    EXPECT_TRUE(profiles.load(path, err)) << err;
    std::filesystem::remove(path);
    return profiles.singers;
}

const std::vector<Singer> kChoir = {
    {"w_low", "woman", 60.0f, "Studio A"},      // 0
    {"w_high", "woman", 72.0f, "Tarnwell Hall"}, // 1: the maker's own
    {"m_low", "man", 48.0f, "Studio B"},        // 2
    {"m_high", "man", 55.0f, "Tarnwell"},       // 3: the maker's own
    {"child_g10", "child", 70.0f, ""},          // 4
    {"child_b12", "child", 70.0f, ""},          // 5
    {"child_g08", "child", 72.0f, ""},          // 6
    {"child_b09", "child", 71.0f, ""},          // 7
};

std::vector<Part> partsOfKind(std::uint8_t kind, float median, int count, int firstSlot = 0) {
    std::vector<Part> parts(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        parts[static_cast<std::size_t>(i)].slot = firstSlot + i;
        parts[static_cast<std::size_t>(i)].kind = kind;
        parts[static_cast<std::size_t>(i)].medianNote = median;
    }
    return parts;
}

std::vector<int> castOf(const std::vector<Part>& parts) {
    std::vector<int> v;
    for (const Part& p : parts)
        v.push_back(p.singer);
    return v;
}

struct EnvGuard {
    ~EnvGuard() { unsetenv("QUILLMORA_STUDIO_EXCLUDE_SINGERS"); }
};

TEST(SingerCastingTest, ChildTractFromTheAgeInTheName) {
    const struct {
        const char* name;
        float tract;
    } cases[] = {
        {"child_b12", 1.182f},  // age 12
        {"child_g7", 1.206f},   // too short for an age: 10
        {"child_b10", 1.206f},
        {"child_g04", 1.25f},   // age 4: 1.278, at most 1.25
        {"child_b20", 1.1400001f}, // age 20: 1.086, at least just above 1.14
        {"kid_g0012", 1.206f},  // not a child_ name: 10
        {"child_gxx", 1.25f},   // no digits: age 0
    };
    for (const auto& c : cases)
        EXPECT_NEAR(childTract(c.name), c.tract, 1e-6f) << c.name;
    EXPECT_EQ(childTract("child_b20"), std::nextafter(1.14f, 2.0f));
    EXPECT_EQ(childTract("child_g04"), 1.25f);
}

TEST(SingerCastingTest, ExclusionListsDropSpacesAndEmptyNames) {
    const struct {
        const char* text;
        std::vector<std::string> names;
    } cases[] = {
        {"", {}},
        {"-", {}},
        {" a , b ,,c", {"a", "b", "c"}},
        {"one", {"one"}},
        {"tw o,", {"two"}},
        {",,, ,", {}},
        {"- ", {"-"}}, // only the text "-" exactly means none
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseExcludedSingers(c.text), c.names) << "'" << c.text << "'";
}

TEST(SingerCastingTest, TheSwitchReplacesTheBuiltInList) {
    const EnvGuard guard;
    EXPECT_EQ(defaultExcludedSingers(false, 1.0f), "");
    unsetenv("QUILLMORA_STUDIO_EXCLUDE_SINGERS");
    EXPECT_EQ(excludedSingers(true, 0.25f), parseExcludedSingers(defaultExcludedSingers(true, 0.25f)));
    EXPECT_EQ(excludedSingers(true, 1.0f), parseExcludedSingers(defaultExcludedSingers(true, 1.0f)));
    EXPECT_TRUE(excludedSingers(false, 1.0f).empty());
    setenv("QUILLMORA_STUDIO_EXCLUDE_SINGERS", "", 1); // empty: the built-in list
    EXPECT_EQ(excludedSingers(true, 0.25f), parseExcludedSingers(defaultExcludedSingers(true, 0.25f)));
    setenv("QUILLMORA_STUDIO_EXCLUDE_SINGERS", "-", 1);
    EXPECT_TRUE(excludedSingers(true, 1.0f).empty());
    setenv("QUILLMORA_STUDIO_EXCLUDE_SINGERS", "w_low , m_low", 1);
    EXPECT_EQ(excludedSingers(false, 0.0f), (std::vector<std::string>{"w_low", "m_low"}));
}

TEST(SingerCastingTest, AdultPartsSpreadOverTheNearestSingers) {
    const std::vector<SingerInfo> singers = loadSingers(kChoir);
    ASSERT_EQ(singers.size(), 8u);
    // Mixed choir (contemporary 0.25): w_low scores 1 + 15, w_high 11 + 45 for a part at note 61; each part
    // cast adds 100 to its singer.
    std::vector<Part> women = partsOfKind(0, 61.0f, 3);
    std::vector<int> uses = castSingers(women, singers, 0.25f, 1, {});
    EXPECT_EQ(castOf(women), (std::vector<int>{0, 1, 0}));
    EXPECT_EQ(uses, (std::vector<int>{2, 1, 0, 0, 0, 0, 0, 0}));
    for (const Part& p : women)
        EXPECT_EQ(p.tract, 1.0f);

    // Fully contemporary (gospel): the maker's voice first.
    women = partsOfKind(0, 61.0f, 2);
    castSingers(women, singers, 1.0f, 1, {});
    EXPECT_EQ(castOf(women), (std::vector<int>{1, 0}));

    // Men at note 50: m_low 2 + 15, m_high 5 + 45.
    std::vector<Part> men = partsOfKind(1, 50.0f, 1);
    castSingers(men, singers, 0.25f, 1, {});
    EXPECT_EQ(castOf(men), (std::vector<int>{2}));
}

TEST(SingerCastingTest, EqualScoresGoToTheEarlierSinger) {
    const std::vector<SingerInfo> singers =
        loadSingers({{"m_one", "man", 50.0f, ""}, {"m_two", "man", 50.0f, ""}, {"w", "woman", 50.0f, ""}});
    std::vector<Part> men = partsOfKind(1, 47.0f, 4);
    castSingers(men, singers, 0.0f, 1, {});
    EXPECT_EQ(castOf(men), (std::vector<int>{0, 1, 0, 1}));
}

TEST(SingerCastingTest, ExcludedNamesAreSkippedAndASecondPassTakesAnyAdult) {
    const std::vector<SingerInfo> singers = loadSingers(kChoir);
    std::vector<Part> men = partsOfKind(1, 50.0f, 1);
    castSingers(men, singers, 0.25f, 1, {"m_low"});
    EXPECT_EQ(castOf(men), (std::vector<int>{3}));

    // Every man excluded: the best adult of either kind, never a child.
    men = partsOfKind(1, 66.0f, 2);
    const std::vector<int> uses = castSingers(men, singers, 0.25f, 1, {"m_low", "m_high"});
    EXPECT_EQ(castOf(men), (std::vector<int>{0, 1})); // w_low 6 + 15 before w_high 6 + 45, then 121 after 51
    EXPECT_EQ(uses[0] + uses[1], 2);

    // Nobody left at all: singer 0.
    men = partsOfKind(1, 50.0f, 1);
    castSingers(men, singers, 0.25f, 1, {"w_low", "w_high", "m_low", "m_high"});
    EXPECT_EQ(castOf(men), (std::vector<int>{0}));
}

TEST(SingerCastingTest, ChildPartsTakeTheShuffledRotation) {
    const std::vector<SingerInfo> singers = loadSingers(kChoir);
    const std::set<int> girls = {4, 6}, boys = {5, 7};
    std::vector<Part> children = partsOfKind(2, 70.0f, 6);
    // The exclusion list is for adult casting only.
    const std::vector<int> uses = castSingers(children, singers, 0.0f, 0x5b9f3e26, {"child_b12", "child_g10"});
    const std::vector<int> cast = castOf(children);
    const std::vector<int> rotation = childRotation(singers, 0x5b9f3e26);
    ASSERT_EQ(rotation.size(), 4u);
    EXPECT_TRUE(girls.count(rotation[0]) && boys.count(rotation[1]) && girls.count(rotation[2]) &&
                boys.count(rotation[3]));
    for (std::size_t i = 0; i < cast.size(); ++i) {
        EXPECT_EQ(cast[i], rotation[i % 4]) << i;
        EXPECT_EQ(children[i].tract, childTract(singers[static_cast<std::size_t>(cast[i])].name)) << i;
    }
    EXPECT_EQ(uses, std::vector<int>(8, 0)); // the rotation counts no uses

    // Seeded: the same seed always gives the same rotation, other seeds others.
    std::set<std::vector<int>> seen;
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
        EXPECT_EQ(childRotation(singers, seed), childRotation(singers, seed));
        seen.insert(childRotation(singers, seed));
    }
    EXPECT_GT(seen.size(), 1u);
    EXPECT_NE(childShuffleState(1), childShuffleState(2));
    EXPECT_EQ(childShuffleState(7) & 1u, 1u);
}

TEST(SingerCastingTest, WithoutChildSingersChildPartsAreSungByWomen) {
    const std::vector<SingerInfo> singers = loadSingers(
        {{"m", "man", 66.0f, ""}, {"w_a", "woman", 64.0f, ""}, {"w_b", "woman", 69.0f, ""}});
    std::vector<Part> children = partsOfKind(2, 70.0f, 2);
    castSingers(children, singers, 0.0f, 9, {});
    EXPECT_EQ(castOf(children), (std::vector<int>{2, 1}));
    for (const Part& p : children)
        EXPECT_EQ(p.tract, 1.2f);
}

TEST(SingerCastingTest, APartsSlotOrderDecidesAcrossKinds) {
    // Women and men share nothing, so a mixed list casts each kind as if alone.
    const std::vector<SingerInfo> singers = loadSingers(kChoir);
    std::vector<Part> parts = partsOfKind(0, 61.0f, 2);
    std::vector<Part> men = partsOfKind(1, 50.0f, 2, 48);
    parts.insert(parts.end(), men.begin(), men.end());
    castSingers(parts, singers, 0.25f, 1, {});
    EXPECT_EQ(castOf(parts), (std::vector<int>{0, 1, 2, 3}));
}

TEST(SingerCastingTest, NoSingersLeavesThePartsUncast) {
    std::vector<Part> parts = partsOfKind(0, 60.0f, 2);
    EXPECT_TRUE(castSingers(parts, {}, 0.0f, 1, {}).empty());
    EXPECT_EQ(castOf(parts), (std::vector<int>{-1, -1}));
}

} // namespace
} // namespace quillmora::studio
