/*
 * Unpacks a monitor name into two 16-bit numbers, giving up at the first character that does not
 * fit.
 */
#include "platform/virtual_monitors.h"

namespace orvo::platform {

std::optional<MonitorMake> parseMonitorMake(std::string_view name) {
    if (name.size() != 8 || name[3] != '-') return std::nullopt;
    MonitorMake make;
    for (int i = 0; i < 3; ++i) {
        const char c = name[static_cast<std::size_t>(i)];
        if (c < 'A' || c > 'Z') return std::nullopt;
        // Five bits a letter, A being 1: "ABC" goes 1, 34, 1091.
        make.vendor = static_cast<std::uint16_t>((make.vendor << 5) | (c - 'A' + 1));
    }
    for (std::size_t i = 4; i < 8; ++i) {
        const char c = name[i];
        int digit;
        // Lowercase hex digits are refused; "12EF" gives 0x12EF, four bits a digit.
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return std::nullopt;
        make.product = static_cast<std::uint16_t>((make.product << 4) | digit);
    }
    return make;
}

}  // namespace orvo::platform
