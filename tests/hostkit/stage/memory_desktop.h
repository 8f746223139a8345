#pragma once
// The in-memory desktop the stage tests run on: one display list, a window manager
// with four desktops showing the first, desktop access and the window access over
// them, a stepping clock, and a context the test drives.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "hostkit/stage/window_access.h"
#include "platform/memory/memory_platform.h"
#include "platform/memory/memory_window_system.h"
#include "stage_rig.h"
#include "stepping_clock.h"

namespace orvo::test {

struct MemoryDesktop {
    MemoryDesktop() { system->setDesktops(4, 0); }

    // The 1920 x 1080 main display at the origin.
    static platform::Monitor mainMonitor() {
        platform::Monitor main = physicalMonitor(1, "phys0", 0, 0, 1920, 1080);
        main.primary = true;
        return main;
    }

    template <typename T>
    T run(asio::awaitable<T> work) {
        return runToIdle(io, std::move(work));
    }
    void drain() {
        io.restart();
        io.run();
    }

    // A window titled "w<id>" on a desktop (nothing: every desktop), shown when it is on
    // the current one; the caller opens it.
    platform::WindowDescription window(platform::WindowId id, platform::PixelRect frame,
                                       std::optional<std::uint32_t> desktop, std::int32_t pid,
                                       platform::WindowType type) {
        platform::WindowDescription d;
        d.id = id;
        d.pid = pid;
        d.title = "w" + std::to_string(id);
        d.type = type;
        d.frame = frame;
        d.desktop = desktop;
        d.viewable = !desktop || desktop == system->currentDesktop();
        return d;
    }
    // Changes what the window manager reports of a window.
    void edit(platform::WindowId id, const std::function<void(platform::WindowDescription&)>& change) {
        auto d = system->describe(id);
        ASSERT_TRUE(d);
        change(*d);
        system->open(*d);
    }

    asio::io_context io;
    std::shared_ptr<platform::MemoryDisplayList> list = std::make_shared<platform::MemoryDisplayList>();
    std::shared_ptr<platform::MemoryWindowSystem> system = std::make_shared<platform::MemoryWindowSystem>();
    std::shared_ptr<platform::MemoryDesktopAccess> access = std::make_shared<platform::MemoryDesktopAccess>();
    std::shared_ptr<WindowAccess> windows = std::make_shared<WindowAccess>(system, access, list);
    std::shared_ptr<SteppingClock> clock = std::make_shared<SteppingClock>();
};

}  // namespace orvo::test
