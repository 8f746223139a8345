// Secure connections on loopback against plain TCP on the same machine in the same run:
// throughput of 1 MiB messages (also against raw AES-256-GCM sealing and opening the
// same bytes on one core: the cipher's cost alone), and the round trip of a small message. The round trip
// is also measured for a bare Asio echo on the connections' I/O pool (sockets on strands
// of its contexts, no record layer): what the executor alone costs, the floor for any
// connection on it. Readers wait on their connection's own queue, as the engine's do.
#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <thread>

#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "protocol/secure/identity.h"
#include "protocol/secure/secure_connection.h"
#include "protocol/wire/message.h"
#include "raw_gcm.h"
#include "runtime/executor.h"

namespace {

using namespace orvo;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t messageSize = 1u << 20;
constexpr int messagesPerBatch = 64;
constexpr int roundTripsPerBatch = 2000;
constexpr std::size_t smallMessage = 16;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A connected plain TCP socket pair with the same options as secure connections.
struct PlainPair {
    asio::io_context io;
    tcp::socket a{io}, b{io};
    PlainPair() {
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        a.connect(acceptor.local_endpoint());
        b = acceptor.accept();
        applyTcpParameters(a, SecureConnection::parameters());
        applyTcpParameters(b, SecureConnection::parameters());
    }
};

// Seconds for plain TCP to move one batch of 1 MiB writes.
double plainBatch(PlainPair& p) {
    static std::vector<std::uint8_t> out(messageSize, 0xab), in(messageSize);
    auto start = Clock::now();
    std::thread writer([&] {
        for (int i = 0; i < messagesPerBatch; ++i) asio::write(p.a, asio::buffer(out));
    });
    for (int i = 0; i < messagesPerBatch; ++i) asio::read(p.b, asio::buffer(in));
    writer.join();
    return seconds(Clock::now() - start);
}

// A plain TCP echo of small messages on a thread of its own, until the pinger closes.
struct PlainEcho {
    PlainPair p;
    std::thread echo{[this] {
        std::uint8_t buf[smallMessage];
        std::error_code ec;
        while (asio::read(p.b, asio::buffer(buf), ec) == sizeof buf) asio::write(p.b, asio::buffer(buf), ec);
    }};
    ~PlainEcho() {
        p.a.shutdown(tcp::socket::shutdown_send);
        echo.join();
    }
    double batch() {
        std::uint8_t buf[smallMessage] = {};
        auto start = Clock::now();
        for (int i = 0; i < roundTripsPerBatch; ++i) {
            asio::write(p.a, asio::buffer(buf));
            asio::read(p.a, asio::buffer(buf));
        }
        return seconds(Clock::now() - start);
    }
};

// The plain echo again, but on the I/O pool: each socket on a strand of the next context,
// reads awaited, replies handed to the socket at once as a connection's send does.
struct PoolEcho {
    PlainPair plain;
    tcp::socket a, b;
    std::future<void> echo;
    explicit PoolEcho(IoPool& pool)
        : a(asio::make_strand(pool.next()), tcp::v4(), plain.a.release()),
          b(asio::make_strand(pool.next()), tcp::v4(), plain.b.release()) {
        echo = asio::co_spawn(
            b.get_executor(),
            [this]() -> asio::awaitable<void> {
                std::uint8_t buf[smallMessage];
                for (;;) {
                    std::error_code ec;
                    auto read = b.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
                    const std::size_t n = co_await std::move(read);
                    if (ec) co_return;
                    ::send(b.native_handle(), buf, n, MSG_NOSIGNAL);
                }
            },
            asio::use_future);
    }
    ~PoolEcho() {
        a.shutdown(tcp::socket::shutdown_send);
        echo.get();
    }
    double batch() {
        auto start = Clock::now();
        asio::co_spawn(
            a.get_executor(),
            [this]() -> asio::awaitable<void> {
                std::uint8_t buf[smallMessage] = {};
                for (int i = 0; i < roundTripsPerBatch; ++i) {
                    ::send(a.native_handle(), buf, sizeof buf, MSG_NOSIGNAL);
                    auto read = asio::async_read(a, asio::buffer(buf), asio::use_awaitable);
                    co_await std::move(read);
                }
            },
            asio::use_future)
            .get();
        return seconds(Clock::now() - start);
    }
};

struct SecurePair {
    IoPool pool;
    std::shared_ptr<SecureConnection> a, b;
    SecurePair() {
        tcp::acceptor acceptor(pool.next(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        Identity ia(X25519PrivateKey::generate()), ib(X25519PrivateKey::generate());
        auto accepted = asio::co_spawn(
            acceptor.get_executor(),
            [&]() -> asio::awaitable<std::shared_ptr<SecureConnection>> {
                auto s = co_await acceptor.async_accept(pool.next(), asio::use_awaitable);
                co_return co_await SecureConnection::accept(std::move(s), ib, std::chrono::seconds(10));
            },
            asio::use_future);
        const Executor on = pool.next();
        a = asio::co_spawn(on,
                           SecureConnection::connect(on, acceptor.local_endpoint(), ia, std::chrono::seconds(10)),
                           asio::use_future)
                .get();
        b = accepted.get();
    }
    ~SecurePair() {
        a->close();
        b->close();
        pool.join();
    }
};

// Seconds for raw AES-256-GCM to seal and open one batch of 1 MiB messages on this thread.
double gcmBatch(bench::RawGcm& gcm) {
    static const Bytes plain(messageSize, 0xab);
    static Bytes sealed(messageSize + 16), opened(messageSize);
    auto start = Clock::now();
    for (int i = 0; i < messagesPerBatch; ++i) gcm.roundTrip(plain, sealed, opened);
    benchmark::DoNotOptimize(opened.data());
    return seconds(Clock::now() - start);
}

// Each iteration moves one batch through plain TCP, one through raw AES-GCM and one
// through the secure pair, so that all meet the same load on the machine.
void secureThroughput(benchmark::State& state) {
    SecurePair p;
    PlainPair plain;
    bench::RawGcm gcm(Bytes(32, 0x11));
    const Message message(Message::Filler{Bytes(messageSize - 1, 0xab)});
    double secure = 0, baseline = 0, cipher = 0;
    for (auto _ : state) {
        baseline += plainBatch(plain);
        cipher += gcmBatch(gcm);
        auto start = Clock::now();
        auto reader = asio::co_spawn(
            p.b->executor(),
            [&]() -> asio::awaitable<void> {
                for (int i = 0; i < messagesPerBatch; ++i) co_await p.b->messages().next();
            },
            asio::use_future);
        for (int i = 0; i < messagesPerBatch; ++i) {
            // Keep a few messages in flight, as a paced sender does.
            while (p.a->queuedBytes() > static_cast<std::int64_t>(8 * messageSize)) std::this_thread::yield();
            p.a->send(message);
        }
        reader.get();
        secure += seconds(Clock::now() - start);
    }
    const double bytes = static_cast<double>(state.iterations()) * messagesPerBatch * messageSize;
    state.counters["MiB_per_s"] = bytes / secure / (1 << 20);
    state.counters["plain_MiB_per_s"] = bytes / baseline / (1 << 20);
    state.counters["aes_gcm_MiB_per_s"] = bytes / cipher / (1 << 20);
    state.counters["vs_plain_tcp"] = baseline / secure;
    state.counters["vs_aes_gcm"] = cipher / secure;
}
BENCHMARK(secureThroughput)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void secureRoundTrip(benchmark::State& state) {
    SecurePair p;
    PlainEcho plain;
    PoolEcho pooled(p.pool);
    auto echo = asio::co_spawn(
        p.b->executor(),
        [&]() -> asio::awaitable<void> {
            while (auto m = co_await p.b->messages().next()) p.b->send(*m);
        },
        asio::use_future);
    const Message ping(Message::Filler{Bytes(smallMessage - 1, 1)});
    double secure = 0, baseline = 0, pool = 0;
    std::int64_t trips = 0;
    for (auto _ : state) {
        baseline += plain.batch();
        pool += pooled.batch();
        auto start = Clock::now();
        asio::co_spawn(
            p.a->executor(),
            [&]() -> asio::awaitable<void> {
                for (int i = 0; i < roundTripsPerBatch; ++i) {
                    p.a->send(ping);
                    co_await p.a->messages().next();
                }
            },
            asio::use_future)
            .get();
        secure += seconds(Clock::now() - start);
        trips += roundTripsPerBatch;
    }
    state.counters["us_per_round_trip"] = secure / static_cast<double>(trips) * 1e6;
    state.counters["plain_us_per_round_trip"] = baseline / static_cast<double>(trips) * 1e6;
    state.counters["vs_plain_tcp"] = secure / baseline;
    state.counters["pool_echo_vs_plain_tcp"] = pool / baseline;
    p.a->close();
    echo.get();
}
BENCHMARK(secureRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
