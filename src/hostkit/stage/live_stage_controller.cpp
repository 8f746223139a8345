/*
 * Moves windows from the user's desktops onto a stage display and back again, keeping for each a
 * record of where it came from. A window enters through place(), which stores it in placed_ and
 * remembers its home; takePlaced() empties that list in one step, and sendHome() then carries the
 * windows back, checking and re-asking between sleeps. Windows that still do not match after the
 * last check move to unsettled_, while travelling_ lists those whose trip is running. The callers
 * differ in what follows the trip: clearStage() starts it and returns, sendAllHome() gives the
 * focus back and resets the display's size, and remove() also takes the display away. Other calls
 * can run during a sleep, so the code after one asks again what is placed and where windows are.
 */
#include "hostkit/stage/live_stage_controller.h"

#include "hostkit/stage/stage_presenter.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fstream>

#include <fmt/format.h>
#include <unistd.h>

#include "common/log/log.h"
#include "common/log/trace.h"
#include "hostkit/stage/stage_failure.h"

namespace orvo {

namespace {

// Shared by prepare() and sendAllHome(), so that the idle stage has the same size before a session
// and after one.
constexpr Size kPreparedSize{1180, 820};

// Signal 0 delivers nothing and just tests whether the process exists; EPERM means that it does
// but belongs to another user. The pid > 0 test comes first because kill() takes zero and negative
// numbers as process groups.
bool processRuns(std::int32_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// The application's name as the system knows its process.
std::string applicationName(std::int32_t pid) {
    // The kernel cuts this name to 15 characters, and the file is gone once the process ends,
    // hence the "?" fallback. The name serves a trace line and decides nothing.
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (!std::getline(comm, name) || name.empty()) return "?";
    return name;
}

}  // namespace

std::string traceRect(const Rect& r) {
    return fmt::format("({}, {}, {}, {})", r.minX(), r.minY(), r.width(), r.height());
}

// The constructor is private, which rules out std::make_shared here. The object must be owned by a
// shared_ptr from the start, since the coroutines call shared_from_this().
std::shared_ptr<LiveStageController> LiveStageController::make(StageControllerParts parts,
                                                               StageControllerTimings timings) {
    return std::shared_ptr<LiveStageController>(new LiveStageController(std::move(parts), timings));
}

// The later members are built from parts_ and timings_, not from the parameters, as `parts` has
// been moved from by then. This relies on parts_ and timings_ being declared first in the class.
LiveStageController::LiveStageController(StageControllerParts parts, StageControllerTimings timings)
    : parts_(std::move(parts)),
      timings_(timings),
      directory_(parts_.displays),
      spaces_(parts_.windows),
      display_(parts_.monitors, timings_.display) {}

asio::awaitable<void> LiveStageController::prepare() {
    auto self = shared_from_this();
    // Comes before the test for an existing display, so windows from an earlier run are sent home
    // whether or not a stage is already there.
    if (auto left = leftByCrash(); !left.empty()) {
        Logger::host().notice("Sending {} windows home that an earlier run left on the stage", left.size());
        co_await sendHome(std::move(left));
    }
    // A display that exists is kept at whatever size it has.
    if (display_.displayID()) co_return;
    try {
        co_await display_.ensure(kPreparedSize);
    } catch (const std::exception& e) {
        // The failure ends here and does not reach the caller; without a display, stageBounds()
        // answers nothing.
        Logger::host().error("Could not make the stage display: {}", e.what());
    }
}

// The presenter's view of this controller.
class ControllerPresentingStage final : public PresentingStage {
public:
    // Holds a plain reference, so the controller has to outlive this object; present() sees to
    // that with its `self`.
    explicit ControllerPresentingStage(LiveStageController& c) : c_(c) {}

    std::optional<Rect> stageBounds() const override { return c_.stageBounds(); }
    Rect windowArea() const override { return c_.windowArea; }
    bool isPlaced(const AXWindow& window) const override { return c_.isPlaced(window); }
    std::optional<Home> rememberedHome(std::uint32_t number) const override {
        auto it = c_.homes_.find(number);
        if (it == c_.homes_.end()) return std::nullopt;
        return it->second;
    }
    Rect fallbackFrame(Size size) const override { return c_.fallbackFrame(size); }
    std::optional<Rect> frameBeforeMonitorChange(const AXWindow& window) const override {
        return c_.frameBeforeMonitorChange(window);
    }
    void forgetTrip(const AXWindow& window) override {
        std::erase_if(c_.unsettled_,
                      [&](const LiveStageController::Trip& t) { return t.window.number() == window.number(); });
    }
    void place(const AXWindow& window, const Home& home) override { c_.place(window, home); }
    void noteFocus(std::int32_t pid) override { c_.noteFocus(pid); }
    asio::awaitable<Fit> fit(AXWindow window) override {
        auto result = co_await c_.fit(std::move(window));
        co_return Fit{result.note, result.minimum};
    }
    std::optional<AXWindow> currentWindow() const override { return c_.currentWindow(); }
    void setCurrentWindow(const AXWindow& window) override { c_.setCurrentWindow(window); }
    void restore(const AXWindow& window) override { c_.restore(window); }
    void watch(std::int32_t pid) override { c_.watch(pid); }

private:
    LiveStageController& c_;
};

asio::awaitable<StageController::Presentation> LiveStageController::present(std::string bundleID,
                                                                            std::optional<std::uint32_t> windowID) {
    // Without an application source the answer is the same as for an application that has no
    // window, and nothing on the stage changes.
    if (!parts_.applications) co_return Presentation{std::nullopt, SourceNote::appHasNoWindow, std::nullopt};
    auto self = shared_from_this();  // the presenter borrows this controller while it awaits
    ControllerPresentingStage stage(*this);
    StagePresenter presenter(StagePresenterParts{parts_.windows, parts_.applications, parts_.clock}, stage);
    // Awaited here, not handed on as an awaitable: `stage` and `presenter` live in this
    // coroutine's frame and must last until the presenter has finished.
    co_return co_await presenter.present(std::move(bundleID), windowID);
}

// Empty in two cases: no stage display has been made, or the display directory has no screen for
// its number.
std::optional<Rect> LiveStageController::stageBounds() const {
    auto id = display_.displayID();
    if (!id) return std::nullopt;
    auto screen = directory_.screen(*id);
    if (!screen) return std::nullopt;
    return screen->bounds;
}

bool LiveStageController::isPlaced(const AXWindow& window) const {
    return std::any_of(placed_.begin(), placed_.end(), [&](const Placed& p) { return p.window == window; });
}

std::string LiveStageController::titleOf(const AXWindow& window) const { return window.title().value_or(""); }

std::string LiveStageController::describeView(const std::optional<ServerView>& view) const {
    if (!view) return "nil";
    return traceRect(view->frame) + (view->onscreen ? " on screen" : " off screen");
}

// Drops from the front, where replace() leaves the oldest entries. With 53 trips and a cap of 50,
// the first three go.
void LiveStageController::trim(std::vector<Trip>& list, std::size_t cap) {
    if (list.size() > cap) list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - cap));
}

// A window has at most one entry, and a renewed one goes to the back with its new `since`, which
// keeps the list ordered from oldest to newest for trim().
void LiveStageController::replace(std::vector<Trip>& list, Trip trip) {
    std::erase_if(list, [&](const Trip& t) { return t.window == trip.window; });
    list.push_back(std::move(trip));
}

// ---------------------------------------------------------------------------
// Taking windows onto the stage

void LiveStageController::place(const AXWindow& window, const Home& home) {
    // Must precede keepHomes(), which writes the homes of the windows listed as placed or
    // travelling.
    placed_.push_back(Placed{window, home});
    rememberHome(home, window);
    keepHomes();  // before the window leaves its desktop
    // No desktop number means every desktop, so the window stays visible on the stage when the
    // user switches desktops.
    if (parts_.windows->allowed()) parts_.windows->system().moveToDesktop(window.number(), std::nullopt);
}

void LiveStageController::rememberHome(const Home& home, const AXWindow& window) {
    // The size is tested before the insertion, so the map never exceeds homesCap. With 200 homes
    // held, the next call leaves just the new one, even if that window was already among them.
    if (homes_.size() >= homesCap) homes_.clear();
    homes_[window.number()] = home;
}

void LiveStageController::noteFocus(std::int32_t pid) {
    // The front application is recorded before the first activation only; later it could be one
    // the stage itself brought forward. If the user is in pid 500 and the stage activates 700 and
    // then 800, focusBefore_ stays 500. This program's own pid is never recorded.
    if (broughtForward_.empty()) {
        auto front = parts_.windows->frontmostPid();
        if (front && *front != ::getpid()) focusBefore_ = *front;
    }
    broughtForward_.insert(pid);
}

// ---------------------------------------------------------------------------
// Sending windows home

std::vector<LiveStageController::Placed> LiveStageController::takePlaced() {
    // The watcher goes first, so the application is no longer followed while its windows leave.
    // Emptying placed_ matters to sendHome(), which takes a window still listed there as brought
    // back onto the stage and stops checking it.
    watcher_.reset();
    std::vector<Placed> windows = std::move(placed_);
    placed_.clear();
    currentWindow_.reset();
    return windows;
}

// Mirrors the error: for an aim of (100, 100, 800, 600) and a result of (110, 130, 800, 600), dx
// is -10 and dy is -30, so the next request is (90, 70, 800, 600), which the same offset brings to
// the aim.
Rect LiveStageController::correctedFrame(const Rect& aim, const Rect& got) {
    constexpr double kTolerance = 2, kLargestOffset = 200;
    const double dx = aim.minX() - got.minX(), dy = aim.minY() - got.minY();
    // A wrong size, or a window more than 200 points away, is not a fixed decoration offset, so
    // the plain aim is asked for again. A window 300 points off has probably not moved yet, and
    // mirroring that would throw it far past its home.
    if (std::abs(aim.width() - got.width()) > kTolerance || std::abs(aim.height() - got.height()) > kTolerance ||
        std::abs(dx) > kLargestOffset || std::abs(dy) > kLargestOffset)
        return aim;
    return Rect::make(aim.minX() + dx, aim.minY() + dy, aim.width(), aim.height());
}

// Runs after the frame checks, because a maximized or full-screen window would not match its
// recorded ordinary frame. Minimizing comes last, once the other states are set.
void LiveStageController::restoreStates(const Placed& entry) const {
    const Home& home = entry.home;
    if (home.maximized) entry.window.maximize();
    if (home.fullScreen) entry.window.makeFullScreen();
    if (home.minimized) entry.window.minimize();
}

// Works in three stages: ask each window to go home, compare and ask again between sleeps, then
// restore states and end the trip. The caller must already have taken the windows out of placed_.
asio::awaitable<void> LiveStageController::sendHome(std::vector<Placed> windows) {
    auto self = shared_from_this();  // a trip, once begun, runs to its end
    const auto showing = spaces_.showing();
    std::optional<std::uint64_t> shown;
    for (const auto& [space, current] : showing)
        if (current) shown = space;
    std::vector<Placed> pending;
    for (auto& entry : windows) {
        // The window has left placed_, so this entry is what keeps its home in the homes file
        // while the trip sleeps.
        travelling_.push_back(entry);
        // Back on its desktop first, hidden or not; one that no longer exists, or was
        // never learned, gives way to the one showing. Only a window that lived on
        // every desktop stays there.
        if (!entry.home.everyDesktop && parts_.windows->allowed()) {
            // A home desktop counts only if it still exists. With home desktop 3 and existing
            // desktops 0 (showing) and 1, the window goes to 0; if none is showing, no move is
            // asked for.
            const auto desktop = entry.home.space && showing.contains(*entry.home.space) ? entry.home.space : shown;
            if (desktop)
                parts_.windows->system().moveToDesktop(entry.window.number(), static_cast<std::uint32_t>(*desktop));
        }
        entry.window.setFrame(entry.home.frame);
        pending.push_back(entry);
        ORVO_TRACE("restore {} to {}", titleOf(entry.window), traceRect(entry.home.frame));
    }
    keepHomes();
    // `pending` shrinks as windows arrive, but the states and the travelling_ entries of all of
    // them are still to be dealt with at the end.
    const std::vector<Placed> trip = pending;

    // The last check judges without setting anything. With homeChecks at 3 there are three sleeps
    // and at most two further settings, after the first and second checks.
    for (int check = 1; !pending.empty(); ++check) {
        co_await parts_.clock->sleep(timings_.homeCheck);  // cancelled: the checks go on
        // A window leaves the checks when it is on the stage again, when the window server no
        // longer knows it, or when it has arrived.
        std::erase_if(pending, [&](const Placed& p) {
            if (isPlaced(p.window)) return true;  // taken onto the stage again meanwhile
            auto view = serverWindow(p.window);
            return !view || matches(view->frame, p.home.frame);
        });
        if (pending.empty() || check >= timings_.homeChecks) break;
        for (auto& p : pending) {
            auto view = serverWindow(p.window);
            // Raises a window still overlapping the stage, but not while the stage has a current
            // window, which the raised one could cover.
            if (!currentWindow_) {
                auto stage = stageBounds();
                if (view && stage && view->frame.intersects(*stage)) p.window.raise();
            }
            p.window.setFrame(view ? correctedFrame(p.home.frame, view->frame) : p.home.frame);
            ORVO_TRACE("{} set again to {}, now {}", titleOf(p.window), traceRect(p.home.frame),
                       describeView(serverWindow(p.window)));
        }
    }

    // What remains failed the last check. It is kept with the present time, from which its age as
    // an unsettled window counts.
    for (auto& p : pending) {
        Logger::host().notice("A window of pid {} gets its size back when it next shows", p.window.pid());
        replace(unsettled_, Trip{p.window, p.home, parts_.clock->now()});
    }
    trim(unsettled_, unsettledCap);
    for (const auto& p : trip) {
        // Asked anew after the sleeps: a window taken back onto the stage must not be minimized or
        // maximized there. Unsettled windows do get their states back here.
        if (!isPlaced(p.window) && serverWindow(p.window)) restoreStates(p);
        // Removes one entry, not all that match, so a window that a second trip has begun to carry
        // meanwhile stays listed for the homes file.
        auto it = std::find_if(travelling_.begin(), travelling_.end(), [&](const Placed& t) { return t.window == p.window; });
        if (it != travelling_.end()) travelling_.erase(it);
    }
    keepHomes();
}

void LiveStageController::startTrip(std::vector<Placed> windows) {
    // The captured pointer keeps the controller alive until the trip has ended, even if its owner
    // lets go of it.
    auto body = [self = shared_from_this(), windows = std::move(windows)]() -> asio::awaitable<void> {
        co_await self->sendHome(windows);
    };
    Task<void>::spawn(parts_.main, std::move(body));
}

// Returns before the windows have arrived, and leaves the focus record as it is.
void LiveStageController::clearStage() {
    auto windows = takePlaced();
    if (!windows.empty()) startTrip(std::move(windows));
}

asio::awaitable<void> LiveStageController::sendAllHome() {
    auto self = shared_from_this();
    auto windows = takePlaced();
    // Passes a copy, since returnFocus() needs the same list afterwards to know which windows were
    // sent home minimized or hidden.
    co_await sendHome(windows);
    returnFocus(windows);
    // The stage as it was before the tablet came: the size it was prepared with.
    if (display_.displayID() && placed_.empty()) {
        try {
            co_await ensureStage(kPreparedSize);
        } catch (const std::exception& e) {
            Logger::host().error("Could not make the stage display: {}", e.what());
        }
    }
}

void LiveStageController::returnFocus(const std::vector<Placed>& sentHome) {
    // The application may have quit while the stage was in use.
    if (focusBefore_ && processRuns(*focusBefore_)) {
        const std::int32_t before = *focusBefore_;
        auto front = parts_.windows->frontmostPid();
        // The user has moved on if the front application is neither this program, nor the earlier
        // one, nor one the stage activated. With 500 recorded and 700 brought forward, 700 in
        // front gives the focus back to 500, while 900 in front is left alone. An unknown front
        // application counts as not moved on.
        const bool movedOn =
            front && *front != ::getpid() && *front != before && !broughtForward_.contains(*front);
        if (!movedOn) {
            if (auto main = focusWindow(before, sentHome)) main->raise();
            ORVO_TRACE("focus back to {}", applicationName(before));
        }
    }
    // Cleared whatever the outcome, so that the next noteFocus() records afresh.
    focusBefore_.reset();
    broughtForward_.clear();
}

std::optional<AXWindow> LiveStageController::focusWindow(std::int32_t pid, const std::vector<Placed>& sentHome) {
    if (!parts_.windows->allowed()) return std::nullopt;
    const auto showing = spaces_.showing();
    // A desktop that is unknown or no longer exists does not count as hidden: sendHome() directs
    // such windows to the one showing.
    auto hiddenDesktop = [&](std::optional<std::uint64_t> space) {
        if (!space) return false;
        auto it = showing.find(*space);
        return it != showing.end() && !it->second;
    };
    auto visible = [&](const AXWindow& w) {
        // The window manager may not have acted yet on what the trip home asked of it.
        for (const auto& p : sentHome)
            if (p.window == w && (p.home.minimized || (!p.home.everyDesktop && hiddenDesktop(p.home.space))))
                return false;
        auto d = parts_.windows->system().describe(w.number());
        if (!d || d->hidden) return false;
        if (!d->desktop) return true;  // on every desktop
        auto it = showing.find(*d->desktop);
        return it == showing.end() || it->second;
    };
    // The main window is preferred; otherwise the first visible one in the order listed. Nothing
    // is returned when all are hidden, and the caller then raises none.
    if (auto main = parts_.windows->mainWindow(pid); main && visible(*main)) return main;
    for (auto& w : parts_.windows->windows(pid))
        if (visible(w)) return w;
    return std::nullopt;
}

asio::awaitable<void> LiveStageController::remove() {
    auto self = shared_from_this();
    auto windows = takePlaced();
    co_await sendHome(windows);
    returnFocus(windows);
    // Follows the trip, so the windows have been asked home while the stage still existed.
    co_await display_.remove();
    if (windows.empty()) co_return;
    // Taking a monitor away can make the window manager move windows, including some that had
    // arrived, so their frames are compared once more after a pause.
    co_await parts_.clock->sleep(timings_.removalCheck);
    for (auto& p : windows) {
        // Maximized or full screen again at home: its frame is not the one recorded.
        if (p.home.maximized || p.home.fullScreen) continue;
        auto view = serverWindow(p.window);
        if (!view || matches(view->frame, p.home.frame)) continue;
        p.window.setFrame(p.home.frame);
        ORVO_TRACE("restore again {} to {}", titleOf(p.window), traceRect(p.home.frame));
    }
}

// True only when the stage really moved; a missing stage or an unchanged origin gives false and
// leaves the windows untouched.
bool LiveStageController::keepAwayFromPhysicalDisplays() {
    if (!display_.displayID()) return false;
    const auto before = stageBounds();
    // Read before the stage moves: the window manager may pull windows off a stage
    // that has left them behind.
    std::vector<std::pair<AXWindow, Rect>> frames;
    for (const auto& p : placed_)
        if (auto f = p.window.frame()) frames.emplace_back(p.window, *f);
    display_.placeAwayFromPhysicalDisplays();
    const auto after = stageBounds();
    if (!before || !after || before->origin == after->origin) return false;
    // Windows keep their place relative to the stage. If it goes from (1920, 0) to (3840, 0), dx
    // is 1920, and a window read at (2000, 50) is set to (3920, 50) with its size unchanged.
    const double dx = after->minX() - before->minX(), dy = after->minY() - before->minY();
    auto moved = [&](const Rect& r) { return Rect::make(r.minX() + dx, r.minY() + dy, r.width(), r.height()); };
    for (const auto& [window, frame] : frames) window.setFrame(moved(frame));
    // The area is in global points too and has to follow the stage, or later fits would aim at the
    // old position. An empty one has no position worth shifting.
    if (!windowArea.isEmpty()) windowArea = moved(windowArea);
    return true;
}

}  // namespace orvo
