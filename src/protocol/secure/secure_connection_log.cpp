/*
 * Creates one stderr logger on the first call and returns that same instance afterwards.
 */
#include "protocol/secure/secure_connection_log.h"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace orvo {

spdlog::logger& protocolLog() {
    static std::shared_ptr<spdlog::logger> logger = spdlog::stderr_color_mt("protocol");
    return *logger;
}

}  // namespace orvo
