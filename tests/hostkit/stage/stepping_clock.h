#pragma once
// A monotonic clock for the stage tests: time moves only when the code under test
// sleeps (each sleep passes at once) or the test says so.
#include <functional>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "hostkit/stage/display_mode_keeper.h"
#include "runtime/task.h"

namespace orvo::test {

class SteppingClock : public MonotonicClock {
public:
    time_point now() override { return now_; }
    asio::awaitable<bool> sleep(SteadyDuration d) override {
        now_ += d;
        ++sleeps;
        if (onSleep) onSleep();
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        co_return !co_await cancelled();  // as sleepFor: false once the task is cancelled
    }
    void advance(SteadyDuration d) { now_ += d; }
    // Time passed since the clock was made.
    SteadyDuration elapsed() const { return now_ - start; }

    std::function<void()> onSleep;
    int sleeps = 0;

private:
    static constexpr time_point start = time_point(std::chrono::hours(1));
    time_point now_ = start;
};

}  // namespace orvo::test
