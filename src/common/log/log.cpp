/*
 * Sends the lines of every category logger to one shared sink, which passes them to the systemd
 * journal or to stderr. The choice is made when the first logger is built and holds for the
 * process, while sinks added later through detail reach all loggers at once. The remaining
 * functions translate levels between spdlog, this program and the journal.
 */
#include "common/log/log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/sinks/dist_sink.h>

#include "common/log/log_sinks.h"

namespace orvo {

namespace {

constexpr const char* journalSocket = "/run/systemd/journal/socket";

std::shared_ptr<spdlog::sinks::dist_sink_mt> makeSharedSink() {
    struct stat st {};
    bool known = ::fstat(STDERR_FILENO, &st) == 0;
    struct stat sock {};
    bool socketExists = ::stat(journalSocket, &sock) == 0 && S_ISSOCK(sock.st_mode);
    auto all = std::make_shared<spdlog::sinks::dist_sink_mt>();
    if (detail::journalWanted(std::getenv("JOURNAL_STREAM"), known, st.st_dev, st.st_ino, socketExists)) {
        all->add_sink(std::make_shared<detail::JournalSink>(program_invocation_short_name));
    } else {
        all->add_sink(std::make_shared<detail::LineSink>(STDERR_FILENO));
    }
    return all;
}

// Decided once per process: where the lines go, and the sink every logger writes through.
const std::shared_ptr<spdlog::sinks::dist_sink_mt>& sharedSink() {
    // A function-local static is built once even when several threads log first, and before any
    // logger that needs it.
    static auto sink = makeSharedSink();
    return sink;
}

}  // namespace

std::string_view logLevelName(LogLevel level) {
    switch (level) {
        case LogLevel::error: return "error";
        case LogLevel::notice: return "notice";
        case LogLevel::info: return "info";
        case LogLevel::debug: return "debug";
    }
    // Reached only by a value outside the enumeration.
    return "notice";
}

Logger::Logger(std::string category)
    : category_(std::move(category)), logger_(std::make_shared<spdlog::logger>(category_, sharedSink())) {
    // Lets debug lines through to the sinks, where spdlog's own default would stop them at info.
    logger_->set_level(spdlog::level::debug);
    // Flushes after each line from debug up, so a crash does not lose buffered ones.
    logger_->flush_on(spdlog::level::debug);
}

Logger& Logger::host() {
    static Logger logger("host");
    return logger;
}

Logger& Logger::protocol() {
    static Logger logger("protocol");
    return logger;
}

Logger& Logger::updates() {
    static Logger logger("updates");
    return logger;
}

Logger& Logger::audio() {
    static Logger logger("audio");
    return logger;
}

namespace detail {

// warn stands for notice, which spdlog lacks; trace and anything unknown become debug.
LogLevel fromSpdlog(int spdlogLevel) {
    switch (spdlogLevel) {
        case spdlog::level::err:
        case spdlog::level::critical: return LogLevel::error;
        case spdlog::level::warn: return LogLevel::notice;
        case spdlog::level::info: return LogLevel::info;
        default: return LogLevel::debug;
    }
}

// These are syslog priorities, where a lower number is more severe.
int journalPriority(LogLevel level) {
    switch (level) {
        case LogLevel::error: return 3;
        case LogLevel::notice: return 5;
        case LogLevel::info: return 6;
        case LogLevel::debug: return 7;
    }
    return 5;
}

// JOURNAL_STREAM holds the device and inode of the stream systemd connected. A child process may
// inherit the variable after its stderr was redirected, so both numbers must match the actual
// stderr.
bool journalWanted(const char* journalStream, bool stderrKnown, unsigned long long stderrDevice,
                   unsigned long long stderrInode, bool journalSocketExists) {
    if (!journalStream || !*journalStream || !stderrKnown || !journalSocketExists) return false;
    unsigned long long device = 0, inode = 0;
    char rest = 0;
    // The extra %c catches trailing text: "8:1234" converts two fields, "8:1234x" three and "8"
    // one, and only the first is accepted.
    if (std::sscanf(journalStream, "%llu:%llu%c", &device, &inode, &rest) != 2) return false;
    return device == stderrDevice && inode == stderrInode;
}

// Takes effect for loggers that already exist too, since they hold the same shared sink.
void addSink(const std::shared_ptr<spdlog::sinks::sink>& sink) { sharedSink()->add_sink(sink); }

void removeSink(const std::shared_ptr<spdlog::sinks::sink>& sink) { sharedSink()->remove_sink(sink); }

}  // namespace detail

}  // namespace orvo
