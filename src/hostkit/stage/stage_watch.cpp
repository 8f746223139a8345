// Following the presented application: a window it opens later comes onto the stage too.
#include "common/log/trace.h"
#include "hostkit/stage/live_stage_controller.h"
#include "runtime/task.h"

namespace orvo {

void LiveStageController::watch(std::int32_t pid) {
    if (watcher_ && watcher_->pid() == pid) return;
    watcher_.reset();
    std::weak_ptr<LiveStageController> weak = weak_from_this();
    auto clock = parts_.clock;
    const SteadyDuration wait = timings_.newWindowWait;
    Executor main = parts_.main;
    watcher_ = WindowWatcher::make(parts_.windows, pid, main, [weak, clock, wait, pid, main](AXWindow window) {
        Task<void>::spawn(main, followNewWindow(weak, clock, wait, pid, std::move(window)));
    });
}

asio::awaitable<void> LiveStageController::followNewWindow(std::weak_ptr<LiveStageController> weak,
                                                           std::shared_ptr<MonotonicClock> clock, SteadyDuration wait,
                                                           std::int32_t pid, AXWindow window) {
    co_await clock->sleep(wait);  // cancelled: the checks below decide
    auto self = weak.lock();
    if (!self || self->watchedPid() != pid) co_return;
    co_await self->takeNewWindow(pid, std::move(window));
}

asio::awaitable<void> LiveStageController::takeNewWindow(std::int32_t pid, AXWindow window) {
    // Dialogs, sheets and palettes stay where the application puts them.
    if (!parts_.windows->window(window.number(), pid)) co_return;
    const auto frame = window.frame();
    if (!frame) co_return;
    if (!isPlaced(window)) {
        const auto stage = stageBounds();
        const bool onStage = stage && stage->contains(frame->center());
        Home home = onStage ? Home{fallbackFrame(frame->size), std::nullopt}
                            : Home{*frame, spaces_.of(window.number())};
        if (onStage) {
            // A replacement for a window the application closed on the stage goes where that one would have.
            auto gone = std::find_if(placed_.begin(), placed_.end(),
                                     [&](const Placed& p) { return p.window.pid() == pid && !p.window.frame(); });
            if (gone != placed_.end()) {
                home = gone->home;
                placed_.erase(gone);
            }
        }
        place(window, home);
    }
    co_await fit(window);
    window.raise();
    currentWindow_ = window;
    ORVO_TRACE("new window {} moved onto the stage", titleOf(window));
}

}  // namespace orvo
