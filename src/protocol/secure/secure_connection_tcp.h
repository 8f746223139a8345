#pragma once
// The TCP side of a secure connection: the socket options every connection carries
// (accepted, outgoing and the listener itself), the bounded connect and the endpoint text.
#include <chrono>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace orvo {

// Options of every secure connection's TCP socket. No TLS: the channel encrypts itself.
struct TcpParameters {
    bool noDelay = true;
    bool keepAlive = true;
    std::chrono::seconds keepAliveIdle{5};
    std::chrono::seconds keepAliveInterval{2};
    int keepAliveCount = 3;
    // How long an outgoing connect may take before it fails with timed_out.
    std::chrono::nanoseconds connectTimeout = std::chrono::seconds(8);
    // Low-delay class for responsive interactive data (IP_TOS, IPV6_TCLASS).
    int trafficClass = 0x10;  // IPTOS_LOWDELAY
};

// Applies the options to an open socket; throws std::system_error when one is refused.
void applyTcpParameters(asio::ip::tcp::socket& socket, const TcpParameters& parameters);
// The listener's own socket: accepted sockets inherit from it, and are set again on accept.
void applyTcpParameters(asio::ip::tcp::acceptor& acceptor, const TcpParameters& parameters);

// Opens `socket` (already bound to its strand) and connects it to `endpoint` with the
// options applied before the SYN leaves; fails with asio::error::timed_out after
// parameters.connectTimeout. Must run on the socket's strand.
asio::awaitable<void> connectBounded(asio::ip::tcp::socket& socket, const asio::ip::tcp::endpoint& endpoint,
                                     const TcpParameters& parameters);

// "host:port" of an endpoint, for log lines ("10.0.0.7:123"); IPv4-mapped IPv6
// addresses are written as the IPv4 address they carry.
std::string describeEndpoint(const asio::ip::tcp::endpoint& endpoint);

}  // namespace orvo
