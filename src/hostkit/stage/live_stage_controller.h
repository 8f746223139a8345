#pragma once
// The program's stage controller: the stage display, the windows taken onto it with
// their homes (frame, desktop and states), and everything that sends them home again: at
// once, after three checks, or when they show again (unsettled). The server's one-second
// upkeep finishes the trips that could not end at once, sends home windows left on the
// stage without a session, and keeps the idle stage clean. Main executor; trips home
// interleave only at their sleeps.
//
// A window on the stage is on every desktop (X11 desktops switch every monitor at
// once, the stage's too); its home desktop is read before, and it is put back there,
// hidden or not (X11 moves a window to a hidden desktop without showing it), before its
// home frame is set; maximized, full screen and minimized come back after the frame.
//
// While windows are on the stage or on their way home, their homes are kept in a file of
// the data folder, so that a start after a crash sends them home.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "hostkit/stage/display_mode_keeper.h"
#include "hostkit/stage/spaces.h"
#include "hostkit/stage/stage_controller.h"
#include "hostkit/stage/stage_display.h"
#include "hostkit/stage/window_access.h"
#include "hostkit/stage/window_watcher.h"
#include "hostkit/system/display_directory.h"
#include "platform/applications.h"
#include "platform/input_sink.h"
#include "platform/virtual_monitors.h"
#include "runtime/executor.h"

namespace orvo {

struct StageControllerTimings {
    // A trip home compares each window's frame this long after each setting, this many times.
    SteadyDuration homeCheck = std::chrono::milliseconds(300);
    int homeChecks = 3;
    // At shutdown, between the stage's removal and the last comparison of the frames.
    SteadyDuration removalCheck = std::chrono::milliseconds(200);
    // Unsettled windows are given up at this age.
    SteadyDuration unsettledLimit = std::chrono::seconds(600);
    // Windows still on the stage this long without a session (the server sends a lost
    // session's windows home after 2 s) are orphans and go home.
    SteadyDuration orphanGrace = std::chrono::seconds(5);
    // Idle upkeep ticks further apart than this belong to different stretches without a session.
    SteadyDuration idleTickGap = std::chrono::milliseconds(2500);
    // After the stage display changes, the windows are looked at this often, this many
    // times, for those the window manager moved.
    SteadyDuration monitorChangeLook = std::chrono::milliseconds(200);
    int monitorChangeLooks = 10;
    // A window being fitted is read this often, at most this many times after the first
    // read, until it stops moving.
    SteadyDuration settleWait = std::chrono::milliseconds(50);
    int settleWaits = 12;
    // A new window of the watched application is left this long to appear before it is taken.
    SteadyDuration newWindowWait = std::chrono::milliseconds(250);
    StageDisplayTimings display;
};

struct StageControllerParts {
    Executor main;
    std::shared_ptr<platform::VirtualMonitors> monitors;  // the program's one instance
    std::shared_ptr<platform::DisplayList> displays;
    std::shared_ptr<WindowAccess> windows;
    std::shared_ptr<platform::InputSink> pointer;
    std::shared_ptr<MonotonicClock> clock = std::make_shared<MonotonicClock>();
    // Running and launching applications for presenting; none: nothing is presented.
    std::shared_ptr<platform::Applications> applications;
    // Where the homes of the windows on the stage are kept; empty: nowhere.
    std::filesystem::path homesFile;
};

class LiveStageController final : public StageController,
                                  public std::enable_shared_from_this<LiveStageController> {
public:
    // Where a window lived before the stage took it: its frame in global points (its
    // ordinary frame for a maximized or full-screen one), its desktop (nothing when none
    // was learned: it goes to the one showing) and its states.
    struct Home {
        Rect frame;
        std::optional<std::uint64_t> space;
        bool everyDesktop = false;
        bool maximized = false;
        bool fullScreen = false;
        bool minimized = false;
        friend bool operator==(const Home&, const Home&) = default;
    };
    struct Placed {
        AXWindow window;
        Home home;
    };
    // A window on its way home; `since` is on the monotonic clock.
    struct Trip {
        AXWindow window;
        Home home;
        MonotonicClock::time_point since;
    };
    // The window server's view of a window.
    struct ServerView {
        Rect frame;
        bool onscreen = false;
        friend bool operator==(const ServerView&, const ServerView&) = default;
    };

    static constexpr std::size_t homesCap = 200;
    static constexpr std::size_t unsettledCap = 50;

    static std::shared_ptr<LiveStageController> make(StageControllerParts parts, StageControllerTimings timings = {});

    asio::awaitable<void> prepare() override;
    void settleWindows() override;
    void guardIdle() override;
    bool keepAwayFromPhysicalDisplays() override;
    asio::awaitable<void> sendAllHome() override;
    void clearStage() override;
    asio::awaitable<void> remove() override;
    // Refuses a viewport whose floored sides are outside 1...8192 points or whose scale is
    // outside (0, 8] with modeRejected, before anything changes.
    asio::awaitable<StreamGeometry> layout(Viewport viewport, Quality quality, bool desktop) override;
    // Presenting is not built here yet: the stage answers as one without the window.
    asio::awaitable<Presentation> present(std::string bundleID, std::optional<std::uint32_t> windowID) override;

    // Gives the focus back to the application that had it before the stage brought
    // applications forward, unless the user has moved on; clears the record. Windows
    // just sent home minimized or to a hidden desktop are never raised.
    void returnFocus(const std::vector<Placed>& sentHome = {});

    // For presenting and the window watcher: the window comes onto the stage with this
    // home (read before), which is remembered; it is put on every desktop.
    void place(const AXWindow& window, const Home& home);
    // Kept by window number; the whole list is emptied when it is full.
    void rememberHome(const Home& home, const AXWindow& window);
    // Before the stage activates the application of `pid`.
    void noteFocus(std::int32_t pid);
    void setCurrentWindow(std::optional<AXWindow> window) { currentWindow_ = std::move(window); }
    // Moves other processes' ordinary windows that meet the display to their remembered
    // homes or to a fallback frame.
    void evictStrangers(std::uint32_t displayID);
    // Nothing when the window server does not know the window.
    std::optional<ServerView> serverWindow(const AXWindow& window) const;
    // Equal within 2 points in x, y, width and height.
    static bool matches(const Rect& a, const Rect& b);
    // Where a window lands may be off by a fixed offset (its decorations counted another
    // way): the frame to ask for so that it lands on `aim`, when its size is right.
    static Rect correctedFrame(const Rect& aim, const Rect& got);
    // At most `size`, centred in 80 % of the first screen's visible frame.
    Rect fallbackFrame(Size size) const;
    // The same for a visible frame given (nothing: no screen).
    static Rect fallbackFrame(Size size, const std::optional<Rect>& visible);

    // What fitting a window into the window area came to: windowSizeLimited (with the
    // size the area must grow to, when the window stayed larger than it), appHasNoWindow
    // when the window did not come onto the stage, else nothing.
    struct FitResult {
        std::optional<SourceNote> note;
        std::optional<Size> minimum;
        friend bool operator==(const FitResult&, const FitResult&) = default;
    };
    // Sets the window's frame to the window area (twice at most) and judges the result;
    // a window that keeps another size is centred in the area, no larger than it.
    asio::awaitable<FitResult> fit(AXWindow window);
    // The window's frame once it has come within 2 points of `target` or stopped
    // moving; after `settleWaits` waits, whatever it is then. Nothing when unreadable.
    asio::awaitable<std::optional<Rect>> settledFrame(AXWindow window, Rect target);
    // Takes a placed window off the stage; its trip home runs in a task of its own.
    void restore(const AXWindow& window);
    // Follows the application: its new standard windows come onto the stage too.
    void watch(std::int32_t pid);
    std::optional<std::int32_t> watchedPid() const {
        return watcher_ ? std::optional<std::int32_t>(watcher_->pid()) : std::nullopt;
    }

    // Reading.
    const std::vector<Placed>& placed() const { return placed_; }
    const std::map<std::uint32_t, Home>& homes() const { return homes_; }
    const std::vector<Trip>& unsettled() const { return unsettled_; }
    const std::optional<AXWindow>& currentWindow() const { return currentWindow_; }
    std::optional<std::int32_t> focusBefore() const { return focusBefore_; }
    const std::set<std::int32_t>& broughtForward() const { return broughtForward_; }
    StageDisplay& display() { return display_; }
    // The stage display's bounds in global points; nothing without it.
    std::optional<Rect> stageBounds() const;
    // A window's frame before the stage display last changed, while the window manager's
    // answer to the change is watched; nothing otherwise.
    std::optional<Rect> frameBeforeMonitorChange(const AXWindow& window) const;
    // Written by the window layout.
    Rect windowArea;
    double zoom = 1;

private:
    LiveStageController(StageControllerParts parts, StageControllerTimings timings);
    friend class ControllerPresentingStage;

    std::vector<Placed> takePlaced();
    asio::awaitable<void> sendHome(std::vector<Placed> windows);
    // Maximized, full screen and minimized again, as at home.
    void restoreStates(const Placed& entry) const;
    // The window of `pid` to give the focus back to: one on the desktop showing, never
    // one of a hidden desktop (raising it would switch the user's desktop).
    std::optional<AXWindow> focusWindow(std::int32_t pid, const std::vector<Placed>& sentHome);
    // The homes of the windows on the stage and on their way home, in the homes file.
    void keepHomes();
    // The windows a crashed run left on the stage, from the homes file.
    std::vector<Placed> leftByCrash();
    void startTrip(std::vector<Placed> windows);
    bool isPlaced(const AXWindow& window) const;
    static void trim(std::vector<Trip>& list, std::size_t cap);
    static void replace(std::vector<Trip>& list, Trip trip);
    std::string titleOf(const AXWindow& window) const;
    std::string describeView(const std::optional<ServerView>& view) const;
    double zoomFor(double vw, double vh, double band, bool showsMenuBar) const;
    // Sizes the stage display; windows off the stage that the window manager moves for
    // the change of monitors are put back.
    asio::awaitable<std::uint32_t> ensureStage(Size size);
    asio::awaitable<void> keepWindowsInPlace(int generation);
    // The stage's menu bar band: the struts along its top; 0 without a stage.
    double measuredBand() const;
    StreamGeometry geometry(std::uint32_t displayID, Rect sourceRect, const Viewport& viewport,
                            const Quality& quality);
    static asio::awaitable<void> followNewWindow(std::weak_ptr<LiveStageController> weak,
                                                 std::shared_ptr<MonotonicClock> clock, SteadyDuration wait,
                                                 std::int32_t pid, AXWindow window);
    asio::awaitable<void> takeNewWindow(std::int32_t pid, AXWindow window);

    StageControllerParts parts_;
    StageControllerTimings timings_;
    DisplayDirectory directory_;
    Spaces spaces_;
    StageDisplay display_;
    std::vector<Placed> placed_;
    std::optional<AXWindow> currentWindow_;
    std::unique_ptr<WindowWatcher> watcher_;
    std::map<std::uint32_t, Home> homes_;
    std::optional<std::int32_t> focusBefore_;
    std::set<std::int32_t> broughtForward_;
    std::vector<Trip> unsettled_;
    // Windows whose trip home has not ended, for the homes file.
    std::vector<Placed> travelling_;
    // When the idle upkeep first found windows on the stage, and its last tick.
    std::optional<MonotonicClock::time_point> orphanedSince_;
    MonotonicClock::time_point lastIdleTick_{};
    // The windows as they were before the stage display changed, and the count of changes.
    std::map<platform::WindowId, platform::WindowDescription> beforeMonitorChange_;
    int monitorChanges_ = 0;
};

// "(x, y, width, height)" in points, as the stage's trace lines write rectangles.
std::string traceRect(const Rect& r);

}  // namespace orvo
