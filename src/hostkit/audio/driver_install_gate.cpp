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
    if (tabletWaiting_) {
        Logger::host().notice("Ignoring installMicrophone: an install is running");
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (lastRequest_ && now - *lastRequest_ < timings_.repeatWindow) {
        Logger::host().notice("Ignoring installMicrophone: asked again within a minute");
        return;
    }
    lastRequest_ = now;
    tabletWaiting_ = true;
    std::weak_ptr<DriverInstallGate> weak = weak_from_this();
    auto run = [](AudioDriverInstaller& installer) -> std::optional<std::string> {
        // The user's install may have come first.
        if (installer.status() == AudioDriverInstaller::Status::installed) return std::nullopt;
        return installer.install();
    };
    enqueue({run,
             [weak](std::optional<std::string> result) {
                 if (auto self = weak.lock()) {
                     self->tabletWaiting_ = false;
                     self->finished(std::move(result));
                 }
             }},
            "tablet's install");
}

void DriverInstallGate::runForUser(Operation operation, std::function<void(std::optional<std::string>)> done) {
    const bool install = operation == Operation::install;
    auto run = [install](AudioDriverInstaller& installer) { return install ? installer.install() : installer.uninstall(); };
    enqueue({run, std::move(done)}, install ? "install" : "removal");
}

void DriverInstallGate::enqueue(Job job, const char* what) {
    if (running_) Logger::host().notice("The driver {} waits for the one that runs", what);
    queue_.push_back(std::move(job));
    busy_.store(true);
    runNext();
}

void DriverInstallGate::runNext() {
    if (running_) return;
    if (queue_.empty()) {
        busy_.store(false);
        return;
    }
    running_ = true;
    auto job = std::make_shared<Job>(std::move(queue_.front()));
    queue_.pop_front();
    asio::post(compute_, [self = shared_from_this(), job] {
        std::optional<std::string> result;
        try {
            result = job->run(*self->installer_);
        } catch (const std::exception& e) {
            Logger::host().error("Running the virtual microphone installer failed: {}", e.what());
            result = "安装失败。";
        }
        asio::post(self->main_, [self, job, result = std::move(result)] {
            if (job->done) job->done(result);
            self->running_ = false;
            self->runNext();
        });
    });
}

void DriverInstallGate::finished(std::optional<std::string> result) {
    if (result && !result->empty()) Logger::host().error("Microphone install failed: {}", *result);
}

}  // namespace orvo
