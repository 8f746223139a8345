#include "runtime/task.h"

#include <asio/bind_executor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>

namespace orvo {

asio::awaitable<bool> cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<bool> sleepFor(SteadyDuration d) {
    if (co_await cancelled()) co_return false;
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

namespace {

// The one-shot race between a body and its deadline. The timer and both completions run on
// one strand; the flag is set under the lock so that the caller is resumed exactly once.
struct Race {
    explicit Race(const SerialQueue& strand) : timer(strand) {}

    void settle(bool finished, std::exception_ptr e) {
        std::unique_ptr<detail::Resumer> r;
        {
            std::lock_guard lock(mutex);
            if (settled) return;
            settled = true;
            inTime = finished;
            error = e;
            r = std::move(caller);
        }
        r->resume();
    }

    std::mutex mutex;
    bool settled = false;
    bool inTime = false;
    std::exception_ptr error;
    std::unique_ptr<detail::Resumer> caller;
    asio::steady_timer timer;
};

}  // namespace

asio::awaitable<bool> waitAtMost(SteadyDuration limit, asio::awaitable<void> body) {
    Executor ex = co_await asio::this_coro::executor;
    auto race = std::make_shared<Race>(makeSerialQueue(ex));
    // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
    auto start = [race, ex, limit](auto handler, asio::awaitable<void> b) {
        // Once the timer runs the caller may resume on another thread and free this
        // initiation object, so only locals are used from here on.
        auto r = race;
        auto e = ex;
        r->caller = detail::makeResumer(std::move(handler), e);
        r->timer.expires_after(limit);
        r->timer.async_wait([r](std::error_code) { r->settle(false, nullptr); });
        asio::co_spawn(e, std::move(b), asio::bind_executor(r->timer.get_executor(), [r](std::exception_ptr err) {
                           r->settle(true, err);
                           r->timer.cancel();
                       }));
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(start, asio::use_awaitable, std::move(body));
    bool inTime = false;
    std::exception_ptr error;
    {
        std::lock_guard lock(race->mutex);
        inTime = race->inTime;
        error = race->error;
    }
    if (inTime && error) std::rethrow_exception(error);
    co_return inTime;
}

}  // namespace orvo
