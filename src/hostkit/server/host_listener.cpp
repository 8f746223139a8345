/*
 * Opens a listening TCP socket synchronously, then accepts connections in a coroutine on the main
 * executor and hands each socket to a callback. Opening and binding happen in create, so a port
 * that cannot be had is reported by an exception and the bound port is known before start. start
 * stores the events and posts the launch of the loop; cancel posts its work to the same executor,
 * where cancelled_ is set and tested. The loop holds the listener by shared pointer, so dropping
 * the last outside reference does not stop it; cancel does.
 */
#include "hostkit/server/host_listener.h"

#include <cerrno>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "common/log/log.h"

namespace orvo {

namespace {

using asio::ip::tcp;

// Errors that say nothing about the listener itself: out of descriptors or buffers for
// the moment, or a peer that left before we took its connection.
bool transient(const std::error_code& ec) {
    // The values below are errno numbers, and the same number in another category means something
    // else.
    if (ec.category() != asio::error::get_system_category() && ec.category() != std::system_category()) return false;
    switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ECONNABORTED:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case EPERM:
    case EINTR:
        return true;
    default:
        return false;
    }
}

// Throws at the first step that fails and may leave the acceptor open. Both options have to be set
// before bind to affect it: address reuse lets a restarted server take a port whose old
// connections still linger, and v6_only off lets the IPv6 socket take IPv4 as well.
void openAndBind(tcp::acceptor& acceptor, const tcp::endpoint& at) {
    acceptor.open(at.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    if (at.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false));
    acceptor.bind(at);
}

}  // namespace

HostListener::HostListener(Executor main, IoExecutors sockets, SteadyDuration acceptRetry)
    : main_(std::move(main)), sockets_(std::move(sockets)), acceptRetry_(acceptRetry), acceptor_(main_),
      pause_(main_) {}

HostListener::~HostListener() {
    std::error_code ignored;
    acceptor_.close(ignored);
}

std::shared_ptr<HostListener> HostListener::create(Executor main, IoExecutors sockets, std::uint16_t port,
                                                   bool loopbackOnly, const TcpParameters& parameters,
                                                   SteadyDuration acceptRetry) {
    auto listener = std::make_shared<HostListener>(std::move(main), std::move(sockets), acceptRetry);
    auto& acceptor = listener->acceptor_;
    if (loopbackOnly) {
        openAndBind(acceptor, tcp::endpoint(asio::ip::address_v4::loopback(), port));
    } else {
        // One dual-stack socket serves both families on one port; without IPv6 on this
        // machine, IPv4 alone.
        try {
            openAndBind(acceptor, tcp::endpoint(tcp::v6(), port));
        } catch (const std::system_error& e) {
            // Only a machine without usable IPv6 falls back to IPv4; a port in use, for example,
            // is passed on to the caller.
            if (e.code().value() != EAFNOSUPPORT && e.code().value() != EADDRNOTAVAIL)
                throw;
            std::error_code ignored;
            // A bind that failed leaves the acceptor open, and opening it a second time would
            // fail.
            acceptor.close(ignored);
            openAndBind(acceptor, tcp::endpoint(tcp::v4(), port));
        }
    }
    applyTcpParameters(acceptor, parameters);
    acceptor.listen(asio::socket_base::max_listen_connections);
    // For port 0 the system chooses the number, so it is read back from the socket.
    listener->port_ = acceptor.local_endpoint().port();
    return listener;
}

void HostListener::deliver(std::function<void()> event) {
    if (event) asio::post(main_, std::move(event));
}

void HostListener::start(HostListenerEvents events) {
    events_ = std::move(events);
    auto self = shared_from_this();
    asio::post(main_, [self] {
        // A cancel that ran first leaves neither a ready event nor a loop.
        if (self->cancelled_) return;
        if (self->events_.ready) self->events_.ready(self->port_);
        asio::co_spawn(self->main_, self->acceptLoop(), asio::detached);
    });
}

void HostListener::cancel() {
    auto self = shared_from_this();
    asio::post(main_, [self] {
        if (self->cancelled_) return;
        // Set before the close, so that the loop, woken by its aborted accept, ends quietly and
        // does not report a failure.
        self->cancelled_ = true;
        std::error_code ignored;
        self->acceptor_.close(ignored);
        self->pause_.cancel();
        if (self->events_.cancelled) self->events_.cancelled();
    });
}

asio::awaitable<void> HostListener::acceptLoop() {
    auto self = shared_from_this();
    while (!cancelled_) {
        std::error_code ec;
        std::optional<tcp::socket> socket;
        try {
            // Making the socket may itself need a descriptor (the context's reactor at its
            // first use), so it fails the way accepting does.
            socket.emplace(sockets_.next());
            co_await acceptor_.async_accept(*socket, asio::redirect_error(asio::use_awaitable, ec));
        } catch (const std::system_error& e) {
            ec = e.code();
        }
        if (cancelled_) co_return;
        if (!ec) {
            if (events_.accepted) events_.accepted(std::move(*socket));
            continue;
        }
        if (transient(ec)) {
            Logger::host().notice("Accepting a connection failed ({}); trying again", ec.message());
            // Without the pause a lasting shortage such as EMFILE would make the loop spin, since
            // the waiting connection makes the next accept fail at once.
            pause_.expires_after(acceptRetry_);
            co_await pause_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        Logger::host().error("The listener failed: {}", ec.message());
        if (events_.failed) events_.failed(ec.message());
        co_return;
    }
}

}  // namespace orvo
