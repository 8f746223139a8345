/*
 * Sets the TCP options on sockets and listeners, and runs an outgoing connect against a timer.
 * Both public overloads and the connect go through one helper, which picks the IPv4 or IPv6 option
 * from the address family. The connect opens the socket, sets its options, then lets timer and
 * connect race through a small shared state.
 */
#include "protocol/secure/secure_connection_tcp.h"

#include <memory>
#include <system_error>

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace orvo {
namespace {

void setInt(int fd, int level, int name, int value) {
    // The first refused option throws, so the later ones are not attempted while the earlier ones
    // stay set.
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0)
        throw std::system_error(errno, std::system_category(), "setsockopt");
}

// On a listener these are inherited by the sockets it accepts.
void applyTo(int fd, bool v6, const TcpParameters& p) {
    setInt(fd, IPPROTO_TCP, TCP_NODELAY, p.noDelay ? 1 : 0);
    setInt(fd, SOL_SOCKET, SO_KEEPALIVE, p.keepAlive ? 1 : 0);
    // With the defaults, a silent peer is given up after about 5 + 3 * 2 = 11 seconds.
    setInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(p.keepAliveIdle.count()));
    setInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(p.keepAliveInterval.count()));
    setInt(fd, IPPROTO_TCP, TCP_KEEPCNT, p.keepAliveCount);
    if (v6)
        setInt(fd, IPPROTO_IPV6, IPV6_TCLASS, p.trafficClass);
    else
        setInt(fd, IPPROTO_IP, IP_TOS, p.trafficClass);
}

}  // namespace

void applyTcpParameters(asio::ip::tcp::socket& socket, const TcpParameters& parameters) {
    applyTo(socket.native_handle(), socket.local_endpoint().protocol() == asio::ip::tcp::v6(), parameters);
}

void applyTcpParameters(asio::ip::tcp::acceptor& acceptor, const TcpParameters& parameters) {
    applyTo(acceptor.native_handle(), acceptor.local_endpoint().protocol() == asio::ip::tcp::v6(), parameters);
}

asio::awaitable<void> connectBounded(asio::ip::tcp::socket& socket, const asio::ip::tcp::endpoint& endpoint,
                                     const TcpParameters& parameters) {
    socket.open(endpoint.protocol());
    applyTo(socket.native_handle(), endpoint.protocol() == asio::ip::tcp::v6(), parameters);

    // Both the timer's handler and this coroutine run on the socket's strand, so the
    // flags need no lock; `settled` keeps a timer that fired just as the connect
    // finished from closing a connected socket.
    struct Race {
        bool settled = false;
        bool timedOut = false;
    };
    auto race = std::make_shared<Race>();
    asio::steady_timer timer(socket.get_executor());
    timer.expires_after(parameters.connectTimeout);
    // The handler may run after this coroutine has finished, so it shares ownership of the race
    // and checks `settled` before touching the socket reference.
    timer.async_wait([race, &socket](std::error_code ec) {
        if (ec || race->settled) return;
        race->timedOut = true;
        std::error_code ignored;
        socket.close(ignored);
    });

    std::error_code failure;
    try {
        co_await socket.async_connect(endpoint, asio::use_awaitable);
    } catch (const std::system_error& e) {
        // Kept rather than rethrown, so the timer is settled and cancelled on failure too.
        failure = e.code();
    }
    race->settled = true;
    timer.cancel();
    // Checked first: the timer's close makes the pending connect fail as aborted, and callers
    // should see timed_out instead.
    if (race->timedOut) throw std::system_error(asio::error::timed_out, "connect");
    if (failure) throw std::system_error(failure, "connect");
}

std::string describeEndpoint(const asio::ip::tcp::endpoint& endpoint) {
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address.to_string() + ":" + std::to_string(endpoint.port());
}

}  // namespace orvo
