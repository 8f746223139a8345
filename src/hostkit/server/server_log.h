#pragma once
// The engine log as the server code reaches it.
#include <memory>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace orvo::serverlog {

inline spdlog::logger& host() {
    static std::shared_ptr<spdlog::logger> logger = [] {
        if (auto existing = spdlog::get("host")) return existing;
        auto made = spdlog::stderr_logger_mt("host");
        return made;
    }();
    return *logger;
}

}  // namespace orvo::serverlog
