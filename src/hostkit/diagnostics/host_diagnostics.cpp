/*
 * Builds the self-test report line by line, from permissions through displays and applications to
 * a trial stream of the main display. The stream's callbacks feed a shared FrameCounter, whose
 * summary is read once streamFor has passed. A configure that throws becomes a line of the report,
 * and the pipeline is stopped on that path too before the lines are returned.
 */
#include "hostkit/diagnostics/host_diagnostics.h"

#include <cmath>
#include <map>

#include <fmt/format.h>

#include "common/error.h"
#include "runtime/task.h"

namespace orvo {

void FrameCounter::add(const VideoFrame& frame) {
    std::lock_guard guard(lock_);
    ++frames_;
    bytes_ += static_cast<std::int64_t>(frame.sampleData.size());
    if (frame.isKeyFrame) ++keyFrames_;
}

void FrameCounter::fail(const std::exception_ptr& error) {
    std::lock_guard guard(lock_);
    errors_.push_back(describe(error));
}

std::string FrameCounter::summary() const {
    std::lock_guard guard(lock_);
    std::string errors = "[";
    for (std::size_t i = 0; i < errors_.size(); ++i) errors += (i ? ", \"" : "\"") + errors_[i] + "\"";
    errors += "]";
    return fmt::format("{} frames ({} key), {} bytes, errors: {}", frames_, keyFrames_, bytes_, errors);
}

namespace HostDiagnostics {

std::optional<CaptureTarget> testTarget(const DisplayInfo& main) {
    // A display without a usable size would divide by zero below.
    if (!std::isfinite(main.width) || !std::isfinite(main.height) || !(main.width >= 1) || !(main.height >= 1))
        return std::nullopt;
    // A 1366 by 768 display gives 1280 * 768 / 1366 = 719.6, truncated to 719 and made even below
    // as 718.
    const double height = std::trunc(1280.0 * main.height / main.width);
    // Tested while still a double, because converting an out-of-range value to an integer is
    // undefined. A height under 2 would end up as 0 or less than one even row.
    if (!(height >= 2 && height <= 1 << 20)) return std::nullopt;
    const auto pixelHeight = static_cast<std::int64_t>(height) & ~std::int64_t{1};
    return CaptureTarget{main.id, Rect::make(0, 0, main.width, main.height), 1280, pixelHeight};
}

namespace {

// A Double as Swift prints it: at least one decimal.
std::string doubleText(double v) {
    std::string s = fmt::format("{}", v);
    // fmt prints 2.0 as "2", which becomes "2.0"; 1.5, 1e+20, inf and nan each contain one of
    // these characters and stay unchanged.
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

std::string stringArray(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", \"" : "\"") + items[i] + "\"";
    return out + "]";
}

}  // namespace

asio::awaitable<std::vector<std::string>> run(HostDiagnosticsParts parts) {
    std::vector<std::string> lines;
    if (parts.sessionNotice) lines.push_back(*parts.sessionNotice);
    lines.push_back("permissions: " + describe(parts.permissions->current()));
    // X11 desktops switch every monitor together.
    lines.push_back("separate Spaces: false");
    const auto displays = parts.displays->physicalDisplays();
    for (const auto& d : displays)
        lines.push_back(fmt::format("display {} {} {}\u00d7{} @{}x main: {}", d.id, d.name,
                                    std::isfinite(d.width) ? static_cast<std::int64_t>(d.width) : 0,
                                    std::isfinite(d.height) ? static_cast<std::int64_t>(d.height) : 0,
                                    doubleText(d.scale), d.isMain ? "true" : "false"));

    // Running applications in the window list's order, one line per process.
    if (parts.windows && parts.applications) {
        std::vector<std::pair<std::string, std::int32_t>> order;
        std::map<std::int32_t, int> allWindows;
        for (const auto& w : parts.windows->windows()) {
            if (w.pid == 0) continue;
            // The count is 0 only at a process's first window, so the process enters the order
            // once, named after that window, while later windows just raise the count.
            if (allWindows[w.pid]++ == 0) order.emplace_back(parts.applications->identify(w).value_or("?"), w.pid);
        }
        for (const auto& [id, pid] : order) {
            std::vector<std::string> standard;
            for (const auto& window : parts.access->windows(pid))
                standard.push_back(fmt::format("{}:{}", window.number(), window.title().value_or("")));
            // The first number counts entries of the window list, the second the windows reported
            // by access for the same pid, so the two may differ.
            lines.push_back(fmt::format("app {}: {} AX windows, {} standard {}", id, allWindows[pid], standard.size(),
                                        stringArray(standard)));
        }
    }

    const DisplayInfo* main = nullptr;
    for (const auto& d : displays)
        if (d.isMain) {
            main = &d;
            break;
        }
    const auto target = main ? testTarget(*main) : std::nullopt;
    if (!target) {
        lines.push_back("no main display");
        co_return lines;
    }
    auto counter = std::make_shared<FrameCounter>();
    // The stream acknowledges each frame as it is sent: without it pacing would stop after four.
    auto pipelineHolder = std::make_shared<std::weak_ptr<StreamPipeline>>();
    StreamPipeline::Callbacks callbacks;
    // The callbacks exist before the pipeline does, so they reach it through a holder filled in
    // right after its creation. The holder is weak because a pipeline keeping a strong pointer to
    // itself in its own callbacks would never be freed.
    callbacks.send = [counter, pipelineHolder](VideoFrame frame) {
        counter->add(frame);
        if (auto p = pipelineHolder->lock()) p->acknowledge(frame.number);
    };
    // There is no connection behind this stream, so nothing is ever reported as waiting to be
    // sent.
    callbacks.queuedBytes = [] { return std::int64_t{0}; };
    callbacks.stats = [](HostStats) {};
    callbacks.failure = [counter](std::exception_ptr e) { counter->fail(e); };
    auto pipeline = parts.pipelines(std::move(callbacks), FrameSourceKind::screen);
    *pipelineHolder = pipeline;
    // co_await is not allowed in a catch handler, so the outcome is carried in this flag and the
    // stop() shared by both paths is awaited after the block.
    bool configured = true;
    try {
        co_await pipeline->configure(*target, Quality::balanced);
    } catch (...) {
        lines.push_back("capture failed: " + describe(std::current_exception()));
        configured = false;
    }
    if (configured) {
        pipeline->requestKeyFrame();
        // Read while the stream is still running, so it covers the frames sent up to now. Failures
        // that came through the callback show up in its error list, not as a "capture failed"
        // line.
        if (co_await sleepFor(parts.streamFor)) lines.push_back("capture+encode: " + counter->summary());
        else lines.push_back("capture failed: the test was cancelled");
    }
    co_await pipeline->stop();
    co_return lines;
}

}  // namespace HostDiagnostics
}  // namespace orvo
