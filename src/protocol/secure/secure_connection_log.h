#pragma once
#include <spdlog/logger.h>

namespace orvo {

// The secure channel's log (category "protocol").
spdlog::logger& protocolLog();

}  // namespace orvo
