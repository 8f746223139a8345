#pragma once
// What the producer's tests share: its apply and stop run to their ends from a test thread.
#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "hostkit/capture/screen_source.h"

namespace orvo::test {

// The apply's error, or nothing.
inline std::exception_ptr applyToEnd(asio::io_context& io, std::shared_ptr<ScreenSource> source,
                                     CaptureTarget target, std::int64_t fps) {
    auto body = [source, target, fps]() -> asio::awaitable<void> { co_await source->apply(target, fps); };
    try {
        asio::co_spawn(io, std::move(body), asio::use_future).get();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

inline void stopToEnd(asio::io_context& io, std::shared_ptr<ScreenSource> source) {
    auto body = [source]() -> asio::awaitable<void> { co_await source->stop(); };
    asio::co_spawn(io, std::move(body), asio::use_future).get();
}

}  // namespace orvo::test
