/*
 * Starts the host program on a free loopback port, pairs orvo-tablet with it once, and keeps the
 * port and spawn options so that a later restart brings up the same setup.
 */
#include "support/paired_host.h"

#include <chrono>
#include <stdexcept>

#include "support/host_program.h"
#include "support/loopback_ports.h"

namespace orvo::test {

using namespace std::chrono_literals;

PairedHost::PairedHost(const XvfbServer& xvfb, const std::filesystem::path& dir,
                       const std::map<std::string, std::optional<std::string>>& environment)
    : PairedHost(xvfb.clientOptions(), dir, environment) {}

PairedHost::PairedHost(SpawnOptions options, const std::filesystem::path& dir,
                       const std::map<std::string, std::optional<std::string>>& environment)
    : port(freePort()), tabletKey(dir / "tablet.key") {
    for (const auto& [name, value] : environment) options.environment[name] = value;
    // Set after the caller's entries, so an ORVO_HOST_DATA among them is overwritten.
    options.environment["ORVO_HOST_DATA"] = (dir / "host").string();
    options.replies = {answerAtThePrompt()};
    // The copy is taken before options is moved from, so that a restart gets the same environment
    // and prompt replies.
    options_ = options;
    host_ = startHostProgram(port, std::move(options), 20s);
    const ProgramResult paired = pairOrvoTablet(port, tabletKey);
    if (paired.output.find("\"welcome\"") == std::string::npos)
        throw std::runtime_error("orvo-tablet was not welcomed: " + paired.output);
}

void PairedHost::crashAndRestart() {
    host_->kill();
    // The old process object goes before its successor starts on the same port.
    host_.reset();
    host_ = startHostProgram(port, options_, 20s);
}

asio::ip::tcp::endpoint PairedHost::endpoint() const {
    return asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port);
}

}  // namespace orvo::test
