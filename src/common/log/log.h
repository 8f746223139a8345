#pragma once
// The engine's log. Four loggers share the subsystem "app.orvowindow" and differ by
// category: host (the engine), protocol (the secure connection), updates (the application)
// and audio (the receive-side player).
//
//   Logger::host().notice("Session for {} ended", name);        // lifecycle: default level
//   Logger::host().error("Saving {} failed: {}", file, e.what()); // lost data or state
//   Logger::host().info(...);   // probe results
//   Logger::host().debug(...);  // ignored messages
//
// Format strings are fmt's and are checked at compile time. Every call may come from any
// thread. Under systemd (stderr is the journal and journald's socket is there) lines go to
// the journal with PRIORITY 3/5/6/7, SYSLOG_IDENTIFIER, ORVO_SUBSYSTEM and ORVO_CATEGORY;
// otherwise one line each to stderr: "<local time> <level> <category>: <text>". Tests read
// the lines through LogCapture (log_capture.h).
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/logger.h>

namespace orvo {

// The product's one reverse-DNS identifier: the log subsystem and the prefix of device UIDs.
inline constexpr std::string_view appIdentifier = "app.orvowindow";

// "notice" is the platform's default level (the journal's notice priority).
enum class LogLevel { error, notice, info, debug };

std::string_view logLevelName(LogLevel level);

class Logger {
public:
    static Logger& host();
    static Logger& protocol();
    static Logger& updates();
    static Logger& audio();

    template <typename... Args>
    void error(fmt::format_string<Args...> f, Args&&... args) {
        logger_->log(spdlog::level::err, f, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void notice(fmt::format_string<Args...> f, Args&&... args) {
        logger_->log(spdlog::level::warn, f, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void info(fmt::format_string<Args...> f, Args&&... args) {
        logger_->log(spdlog::level::info, f, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void debug(fmt::format_string<Args...> f, Args&&... args) {
        logger_->log(spdlog::level::debug, f, std::forward<Args>(args)...);
    }

    std::string_view category() const { return category_; }

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

private:
    explicit Logger(std::string category);

    std::string category_;
    std::shared_ptr<spdlog::logger> logger_;
};

namespace detail {
// spdlog's levels as ours: its "warn" slot carries our default (notice) level.
LogLevel fromSpdlog(int spdlogLevel);
// The journal priority of a level: 3, 5, 6, 7.
int journalPriority(LogLevel level);
// Whether lines should go to the journal: JOURNAL_STREAM names stderr's device and inode,
// and journald's socket exists.
bool journalWanted(const char* journalStream, bool stderrKnown, unsigned long long stderrDevice,
                   unsigned long long stderrInode, bool journalSocketExists);
// Every logger's lines also reach `sink` until it is removed (LogCapture uses this).
void addSink(const std::shared_ptr<spdlog::sinks::sink>& sink);
void removeSink(const std::shared_ptr<spdlog::sinks::sink>& sink);
}  // namespace detail

}  // namespace orvo
