// The numbers of the studio's developer switches: read as "%d" would read them, but a value past the int
// range saturates instead of being undefined (this runs under UndefinedBehaviorSanitizer too).

#include "studio/StudioDumps.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <string>

namespace quillmora::studio {
namespace {

TEST(StudioSwitches, OneIntegerIsReadLikeAtoiButSaturatesAndIsClamped) {
    const struct {
        const char* text;
        int want; // clamped into -5..1000, fallback 42
    } cases[] = {
        {"10", 10},           {"  7", 7},          {"+3", 3},           {"-2", -2},
        {"12abc", 12},        {"x", 42},           {"", 42},            {"-", 42},
        {"99999999999999999999", 1000},            {"-99999999999999999999", -5},
        {"2147483648", 1000}, {"0x10", 0},         {"1e3", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(switchInteger(c.text, -5, 1000, 42), c.want) << c.text;
    EXPECT_EQ(switchInteger("99999999999999999999", INT_MIN, INT_MAX, 0), INT_MAX);
    EXPECT_EQ(switchInteger("-99999999999999999999", INT_MIN, INT_MAX, 0), INT_MIN);
}

TEST(StudioSwitches, FourIntegersAreReadOnlyWhenAllFourAreThere) {
    const struct {
        const char* text;
        bool read;
        std::array<int, 4> want;
    } cases[] = {
        {"1,2,3,4", true, {1, 2, 3, 4}},
        {"1, 2, -3,+4 and more", true, {1, 2, -3, 4}},
        {"1,2,3,4,5", true, {1, 2, 3, 4}},
        {"9999999999999,1,-9999999999999,0", true, {INT_MAX, 1, INT_MIN, 0}},
        {"1,2,3", false, {}},
        {"1 ,2,3,4", false, {}},
        {"1,,3,4", false, {}},
        {"a,b,c,d", false, {}},
        {"", false, {}},
    };
    for (const auto& c : cases) {
        int q[4] = {7, 7, 7, 7};
        ASSERT_EQ(switchIntegers(c.text, q, 4), c.read) << c.text;
        if (c.read) {
            EXPECT_EQ((std::array<int, 4>{q[0], q[1], q[2], q[3]}), c.want) << c.text;
        }
    }
}

} // namespace
} // namespace quillmora::studio
