/*
 * Binds port 0 to learn a port the kernel considers free, giving it up on return, and probes a
 * port with a real connection, dropped at once.
 */
#include "support/loopback_ports.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace orvo::test {

using asio::ip::tcp;

std::uint16_t freePort() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return a.local_endpoint().port();
}

bool listening(std::uint16_t port) {
    asio::io_context io;
    tcp::socket s(io);
    std::error_code ec;
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    return !ec;
}

}  // namespace orvo::test
