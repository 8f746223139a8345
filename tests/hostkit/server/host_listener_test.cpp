/*
 * Drives HostListener over real loopback connections: which port and address families it serves,
 * how it fails, how it stops and how it outlasts a lack of descriptors. ListenerRig supplies the
 * executors and turns the listener's callbacks into promises and mutex-guarded lists, which the
 * test thread waits on. A case creates the listener, starts it with the rig's handlers, takes the
 * port from the ready promise and then connects. The ready port has to be awaited first, since the
 * cases ask for port 0 and the system chooses one.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <future>
#include <mutex>
#include <vector>

#include <asio/connect.hpp>

#include "hostkit/server/host_listener.h"
#include "runtime/executor.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// The listener on a main executor of its own, with its events collected.
struct ListenerRig {
    MainExecutor main;
    IoPool io{2};
    std::mutex mutex;
    std::vector<std::string> events;
    std::vector<std::shared_ptr<tcp::socket>> accepted;
    std::promise<std::uint16_t> ready;
    // A promise can be set only once, so a listener that reported its cancellation twice would
    // make the handler throw.
    std::promise<void> cancelled;

    ListenerRig() { main.start(); }
    // The handlers use the members of this rig, so the main thread has to be finished before those
    // are destroyed.
    ~ListenerRig() {
        main.stop();
        main.join();
    }

    HostListenerEvents handlers() {
        HostListenerEvents e;
        e.ready = [this](std::uint16_t port) { ready.set_value(port); };
        e.failed = [this](std::string text) {
            std::lock_guard lock(mutex);
            events.push_back("failed " + text);
        };
        e.cancelled = [this] { cancelled.set_value(); };
        e.accepted = [this](tcp::socket s) {
            std::lock_guard lock(mutex);
            accepted.push_back(std::make_shared<tcp::socket>(std::move(s)));
        };
        return e;
    }

    std::size_t acceptedCount() {
        std::lock_guard lock(mutex);
        return accepted.size();
    }

    // Waits for at least n sockets, not exactly n, and gives up with false after the limit.
    bool waitAccepted(std::size_t n, std::chrono::milliseconds limit = 5s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (acceptedCount() < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
};

// True means only that the system completed the connection. This can happen before the listener
// has accepted it, so the cases wait on waitAccepted as well. The socket closes on return.
bool connects(const asio::ip::address& address, std::uint16_t port) {
    asio::io_context io;
    tcp::socket s(io);
    std::error_code ec;
    s.connect(tcp::endpoint(address, port), ec);
    return !ec;
}

TEST(HostListener, PortZeroReportsTheChosenPortAndAcceptsBothFamilies) {
    ListenerRig rig;
    auto listener = HostListener::create(rig.main.executor(), rig.io.executors(), 0, false, {}, 10ms);
    listener->start(rig.handlers());
    auto future = rig.ready.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    std::uint16_t port = future.get();
    EXPECT_NE(port, 0);
    EXPECT_EQ(port, listener->port());

    EXPECT_TRUE(connects(asio::ip::make_address("127.0.0.1"), port));
    EXPECT_TRUE(connects(asio::ip::make_address("::1"), port));
    EXPECT_TRUE(rig.waitAccepted(2));
    // Accepted sockets live on the I/O pool's contexts, taken in turn, not on the main executor.
    EXPECT_FALSE(rig.accepted[0]->get_executor() == rig.main.executor());
    EXPECT_FALSE(rig.accepted[0]->get_executor() == rig.accepted[1]->get_executor());
    listener->cancel();
}

TEST(HostListener, LoopbackOnlyListensOn127001Alone) {
    ListenerRig rig;
    auto listener = HostListener::create(rig.main.executor(), rig.io.executors(), 0, true, {}, 10ms);
    listener->start(rig.handlers());
    auto port = rig.ready.get_future().get();
    EXPECT_TRUE(connects(asio::ip::make_address("127.0.0.1"), port));
    EXPECT_FALSE(connects(asio::ip::make_address("::1"), port));
    EXPECT_TRUE(rig.waitAccepted(1));
    listener->cancel();
}

TEST(HostListener, APortInUseFailsAtCreation) {
    ListenerRig rig;
    asio::io_context io;
    tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::uint16_t port = taken.local_endpoint().port();
    for (bool loopbackOnly : {true, false}) {
        SCOPED_TRACE(loopbackOnly);
        try {
            HostListener::create(rig.main.executor(), rig.io.executors(), port, loopbackOnly, {}, 10ms);
            ADD_FAILURE() << "a second listener on a taken port";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), EADDRINUSE) << e.what();
        }
    }
}

TEST(HostListener, CancelReportsCancelledAndStopsAccepting) {
    ListenerRig rig;
    auto listener = HostListener::create(rig.main.executor(), rig.io.executors(), 0, true, {}, 10ms);
    listener->start(rig.handlers());
    auto port = rig.ready.get_future().get();
    listener->cancel();
    // Cancelling twice is allowed and must still lead to a single report.
    listener->cancel();
    ASSERT_EQ(rig.cancelled.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(connects(asio::ip::make_address("127.0.0.1"), port));
    EXPECT_EQ(rig.acceptedCount(), 0u);
}

TEST(HostListener, RunningOutOfDescriptorsIsRetriedNotFatal) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers read memory through a pipe of their own when they check a type, and
    // this test leaves the process no descriptor for it: they report every object as bad.
    GTEST_SKIP() << "needs every descriptor of the process, which the sanitizers need too";
#endif
    ListenerRig rig;
    auto listener = HostListener::create(rig.main.executor(), rig.io.executors(), 0, true, {}, 20ms);
    listener->start(rig.handlers());
    auto port = rig.ready.get_future().get();
    // One connection first, so that everything the contexts make at their first use exists.
    ASSERT_TRUE(connects(asio::ip::make_address("127.0.0.1"), port));
    ASSERT_TRUE(rig.waitAccepted(1));

    asio::io_context io;
    tcp::socket client(io);
    // Opened while descriptors are still to be had, because the connect below happens when none is
    // left.
    client.open(tcp::v4());
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // No descriptor is left for the accepted socket.
    int highest = ::dup(0);
    ASSERT_GE(highest, 0);
    ::close(highest);
    rlimit tight = saved;
    // The limit is one above the highest usable number, and dup returned the lowest free one. If 0
    // to 20 are open, it gives 21, and a limit of 21 leaves nothing free.
    tight.rlim_cur = static_cast<rlim_t>(highest);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    // Succeeds without a descriptor for the other end: the system holds the connection in the
    // listen queue until it is accepted.
    client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    std::this_thread::sleep_for(100ms);
    std::size_t whileTight = rig.acceptedCount();
    // Restored before the checks, so that a failing one does not leave the process without
    // descriptors.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_EQ(whileTight, 1u);
    // The client does not connect again; the queued connection itself must be picked up once
    // descriptors are back.
    EXPECT_TRUE(rig.waitAccepted(2));
    std::lock_guard lock(rig.mutex);
    // Only the failed handler fills events, so an empty list means that the shortage was not
    // reported as a failure.
    EXPECT_TRUE(rig.events.empty()) << rig.events.front();
    listener->cancel();
}

}  // namespace
}  // namespace orvo
