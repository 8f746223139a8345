#pragma once
// The host program as a user runs it on an X display, headless on a free loopback port with
// its data in a folder of the test's own, and orvo-tablet paired with it once through the
// terminal prompt: its key file then lets a TabletPeer come back as the same tablet.
//
//   PairedHost paired(xvfb, dir);
//   TabletPeer tablet(Identity::loadOrCreate(FileIdentityStore(paired.tabletKey)));
//   tablet.connect(paired.endpoint());
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <asio/ip/tcp.hpp>

#include "support/spawned_process.h"
#include "support/xvfb_fixture.h"

namespace orvo::test {

class PairedHost {
public:
    // Throws std::runtime_error when the host does not listen or the pairing fails.
    // `environment` is added to the host's.
    PairedHost(const XvfbServer& xvfb, const std::filesystem::path& dir,
               const std::map<std::string, std::optional<std::string>>& environment = {});
    // On any X server: `client` points X clients at it.
    PairedHost(SpawnOptions client, const std::filesystem::path& dir,
               const std::map<std::string, std::optional<std::string>>& environment = {});

    SpawnedProcess& host() { return *host_; }
    // Kills the host as a crash would and starts it again on the same port and data.
    void crashAndRestart();
    asio::ip::tcp::endpoint endpoint() const;

    const std::uint16_t port;
    const std::filesystem::path tabletKey;

private:
    SpawnOptions options_;
    std::unique_ptr<SpawnedProcess> host_;
};

}  // namespace orvo::test
