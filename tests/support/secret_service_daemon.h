#pragma once
// A private Secret Service for tests: its own session bus (no service activation, so
// nothing starts behind the test's back) and a gnome-keyring-daemon with an unlocked
// login collection, both in a fresh folder. Stops only the two processes it started.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <sys/types.h>

#include "support/paths.h"

namespace orvo::test {

struct SecretServiceTimings {
    std::chrono::milliseconds startLimit{10000};
    std::chrono::milliseconds pollInterval{20};
};

class SecretServiceDaemon {
public:
    // Starts both daemons and points this process's session bus address at them.
    // Throws std::runtime_error with what went wrong.
    explicit SecretServiceDaemon(SecretServiceTimings timings = {});
    ~SecretServiceDaemon();
    SecretServiceDaemon(const SecretServiceDaemon&) = delete;
    SecretServiceDaemon& operator=(const SecretServiceDaemon&) = delete;

    const std::string& busAddress() const { return address_; }

private:
    void stop();

    TempDir dir_;
    std::string address_;
    pid_t busPid_ = -1;
    pid_t keyringPid_ = -1;
    std::optional<std::string> previousAddress_;
};

}  // namespace orvo::test
