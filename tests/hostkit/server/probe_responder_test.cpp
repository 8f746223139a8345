// The probe against real secure connections over loopback.
#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "hostkit/server/probe_responder.h"
#include "protocol/wire/control.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// One probe connection: the host's end handed to the responder, the tablet's end read
// by the test. The tablet reads the socket only up to `unreadLimit` bytes ahead of the
// test, so a test that stops reading makes the host's send queue fill.
struct ProbePair {
    std::shared_ptr<SecureConnection> host;
    std::shared_ptr<SecureConnection> tablet;
};

// The active count is reached through a static call, so all tests in the process share it and each
// must start and end with it at zero. A test opens connections with connectPair, hands the host
// end over with serve and reads the tablet end with next.
class ProbeTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(ProbeResponder::active().load(), 0); }
    void TearDown() override {
        for (auto& p : pairs) {
            p.tablet->close();
            p.host->close();
        }
        // Every probe gives its count back once its connection has ended.
        auto deadline = std::chrono::steady_clock::now() + 5s;
        // The count drops on the pool's threads some time after close returns, so it is polled
        // here, and the deadline bounds the loop if a probe never ends.
        while (ProbeResponder::active().load() != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(ProbeResponder::active().load(), 0);
        // join waits for the work still outstanding on the pool, so it comes after the closes that
        // let pending reads finish.
        pool.join();
    }

    ProbePair connectPair(std::size_t tabletUnreadLimit = 64u << 20) {
        // The acceptor already listens when its constructor returns, so the tablet can connect
        // before the other thread reaches accept. Port 0 makes the system choose one, which is
        // read back from local_endpoint.
        tcp::acceptor acceptor(pool, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        auto endpoint = acceptor.local_endpoint();
        // Each side of the handshake waits for the other, so the host side runs on a thread of its
        // own while this thread waits for the tablet side.
        auto hostSide = std::async(std::launch::async, [&] {
            tcp::socket socket(pool);
            acceptor.accept(socket);
            return asio::co_spawn(pool, SecureConnection::accept(std::move(socket), hostIdentity, 5s),
                                  asio::use_future)
                .get();
        });
        SecureConnection::Options options;
        options.unreadLimit = tabletUnreadLimit;
        auto tablet =
            asio::co_spawn(pool, SecureConnection::connect(pool.get_executor(), endpoint, tabletIdentity, 5s, options),
                           asio::use_future)
                .get();
        ProbePair pair{hostSide.get(), tablet};
        pairs.push_back(pair);
        return pair;
    }

    // The next message on the tablet's end, or nothing at its end or after the limit.
    std::optional<Message> next(const std::shared_ptr<SecureConnection>& c, std::chrono::milliseconds limit = 5s) {
        // The coroutine holds its own reference to the connection, so a read that outlasts this
        // function still has a live object.
        auto f = asio::co_spawn(
            pool, [c]() -> asio::awaitable<std::optional<Message>> { co_return co_await c->messages().next(); },
            asio::use_future);
        // A timeout is recorded as a failure because callers that expect no message check only for
        // an empty result, which a stuck connection would otherwise satisfy. close then lets the
        // pending read end.
        if (f.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "no message within the limit";
            c->close();
            return std::nullopt;
        }
        try {
            return f.get();
        } catch (...) {
            return std::nullopt;
        }
    }

    // The timings are passed as they stand at this call, so a test changes them before serving.
    void serve(const ProbePair& p, std::uint32_t id = 1, std::uint64_t time = 2) {
        ProbeResponder::serve(p.host, id, time, pool.get_executor(), timings);
    }

    asio::thread_pool pool{4};
    Identity hostIdentity{X25519PrivateKey::generate()};
    Identity tabletIdentity{X25519PrivateKey::generate()};
    ProbeTimings timings;
    std::vector<ProbePair> pairs;
};

// The pointer leads into the message passed in, so use it only while that message lives. Null
// means no message, a message that is not a control message, or another kind of control message.
const Control::Pong* pongOf(const std::optional<Message>& m) {
    return m && m->control() ? m->control()->get<Control::Case::pong>() : nullptr;
}

TEST_F(ProbeTest, PongsEchoIdAndClientTimeIncludingTheirLargestValues) {
    constexpr auto maxId = std::numeric_limits<std::uint32_t>::max();
    constexpr auto maxTime = std::numeric_limits<std::uint64_t>::max();
    auto p = connectPair();
    serve(p, maxId, maxTime);
    auto first = next(p.tablet);
    ASSERT_TRUE(pongOf(first));
    EXPECT_EQ(pongOf(first)->id, maxId);
    EXPECT_EQ(pongOf(first)->clientTime, maxTime);

    p.tablet->send(Message(Control::ping(7, 9)));
    auto second = next(p.tablet);
    ASSERT_TRUE(pongOf(second));
    EXPECT_EQ(pongOf(second)->id, 7u);
    EXPECT_EQ(pongOf(second)->clientTime, 9u);
    EXPECT_GE(pongOf(second)->hostTime, pongOf(first)->hostTime);
}

TEST_F(ProbeTest, EightAtOnceAreServedAndANinthIsClosedWithoutAPong) {
    std::vector<ProbePair> served;
    for (int i = 0; i < ProbeResponder::maxActive; ++i) {
        served.push_back(connectPair());
        serve(served.back());
        // Waiting for each pong makes sure the probe is being served before the next one arrives,
        // so the ninth meets a full count.
        ASSERT_TRUE(pongOf(next(served.back().tablet)));
    }
    auto ninth = connectPair();
    serve(ninth);
    EXPECT_FALSE(next(ninth.tablet).has_value()) << "the ninth probe was answered";
    EXPECT_EQ(ProbeResponder::active().load(), ProbeResponder::maxActive);

    // One ends: a new probe is counted again.
    served.front().tablet->close();
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (ProbeResponder::active().load() == ProbeResponder::maxActive && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    auto again = connectPair();
    serve(again);
    EXPECT_TRUE(pongOf(next(again.tablet)));
}

TEST_F(ProbeTest, ASilentProbeIsClosedAtItsLifetime) {
    timings.lifetime = 300ms;
    auto p = connectPair();
    auto started = std::chrono::steady_clock::now();
    serve(p);
    ASSERT_TRUE(pongOf(next(p.tablet)));
    EXPECT_FALSE(next(p.tablet).has_value());
    // The clock starts before serve, so the whole 300 ms lifetime falls inside the measured span;
    // 250 ms leaves 50 ms of slack.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
}

TEST_F(ProbeTest, ASpeedTestOfNoTimeSendsOnlyItsEnd) {
    for (std::int64_t ms : {0, -5}) {
        SCOPED_TRACE(ms);
        auto p = connectPair();
        serve(p);
        ASSERT_TRUE(pongOf(next(p.tablet)));
        p.tablet->send(Message(Control::speedTest(ms)));
        // The first message after the request must already be the end; a filler here would have no
        // control part and fail the next line.
        auto m = next(p.tablet);
        ASSERT_TRUE(m && m->control());
        EXPECT_EQ(m->control()->kind(), Control::Case::speedTestDone);
    }
}

TEST_F(ProbeTest, APingDuringASpeedTestIsAnsweredAfterItsEnd) {
    auto p = connectPair();
    serve(p);
    ASSERT_TRUE(pongOf(next(p.tablet)));
    p.tablet->send(Message(Control::speedTest(200)));
    // Sent before any filler is read, so the ping can arrive while the speed test still runs.
    p.tablet->send(Message(Control::ping(5, 6)));
    std::size_t fillerBytes = 0;
    std::optional<Message> m;
    while ((m = next(p.tablet)) && m->filler()) fillerBytes += m->filler()->bytes.size();
    ASSERT_TRUE(m && m->control());
    EXPECT_EQ(m->control()->kind(), Control::Case::speedTestDone);
    EXPECT_GT(fillerBytes, 0u);
    EXPECT_EQ(fillerBytes % ProbeResponder::fillerSize, 0u);
    auto pong = next(p.tablet);
    ASSERT_TRUE(pongOf(pong));
    EXPECT_EQ(pongOf(pong)->id, 5u);
}

TEST_F(ProbeTest, TheSpeedTestNeverSendsWhileTheQueueIsFull) {
    // The tablet reads only 256 KiB ahead, so the host's queue fills and stays full.
    auto p = connectPair(256u << 10);
    serve(p);
    ASSERT_TRUE(pongOf(next(p.tablet)));
    p.tablet->send(Message(Control::speedTest(400)));
    std::int64_t most = 0;
    // Nothing calls next during these 400 ms, the length of the speed test, so the host's queue
    // can drain only into the tablet's limited read-ahead.
    auto until = std::chrono::steady_clock::now() + 400ms;
    while (std::chrono::steady_clock::now() < until) {
        most = std::max(most, p.host->queuedBytes());
        std::this_thread::sleep_for(100us);
    }
    // At most one filler message (in its records) beyond the limit.
    EXPECT_LE(most, ProbeResponder::queuedLimit + std::int64_t(ProbeResponder::fillerSize) + 256);
    EXPECT_GT(most, ProbeResponder::queuedLimit / 2) << "the queue never filled; the test tested nothing";
}

TEST_F(ProbeTest, AnyOtherMessageEndsTheProbe) {
    auto p = connectPair();
    serve(p);
    ASSERT_TRUE(pongOf(next(p.tablet)));
    p.tablet->send(Message(Control::resume()));
    EXPECT_FALSE(next(p.tablet).has_value());
}

}  // namespace
}  // namespace orvo
