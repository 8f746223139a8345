/*
 * Brings one application's window onto the stage. present() finds or opens the application,
 * searches for a window, takes it out of states that resist a new frame, records its home and fits
 * it into the stage area. The App is passed by reference through the search, so a pid learned by
 * resolve() on one poll serves the later ones. cameFrom_ carries a window's former desktop from
 * the search to homeOf() and is reset before each search.
 */
#include "hostkit/stage/stage_presenter.h"

#include <fmt/format.h>

#include "common/log/log.h"
#include "common/log/trace.h"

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
    // An application that is still starting has no pid yet, so a request for one of its windows
    // falls through to the main window.
    if (windowID && resolve(app)) {
        const auto number = *windowID;
        auto candidate = parts_.windows->window(number, *app.pid);
        if (candidate && isShowing(number)) co_return candidate;

        auto title = serverTitle(number);
        // Tried before raising, and also without a candidate: the title comes from the window
        // system, so a window that the lookup above did not find can still be chosen.
        if (title && parts_.windows->showFromWindowMenu(*title, *app.pid)) {
            ORVO_TRACE("chose {} from the Window menu", *title);
        } else if (candidate) {
            // Raising a window on a hidden desktop would switch the user's desktop to it.
            bringFromHiddenDesktop(*candidate);
            candidate->raise();
        }
        for (int poll = 0; poll < timings_.requestedPolls; ++poll) {
            co_await parts_.clock->sleep(timings_.poll);  // cancelled: the polls go on
            if (!isShowing(number)) continue;
            // The list is read again because the window may be reachable only now that it shows;
            // the earlier candidate serves when it is not listed.
            for (auto& w : parts_.windows->windows(*app.pid))
                if (w.number() == number) co_return w;
            if (candidate) co_return candidate;
        }
        // A window that never came forward is still the one asked for, so it is preferred to the
        // main window.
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
    if (auto w = tryMainWindow(app)) co_return w;
    // Starts at 1 because the try above counts as the first: with mainWindowPolls at 3 there is
    // one immediate try and two after a sleep.
    for (int poll = 1; poll < timings_.mainWindowPolls; ++poll) {
        co_await parts_.clock->sleep(timings_.poll);
        if (auto w = tryMainWindow(app)) co_return w;
    }
    co_await parts_.clock->sleep(timings_.poll);
    // The flag from before the first try decides, since app.pid may by now be set for an
    // application opened here as well.
    if (wasRunning) parts_.applications->open(app.id);
    for (int poll = 0; poll < timings_.reopenedPolls; ++poll) {
        co_await parts_.clock->sleep(timings_.poll);
        if (auto w = tryMainWindow(app)) co_return w;
    }
    co_return std::nullopt;
}

PresentingStage::Home StagePresenter::homeOf(const AXWindow& window, const Rect& frame) const {
    if (auto bounds = stage_.stageBounds(); bounds && bounds->intersects(frame)) {
        // Left on the stage earlier: its stage position is no home.
        if (auto home = stage_.rememberedHome(window.number())) return *home;
        // No home is known for this window, so one is made from its size alone, without a desktop.
        return {stage_.fallbackFrame(frame.size), std::nullopt};
    }
    // The window has already been moved, so spaces_.of() would not give the desktop it should
    // return to.
    if (cameFrom_ && cameFrom_->first == window.number()) return {frame, cameFrom_->second};
    return {frame, spaces_.of(window.number())};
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

    // An entry left from an earlier presentation could otherwise give the same window an outdated
    // desktop.
    cameFrom_.reset();
    auto found = co_await targetWindow(*app, windowID);
    if (!found) co_return Presentation{nameOf(app->name), SourceNote::appHasNoWindow, std::nullopt};
    const AXWindow window = *found;

    if (window.isFullScreen()) {
        window.exitFullScreen();
        co_await parts_.clock->sleep(timings_.fullScreenExit);
    }
    // A maximized window ignores the sizes asked of it.
    if (window.isMaximized()) window.unmaximize();
    if (window.isMinimized()) window.raise();  // activation restores it

    // Read after the full-screen exit and its wait, because this frame can become the window's
    // home and a full-screen frame should not be remembered as one.
    const auto frame = window.frame();
    ORVO_TRACE("present {}: frame {}, stage area {}", window.title().value_or(""), frame ? traceRect(*frame) : "nil",
               traceRect(stage_.windowArea()));

    stage_.forgetTrip(window);
    // A window already placed keeps the home recorded then, as its frame now is a stage position.
    // Without a readable frame no home is recorded, but the fit still runs.
    if (frame && !stage_.isPlaced(window)) {
        const auto home = homeOf(window, *frame);
        stage_.place(window, home);
        ORVO_TRACE("remember {} at {} on desktop {}", window.title().value_or(""), traceRect(home.frame),
                   home.space ? std::to_string(*home.space) : "?");
    }

    const auto fit = co_await stage_.fit(window);
    window.raise();
    // The previous window leaves only after the new one is fitted and raised. The comparison keeps
    // a window that is presented again from being sent home straight away.
    if (auto current = stage_.currentWindow(); current && !(*current == window)) stage_.restore(*current);
    stage_.setCurrentWindow(window);
    stage_.watch(window.pid());

    std::optional<std::string> title = window.title();
    // An empty title counts as missing; when the application has no name either, the presentation
    // carries no title.
    if (!title || title->empty()) title = nameOf(app->name);
    // fit.minimum becomes needsMinimum, which a second layout can take as its windowMinimum to
    // enlarge the stage.
    co_return Presentation{title, fit.note, fit.minimum};
}

}  // namespace orvo
