#pragma once
// A self-test for whoever embeds the engine: what the host can see (permissions, desktops,
// displays, the windows of each running application) and a short capture and encoding
// test of the main display, as lines of text. Main executor.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "hostkit/capture/stream_pipeline.h"
#include "hostkit/stage/window_access.h"
#include "hostkit/system/display_directory.h"
#include "hostkit/system/permissions.h"
#include "platform/applications.h"

namespace orvo {

// What the test stream produced; every call holds its lock.
class FrameCounter {
public:
    void add(const VideoFrame& frame);
    void fail(const std::exception_ptr& error);
    // "N frames (K key), B bytes, errors: [\"…\"]"
    std::string summary() const;

private:
    mutable std::mutex lock_;
    std::int64_t frames_ = 0;
    std::int64_t keyFrames_ = 0;
    std::int64_t bytes_ = 0;
    std::vector<std::string> errors_;
};

struct HostDiagnosticsParts {
    std::shared_ptr<Permissions> permissions;
    std::shared_ptr<DisplayDirectory> displays;
    std::shared_ptr<platform::WindowSystem> windows;
    std::shared_ptr<WindowAccess> access;
    std::shared_ptr<platform::Applications> applications;
    StreamPipeline::Factory pipelines;
    std::chrono::milliseconds streamFor{1500};
    // What the session leaves the host to show, the report's first line when set.
    std::optional<std::string> sessionNotice;
};

namespace HostDiagnostics {

asio::awaitable<std::vector<std::string>> run(HostDiagnosticsParts parts);

// The test stream's target for a main display of these points: 1280 pixels wide, the
// height in proportion, truncated and made even. Nothing for a display without area.
std::optional<CaptureTarget> testTarget(const DisplayInfo& main);

}  // namespace HostDiagnostics

}  // namespace orvo
