#include "runtime/executor.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <set>

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "protocol/secure/identity.h"
#include "protocol/secure/secure_connection.h"
#include "protocol/wire/message.h"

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
            for (int i = 0; i < 100; ++i) main.post([&seen, t, i] { seen.push_back(t * 1000 + i); });
        });
    }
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
        EXPECT_GT(i, last[t]);
        last[t] = i;
    }
}

TEST(MainExecutor, HeadlessRunsOnTheCallersThreadUntilStopped) {
    MainExecutor main;
    std::thread::id ranOn;
    bool wasCurrent = false;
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

// The thread that runs `f` posted to `executor`.
std::thread::id threadOf(const Executor& executor, const IoExecutors& io, bool* onIo = nullptr) {
    std::promise<std::pair<std::thread::id, bool>> ran;
    asio::post(executor, [&] { ran.set_value({std::this_thread::get_id(), io.runningInThisThread()}); });
    auto [id, isIo] = ran.get_future().get();
    if (onIo) *onIo = isIo;
    return id;
}

TEST(IoPool, AConnectionsCompletionsAndQueueRunOnOneIoThreadAndComputeNeverDoes) {
    IoPool io(2);
    WorkerPool compute(2);
    std::set<std::thread::id> ioThreads;
    for (std::size_t i = 0; i < io.executors().size(); ++i) ioThreads.insert(threadOf(io.next(), io.executors()));
    EXPECT_EQ(ioThreads.size(), 2u) << "one thread per context";

    using asio::ip::tcp;
    tcp::acceptor acceptor(io.next(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    Identity hostId(X25519PrivateKey::generate()), tabletId(X25519PrivateKey::generate());
    auto accepted = asio::co_spawn(
        acceptor.get_executor(),
        [&]() -> asio::awaitable<std::shared_ptr<SecureConnection>> {
            auto socket = co_await acceptor.async_accept(io.next(), asio::use_awaitable);
            co_return co_await SecureConnection::accept(std::move(socket), hostId, std::chrono::seconds(10));
        },
        asio::use_future);
    const Executor tabletSide = io.next();
    auto tablet = asio::co_spawn(tabletSide,
                                 SecureConnection::connect(tabletSide, acceptor.local_endpoint(), tabletId,
                                                           std::chrono::seconds(10)),
                                 asio::use_future)
                      .get();
    auto host = accepted.get();

    bool onIo = false;
    const std::thread::id owner = threadOf(host->executor(), io.executors(), &onIo);
    EXPECT_TRUE(onIo);
    EXPECT_TRUE(ioThreads.count(owner));

    // A reader on the connection's queue continues where each message was received.
    constexpr int messages = 50;
    auto received = asio::co_spawn(
        host->executor(),
        [&]() -> asio::awaitable<std::set<std::thread::id>> {
            std::set<std::thread::id> seen;
            for (int i = 0; i < messages; ++i) {
                auto m = co_await host->messages().next();
                if (!m) break;
                seen.insert(std::this_thread::get_id());
            }
            co_return seen;
        },
        asio::use_future);
    for (int i = 0; i < messages; ++i)
        tablet->send(Message(Message::Filler{Bytes(i % 2 ? 1u << 20 : 8u, 1)}));
    EXPECT_EQ(received.get(), std::set<std::thread::id>{owner});
    EXPECT_EQ(threadOf(host->executor(), io.executors()), owner);

    for (int i = 0; i < 20; ++i) {
        bool computeOnIo = true;
        EXPECT_FALSE(ioThreads.count(threadOf(compute.executor(), io.executors(), &computeOnIo)));
        EXPECT_FALSE(computeOnIo);
    }
    tablet->close();
    host->close();
}

}  // namespace
}  // namespace orvo
