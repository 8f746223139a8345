#pragma once
// The two places the engine's lines go: the systemd journal (native protocol, with our
// fields) and a plain stream such as stderr.
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

#include "common/log/log.h"

namespace orvo::detail {

class JournalSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit JournalSink(std::string syslogIdentifier);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    std::string identifier_;
};

// One write per line to a file descriptor: "<local time> <level> <category>: <text>\n".
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit LineSink(int fd) : fd_(fd) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    int fd_;
};

}  // namespace orvo::detail
