#pragma once
// One encrypted, message-oriented TCP connection after a completed Noise XX handshake.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "common/bytes.h"
#include "common/error.h"
#include "protocol/secure/identity.h"
#include "protocol/secure/network_route.h"
#include "protocol/secure/secure_connection_stream.h"
#include "protocol/secure/secure_connection_tcp.h"
#include "protocol/wire/message.h"

namespace orvo {

struct SecureConnectionOptions {
    // The TCP options; SecureConnection::parameters() by default.
    TcpParameters tcp;
    // Received bytes that the reader has not taken yet, each message counted with a
    // fixed cost for what holding it takes beyond its body; at the bound the socket is
    // not read until the reader drains (TCP pushes back on the peer). Above two maximum
    // messages, so a well-behaved peer never notices.
    std::size_t unreadLimit = 64u << 20;
};

// Every socket completion of one connection runs on its own strand (the connection's
// serial queue); send, close and the counters may be used from any thread. Records
// leave in nonce order and never with two writes in flight: under one lock a send
// seals its message and either hands the records to the idle socket itself (as far as
// it takes them without waiting) or appends them to the ordered outbox, which one
// writer on the strand drains one write at a time.
class SecureConnection {
public:
    class Failure : public Error {
    public:
        enum class Case { refused, handshakeTimedOut, connectionClosed };

        static Failure refused(std::string reason) { return Failure(Case::refused, std::move(reason)); }
        static Failure handshakeTimedOut() { return Failure(Case::handshakeTimedOut, {}); }
        static Failure connectionClosed() { return Failure(Case::connectionClosed, {}); }

        Case kind() const { return case_; }
        // The reason of refused; empty otherwise.
        const std::string& reason() const { return reason_; }

        friend bool operator==(const Failure& a, const Failure& b) {
            return a.case_ == b.case_ && a.reason_ == b.reason_;
        }

    private:
        Failure(Case c, std::string reason);
        Case case_;
        std::string reason_;
    };

    using Options = SecureConnectionOptions;

    // The TCP options of every connection and of the listener.
    static TcpParameters parameters() { return TcpParameters{}; }

    // Responder (the host's path): the handshake on a socket the listener has just
    // accepted, within `timeout` for the whole establishment. The connection's strand
    // is made over the socket's executor (accept onto one context of the I/O pool:
    // acceptor.async_accept(io.next())), so its completions run on that context's
    // thread. Throws Failure (handshakeTimedOut, connectionClosed), WireError::badMagic,
    // Noise::Failure, CryptoError or the network's std::system_error; every failure
    // leaves the socket closed and sends nothing. Arguments are taken by value: the
    // coroutine starts when it is awaited.
    static asio::awaitable<std::shared_ptr<SecureConnection>> accept(asio::ip::tcp::socket socket,
                                                                     Identity identity,
                                                                     std::chrono::nanoseconds timeout,
                                                                     Options options = {});
    // Initiator (the tablet's path, and tests): connects to `to` with parameters() on a
    // strand over `executor` (one context of the I/O pool), then the handshake, all
    // within `timeout`. A refused connect throws std::system_error with
    // asio::error::connection_refused.
    static asio::awaitable<std::shared_ptr<SecureConnection>> connect(asio::any_io_executor executor,
                                                                      asio::ip::tcp::endpoint to,
                                                                      Identity identity,
                                                                      std::chrono::nanoseconds timeout,
                                                                      Options options = {});

    SecureConnection(const SecureConnection&) = delete;
    SecureConnection& operator=(const SecureConnection&) = delete;
    // Closes the connection.
    ~SecureConnection();

    // Unique per connection in this process; identities compare by it, never by address.
    std::uint64_t id() const;
    // The peer's static X25519 public key, raw 32 bytes.
    const Bytes& remoteKey() const;
    // The final handshake hash, equal at both ends.
    const Bytes& handshakeHash() const;
    // "10.0.0.7:123"
    const std::string& remoteDescription() const;
    // The six-digit code of this connection's handshake hash.
    std::string pairingCode() const;
    // The route of the interface that carries the connection, when one holds its address.
    std::optional<NetworkRoute> route() const;
    // The connection's serial queue. A reader waiting there continues on the thread that
    // received the message, without a hand-over to another thread.
    asio::any_io_executor executor() const;

    // Received messages in arrival order, then one end: normal (nothing) or the error.
    // One reader at a time.
    InboundStream<Message>& messages();

    // Queues one message; never throws. Any failure ends the connection. After the
    // connection has ended, nothing is sent.
    void send(const Message& message) noexcept;
    // Bytes of sealed records handed over for sending and not yet written.
    std::int64_t queuedBytes() const;
    // Time since bytes were last received (never negative).
    std::chrono::nanoseconds quietFor() const;
    // Closes the socket and ends the stream normally. Idempotent, any thread.
    void close() noexcept;

    struct Core;

private:
    struct Establishment;
    explicit SecureConnection(std::shared_ptr<Core> core);
    std::shared_ptr<Core> core_;
};

std::string describe(SecureConnection::Failure::Case c);

}  // namespace orvo
