/*
 * Runs the built host and tablet programs against each other over a port. startHostProgram returns
 * once the port is listened on, so pairOrvoTablet can follow it directly.
 */
#include "support/host_program.h"

#include <stdexcept>
#include <thread>

#include "support/loopback_ports.h"
#include "support/paths.h"

namespace orvo::test {

std::unique_ptr<SpawnedProcess> startHostProgram(std::uint16_t port, SpawnOptions options,
                                                 std::chrono::milliseconds limit) {
    auto host = std::make_unique<SpawnedProcess>(
        std::vector<std::string>{(binaryDir() / "apps/host/orvo-window-host").string(), "--headless",
                                 "--loopback-only", "--port", std::to_string(port)},
        std::move(options));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!listening(port)) {
        // A host that has exited fails at once instead of using up the limit. The exception also
        // destroys `host`, so the caller gets no half-started process.
        if (!host->running() || std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the host did not listen");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return host;
}

ProgramResult pairOrvoTablet(std::uint16_t port, const std::filesystem::path& key) {
    // The tool gets 10 seconds of its own inside the outer limit of 20, which leaves it time to
    // end by itself and report.
    return runProgram({(binaryDir() / "tools/orvo-tablet/orvo-tablet").string(), "--port", std::to_string(port),
                       "--identity", key.string(), "--until", "welcome", "--seconds", "10"},
                      {}, std::chrono::seconds(20));
}

}  // namespace orvo::test
