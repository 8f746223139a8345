#pragma once
// What Asio lacks for the engine's coroutines: a joinable, cancellable task handle, a
// sleep that a cancelled task leaves early (without an error), and waitAtMost.
//
//   Task<int> t = Task<int>::spawn(main.executor(), compute());
//   t.cancel();                       // any thread; sleeps in the task return false
//   int v = co_await t.join();        // from any coroutine; rethrows the task's exception
//
//   while (co_await sleepFor(timings.interval)) { ... }   // ends when the task is cancelled
//   bool inTime = co_await waitAtMost(4s, stopEverything());
//
// A task runs on the executor it was spawned on, which must run one handler at a time
// (the main executor or a serial queue): its cancellation is delivered there.
//
// g++ 12 destroys a lambda (or brace-built aggregate) that is a temporary inside a
// co_await expression twice. Name a lambda whose captures own something before awaiting:
//   auto body = [self = shared_from_this()]() -> asio::awaitable<void> { ... };
//   co_await waitAtMost(limit, std::move(body));
#include <chrono>
#include <concepts>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/executor.h"

namespace orvo {

using SteadyDuration = std::chrono::steady_clock::duration;

namespace detail {

// A suspended coroutine's completion handler, kept until it is resumed once. The work
// guard keeps the coroutine's executor from running out of work meanwhile.
class Resumer {
public:
    virtual ~Resumer() = default;
    virtual void resume() = 0;  // posts the handler to its own executor
};

template <typename Handler>
class ResumerFor final : public Resumer {
public:
    ResumerFor(Handler h, const Executor& fallback)
        : work_(asio::make_work_guard(asio::get_associated_executor(h, fallback))),
          handler_(std::move(h)) {}
    void resume() override {
        asio::post(work_.get_executor(), std::move(handler_));
        work_.reset();
    }

private:
    asio::executor_work_guard<asio::associated_executor_t<Handler, Executor>> work_;
    Handler handler_;
};

template <typename Handler>
std::unique_ptr<Resumer> makeResumer(Handler h, const Executor& fallback) {
    return std::make_unique<ResumerFor<Handler>>(std::move(h), fallback);
}

template <typename T>
using TaskValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename T>
struct TaskState {
    explicit TaskState(Executor ex) : executor(std::move(ex)) {}

    Executor executor;
    asio::cancellation_signal signal;  // touched only on `executor`

    std::mutex mutex;
    bool done = false;
    std::optional<TaskValue<T>> value;
    std::exception_ptr error;
    std::vector<std::unique_ptr<Resumer>> joiners;

    void finish(std::exception_ptr e) {
        std::vector<std::unique_ptr<Resumer>> waiting;
        {
            std::lock_guard lock(mutex);
            error = e;
            done = true;
            waiting.swap(joiners);
        }
        for (auto& r : waiting) r->resume();
    }
};

}  // namespace detail

// A coroutine started on an executor, with a handle to cancel it and to await its end.
// The handle is shared and does not own the coroutine: dropping it lets the task run on.
template <typename T = void>
class Task {
public:
    Task() = default;

    static Task spawn(const Executor& ex, asio::awaitable<T> body) {
        auto state = std::make_shared<detail::TaskState<T>>(ex);
        asio::co_spawn(ex, entry(state, std::move(body)),
                       asio::bind_cancellation_slot(state->signal.slot(),
                                                    [state](std::exception_ptr e) { state->finish(e); }));
        return Task(std::move(state));
    }

    // Keeps a callable (often a capturing lambda) alive for as long as its coroutine runs.
    template <typename F>
        requires std::same_as<std::invoke_result_t<F&>, asio::awaitable<T>>
    static Task spawn(const Executor& ex, F f) {
        return spawn(ex, [](F g) -> asio::awaitable<T> { co_return co_await g(); }(std::move(f)));
    }

    bool valid() const { return state_ != nullptr; }

    bool done() const {
        std::lock_guard lock(state_->mutex);
        return state_->done;
    }

    // Any thread. Asks the task to stop: its sleeps end early; a task that has ended is left alone.
    void cancel() const {
        asio::post(state_->executor, [state = state_] {
            {
                std::lock_guard lock(state->mutex);
                if (state->done) return;
            }
            state->signal.emit(asio::cancellation_type::terminal);
        });
    }

    // Resumes once the task has ended, on the awaiting coroutine's executor, with the task's
    // value or its exception. Any number of coroutines may join, before or after the end.
    // Joining is not itself cancellable; bound it with waitAtMost where that matters.
    asio::awaitable<T> join() const {
        auto state = state_;
        // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
        auto wait = [state](auto handler) {
            // The joiner may resume on another thread and free this object: locals only.
            auto st = state;
            auto r = detail::makeResumer(std::move(handler), st->executor);
            std::unique_lock lock(st->mutex);
            if (!st->done) {
                st->joiners.push_back(std::move(r));
                return;
            }
            lock.unlock();
            r->resume();
        };
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(wait, asio::use_awaitable);
        std::exception_ptr error;
        std::optional<detail::TaskValue<T>> value;
        {
            std::lock_guard lock(state->mutex);
            error = state->error;
            if (!error) value = state->value;
        }
        if (error) std::rethrow_exception(error);
        if constexpr (!std::is_void_v<T>) co_return std::move(*value);
    }

private:
    explicit Task(std::shared_ptr<detail::TaskState<T>> s) : state_(std::move(s)) {}

    static asio::awaitable<void> entry(std::shared_ptr<detail::TaskState<T>> state, asio::awaitable<T> body) {
        // A cancelled task must still be able to await its clean-up; only its waits end early.
        co_await asio::this_coro::throw_if_cancelled(false);
        if constexpr (std::is_void_v<T>) {
            co_await std::move(body);
        } else {
            auto v = co_await std::move(body);
            std::lock_guard lock(state->mutex);
            state->value.emplace(std::move(v));
        }
    }

    std::shared_ptr<detail::TaskState<T>> state_;
};

// Whether the calling task has been cancelled.
asio::awaitable<bool> cancelled();

// Sleeps for `d` on the monotonic clock. True when the time passed; false at once when the
// calling task is (or already was) cancelled. Never throws for a cancellation.
asio::awaitable<bool> sleepFor(SteadyDuration d);

// Runs `body` against a time limit and tells whether it finished within it. The body is
// never cancelled: one that overruns runs on to its end after the caller has gone on. The
// caller is resumed exactly once; when the body ends first the timer goes with it. An
// exception from a body that ends in time is rethrown to the caller; a late one is dropped.
// The body runs on the caller's executor.
asio::awaitable<bool> waitAtMost(SteadyDuration limit, asio::awaitable<void> body);

template <typename F>
    requires std::same_as<std::invoke_result_t<F&>, asio::awaitable<void>>
asio::awaitable<bool> waitAtMost(SteadyDuration limit, F f) {
    co_return co_await waitAtMost(limit, [](F g) -> asio::awaitable<void> { co_await g(); }(std::move(f)));
}

// Runs the plain function `f` on `executor` (another thread's, or a pool) and resumes the
// caller on its own executor with the result. `f` is named by the caller and outlives
// the call (see the note on temporaries above).
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> runOn(Executor executor, F& f) {
    using R = std::invoke_result_t<F&>;
    co_return co_await asio::co_spawn(
        executor, [&f]() -> asio::awaitable<R> { co_return f(); }, asio::use_awaitable);
}

}  // namespace orvo
