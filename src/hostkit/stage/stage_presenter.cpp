#include "hostkit/stage/stage_presenter.h"

#include <fmt/format.h>

#include "common/log/log.h"
#include "common/log/trace.h"
#include "runtime/task.h"

namespace orvo {

namespace {

std::optional<std::string> nameOf(const std::string& name) {
    if (name.empty()) return std::nullopt;
    return name;
}

const std::string& idOrUnknown(const std::string& id) {
    static const std::string unknown = "?";
    return id.empty() ? unknown : id;
}

}  // namespace

StagePresenter::StagePresenter(StagePresenterParts parts, PresentingStage& stage, StagePresenterTimings timings)
    : parts_(std::move(parts)), stage_(stage), timings_(timings), spaces_(parts_.windows) {}

bool StagePresenter::isShowing(std::uint32_t windowID) const {
    if (!parts_.windows->allowed()) return false;
    auto d = parts_.windows->system().describe(windowID);
    return d && d->viewable && !d->hidden;
}

std::optional<std::string> StagePresenter::serverTitle(std::uint32_t windowID) const {
    if (!parts_.windows->allowed()) return std::nullopt;
    auto d = parts_.windows->system().describe(windowID);
    if (!d) return std::nullopt;
    return d->title;
}

// A running application comes back with the pid of its first instance. One opened here has no pid
// until resolve() finds it on a later poll; nothing means that it could not be opened.
std::optional<StagePresenter::App> StagePresenter::runningApp(const std::string& bundleID) {
    auto running = parts_.applications->running(bundleID);
    if (!running.empty()) return App{bundleID, running.front().pid, running.front().name};
    // The spawned process is not the application's: a single-instance program hands
    // its request to the instance that runs and exits. Its windows name it later.
    if (!parts_.applications->open(bundleID)) return std::nullopt;
    return App{bundleID, std::nullopt, parts_.applications->name(bundleID, {})};
}

bool StagePresenter::resolve(App& app) {
    if (app.pid) return true;
    auto running = parts_.applications->running(app.id);
    if (running.empty()) return false;
    app.pid = running.front().pid;
    if (!running.front().name.empty()) app.name = running.front().name;
    // present() notes the focus only for a pid known at the start; this covers an application that
    // got its pid during the search.
    stage_.noteFocus(*app.pid);
    return true;
}

void StagePresenter::bringFromHiddenDesktop(const AXWindow& window) {
    auto space = spaces_.of(window.number());
    if (!space) return;
    auto showing = spaces_.showing();
    auto it = showing.find(*space);
    if (it != showing.end() && it->second) return;
    // Noted before the move, because afterwards the window manager no longer reports the desktop
    // the window came from.
    cameFrom_.emplace(window.number(), space);
    parts_.windows->system().moveToDesktop(window.number(), std::nullopt);
}

std::optional<AXWindow> StagePresenter::tryMainWindow(App& app) {
    if (!resolve(app)) return std::nullopt;
    return parts_.windows->mainWindow(*app.pid);
}

asio::awaitable<std::optional<AXWindow>> StagePresenter::targetWindow(App& app, std::optional<std::uint32_t> windowID) {
    if (windowID && resolve(app)) {
        const auto number = *windowID;
        auto candidate = parts_.windows->window(number, *app.pid);
        if (candidate && isShowing(number)) co_return candidate;

        auto title = serverTitle(number);
        if (title && parts_.windows->showFromWindowMenu(*title, *app.pid)) {
            ORVO_TRACE("chose {} from the Window menu", *title);
        } else if (candidate) {
            statesBefore_.emplace(number, States{candidate->isMaximized(), candidate->isFullScreen(),
                                                 candidate->isMinimized()});
            // Raising a window on a hidden desktop would switch the user's desktop to it.
            bringFromHiddenDesktop(*candidate);
            candidate->raise();
        }
        for (int poll = 0; poll < timings_.requestedPolls; ++poll) {
            if (!co_await parts_.clock->sleep(timings_.poll)) co_return std::nullopt;  // the session ended
            if (!isShowing(number)) continue;
            for (auto& w : parts_.windows->windows(*app.pid))
                if (w.number() == number) co_return w;
            if (candidate) co_return candidate;
        }
        if (candidate) {
            Logger::host().info("Window {} of {} did not come forward", number, idOrUnknown(app.id));
            co_return candidate;
        }
        Logger::host().info("Window {} of {} not found; showing the main window", number, idOrUnknown(app.id));
    }
    co_return co_await mainWindow(app);
}

asio::awaitable<std::optional<AXWindow>> StagePresenter::mainWindow(App& app) {
    // An application this presentation opened is still starting: opening it again
    // would start a second instance of most programs.
    const bool wasRunning = app.pid.has_value();
    // A cancelled wait (the session ended) ends the search.
    if (auto w = tryMainWindow(app)) co_return w;
    for (int poll = 1; poll < timings_.mainWindowPolls; ++poll) {
        if (!co_await parts_.clock->sleep(timings_.poll)) co_return std::nullopt;
        if (auto w = tryMainWindow(app)) co_return w;
    }
    if (!co_await parts_.clock->sleep(timings_.poll)) co_return std::nullopt;
    if (wasRunning) parts_.applications->open(app.id);
    for (int poll = 0; poll < timings_.reopenedPolls; ++poll) {
        if (!co_await parts_.clock->sleep(timings_.poll)) co_return std::nullopt;
        if (auto w = tryMainWindow(app)) co_return w;
    }
    co_return std::nullopt;
}

PresentingStage::Home StagePresenter::homeOf(const AXWindow& window, const Rect& frame, const States& states) const {
    // Mostly on the stage (a maximized window's borders may reach over onto it).
    if (auto bounds = stage_.stageBounds(); bounds && bounds->contains(frame.center())) {
        // Left on the stage earlier: its stage position is no home.
        if (auto home = stage_.rememberedHome(window.number())) return *home;
        return {stage_.fallbackFrame(frame.size), std::nullopt};
    }
    PresentingStage::Home home{frame, spaces_.of(window.number())};
    if (cameFrom_ && cameFrom_->first == window.number()) home.space = cameFrom_->second;
    home.everyDesktop = !home.space && window.isSticky();
    home.maximized = states.maximized;
    home.fullScreen = states.fullScreen;
    home.minimized = states.minimized;
    return home;
}

asio::awaitable<StagePresenter::States> StagePresenter::makeOrdinary(const AXWindow& window) {
    States states{window.isMaximized(), window.isFullScreen(), window.isMinimized()};
    if (statesBefore_ && statesBefore_->first == window.number()) {
        states.maximized |= statesBefore_->second.maximized;
        states.fullScreen |= statesBefore_->second.fullScreen;
        states.minimized |= statesBefore_->second.minimized;
    }
    if (states.fullScreen) {
        window.exitFullScreen();
        co_await parts_.clock->sleep(timings_.fullScreenExit);
    }
    // A maximized window ignores the sizes asked of it; its home is the frame it has
    // once it is ordinary again.
    if (window.isMaximized()) {
        window.unmaximize();
        std::optional<Rect> last = window.frame();
        for (int poll = 0; poll < timings_.unmaximizePolls; ++poll) {
            if (!co_await parts_.clock->sleep(timings_.poll)) break;
            auto now = window.frame();
            if (!window.isMaximized() && now == last) break;
            last = now;
        }
    }
    if (states.minimized) window.raise();  // activation restores it
    co_return states;
}

void StagePresenter::undo(const AXWindow& window, const States& states) {
    if (cameFrom_ && cameFrom_->first == window.number() && cameFrom_->second)
        parts_.windows->system().moveToDesktop(window.number(), static_cast<std::uint32_t>(*cameFrom_->second));
    if (states.maximized) window.maximize();
    if (states.fullScreen) window.makeFullScreen();
    if (states.minimized) window.minimize();
}

asio::awaitable<StageController::Presentation> StagePresenter::present(std::string bundleID,
                                                                      std::optional<std::uint32_t> windowID) {
    using Presentation = StageController::Presentation;
    if (!parts_.windows->allowed()) co_return Presentation{std::nullopt, SourceNote::missingAccessibility, std::nullopt};

    auto app = runningApp(bundleID);
    if (!app) co_return Presentation{std::nullopt, SourceNote::appNotFound, std::nullopt};
    // X11 has no activation of an application apart from its windows: the window's
    // raise below brings it forward.
    if (app->pid) stage_.noteFocus(*app->pid);

    cameFrom_.reset();
    statesBefore_.reset();
    auto found = co_await targetWindow(*app, windowID);
    if (!found) co_return Presentation{nameOf(app->name), SourceNote::appHasNoWindow, std::nullopt};
    const AXWindow window = *found;

    const bool placedBefore = stage_.isPlaced(window);
    const States states = co_await makeOrdinary(window);
    auto frame = window.frame();
    // Where it was before the stage display changed, should the window manager have
    // moved it for the change (a state it left gives it another frame anyway).
    if (!states.maximized && !states.fullScreen)
        if (auto before = stage_.frameBeforeMonitorChange(window)) frame = before;
    ORVO_TRACE("present {}: frame {}, stage area {}", window.title().value_or(""), frame ? traceRect(*frame) : "nil",
               traceRect(stage_.windowArea()));
    std::optional<std::string> title = window.title();
    if (!title || title->empty()) title = nameOf(app->name);

    // The session ended meanwhile: nothing is taken onto a stage no one watches.
    if (co_await cancelled()) {
        if (!placedBefore) undo(window, states);
        co_return Presentation{title, std::nullopt, std::nullopt};
    }
    stage_.forgetTrip(window);
    if (frame && !stage_.isPlaced(window)) {
        const auto home = homeOf(window, *frame, states);
        stage_.place(window, home);
        ORVO_TRACE("remember {} at {} on desktop {}", window.title().value_or(""), traceRect(home.frame),
                   home.space ? std::to_string(*home.space) : "?");
    }

    const auto fit = co_await stage_.fit(window);
    if (co_await cancelled()) {
        // Ended while it was fitted: home again, unless the end already sent it there.
        if (!placedBefore && stage_.isPlaced(window)) stage_.restore(window);
        co_return Presentation{title, std::nullopt, std::nullopt};
    }
    window.raise();
    if (auto current = stage_.currentWindow(); current && !(*current == window)) stage_.restore(*current);
    stage_.setCurrentWindow(window);
    stage_.watch(window.pid());
    co_return Presentation{title, fit.note, fit.minimum};
}

}  // namespace orvo
