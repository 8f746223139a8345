/*
 * Turns a spdlog message into either a set of journal fields sent in one call or a single text
 * line written to a file descriptor. Both sinks run under the base sink's mutex, take the category
 * from the logger's name and ignore a failed write.
 */
#include "common/log/log_sinks.h"

#include <array>
#include <chrono>
#include <cstdio>

#include <sys/uio.h>
// The location would always be this sink; leave it out.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

#include <fmt/chrono.h>

#include "common/posix_io.h"

namespace orvo::detail {

JournalSink::JournalSink(std::string syslogIdentifier) : identifier_(std::move(syslogIdentifier)) {}

void JournalSink::sink_it_(const spdlog::details::log_msg& msg) {
    auto level = fromSpdlog(msg.level);
    std::string fields[] = {
        fmt::format("MESSAGE={}", std::string_view(msg.payload.data(), msg.payload.size())),
        fmt::format("PRIORITY={}", journalPriority(level)),
        fmt::format("SYSLOG_IDENTIFIER={}", identifier_),
        fmt::format("ORVO_SUBSYSTEM={}", appIdentifier),
        fmt::format("ORVO_CATEGORY={}", std::string_view(msg.logger_name.data(), msg.logger_name.size())),
    };
    std::array<iovec, std::size(fields)> iov{};
    // The entries point into the strings of fields, which must stay alive and unchanged until the
    // send returns. Lengths are explicit, so a newline in the text stays inside MESSAGE.
    for (size_t i = 0; i < iov.size(); ++i) iov[i] = {fields[i].data(), fields[i].size()};
    // A journal that cannot take the line leaves nothing else to tell.
    (void)sd_journal_sendv(iov.data(), static_cast<int>(iov.size()));
}

void LineSink::sink_it_(const spdlog::details::log_msg& msg) {
    // The remainder is the part below one second: 1700000000007 ms gives 7, which the format pads
    // to 007.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(msg.time.time_since_epoch()).count() % 1000;
    auto line = fmt::format("{:%Y-%m-%d %H:%M:%S}.{:03} {} {}: {}\n",
                            fmt::localtime(std::chrono::system_clock::to_time_t(msg.time)), ms,
                            logLevelName(fromSpdlog(msg.level)),
                            std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                            std::string_view(msg.payload.data(), msg.payload.size()));
    (void)writeAll(fd_, line);
}

}  // namespace orvo::detail
