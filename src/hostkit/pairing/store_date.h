#pragma once
// Dates in the device-list files: ISO 8601 in UTC with whole seconds, "2025-01-02T03:04:05Z".
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace orvo {

// Microseconds: nanoseconds would not reach the years 0000 to 9999 that the files may hold.
using Date = std::chrono::sys_time<std::chrono::microseconds>;

// The date cut to its whole second.
std::string formatStoreDate(Date date);
// Exactly the form formatStoreDate writes, with a real calendar date and time; nothing otherwise.
std::optional<Date> parseStoreDate(std::string_view text);

}  // namespace orvo
