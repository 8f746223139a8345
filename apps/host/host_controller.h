#pragma once
// Builds the engine in its order and starts it: the host identity, the two device
// stores, the server with its options, the pairing prompt as its pairing handler.
#include <memory>
#include <optional>
#include <string>

#include "hostkit/core/executor.h"
#include "host_components.h"
#include "hostkit/server/host_server.h"
#include "terminal_pairing_prompt.h"

namespace orvo {

struct HostOptions {
    std::uint16_t port = OrvoWire::defaultPort;
    bool loopbackOnly = false;
    bool testPattern = false;
    bool alwaysStandIn = false;
};

class HostController {
public:
    HostController(MainExecutor& main, IoPool& io, WorkerPool& compute, HostOptions options);
    ~HostController();

    void start();
    asio::awaitable<void> shutdown();

    HostServer& server() { return *server_; }
    // Why the host identity could not be loaded or saved; nothing when all went well.
    const std::optional<std::string>& startupError() const { return startupError_; }

private:
    HostComponents components_;
    std::optional<std::string> startupError_;
    std::shared_ptr<TerminalPairingPrompt> prompt_;
    std::shared_ptr<HostServer> server_;
};

}  // namespace orvo
