/*
 * Converts dates to the fixed 20-character UTC form and back. Parsing checks the length and
 * separators first, then the digits, then the ranges, each step relying on the one before.
 */
#include "hostkit/pairing/store_date.h"

#include <fmt/format.h>

namespace orvo {

namespace {

using namespace std::chrono;

// The caller must make sure that at + count lies within the text. Signs and spaces are refused, so
// "+1" gives nothing while "01" gives 1.
std::optional<int> digits(std::string_view text, size_t at, size_t count) {
    int value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

std::string formatStoreDate(Date date) {
    // Rounds down even before 1970: half a second before the epoch becomes 23:59:59 of the
    // previous day. This also keeps seconds - days from going negative.
    auto seconds = floor<std::chrono::seconds>(date);
    auto days = floor<std::chrono::days>(seconds);
    year_month_day ymd(days);
    hh_mm_ss time(seconds - days);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), time.hours().count(),
                       time.minutes().count(), time.seconds().count());
}

std::optional<Date> parseStoreDate(std::string_view text) {
    // 2025-01-02T03:04:05Z
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
        text[19] != 'Z')
        return std::nullopt;
    auto y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
    auto h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
    if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
    year_month_day ymd(year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d)));
    // A date such as 2025-02-30 fails ok(), and a leap second written as 60 is refused.
    if (!ymd.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
    return sys_days(ymd) + hours(*h) + minutes(*mi) + seconds(*s);
}

}  // namespace orvo
