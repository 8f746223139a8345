#pragma once
// Bringing an application's window onto the stage: the application is found among the
// running ones (by its desktop-file id, never by a pid this program spawned), else
// opened from its desktop entry; the requested window (else its main window) is waited
// for, taken out of full screen, maximized and minimized states (recorded in its home),
// given a home, fitted into the stage's window area and raised; the window presented
// before goes home. Main executor; a presentation interleaves with other work only at
// its sleeps.
//
// A presentation whose task is cancelled (its session ended) stops waiting, takes no
// window onto the stage, puts back what it changed and follows no application.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "hostkit/stage/live_stage_controller.h"
#include "hostkit/stage/spaces.h"
#include "hostkit/stage/stage_controller.h"
#include "hostkit/stage/window_access.h"
#include "platform/applications.h"
#include "runtime/executor.h"

namespace orvo {

struct StagePresenterTimings {
    // Between the polls for a window.
    SteadyDuration poll = std::chrono::milliseconds(100);
    // A requested window that is not on screen is polled for this many times.
    int requestedPolls = 20;
    // The main window is tried once and after each of this many polls before the
    // application is opened again...
    int mainWindowPolls = 15;
    // ...and after each of this many polls afterwards.
    int reopenedPolls = 30;
    // A window leaving full screen is given this long.
    SteadyDuration fullScreenExit = std::chrono::milliseconds(900);
    // A window leaving its maximized state is read this many times, a poll apart, until
    // the state and its frame are gone.
    int unmaximizePolls = 10;
};

// What presenting needs of the stage controller.
class PresentingStage {
public:
    using Home = LiveStageController::Home;
    // What fitting a window gave: a note (windowSizeLimited or nothing) and, with it, the
    // size the window area must have for the window.
    struct Fit {
        std::optional<SourceNote> note;
        std::optional<Size> minimum;
        friend bool operator==(const Fit&, const Fit&) = default;
    };

    virtual ~PresentingStage() = default;
    virtual std::optional<Rect> stageBounds() const = 0;
    virtual Rect windowArea() const = 0;
    virtual bool isPlaced(const AXWindow& window) const = 0;
    virtual std::optional<Home> rememberedHome(std::uint32_t number) const = 0;
    virtual Rect fallbackFrame(Size size) const = 0;
    // The window's frame before the stage display last changed, while the window
    // manager may still be moving windows for the change; nothing otherwise.
    virtual std::optional<Rect> frameBeforeMonitorChange(const AXWindow& window) const = 0;
    // Takes the window off the lists of windows on their way home.
    virtual void forgetTrip(const AXWindow& window) = 0;
    // Appends it to the placed windows and remembers its home.
    virtual void place(const AXWindow& window, const Home& home) = 0;
    // Before the stage brings the application of `pid` forward.
    virtual void noteFocus(std::int32_t pid) = 0;
    virtual asio::awaitable<Fit> fit(AXWindow window) = 0;
    virtual std::optional<AXWindow> currentWindow() const = 0;
    virtual void setCurrentWindow(const AXWindow& window) = 0;
    // Sends a window that is no longer presented home, in a task of its own.
    virtual void restore(const AXWindow& window) = 0;
    // Follows the application of `pid` for new windows.
    virtual void watch(std::int32_t pid) = 0;
};

struct StagePresenterParts {
    std::shared_ptr<WindowAccess> windows;
    std::shared_ptr<platform::Applications> applications;
    std::shared_ptr<MonotonicClock> clock = std::make_shared<MonotonicClock>();
};

class StagePresenter {
public:
    StagePresenter(StagePresenterParts parts, PresentingStage& stage, StagePresenterTimings timings = {});

    // Never fails; every failure is a note.
    asio::awaitable<StageController::Presentation> present(std::string bundleID, std::optional<std::uint32_t> windowID);

    // Whether the window server shows the window.
    bool isShowing(std::uint32_t windowID) const;
    // The window server's name of the window.
    std::optional<std::string> serverTitle(std::uint32_t windowID) const;

private:
    // An application found running or just opened; a just-opened one has no process
    // until one of its windows names it.
    struct App {
        std::string id;
        std::optional<std::int32_t> pid;
        std::string name;
    };

    std::optional<App> runningApp(const std::string& bundleID);
    // Learns the process of a just-opened application from its windows.
    bool resolve(App& app);
    asio::awaitable<std::optional<AXWindow>> targetWindow(App& app, std::optional<std::uint32_t> windowID);
    asio::awaitable<std::optional<AXWindow>> mainWindow(App& app);
    std::optional<AXWindow> tryMainWindow(App& app);
    // Puts a window that lives on a hidden desktop on every desktop, keeping the desktop
    // it came from as its home's.
    void bringFromHiddenDesktop(const AXWindow& window);
    // The states the window is taken out of, for its home.
    struct States {
        bool maximized = false, fullScreen = false, minimized = false;
    };
    asio::awaitable<States> makeOrdinary(const AXWindow& window);
    // Puts back the states and the desktop of a window the presentation did not take.
    void undo(const AXWindow& window, const States& states);
    PresentingStage::Home homeOf(const AXWindow& window, const Rect& frame, const States& states) const;

    StagePresenterParts parts_;
    PresentingStage& stage_;
    StagePresenterTimings timings_;
    Spaces spaces_;
    // The desktop of a window brought from a hidden desktop, for its home.
    std::optional<std::pair<std::uint32_t, std::optional<std::uint64_t>>> cameFrom_;
    // The states of a requested window read before it was brought forward (which
    // restores a minimized one), for its home.
    std::optional<std::pair<std::uint32_t, States>> statesBefore_;
};

}  // namespace orvo
