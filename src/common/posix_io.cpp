/*
 * Repeats write until the data is used up or an error other than EINTR occurs.
 */
#include "common/posix_io.h"

#include <cerrno>

#include <unistd.h>

namespace orvo::detail {

int writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // With 10 bytes left and 4 written, the next round sends the last 6.
        data.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

}  // namespace orvo::detail
