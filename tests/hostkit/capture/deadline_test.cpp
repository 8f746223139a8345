/*
 * Runs Deadline::run on an io_context served by its own thread, while the test thread blocks on a
 * future for each result. Bodies that return, throw and overrun the limit are tried in turn on the
 * same context.
 */
#include "hostkit/capture/deadline.h"

#include <atomic>
#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

namespace orvo {
namespace {

using namespace std::chrono_literals;

// Lambdas are named before they are awaited: g++ 12 destroys awaited temporaries twice.
TEST(Deadline, GivesTheBodysValueOrErrorInTimeAndTimedOutOtherwise) {
    asio::io_context io;
    // Without the guard io.run() would return as soon as it found nothing to do, and later
    // coroutines would never run.
    auto work = asio::make_work_guard(io);
    std::thread thread([&] { io.run(); });
    // get() blocks the caller and rethrows what the coroutine threw, so call this off the io
    // thread, which must stay free to run the body.
    auto run = [&](auto body) { return asio::co_spawn(io, std::move(body), asio::use_future).get(); };

    EXPECT_EQ(run([]() -> asio::awaitable<int> {
                  auto body = []() -> asio::awaitable<int> {
                      co_await sleepFor(1ms);
                      co_return 7;
                  };
                  co_return co_await Deadline::run(5s, std::move(body));
              }),
              7);

    EXPECT_THROW(run([]() -> asio::awaitable<int> {
                     auto body = []() -> asio::awaitable<int> {
                         co_await sleepFor(1ms);
                         throw std::runtime_error("refused");
                     };
                     co_return co_await Deadline::run(5s, std::move(body));
                 }),
                 std::runtime_error);

    // Late: the caller goes on with timedOut while the body runs on to its end.
    auto late = std::make_shared<std::atomic<bool>>(false);
    try {
        run([late]() -> asio::awaitable<int> {
            auto body = [late]() -> asio::awaitable<int> {
                co_await sleepFor(200ms);
                late->store(true);
                co_return 1;
            };
            co_return co_await Deadline::run(20ms, std::move(body));
        });
        ADD_FAILURE() << "no time-out";
    } catch (const CaptureFailure& f) {
        EXPECT_EQ(f, CaptureFailure::timedOut());
    }
    // The limit ends the wait after about 20 ms of the body's 200; a run that waited for its body
    // would find the flag set.
    EXPECT_FALSE(late->load());
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!late->load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(late->load());

    // Lets io.run() return once its work is done; join would wait forever with the guard still
    // held.
    work.reset();
    thread.join();
}

}  // namespace
}  // namespace orvo
