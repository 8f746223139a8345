#pragma once
// A screen capture for tests: the displays it reports are set by the test, each call is
// logged ("capture.displays", "capture.make 7", "capture.start 7", "capture.update 7
// 0,0 1280x720 640x360 16666666ns", "capture.stop 7") and then does what its script says,
// and the test hands each stream its frames or stops it as the system would.
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/memory/call_script.h"
#include "platform/screen_capture.h"
#include "runtime/executor.h"

namespace orvo::platform {

class MemoryScreenStream;

class MemoryScreenCapture final : public ScreenCapture, public std::enable_shared_from_this<MemoryScreenCapture> {
public:
    // Scripted calls run on the executor and answer there.
    MemoryScreenCapture(Executor executor, std::shared_ptr<CallLog> log);

    void displays(std::function<void(std::exception_ptr, std::vector<std::uint32_t>)> done) override;
    std::shared_ptr<ScreenStream> makeStream(std::uint32_t display, ScreenStreamConfiguration configuration,
                                             ScreenStreamOutput output) override;

    void setDisplays(std::vector<std::uint32_t> ids);
    // The next makeStream throws this.
    void failNextMake(std::exception_ptr error);
    // Every stream made so far, oldest first.
    std::vector<std::shared_ptr<MemoryScreenStream>> streams() const;

    CallScript displaysScript;
    CallScript startScript;
    CallScript updateScript;
    CallScript stopScript;

    // Opens every gate of every script, at the end of a test.
    void releaseAll();

private:
    friend class MemoryScreenStream;
    void run(CallScript& script, std::function<void(std::exception_ptr)> done, std::function<void()> then = nullptr);

    Executor executor_;
    std::shared_ptr<CallLog> log_;
    mutable std::mutex mutex_;
    std::vector<std::uint32_t> displays_;
    std::exception_ptr failMake_;
    std::vector<std::shared_ptr<MemoryScreenStream>> streams_;
};

class MemoryScreenStream final : public ScreenStream, public std::enable_shared_from_this<MemoryScreenStream> {
public:
    MemoryScreenStream(std::weak_ptr<MemoryScreenCapture> capture, std::uint32_t display,
                       ScreenStreamConfiguration configuration, ScreenStreamOutput output);

    void start(ScreenCaptureDone done) override;
    void update(ScreenStreamConfiguration configuration, ScreenCaptureDone done) override;
    void stop(ScreenCaptureDone done) override;

    std::uint32_t display() const { return display_; }
    ScreenStreamConfiguration configuration() const;
    // Started and not stopped (by a call or the system).
    bool running() const;

    // Hands the stream's output a frame, on the calling thread, as the platform would.
    void deliver(ScreenFrame frame);
    // Ends the stream as the system would.
    void stopBySystem(std::exception_ptr error);

private:
    std::weak_ptr<MemoryScreenCapture> capture_;  // which keeps its streams
    const std::uint32_t display_;
    const ScreenStreamOutput output_;
    mutable std::mutex mutex_;
    ScreenStreamConfiguration configuration_;
    bool running_ = false;
};

// "0,0 1280x720 640x360 16666666ns", as the call log shows a configuration.
std::string describe(const ScreenStreamConfiguration& configuration);

}  // namespace orvo::platform
