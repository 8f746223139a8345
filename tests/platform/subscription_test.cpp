#include "platform/subscription.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

namespace orvo::platform {
namespace {

TEST(SubscriberList, PostsToEachSubscribersExecutorAndStopsAtReset) {
    asio::io_context first, second;
    SubscriberList<int> list;
    std::vector<int> a, b;
    auto subA = list.add(first.get_executor(), [&](int v) { a.push_back(v); });
    auto subB = list.add(second.get_executor(), [&](int v) { b.push_back(v); });

    list.notify(1);
    EXPECT_TRUE(a.empty());  // nothing runs on the notifying thread
    first.poll();
    second.poll();
    EXPECT_EQ(a, std::vector<int>{1});
    EXPECT_EQ(b, std::vector<int>{1});

    // Posted but not yet run when the subscription ends: dropped.
    list.notify(2);
    subA.reset();
    first.restart();
    second.restart();
    first.poll();
    second.poll();
    EXPECT_EQ(a, std::vector<int>{1});
    EXPECT_EQ(b, (std::vector<int>{1, 2}));

    subB = Subscription();
    EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace orvo::platform
