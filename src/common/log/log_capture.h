#pragma once
// Test support: every line the engine's loggers write while a LogCapture lives is also
// kept in memory, so that tests can assert exact lines:
//
//   LogCapture log;
//   ...;
//   EXPECT_THAT(log.lines(), Contains(LogLine{LogLevel::error, "host", "Saving x failed: y"}));
//   EXPECT_TRUE(log.contains({LogLevel::notice, "host", "Server started"})) << log;
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/log/log.h"

namespace orvo {

struct LogLine {
    LogLevel level = LogLevel::notice;
    std::string category;
    std::string text;

    friend bool operator==(const LogLine&, const LogLine&) = default;
};

std::ostream& operator<<(std::ostream& os, const LogLine& line);

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;
    bool contains(const LogLine& line) const;
    void clear();

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
};

std::ostream& operator<<(std::ostream& os, const LogCapture& capture);

}  // namespace orvo
