#pragma once
// Capture of one display's area as a stream of pictures. Every call answers through its
// completion, on the capture's own thread, and may take long or never answer: callers race
// them against a time limit. Pictures are I420 (BT.709, limited range) at the asked pixel
// size, the area scaled in with its aspect kept, centred between black bars, the pointer
// drawn in.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "media/geometry.h"
#include "media/pixel_buffer.h"

namespace orvo::platform {

struct ScreenStreamConfiguration {
    Rect sourceRect;  // in the display's points, clipped to the display; wholly outside it fails
    std::int64_t pixelWidth = 0;
    std::int64_t pixelHeight = 0;
    std::chrono::nanoseconds minimumFrameInterval{0};  // at most one picture per interval
    bool showsCursor = true;
    friend bool operator==(const ScreenStreamConfiguration&, const ScreenStreamConfiguration&) = default;
};

// What one delivered frame holds. Only complete frames carry a picture worth showing.
enum class ScreenFrameStatus { complete, idle, blank, suspended, started, stopped };

struct ScreenFrame {
    ScreenFrameStatus status = ScreenFrameStatus::complete;
    PixelBuffer buffer;           // may be invalid for frames that are not complete
    double presentationTime = 0;  // seconds of the monotonic clock
};

struct ScreenStreamOutput {
    std::function<void(ScreenFrame)> frame;            // the capture's thread
    std::function<void(std::exception_ptr)> stopped;   // the system ended the stream
};

using ScreenCaptureDone = std::function<void(std::exception_ptr)>;

class ScreenStream {
public:
    virtual ~ScreenStream() = default;
    // Frames flow from a successful start until stop, or until the system stops the stream.
    virtual void start(ScreenCaptureDone done) = 0;
    // New area, size or interval without a restart.
    virtual void update(ScreenStreamConfiguration configuration, ScreenCaptureDone done) = 0;
    virtual void stop(ScreenCaptureDone done) = 0;
};

class ScreenCapture {
public:
    virtual ~ScreenCapture() = default;
    // The numbers of the displays that can be captured now.
    virtual void displays(std::function<void(std::exception_ptr, std::vector<std::uint32_t>)> done) = 0;
    // A stream of one display, not started. Throws when its output cannot be set up.
    virtual std::shared_ptr<ScreenStream> makeStream(std::uint32_t display, ScreenStreamConfiguration configuration,
                                                     ScreenStreamOutput output) = 0;
};

}  // namespace orvo::platform
