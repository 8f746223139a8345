/*
 * Imitates a screen capture with scripted calls. Each call is logged on the calling thread;
 * displays, start, update and stop then go through run, which awaits the call's script on the
 * executor, applies any state change and reports to done. The capture holds its streams strongly
 * and they hold it weakly, so no ownership cycle forms. Both must be owned by a shared_ptr,
 * because pending work keeps them alive through shared_from_this.
 */
#include "platform/memory/memory_screen_capture.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fmt/format.h>

#include <stdexcept>

namespace orvo::platform {

std::string describe(const ScreenStreamConfiguration& c) {
    // The orvo:: qualifier reaches the rectangle's overload, which the describe in this namespace
    // hides from ordinary lookup.
    return fmt::format("{} {}x{} {}ns", orvo::describe(c.sourceRect), c.pixelWidth, c.pixelHeight,
                       c.minimumFrameInterval.count());
}

MemoryScreenCapture::MemoryScreenCapture(Executor executor, std::shared_ptr<CallLog> log)
    : executor_(std::move(executor)), log_(std::move(log)) {}

void MemoryScreenCapture::run(CallScript& script, std::function<void(std::exception_ptr)> done,
                              std::function<void()> then) {
    auto body = [self = shared_from_this(), &script, done = std::move(done), then = std::move(then)]() -> asio::awaitable<void> {
        std::exception_ptr error;
        try {
            // The state change in then happens only if the script did not throw, and before done,
            // so a caller told of success already sees it. A throw from either becomes the error.
            co_await script.run();
            if (then) then();
        } catch (...) {
            error = std::current_exception();
        }
        // Outside the try, so an exception from done cannot lead to a second call of it.
        done(error);
    };
    // The lambda itself is passed, not body(), because the coroutine reads its captures through
    // the lambda and co_spawn keeps that alive until the coroutine ends.
    asio::co_spawn(executor_, std::move(body), asio::detached);
}

void MemoryScreenCapture::displays(std::function<void(std::exception_ptr, std::vector<std::uint32_t>)> done) {
    log_->add("capture.displays");
    run(displaysScript, [self = shared_from_this(), done = std::move(done)](std::exception_ptr error) {
        std::vector<std::uint32_t> ids;
        if (!error) {
            std::lock_guard lock(self->mutex_);
            // Read when the script finishes, so a setDisplays made while the call is pending is
            // still seen. On an error the list stays empty.
            ids = self->displays_;
        }
        done(error, std::move(ids));
    });
}

std::shared_ptr<ScreenStream> MemoryScreenCapture::makeStream(std::uint32_t display,
                                                              ScreenStreamConfiguration configuration,
                                                              ScreenStreamOutput output) {
    log_->add(fmt::format("capture.make {}", display));
    std::lock_guard lock(mutex_);
    // The exchange empties failMake_ before the throw, so one failure hits one call.
    if (auto error = std::exchange(failMake_, nullptr)) std::rethrow_exception(error);
    auto stream = std::make_shared<MemoryScreenStream>(shared_from_this(), display, configuration, std::move(output));
    streams_.push_back(stream);
    return stream;
}

void MemoryScreenCapture::setDisplays(std::vector<std::uint32_t> ids) {
    std::lock_guard lock(mutex_);
    displays_ = std::move(ids);
}

void MemoryScreenCapture::failNextMake(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    failMake_ = std::move(error);
}

std::vector<std::shared_ptr<MemoryScreenStream>> MemoryScreenCapture::streams() const {
    std::lock_guard lock(mutex_);
    return streams_;
}

void MemoryScreenCapture::releaseAll() {
    displaysScript.releaseAll();
    startScript.releaseAll();
    updateScript.releaseAll();
    stopScript.releaseAll();
}

MemoryScreenStream::MemoryScreenStream(std::weak_ptr<MemoryScreenCapture> capture, std::uint32_t display,
                                       ScreenStreamConfiguration configuration, ScreenStreamOutput output)
    : capture_(std::move(capture)), display_(display), output_(std::move(output)), configuration_(configuration) {}

void MemoryScreenStream::start(ScreenCaptureDone done) {
    auto capture = capture_.lock();
    if (!capture) return done(std::make_exception_ptr(std::runtime_error("the capture is gone")));
    capture->log_->add(fmt::format("capture.start {}", display_));
    capture->run(capture->startScript, std::move(done), [self = shared_from_this()] {
        std::lock_guard lock(self->mutex_);
        self->running_ = true;
    });
}

void MemoryScreenStream::update(ScreenStreamConfiguration configuration, ScreenCaptureDone done) {
    auto capture = capture_.lock();
    if (!capture) return done(std::make_exception_ptr(std::runtime_error("the capture is gone")));
    capture->log_->add(fmt::format("capture.update {} {}", display_, describe(configuration)));
    capture->run(capture->updateScript, std::move(done), [self = shared_from_this(), configuration] {
        std::lock_guard lock(self->mutex_);
        self->configuration_ = configuration;
    });
}

void MemoryScreenStream::stop(ScreenCaptureDone done) {
    {
        std::lock_guard lock(mutex_);
        // Cleared before the script runs, unlike the flag in start, and a failing stopScript does
        // not set it back.
        running_ = false;
    }
    auto capture = capture_.lock();
    // With the capture gone a stop counts as success, whereas start and update report an error.
    if (!capture) return done(nullptr);
    capture->log_->add(fmt::format("capture.stop {}", display_));
    capture->run(capture->stopScript, std::move(done));
}

ScreenStreamConfiguration MemoryScreenStream::configuration() const {
    std::lock_guard lock(mutex_);
    return configuration_;
}

bool MemoryScreenStream::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

void MemoryScreenStream::deliver(ScreenFrame frame) {
    // output_ is const, so it needs no lock. running_ is not consulted: the test decides when
    // frames arrive.
    if (output_.frame) output_.frame(std::move(frame));
}

void MemoryScreenStream::stopBySystem(std::exception_ptr error) {
    {
        std::lock_guard lock(mutex_);
        running_ = false;
    }
    if (output_.stopped) output_.stopped(error);
}

}  // namespace orvo::platform
