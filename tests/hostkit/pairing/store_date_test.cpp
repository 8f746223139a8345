/*
 * Checks the store's date text in both directions. A table of dates is formatted and parsed back,
 * with the parsed value compared to the date cut to its second; a second table lists near misses
 * that the parser must refuse.
 */
#include "hostkit/pairing/store_date.h"

#include <gtest/gtest.h>

namespace orvo {
namespace {

using namespace std::chrono;

// Cutting goes down, not toward zero. Half a second before 1970 is -0.5 s, which becomes -1 s and
// so 23:59:59 of the day before; rounding toward zero would give 1970-01-01T00:00:00Z.
TEST(StoreDate, WritesWholeSecondsInUtc) {
    struct Row {
        Date date;
        const char* text;
    } rows[] = {
        {Date(seconds(1735787045)), "2025-01-02T03:04:05Z"},
        {Date(seconds(1735787045) + milliseconds(999)), "2025-01-02T03:04:05Z"},
        {Date(seconds(0)), "1970-01-01T00:00:00Z"},
        {Date(seconds(-1)), "1969-12-31T23:59:59Z"},
        {Date(seconds(-1) + milliseconds(500)), "1969-12-31T23:59:59Z"},
        {sys_days(2024y / February / 29) + hours(23) + minutes(59) + seconds(59), "2024-02-29T23:59:59Z"},
        {sys_days(0y / January / 1), "0000-01-01T00:00:00Z"},
        {sys_days(583y / January / 2) + hours(3), "0583-01-02T03:00:00Z"},
        {sys_days(9999y / December / 31) + hours(23) + minutes(59) + seconds(59), "9999-12-31T23:59:59Z"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(formatStoreDate(r.date), r.text);
        EXPECT_EQ(parseStoreDate(r.text), floor<seconds>(r.date));
    }
}

// Some rows have the right shape but no valid value: 2025 has no 29 February, and hour 24 and
// second 60 are refused.
TEST(StoreDate, ReadsOnlyThatForm) {
    const char* rejected[] = {
        "2025-01-02T03:04:05.123Z", "2025-01-02T03:04:05+00:00", "2025-01-02T03:04:05", "2025-01-02 03:04:05Z",
        "2025-01-02T03:04:05z",     "2025-1-02T03:04:05Z",       "2025-02-29T00:00:00Z", "2025-13-01T00:00:00Z",
        "2025-00-01T00:00:00Z",     "2025-01-00T00:00:00Z",      "2025-01-02T24:00:00Z", "2025-01-02T03:60:00Z",
        "2025-01-02T03:04:60Z",     "+025-01-02T03:04:05Z",      "2025-01-02T03:04:0xZ", "",
        " 2025-01-02T03:04:05Z",
    };
    for (const char* text : rejected) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parseStoreDate(text));
    }
}

}  // namespace
}  // namespace orvo
