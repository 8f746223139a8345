#pragma once
// The producer a pipeline makes for its kind of frame source.
#include <exception>
#include <functional>
#include <memory>

#include "hostkit/capture/frame_source.h"
#include "hostkit/capture/frame_source_kind.h"
#include "media/picture.h"
#include "runtime/executor.h"

namespace orvo {

struct FrameSourceCallbacks {
    std::function<void(Picture)> onFrame;              // any thread, must return quickly
    std::function<void(std::exception_ptr)> onStop;    // the system stopped the capture
};

using FrameSourceFactory = std::function<std::shared_ptr<FrameSource>(FrameSourceKind, FrameSourceCallbacks)>;

// The test pattern over the compute executor; for the screen, `screen` when given, else a
// producer whose every apply fails with CaptureUnavailable.
FrameSourceFactory standardFrameSources(const Executor& compute, FrameSourceFactory screen = nullptr);

}  // namespace orvo
