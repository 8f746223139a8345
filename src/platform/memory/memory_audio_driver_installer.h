/*
 * Answers the installer interface from memory and changes nothing on the system. In the first
 * class a test presets the status and the result text, and install() and uninstall() note
 * themselves in the call log before they answer with that text; the second gives fixed answers and
 * holds no state.
 */
#pragma once
// Driver installers without a driver: one for tests with a set status and install result,
// and the program's, which has no driver to install on this system.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/audio_driver_installer.h"
#include "platform/memory/call_script.h"

namespace orvo {

class MemoryAudioDriverInstaller final : public AudioDriverInstaller {
public:
    // The log is used without a null check, so install() and uninstall() need a real one.
    explicit MemoryAudioDriverInstaller(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

    Status status() override {
        std::lock_guard lock(mutex_);
        return status_;
    }
    std::optional<std::string> install() override {
        log_->add("installer.install");
        std::lock_guard lock(mutex_);
        return result_;
    }

    std::optional<std::string> uninstall() override {
        log_->add("installer.uninstall");
        std::lock_guard lock(mutex_);
        return result_;
    }

    // Installing does not move the status: after install() it is still notInstalled until a test
    // sets another.
    void setStatus(Status s) {
        std::lock_guard lock(mutex_);
        status_ = s;
    }
    // One result serves both install() and uninstall(); unset, both answer nullopt.
    void setInstallResult(std::optional<std::string> r) {
        std::lock_guard lock(mutex_);
        result_ = std::move(r);
    }

private:
    std::shared_ptr<CallLog> log_;
    std::mutex mutex_;
    Status status_ = Status::notInstalled;
    std::optional<std::string> result_;
};

class UnavailableAudioDriverInstaller final : public AudioDriverInstaller {
public:
    Status status() override { return Status::unavailable; }
    std::optional<std::string> install() override {
        return "the virtual microphone driver is not available on this system";
    }
    std::optional<std::string> uninstall() override { return std::nullopt; }
};

}  // namespace orvo
