#pragma once
// What the stage tests share: running a coroutine to its end, qualities and monitors.
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "platform/display_list.h"
#include "protocol/wire/stream_request.h"
#include "support/paths.h"  // the tests' data folders

namespace orvo::test {

// Runs the coroutine on its own context until it is done.
template <typename T>
T complete(asio::awaitable<T> work) {
    asio::io_context io;
    auto result = asio::co_spawn(io, std::move(work), asio::use_future);
    io.run();
    return result.get();
}

// Runs the coroutine on a context the test drives and runs that context until it is idle.
template <typename T>
T runToIdle(asio::io_context& io, asio::awaitable<T> work) {
    auto result = asio::co_spawn(io, std::move(work), asio::use_future);
    io.restart();
    io.run();
    return result.get();
}

// The default quality with the menu bar shown or not, at a resolution scale.
inline Quality quality(bool menuBar, double resolution = 1) {
    Quality q = Quality::balanced;
    q.resolutionScale = resolution;
    q.showsMenuBar = menuBar;
    return q;
}

inline platform::Monitor physicalMonitor(std::uint32_t id, std::string name, int x, int y, unsigned width,
                                         unsigned height) {
    platform::Monitor m;
    m.id = id;
    m.name = std::move(name);
    m.x = x;
    m.y = y;
    m.width = width;
    m.height = height;
    return m;
}

}  // namespace orvo::test
