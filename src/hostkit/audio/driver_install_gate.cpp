/*
 * Runs one microphone install at a time across two executors. installForTablet checks the driver's
 * status, the busy flag and the time of the last accepted request, then posts the install to the
 * compute executor. The outcome is posted back to the main executor, where finished logs a failure
 * and clears the flag. The request time has no lock, so requests must come from the main executor.
 */
#include "hostkit/audio/driver_install_gate.h"

#include <asio/post.hpp>

#include "common/log/log.h"

namespace orvo {

std::shared_ptr<DriverInstallGate> DriverInstallGate::make(std::shared_ptr<AudioDriverInstaller> installer, Executor main,
                                                           Executor compute, Timings timings) {
    return std::shared_ptr<DriverInstallGate>(
        new DriverInstallGate(std::move(installer), std::move(main), std::move(compute), timings));
}

std::shared_ptr<DriverInstallGate> DriverInstallGate::make(std::shared_ptr<AudioDriverInstaller> installer, Executor main,
                                                           Executor compute) {
    return make(std::move(installer), std::move(main), std::move(compute), Timings{});
}

DriverInstallGate::DriverInstallGate(std::shared_ptr<AudioDriverInstaller> installer, Executor main, Executor compute,
                                     Timings timings)
    : installer_(std::move(installer)), main_(std::move(main)), compute_(std::move(compute)), timings_(timings) {}

void DriverInstallGate::installForTablet() {
    if (installer_->status() == AudioDriverInstaller::Status::installed) return;
    if (busy_.load()) {
        Logger::host().notice("Ignoring installMicrophone: an install is running");
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    // Counts from the last accepted request, however it ended: with the one-minute default, an
    // install that fails after 5 seconds blocks another request for 55 more.
    if (lastRequest_ && now - *lastRequest_ < timings_.repeatWindow) {
        Logger::host().notice("Ignoring installMicrophone: asked again within a minute");
        return;
    }
    lastRequest_ = now;
    busy_.store(true);
    // The captured shared pointer keeps the gate alive until finished has run, even when its owner
    // lets go.
    asio::post(compute_, [self = shared_from_this()] {
        std::optional<std::string> result;
        try {
            result = self->installer_->install();
        } catch (const std::exception& e) {
            Logger::host().error("Installing the virtual microphone failed: {}", e.what());
            result = "安装失败。";
        }
        asio::post(self->main_, [self, result = std::move(result)] { self->finished(result); });
    });
}

void DriverInstallGate::finished(std::optional<std::string> result) {
    if (result && !result->empty()) Logger::host().error("Microphone install failed: {}", *result);
    busy_.store(false);
}

}  // namespace orvo
