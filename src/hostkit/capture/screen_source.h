#pragma once
// The producer of a display's pictures, over the platform's screen capture. An apply for
// the display already captured re-configures its stream; any other starts a new stream
// once the display is found among the capturable ones (asked again a few times, as a
// display that has just appeared takes a moment to show up). Every platform call runs
// under a time limit; a stream that starts after its limit stops itself, and only the
// current stream's pictures are handed on.
//
// apply and stop are called one at a time (the pipeline orders them). Pictures arrive on
// the capture's thread and onFrame is called there; onStop is called there too when the
// system ends the stream ("Capture stopped: ..." in the log).
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "hostkit/capture/frame_source.h"
#include "hostkit/capture/frame_sources.h"
#include "media/picture.h"
#include "platform/screen_capture.h"
#include "runtime/task.h"

namespace orvo {

struct ScreenSourceTimings {
    SteadyDuration callLimit = std::chrono::seconds(5);  // each platform call
    int lookupAttempts = 20;
    SteadyDuration lookupPause = std::chrono::milliseconds(100);
};

class ScreenSource final : public FrameSource, public std::enable_shared_from_this<ScreenSource> {
public:
    using Timings = ScreenSourceTimings;

    static std::shared_ptr<ScreenSource> make(std::shared_ptr<platform::ScreenCapture> capture,
                                              std::function<void(Picture)> onFrame,
                                              std::function<void(std::exception_ptr)> onStop, Timings timings = {});
    // Screen sources over this capture, for standardFrameSources().
    static FrameSourceFactory factory(std::shared_ptr<platform::ScreenCapture> capture, Timings timings = {});
    ~ScreenSource() override;

    // Throws CaptureFailure (displayNotFound, timedOut) or the platform's own error.
    asio::awaitable<void> apply(CaptureTarget target, std::int64_t framesPerSecond) override;
    asio::awaitable<void> stop() override;

    // The stream settings for a target: its area and size, one picture per 1/max(rate, 1) s.
    static platform::ScreenStreamConfiguration configuration(const CaptureTarget& target,
                                                             std::int64_t framesPerSecond);
    // Picture time from a frame's presentation time: 0 at or below 0 and when not a number.
    static std::uint64_t pictureTime(double presentationSeconds);

private:
    struct Run {
        std::uint64_t generation = 0;
        std::uint32_t display = 0;
        std::shared_ptr<platform::ScreenStream> stream;
    };

    ScreenSource(std::shared_ptr<platform::ScreenCapture> capture, std::function<void(Picture)> onFrame,
                 std::function<void(std::exception_ptr)> onStop, Timings timings);
    asio::awaitable<void> shareableDisplay(std::uint32_t id);
    platform::ScreenStreamOutput output(std::uint64_t generation);
    void delivered(std::uint64_t generation, platform::ScreenFrame frame);
    void stoppedBySystem(std::uint64_t generation, std::exception_ptr error);

    const std::shared_ptr<platform::ScreenCapture> capture_;
    const std::function<void(Picture)> onFrame_;
    const std::function<void(std::exception_ptr)> onStop_;
    const Timings timings_;

    std::mutex mutex_;  // held while a picture is handed on, so none passes after its run ends
    std::shared_ptr<Run> running_;
    std::uint64_t generations_ = 0;
    std::uint64_t current_ = 0;  // the run whose pictures pass; 0 for none
};

}  // namespace orvo
