/*
 * Brings up the host program and pairs a tablet with it, all within the constructor. The host
 * starts with its answer to the pairing prompt already supplied as input, the port is polled until
 * it accepts, and then orvo-tablet runs once with the key file that later connections reuse.
 */
#include "support/paired_host.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/loopback_ports.h"
#include "support/paths.h"

namespace orvo::test {

using namespace std::chrono_literals;

PairedHost::PairedHost(const XvfbServer& xvfb, const std::filesystem::path& dir,
                       const std::map<std::string, std::optional<std::string>>& environment)
    : port(freePort()), tabletKey(dir / "tablet.key") {
    SpawnOptions options = xvfb.clientOptions();
    for (const auto& [name, value] : environment) options.environment[name] = value;
    // Set after the caller's variables, so the data folder stays inside `dir` even if they name
    // this one too.
    options.environment["ORVO_HOST_DATA"] = (dir / "host").string();
    options.input = "y\n";
    host_ = std::make_unique<SpawnedProcess>(
        std::vector<std::string>{(binaryDir() / "apps/host/orvo-window-host").string(), "--headless",
                                 "--loopback-only", "--port", std::to_string(port)},
        options);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!listening(port)) {
        if (!host_->running() || std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the host did not listen");
        std::this_thread::sleep_for(20ms);
    }
    const ProgramResult paired =
        runProgram({(binaryDir() / "tools/orvo-tablet/orvo-tablet").string(), "--port", std::to_string(port),
                    "--identity", tabletKey.string(), "--until", "welcome", "--seconds", "10"},
                   {}, 20s);
    // Success is judged by the welcome message in the output, not by the exit code; the output
    // goes into the error.
    if (paired.output.find("\"welcome\"") == std::string::npos)
        throw std::runtime_error("orvo-tablet was not welcomed: " + paired.output);
}

asio::ip::tcp::endpoint PairedHost::endpoint() const {
    return asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port);
}

}  // namespace orvo::test
