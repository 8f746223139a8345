#pragma once
// A private dbus-daemon, reachable by whoever is given its address; it allows every
// name and every call.
#include <filesystem>
#include <memory>
#include <string>

#include "support/spawned_process.h"

namespace orvo::test {

class PrivateBus {
public:
    // Starts the daemon; throws when it cannot.
    PrivateBus();
    ~PrivateBus();

    // "unix:path=..."
    const std::string& address() const { return address_; }

private:
    std::filesystem::path dir_;
    std::unique_ptr<SpawnedProcess> daemon_;
    std::string address_;
};

}  // namespace orvo::test
