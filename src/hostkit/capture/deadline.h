#pragma once
// A platform call raced against a time limit:
//
//   auto content = co_await Deadline::run(5s, [&]() -> asio::awaitable<Content> { ... });
//
// The body's value or error when it ends in time; CaptureFailure::timedOut() otherwise. A
// body that overruns is not cancelled: it runs on to its end and its result is dropped.
#include <concepts>
#include <memory>
#include <optional>
#include <type_traits>

#include <asio/awaitable.hpp>

#include "hostkit/capture/capture_failure.h"
#include "runtime/task.h"

namespace orvo {

struct Deadline {
    template <typename F>
        requires requires(F& f) { typename std::invoke_result_t<F&>::value_type; }
    static auto run(SteadyDuration limit, F body) -> std::invoke_result_t<F&> {
        using T = typename std::invoke_result_t<F&>::value_type;
        if constexpr (std::is_void_v<T>) {
            if (!co_await waitAtMost(limit, std::move(body))) throw CaptureFailure::timedOut();
        } else {
            // Shared with the body, which may outlive this call.
            auto result = std::make_shared<std::optional<T>>();
            auto store = [result, f = std::move(body)]() mutable -> asio::awaitable<void> {
                auto value = co_await f();
                result->emplace(std::move(value));
            };
            if (!co_await waitAtMost(limit, std::move(store))) throw CaptureFailure::timedOut();
            co_return std::move(**result);
        }
    }
};

}  // namespace orvo
