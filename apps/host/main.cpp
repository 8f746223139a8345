// orvo-window-host: builds the engine and runs it until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "common/version.h"

int main() {
    asio::io_context io;
    asio::signal_set signals(io, SIGINT, SIGTERM);
    std::fprintf(stderr, "orvo-window-host %s starting\n", orvo::version());
    signals.async_wait([&](const std::error_code&, int) { io.stop(); });
    io.run();
    std::fprintf(stderr, "orvo-window-host stopped\n");
    return 0;
}
