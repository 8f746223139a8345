/*
 * Keeps log lines in memory while a LogCapture lives: the constructor registers a sink with the
 * loggers, the destructor removes it, and the queries work on copies of what the sink has stored.
 * The base sink's mutex guards the stored lines, since loggers may write from other threads.
 */
#include "common/log/log_capture.h"

#include <algorithm>
#include <mutex>

#include <spdlog/sinks/base_sink.h>

namespace orvo {

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LogLine> lines() {
        // The same mutex is held around sink_it_, so the copy is never taken halfway through an
        // append.
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

protected:
    // Called with the base sink's mutex held.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // The name and payload in msg are views that end with the call, so both are copied into
        // strings.
        lines_.push_back({detail::fromSpdlog(msg.level), std::string(msg.logger_name.data(), msg.logger_name.size()),
                          std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    std::vector<LogLine> lines_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { detail::addSink(sink_); }

LogCapture::~LogCapture() { detail::removeSink(sink_); }

std::vector<LogLine> LogCapture::lines() const { return sink_->lines(); }

bool LogCapture::contains(const LogLine& line) const {
    auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
}

void LogCapture::clear() { sink_->clear(); }

std::ostream& operator<<(std::ostream& os, const LogLine& line) {
    return os << logLevelName(line.level) << ' ' << line.category << ": " << line.text;
}

std::ostream& operator<<(std::ostream& os, const LogCapture& capture) {
    os << "captured lines:";
    for (const auto& line : capture.lines()) os << "\n  " << line;
    return os;
}

}  // namespace orvo
