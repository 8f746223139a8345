/*
 * Checks two ways of running work in order: a MainExecutor, on its own thread after start() or on
 * the caller's inside run(), and a queue over a four-thread WorkerPool. Posted items write to
 * plain vectors without a lock, relying on that serialisation, and a promise set by the last item
 * tells the test when to read.
 */
#include "hostkit/core/executor.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvo {
namespace {

TEST(MainExecutor, RunsPostedWorkInOrderOnItsOwnThread) {
    MainExecutor main;
    main.start();
    std::vector<int> seen;  // touched only on the main executor
    std::promise<std::thread::id> ranOn;
    std::vector<std::thread> posters;
    for (int t = 0; t < 2; ++t) {
        posters.emplace_back([&, t] {
            // The value carries poster and index: 1042 is poster 1's item 42, split again by / and
            // % below.
            for (int i = 0; i < 100; ++i) main.post([&seen, t, i] { seen.push_back(t * 1000 + i); });
        });
    }
    // Joining first puts the next item behind all 200.
    for (auto& p : posters) p.join();
    main.post([&] { ranOn.set_value(std::this_thread::get_id()); });
    auto id = ranOn.get_future().get();
    EXPECT_NE(id, std::this_thread::get_id());
    main.stop();
    main.join();
    ASSERT_EQ(seen.size(), 200u);
    // Each poster's items keep their order.
    int last[2] = {-1, -1};
    for (int v : seen) {
        int t = v / 1000, i = v % 1000;
        // Strictly greater, so a repeated item fails too.
        EXPECT_GT(i, last[t]);
        last[t] = i;
    }
}

TEST(MainExecutor, HeadlessRunsOnTheCallersThreadUntilStopped) {
    MainExecutor main;
    std::thread::id ranOn;
    bool wasCurrent = false;
    // Posted before run(), whose loop this item ends from inside.
    main.post([&] {
        ranOn = std::this_thread::get_id();
        wasCurrent = main.isCurrentThread();
        main.stop();
    });
    main.run();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(wasCurrent);
    EXPECT_FALSE(main.isCurrentThread());
}

TEST(SerialQueue, RunsOneItemAtATimeInPostingOrder) {
    WorkerPool pool(4);
    auto queue = pool.makeQueue();
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<int> order;  // guarded by the queue alone
    std::promise<void> finished;
    constexpr int n = 2000;
    for (int i = 0; i < n; ++i) {
        asio::post(queue, [&, i] {
            // fetch_add returns the count before it: nonzero means another item is still inside.
            if (inside.fetch_add(1) != 0) overlapped = true;
            order.push_back(i);
            inside.fetch_sub(1);
            if (i == n - 1) finished.set_value();
        });
    }
    finished.get_future().get();
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(order.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) ASSERT_EQ(order[i], i);
}

}  // namespace
}  // namespace orvo
