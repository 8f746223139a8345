/*
 * Runs caretInArea over a table of carets and streamed areas and compares the answers. The caret's
 * corner is taken relative to the area's corner and divided by the area's size: x 600 in an area
 * that starts at 100 and is 1000 wide gives (600 - 100) / 1000 = 0.5. A caret that sticks out is
 * not clipped, so x 50 gives -0.05.
 */
#include <gtest/gtest.h>

#include "hostkit/session/caret_answer.h"

namespace orvo {
namespace {

struct CaretCase {
    const char* name;
    std::optional<Rect> caret;
    Rect area;
    std::optional<NormalizedRect> expected;
};

TEST(CaretAnswerTest, CaretIsGivenInFractionsOfTheStreamedArea) {
    const Rect area = Rect::make(100, 200, 1000, 500);
    const CaretCase cases[] = {
        {"no caret", std::nullopt, area, std::nullopt},
        {"inside", Rect::make(600, 450, 2, 20), area, NormalizedRect{0.5, 0.5, 0.002, 0.04}},
        {"a line of no width", Rect::make(350, 300, 0, 10), area, NormalizedRect{0.25, 0.2, 0, 0.02}},
        {"area without width", Rect::make(100, 200, 2, 20), Rect::make(100, 200, 0, 500), std::nullopt},
        {"area without height", Rect::make(100, 200, 2, 20), Rect::make(100, 200, 1000, 0), std::nullopt},
        {"elsewhere", Rect::make(2000, 2000, 2, 20), area, std::nullopt},
        {"touching the right edge only", Rect::make(1100, 300, 5, 20), area, std::nullopt},
        {"partly outside", Rect::make(50, 190, 100, 20), area, NormalizedRect{-0.05, -0.02, 0.1, 0.04}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = caretInArea(c.caret, c.area);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        // Both sides are empty here, and the lines below would dereference an empty optional.
        if (!got) continue;
        EXPECT_DOUBLE_EQ(got->x, c.expected->x);
        EXPECT_DOUBLE_EQ(got->y, c.expected->y);
        EXPECT_DOUBLE_EQ(got->width, c.expected->width);
        EXPECT_DOUBLE_EQ(got->height, c.expected->height);
    }
}

}  // namespace
}  // namespace orvo
