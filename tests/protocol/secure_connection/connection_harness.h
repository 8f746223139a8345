#pragma once
// Loopback fixtures for secure connections: a worker pool, a listener on port 0,
// connected pairs, a blocking raw-socket peer that drives its own handshake and record
// layer, and a capture of the "protocol" log.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "common/log/log_capture.h"
#include "protocol/secure/identity.h"
#include "protocol/secure/noise.h"
#include "protocol/secure/secure_connection.h"
#include "protocol/secure/secure_framer.h"
#include "protocol/wire/message.h"
#include "protocol/wire/orvo_wire.h"

namespace orvo::test {

using namespace std::chrono_literals;
using asio::ip::tcp;

// Long enough for a loaded machine, short against the default limits.
inline constexpr auto patience = 10s;

template <class T>
T await(std::future<T>& f, std::chrono::nanoseconds limit = patience) {
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out waiting");
    return f.get();
}

template <class Awaitable>
auto spawn(asio::thread_pool& pool, Awaitable a) {
    return asio::co_spawn(pool, std::move(a), asio::use_future);
}

inline Identity freshIdentity() { return Identity(X25519PrivateKey::generate()); }

inline Message filler(std::size_t size, std::uint8_t fill = 0xab) {
    return Message(Message::Filler{Bytes(size, fill)});
}

// The next message of a connection, waited for on the pool; nothing at a normal end.
inline std::optional<Message> nextMessage(asio::thread_pool& pool, SecureConnection& c,
                                          std::chrono::nanoseconds limit = patience) {
    auto f = asio::co_spawn(pool, c.messages().next(), asio::use_future);
    return await(f, limit);
}

// The "protocol" lines captured so far at a level.
inline std::size_t protocolLines(const LogCapture& log, LogLevel level) {
    std::size_t n = 0;
    for (const auto& l : log.lines()) n += l.category == "protocol" && l.level == level;
    return n;
}

// A worker pool and a listener on 127.0.0.1, port 0, with the connection options.
class Loopback {
public:
    explicit Loopback(std::size_t threads = 4) : pool(threads), acceptor(pool) {
        acceptor.open(tcp::v4());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        applyTcpParameters(acceptor, SecureConnection::parameters());
        acceptor.listen();
    }
    ~Loopback() {
        std::error_code ignored;
        acceptor.close(ignored);
        pool.join();
    }

    tcp::endpoint endpoint() const { return acceptor.local_endpoint(); }
    std::uint16_t port() const { return endpoint().port(); }

    // accept() on the next accepted socket; `acceptedFd` receives its descriptor.
    std::future<std::shared_ptr<SecureConnection>> acceptOne(const Identity& id, std::chrono::nanoseconds limit,
                                                             SecureConnection::Options options = {},
                                                             int* acceptedFd = nullptr) {
        return spawn(pool, [](tcp::acceptor& a, Identity id, std::chrono::nanoseconds limit,
                              SecureConnection::Options options,
                              int* fd) -> asio::awaitable<std::shared_ptr<SecureConnection>> {
            tcp::socket s = co_await a.async_accept(asio::use_awaitable);
            if (fd) *fd = s.native_handle();
            co_return co_await SecureConnection::accept(std::move(s), id, limit, options);
        }(acceptor, id, limit, options, acceptedFd));
    }

    std::future<std::shared_ptr<SecureConnection>> connectOne(const Identity& id, std::chrono::nanoseconds limit,
                                                              SecureConnection::Options options = {}) {
        return spawn(pool, SecureConnection::connect(pool.get_executor(), endpoint(), id, limit, options));
    }

    struct Pair {
        std::shared_ptr<SecureConnection> initiator;  // connected
        std::shared_ptr<SecureConnection> responder;  // accepted
    };
    Pair pair(const Identity& initiatorId, const Identity& responderId, SecureConnection::Options initiatorOptions = {},
              SecureConnection::Options responderOptions = {}) {
        auto accepted = acceptOne(responderId, patience, responderOptions);
        auto connected = connectOne(initiatorId, patience, initiatorOptions);
        return {await(connected), await(accepted)};
    }
    Pair pair() { return pair(freshIdentity(), freshIdentity()); }

    asio::thread_pool pool;
    tcp::acceptor acceptor;
};

// A blocking peer on a raw socket: it speaks the preamble and records itself, byte by
// byte if it likes, with its own handshake state and record layer.
class RawPeer {
public:
    explicit RawPeer(std::uint16_t port, int receiveBuffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    }
    ~RawPeer() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

    void write(ByteView bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send");
            done += static_cast<std::size_t>(n);
        }
    }
    void writeByteByByte(ByteView bytes) {
        for (std::uint8_t b : bytes) {
            write(ByteView(&b, 1));
            std::this_thread::sleep_for(200us);
        }
    }

    // Up to `max` bytes, waiting at most `limit`; empty at the end of the stream, on a
    // reset, or when nothing came in time. `ended` tells the first two apart from the last.
    Bytes readSome(std::size_t max, std::chrono::milliseconds limit, bool* ended = nullptr) {
        if (ended) *ended = false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return {};
        Bytes out(max);
        ssize_t n = ::recv(fd_, out.data(), max, 0);
        if (n <= 0) {
            if (ended) *ended = true;
            return {};
        }
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    Bytes readExactly(std::size_t count, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        Bytes out;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (out.size() < count) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) throw std::runtime_error("raw peer: timed out reading");
            bool ended = false;
            Bytes part = readSome(count - out.size(), left, &ended);
            if (ended) throw std::runtime_error("raw peer: stream ended");
            out.insert(out.end(), part.begin(), part.end());
        }
        return out;
    }
    // True when the host closed the connection without sending anything.
    bool closedWithoutBytes(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        bool ended = false;
        Bytes got = readSome(1, limit, &ended);
        return ended && got.empty();
    }

    static Bytes framed(ByteView m) {
        Bytes out{static_cast<std::uint8_t>(m.size() >> 8), static_cast<std::uint8_t>(m.size())};
        out.insert(out.end(), m.begin(), m.end());
        return out;
    }

    // The preamble up to frame 1 in one buffer.
    Bytes magicAndFirst() {
        Bytes out = OrvoWire::magic();
        Bytes f = framed(handshake_.writeMessage({}));
        out.insert(out.end(), f.begin(), f.end());
        return out;
    }
    // Reads frame 2 and returns frame 3; the record layer is ready afterwards.
    Bytes readSecondAndMakeThird() {
        Bytes length = readExactly(2);
        handshake_.readMessage(readExactly(static_cast<std::size_t>(length[0]) << 8 | length[1]));
        Bytes third = framed(handshake_.writeMessage({}));
        auto split = handshake_.finish();
        framer_.emplace(std::move(split.send), std::move(split.receive));
        return third;
    }
    void handshake() {
        write(magicAndFirst());
        write(readSecondAndMakeThird());
    }

    // The records of one message whose bytes are given whole (kind byte and body).
    Bytes seal(ByteView messageBytes) { return framer_->seal(messageBytes); }
    // Reads until `count` messages are complete.
    std::vector<Bytes> readMessages(std::size_t count, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        std::vector<Bytes> out;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (out.size() < count) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) throw std::runtime_error("raw peer: timed out reading messages");
            bool ended = false;
            Bytes part = readSome(1 << 18, left, &ended);
            if (ended) throw std::runtime_error("raw peer: stream ended");
            for (auto& m : framer_->open(part)) out.push_back(std::move(m));
        }
        return out;
    }

    const Identity& identity() const { return identity_; }
    NoiseHandshake& noise() { return handshake_; }

    // Ends the connection with a reset instead of a FIN.
    void reset() {
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd_);
        fd_ = -1;
    }
    void finish() { ::shutdown(fd_, SHUT_WR); }

private:
    int fd_;
    Identity identity_ = freshIdentity();
    NoiseHandshake handshake_{NoiseHandshake::Role::initiator, identity_.privateKey(), OrvoWire::prologue()};
    std::optional<SecureFramer> framer_;
};

}  // namespace orvo::test
