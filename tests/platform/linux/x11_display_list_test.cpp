/*
 * Checks from a table of names how parseMonitorMake turns a monitor's name into vendor and product
 * numbers, or into nothing unless it is three capital letters, a hyphen and four upper-case hex
 * digits.
 */
#include "platform/linux/x11_display_list.h"

#include <gtest/gtest.h>

namespace orvo::platform {
namespace {

// Each letter counts from A as 1 and takes five bits: ORW is 15, 18 and 23, so 15 * 1024 + 18 * 32
// + 23 = 0x3E57.
TEST(MonitorMake, ReadsDisplayIdentifierNamesOnly) {
    const struct {
        const char* name;
        std::optional<std::uint16_t> vendor, product;
    } cases[] = {
        {"ORW-0001", 0x3E57, 0x0001},
        {"DEL-40F4", (4 << 10) | (5 << 5) | 12, 0x40F4},
        {"ORW-00ab", std::nullopt, std::nullopt},
        {"HDMI-1", std::nullopt, std::nullopt},
        {"ORW0001", std::nullopt, std::nullopt},
        {"orw-0001", std::nullopt, std::nullopt},
        {"ORW-00012", std::nullopt, std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto make = parseMonitorMake(c.name);
        ASSERT_EQ(make.has_value(), c.vendor.has_value());
        if (!make) continue;
        EXPECT_EQ(make->vendor, *c.vendor);
        EXPECT_EQ(make->product, *c.product);
    }
}

}  // namespace
}  // namespace orvo::platform
