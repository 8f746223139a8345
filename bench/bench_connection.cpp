// Secure connections on loopback against plain TCP on the same machine in the same run:
// throughput of 1 MiB messages, and the round trip of a small message.
#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "protocol/secure/identity.h"
#include "protocol/secure/secure_connection.h"
#include "protocol/wire/message.h"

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

// Bytes per second of plain TCP moving `batches` batches of 1 MiB writes; best of three.
double plainThroughput() {
    static const double best = [] {
        double top = 0;
        for (int run = 0; run < 3; ++run) {
            PlainPair p;
            std::vector<std::uint8_t> out(messageSize, 0xab), in(messageSize);
            auto start = Clock::now();
            std::thread writer([&] {
                for (int i = 0; i < messagesPerBatch * 4; ++i) asio::write(p.a, asio::buffer(out));
            });
            for (int i = 0; i < messagesPerBatch * 4; ++i) asio::read(p.b, asio::buffer(in));
            writer.join();
            top = std::max(top, messageSize * messagesPerBatch * 4.0 / seconds(Clock::now() - start));
        }
        return top;
    }();
    return best;
}

// Seconds per round trip of a small message through a plain TCP echo; best of three.
double plainRoundTrip() {
    static const double best = [] {
        double top = 1e9;
        for (int run = 0; run < 3; ++run) {
            PlainPair p;
            std::thread echo([&] {
                std::uint8_t buf[smallMessage];
                for (int i = 0; i < roundTripsPerBatch; ++i) {
                    asio::read(p.b, asio::buffer(buf));
                    asio::write(p.b, asio::buffer(buf));
                }
            });
            std::uint8_t buf[smallMessage] = {};
            auto start = Clock::now();
            for (int i = 0; i < roundTripsPerBatch; ++i) {
                asio::write(p.a, asio::buffer(buf));
                asio::read(p.a, asio::buffer(buf));
            }
            top = std::min(top, seconds(Clock::now() - start) / roundTripsPerBatch);
            echo.join();
        }
        return top;
    }();
    return best;
}

struct SecurePair {
    asio::thread_pool pool{4};
    std::shared_ptr<SecureConnection> a, b;
    SecurePair() {
        tcp::acceptor acceptor(pool, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        Identity ia(X25519PrivateKey::generate()), ib(X25519PrivateKey::generate());
        auto accepted = asio::co_spawn(
            pool,
            [&]() -> asio::awaitable<std::shared_ptr<SecureConnection>> {
                auto s = co_await acceptor.async_accept(asio::use_awaitable);
                co_return co_await SecureConnection::accept(std::move(s), ib, std::chrono::seconds(10));
            },
            asio::use_future);
        a = asio::co_spawn(pool,
                           SecureConnection::connect(pool.get_executor(), acceptor.local_endpoint(), ia,
                                                     std::chrono::seconds(10)),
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

void secureThroughput(benchmark::State& state) {
    SecurePair p;
    const Message message(Message::Filler{Bytes(messageSize - 1, 0xab)});
    double total = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        auto reader = asio::co_spawn(
            p.pool,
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
        total += seconds(Clock::now() - start);
    }
    const double bytes = static_cast<double>(state.iterations()) * messagesPerBatch * messageSize;
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["vs_plain_tcp"] = (bytes / total) / plainThroughput();
}
BENCHMARK(secureThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

void secureRoundTrip(benchmark::State& state) {
    SecurePair p;
    auto echo = asio::co_spawn(
        p.pool,
        [&]() -> asio::awaitable<void> {
            while (auto m = co_await p.b->messages().next()) p.b->send(*m);
        },
        asio::use_future);
    const Message ping(Message::Filler{Bytes(smallMessage - 1, 1)});
    double total = 0;
    std::int64_t trips = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        asio::co_spawn(
            p.pool,
            [&]() -> asio::awaitable<void> {
                for (int i = 0; i < roundTripsPerBatch; ++i) {
                    p.a->send(ping);
                    co_await p.a->messages().next();
                }
            },
            asio::use_future)
            .get();
        total += seconds(Clock::now() - start);
        trips += roundTripsPerBatch;
    }
    state.counters["us_per_round_trip"] = total / static_cast<double>(trips) * 1e6;
    state.counters["vs_plain_tcp"] = (total / static_cast<double>(trips)) / plainRoundTrip();
    p.a->close();
    echo.get();
}
BENCHMARK(secureRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

void plainTcp(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(plainThroughput());
    state.counters["MiB_per_s"] = plainThroughput() / (1 << 20);
    state.counters["us_per_round_trip"] = plainRoundTrip() * 1e6;
}
BENCHMARK(plainTcp)->Iterations(1);

}  // namespace
