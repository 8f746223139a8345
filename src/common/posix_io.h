#pragma once
// Small POSIX helpers shared by the log, the trace and the file writer.
#include <string_view>

namespace orvo::detail {

// Writes all of `data` to `fd`, going on after short writes and EINTR. Returns 0 or errno.
int writeAll(int fd, std::string_view data);

}  // namespace orvo::detail
