#pragma once
// What the stage display tests share: running a coroutine to its end, a data folder
// of the test's own, and monitors.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <future>
#include <type_traits>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include "platform/display_list.h"
#include "protocol/wire/stream_request.h"
#include "support/paths.h"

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

// Runs the coroutine, or the function, on an executor of another thread and waits for it.
template <typename T, typename Executor>
T runOn(const Executor& executor, asio::awaitable<T> work) {
    return asio::co_spawn(executor, std::move(work), asio::use_future).get();
}
template <typename Executor, typename F>
auto callOn(const Executor& executor, F f) {
    std::packaged_task<std::invoke_result_t<F&>()> task(std::move(f));
    auto result = task.get_future();
    asio::post(executor, [&task] { task(); });
    return result.get();
}

// ORVO_HOST_DATA points at a fresh folder while it lives.
class ScopedDataFolder {
public:
    explicit ScopedDataFolder(const std::string& name) : path_(freshTempDir(name) / "data") {
        if (const char* old = std::getenv("ORVO_HOST_DATA")) old_ = old;
        ::setenv("ORVO_HOST_DATA", path_.c_str(), 1);
    }
    ~ScopedDataFolder() {
        if (old_) ::setenv("ORVO_HOST_DATA", old_->c_str(), 1);
        else ::unsetenv("ORVO_HOST_DATA");
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::optional<std::string> old_;
};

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
