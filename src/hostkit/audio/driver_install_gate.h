#pragma once
// Every run of the virtual-microphone installer goes through here: on the compute pool,
// never on the main executor, one operation at a time, the next waiting until the last has
// ended. The tablet's "install the virtual microphone" is ignored while one of its own runs
// or soon after the last one; its failure is logged. The user's install and removal answer
// their caller. Results come back to the main executor. Main executor, except busy().
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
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
    // The user's install or removal, after whatever runs now; `done` gets the installer's
    // answer (none: success) on the main executor.
    enum class Operation { install, uninstall };
    void runForUser(Operation operation, std::function<void(std::optional<std::string>)> done);
    // Any thread: whether an operation runs or waits, or a result has not been handled yet.
    bool busy() const { return busy_.load(); }

private:
    struct Job {
        std::function<std::optional<std::string>(AudioDriverInstaller&)> run;
        std::function<void(std::optional<std::string>)> done;
    };

    DriverInstallGate(std::shared_ptr<AudioDriverInstaller> installer, Executor main, Executor compute, Timings timings);
    void enqueue(Job job, const char* what);
    void runNext();
    void finished(std::optional<std::string> result);

    std::shared_ptr<AudioDriverInstaller> installer_;
    Executor main_;
    Executor compute_;
    Timings timings_;
    std::atomic<bool> busy_{false};
    bool running_ = false;
    bool tabletWaiting_ = false;  // the tablet's install runs or waits
    std::deque<Job> queue_;
    std::optional<std::chrono::steady_clock::time_point> lastRequest_;
};

}  // namespace orvo
