#pragma once
// A private dbus-daemon, reachable by whoever is given its address; it allows every
// name and every call.
#include <filesystem>
#include <memory>
#include <string>

#include "support/paths.h"
#include "support/spawned_process.h"

namespace orvo::test {

// Starts dbus-daemon on `config` with `options` (its report descriptor is set here) and
// waits for the address it prints; throws when it does not report one.
std::unique_ptr<SpawnedProcess> startBusDaemon(const std::filesystem::path& config, SpawnOptions options,
                                               std::string& address);

class PrivateBus {
public:
    // Starts the daemon; throws when it cannot.
    PrivateBus();
    ~PrivateBus();

    // "unix:path=..."
    const std::string& address() const { return address_; }

private:
    TempDir dir_;
    std::unique_ptr<SpawnedProcess> daemon_;
    std::string address_;
};

}  // namespace orvo::test
