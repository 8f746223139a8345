#pragma once
// A live stage on a test's X display: the X11 parts a stage controller works with, and
// the controller on a main executor of its own, with its data in a folder of its own.
// It removes the stage and stops the executor when it goes.
//
//   X11Stage s(xvfb, timings);
//   s.run(s.stage->prepare());
//   Rect area = s.onMain([&] { return s.stage->windowArea; });
#include <sys/types.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include "hostkit/stage/live_stage_controller.h"
#include "platform/linux/x11_applications.h"
#include "platform/linux/x11_display_list.h"
#include "platform/linux/x11_virtual_monitors.h"
#include "platform/linux/x11_window_system.h"
#include "platform/linux/xtest_input_sink.h"
#include "runtime/executor.h"
#include "support/paths.h"
#include "support/xvfb_fixture.h"

namespace orvo::test {

struct X11StageOptions {
    StageControllerTimings timings;
    // The stage's pointer guard through XTest; none: the stage leaves the pointer alone.
    bool pointer = false;
    // Where presenting finds applications' desktop entries; none: nothing is presented.
    std::optional<platform::XdgLocations> applications;
};

class X11Stage {
public:
    // Throws when the display cannot be opened.
    X11Stage(const XvfbServer& xvfb, X11StageOptions options);
    ~X11Stage();
    X11Stage(const X11Stage&) = delete;
    X11Stage& operator=(const X11Stage&) = delete;

    // Runs the coroutine, or the function, on the main executor and waits for it.
    template <typename T>
    T run(asio::awaitable<T> work) {
        return asio::co_spawn(main.executor(), std::move(work), asio::use_future).get();
    }
    template <typename F>
    auto onMain(F f) {
        std::packaged_task<std::invoke_result_t<F&>()> task(std::move(f));
        auto result = task.get_future();
        asio::post(main.executor(), [&task] { task(); });
        return result.get();
    }
    // The first window of `pid` once it is on screen; nothing when none shows in time.
    std::optional<AXWindow> firstWindow(pid_t pid);

    const StageControllerTimings timings;
    ScopedDataFolder data{"x11-stage"};
    std::shared_ptr<platform::X11Connection> x11;
    std::shared_ptr<platform::X11DisplayList> list;
    std::shared_ptr<platform::X11VirtualMonitors> monitors;
    std::shared_ptr<platform::X11WindowSystem> system;
    std::shared_ptr<WindowAccess> access;
    std::shared_ptr<platform::XTestInputSink> pointer;  // only when asked for
    MainExecutor main;
    std::shared_ptr<LiveStageController> stage;
};

}  // namespace orvo::test
