/*
 * Checks from a table that PixelSize::limited turns any pair of doubles, including NaN and
 * infinities, into an encodable size with even sides from 16 to 4096.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "hostkit/session/pixel_size.h"

namespace orvo {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

struct LimitedCase {
    const char* name;
    double width, height;
    EncodedSize expected;
};

// Run under UBSan as well: none of these may convert an unrepresentable double.
TEST(PixelSizeTest, LimitedKeepsSidesEvenBoundedAndFinite) {
    // Sides are scaled together, then rounded down to even and raised to 16: 2000 x 9000 scales by
    // 4096/9000 to 910.2 x 4096, giving 910 x 4096. A side that is not finite counts as too small
    // and leaves the other unscaled, whereas 1e300 is finite and shrinks its neighbour to the
    // minimum.
    const LimitedCase cases[] = {
        {"fits", 3840, 2160, {3840, 2160}},
        {"longest side scaled to 4096", 5120, 2880, {4096, 2304}},
        {"odd and small sides", 1001.7, 10, {1000, 16}},
        {"tall", 2000, 9000, {910, 4096}},
        {"zero", 0, 0, {16, 16}},
        {"negative", -100, 300, {16, 300}},
        {"huge negative beside a small side", -1e300, 10, {16, 16}},
        {"huge", 1e300, 1e300, {4096, 4096}},
        {"huge beside a small side", 1e300, 100, {4096, 16}},
        {"largest double", std::numeric_limits<double>::max(), 1000, {4096, 16}},
        {"NaN width", nan, 1000, {16, 1000}},
        {"NaN both", nan, nan, {16, 16}},
        {"infinite width", inf, 1000, {16, 1000}},
        {"negative infinite height", 2000, -inf, {2000, 16}},
        {"infinite both", inf, -inf, {16, 16}},
        {"just above 16", 17.9, 16.1, {16, 16}},
        {"exactly 4096", 4096, 4096, {4096, 4096}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EncodedSize got = PixelSize::limited(c.width, c.height);
        EXPECT_EQ(got.width, c.expected.width);
        EXPECT_EQ(got.height, c.expected.height);
        // States the general rule apart from the table, so a wrong expected value cannot hide a
        // broken bound.
        for (auto side : {got.width, got.height}) {
            EXPECT_EQ(side % 2, 0);
            EXPECT_GE(side, 16);
            EXPECT_LE(side, 4096);
        }
    }
}

}  // namespace
}  // namespace orvo
