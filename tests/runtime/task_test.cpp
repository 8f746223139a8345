#include "runtime/task.h"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

namespace orvo {
namespace {

using namespace std::chrono_literals;

// Long enough that a test waiting for it would plainly hang; no passing test waits for it.
constexpr auto forever = 1h;

// Runs `a` on `io` until the context has no work left and returns its value.
template <typename T>
T runToEnd(asio::io_context& io, asio::awaitable<T> a) {
    auto f = asio::co_spawn(io, std::move(a), asio::use_future);
    io.run();
    return f.get();
}

// Runs the context for at most `d`; true when it ran out of work (nothing left pending).
bool drains(asio::io_context& io, std::chrono::milliseconds d = 5s) {
    io.restart();
    io.run_for(d);
    return io.stopped();
}

TEST(Task, JoinGivesTheValueToEveryJoinerBeforeAndAfterTheEnd) {
    asio::io_context io;
    auto task = Task<int>::spawn(io.get_executor(), []() -> asio::awaitable<int> {
        co_await sleepFor(1ms);
        co_return 42;
    });
    int early = runToEnd(io, task.join());
    EXPECT_TRUE(task.done());
    io.restart();
    int late = runToEnd(io, task.join());
    EXPECT_EQ(early, 42);
    EXPECT_EQ(late, 42);
}

TEST(Task, JoinRethrowsTheTasksException) {
    asio::io_context io;
    auto task = Task<>::spawn(io.get_executor(), []() -> asio::awaitable<void> {
        co_await sleepFor(1ms);
        throw std::runtime_error("boom");
    });
    EXPECT_THROW(runToEnd(io, task.join()), std::runtime_error);
}

TEST(Task, JoinResumesOnTheJoinersExecutor) {
    WorkerPool pool(2);
    auto queue = pool.makeQueue();
    MainExecutor main;
    main.start();
    auto task = Task<int>::spawn(queue, []() -> asio::awaitable<int> { co_return 7; });
    auto resumedOnMain = asio::co_spawn(
        main.executor(),
        [&]() -> asio::awaitable<bool> {
            int v = co_await task.join();
            co_return v == 7 && main.isCurrentThread();
        },
        asio::use_future);
    EXPECT_TRUE(resumedOnMain.get());
}

TEST(Task, CancelEndsASleepEarlyWithoutAnError) {
    asio::io_context io;
    std::atomic<bool> sleeping{false};
    auto task = Task<std::string>::spawn(io.get_executor(), [&]() -> asio::awaitable<std::string> {
        sleeping = true;
        bool slept = co_await sleepFor(forever);
        // Clean-up after the cancel still runs, and later sleeps return at once.
        bool again = co_await sleepFor(forever);
        co_return std::string(slept ? "slept" : "woken") + (again ? " slept" : " woken");
    });
    asio::steady_timer poke(io, 1ms);
    poke.async_wait([&](std::error_code) { task.cancel(); });
    EXPECT_EQ(runToEnd(io, task.join()), "woken woken");
}

TEST(Task, SleepRunsItsFullTimeWhenNotCancelledAndCancelAfterTheEndIsHarmless) {
    asio::io_context io;
    auto task = Task<bool>::spawn(io.get_executor(), []() -> asio::awaitable<bool> { co_return co_await sleepFor(2ms); });
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(runToEnd(io, task.join()));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2ms);
    task.cancel();
    EXPECT_TRUE(drains(io));
}

TEST(Task, CancelReachesASleepInANestedCoroutine) {
    asio::io_context io;
    auto inner = []() -> asio::awaitable<bool> { co_return co_await sleepFor(forever); };
    auto task = Task<bool>::spawn(io.get_executor(), [&]() -> asio::awaitable<bool> { co_return co_await inner(); });
    asio::post(io, [&] { task.cancel(); });
    EXPECT_FALSE(runToEnd(io, task.join()));
}

// waitAtMost

TEST(WaitAtMost, BodyInTimeReturnsTrueAndLeavesNoSleeperBehind) {
    asio::io_context io;
    bool ran = false;
    bool inTime = runToEnd(io, waitAtMost(forever, [&]() -> asio::awaitable<void> {
        co_await sleepFor(1ms);
        ran = true;
    }));
    // runToEnd returned, so the hour-long deadline did not keep the context busy.
    EXPECT_TRUE(inTime);
    EXPECT_TRUE(ran);
}

TEST(WaitAtMost, LateBodyReturnsFalseAndRunsOnToItsEnd) {
    asio::io_context io;
    asio::steady_timer gate(io, std::chrono::steady_clock::time_point::max());
    bool finished = false;
    bool returnedBeforeBody = false;
    auto caller = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<bool> {
            bool inTime = co_await waitAtMost(5ms, [&]() -> asio::awaitable<void> {
                std::error_code ec;
                co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                finished = true;
            });
            returnedBeforeBody = !finished;
            gate.cancel();  // only now let the body go on
            co_return inTime;
        },
        asio::use_future);
    EXPECT_TRUE(drains(io));
    EXPECT_FALSE(caller.get());
    EXPECT_TRUE(returnedBeforeBody);
    EXPECT_TRUE(finished);
}

TEST(WaitAtMost, ExceptionOfABodyInTimeReachesTheCaller) {
    asio::io_context io;
    EXPECT_THROW(runToEnd(io, waitAtMost(forever, []() -> asio::awaitable<void> {
                     co_await sleepFor(1ms);
                     throw std::runtime_error("stop failed");
                 })),
                 std::runtime_error);
}

TEST(WaitAtMost, TheCallersCancellationDoesNotReachTheBody) {
    asio::io_context io;
    bool bodySlept = false;
    auto task = Task<bool>::spawn(io.get_executor(), [&]() -> asio::awaitable<bool> {
        co_return co_await waitAtMost(forever, [&]() -> asio::awaitable<void> { bodySlept = co_await sleepFor(5ms); });
    });
    asio::post(io, [&] { task.cancel(); });
    EXPECT_TRUE(runToEnd(io, task.join()));
    EXPECT_TRUE(bodySlept);
}

// The runtime's own handlers must neither leak nor drop a body's owned captures.
TEST(WaitAtMost, OwnedCapturesAreReleasedExactlyOnce) {
    asio::io_context io;
    auto token = std::make_shared<int>(0);
    auto task = Task<>::spawn(io.get_executor(), [token]() -> asio::awaitable<void> {
        auto body = [token]() -> asio::awaitable<void> { co_await sleepFor(1ms); };
        co_await waitAtMost(forever, std::move(body));
        auto late = [token]() -> asio::awaitable<void> { co_await sleepFor(3ms); };
        co_await waitAtMost(1ms, std::move(late));
    });
    runToEnd(io, task.join());
    EXPECT_EQ(token.use_count(), 1);
}

// Body and deadline end at about the same moment on a pool with several threads: every
// caller is resumed exactly once, and every body still completes.
TEST(WaitAtMost, CallerResumesExactlyOnceWhenBodyAndDeadlineRace) {
    constexpr int calls = 300;
    WorkerPool pool(4);
    std::atomic<int> resumed{0}, bodies{0}, inTime{0};
    std::vector<std::atomic<int>> perCall(calls);
    std::promise<void> allBodies;
    std::promise<void> allResumed;
    for (int i = 0; i < calls; ++i) {
        asio::co_spawn(
            pool.executor(),
            [&, i]() -> asio::awaitable<void> {
                auto limit = std::chrono::microseconds(200 + (i % 7) * 50);
                bool ok = co_await waitAtMost(limit, [&, i]() -> asio::awaitable<void> {
                    co_await sleepFor(std::chrono::microseconds(200 + (i % 5) * 60));
                    if (bodies.fetch_add(1) + 1 == calls) allBodies.set_value();
                });
                if (ok) ++inTime;
                perCall[i].fetch_add(1);
                if (resumed.fetch_add(1) + 1 == calls) allResumed.set_value();
            },
            asio::detached);
    }
    allResumed.get_future().get();
    allBodies.get_future().get();
    pool.join();
    for (int i = 0; i < calls; ++i) ASSERT_EQ(perCall[i].load(), 1) << "call " << i;
    EXPECT_EQ(bodies.load(), calls);
}

}  // namespace
}  // namespace orvo
