/*
 * Reads the ORVO_TRACE switch and writes trace lines to stderr, ignoring failed writes.
 */
#include "common/log/trace.h"

#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "common/posix_io.h"

namespace orvo::detail {

bool readTraceSetting() {
    const char* value = std::getenv("ORVO_TRACE");
    return value && std::strcmp(value, "1") == 0;
}

void writeTrace(std::string_view message) {
    std::string line;
    // The 9 covers the eight characters of "[trace] " and the newline.
    line.reserve(message.size() + 9);
    line.append("[trace] ").append(message).push_back('\n');
    (void)writeAll(STDERR_FILENO, line);
}

}  // namespace orvo::detail
