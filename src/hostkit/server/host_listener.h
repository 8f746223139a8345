#pragma once
// The server's TCP listener: one socket for IPv4 and IPv6 (or 127.0.0.1 alone), with the
// secure connections' TCP options; accepted sockets are handed on for admission.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "protocol/secure/secure_connection_tcp.h"
#include "runtime/executor.h"
#include "runtime/task.h"

namespace orvo {

struct HostListenerEvents {
    std::function<void(std::uint16_t port)> ready;
    std::function<void(std::string text)> failed;  // accepting failed for good; the listener stays
    std::function<void()> cancelled;
    std::function<void(asio::ip::tcp::socket)> accepted;
};

class HostListener : public std::enable_shared_from_this<HostListener> {
public:
    // Opens, binds and listens at once; throws std::system_error when that fails (a port
    // in use, no address). Each accepted socket is made on the next of `sockets`
    // (the I/O pool's contexts); the events are delivered on `main`.
    static std::shared_ptr<HostListener> create(Executor main, IoExecutors sockets, std::uint16_t port, bool loopbackOnly,
                                                const TcpParameters& parameters, SteadyDuration acceptRetry);
    ~HostListener();

    // Starts accepting and reports `ready` with the bound port.
    void start(HostListenerEvents events);
    // Stops accepting; `cancelled` follows. Safe to repeat.
    void cancel();
    std::uint16_t port() const { return port_; }

    HostListener(Executor main, IoExecutors sockets, SteadyDuration acceptRetry);

private:
    asio::awaitable<void> acceptLoop();
    void deliver(std::function<void()> event);

    Executor main_;
    IoExecutors sockets_;
    SteadyDuration acceptRetry_;
    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer pause_;
    HostListenerEvents events_;
    std::uint16_t port_ = 0;
    bool cancelled_ = false;
};

}  // namespace orvo
