#pragma once
// The tablet's "install the virtual microphone": the installer runs on the compute pool,
// never on the main executor, one install at a time, and a request while one runs or soon
// after the last one is ignored. Its result comes back to the main executor, where a failure
// is logged. Main executor, except busy().
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "platform/audio_driver_installer.h"
#include "runtime/executor.h"
#include "runtime/task.h"

namespace orvo {

class DriverInstallGate : public std::enable_shared_from_this<DriverInstallGate> {
public:
    struct Timings {
        SteadyDuration repeatWindow = std::chrono::minutes(1);  // a repeated request within it is ignored
    };

    static std::shared_ptr<DriverInstallGate> make(std::shared_ptr<AudioDriverInstaller> installer, Executor main,
                                                   Executor compute, Timings timings);
    static std::shared_ptr<DriverInstallGate> make(std::shared_ptr<AudioDriverInstaller> installer, Executor main,
                                                   Executor compute);

    AudioDriverInstaller& installer() { return *installer_; }
    // Nothing when the driver is installed; else installs unless that is ignored (logged).
    void installForTablet();
    // Any thread: whether an install runs or its result has not been handled yet.
    bool busy() const { return busy_.load(); }

private:
    DriverInstallGate(std::shared_ptr<AudioDriverInstaller> installer, Executor main, Executor compute, Timings timings);
    void finished(std::optional<std::string> result);

    std::shared_ptr<AudioDriverInstaller> installer_;
    Executor main_;
    Executor compute_;
    Timings timings_;
    std::atomic<bool> busy_{false};
    std::optional<std::chrono::steady_clock::time_point> lastRequest_;
};

}  // namespace orvo
