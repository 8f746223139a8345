#pragma once
// A private system bus with an Avahi daemon of the test's own. The daemon runs in a
// network and mount namespace of its own, so it neither meets a daemon already on this
// machine nor the fixtures of tests running beside it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/spawned_process.h"

namespace orvo::test {

struct BrowsedService {
    std::string name;  // unescaped
    std::string host;
    std::string address;
    std::uint16_t port = 0;
    std::vector<std::string> txt;  // each "key=value", unquoted
};

class AvahiFixture {
public:
    AvahiFixture();
    ~AvahiFixture();  // stops whatever it still runs and removes its folder

    // Starts the bus and points this process's system bus at it (DBUS_SYSTEM_BUS_ADDRESS).
    void startBus();
    void stopBus();
    // Starts avahi-daemon on the bus and waits until it serves; fails the test otherwise.
    void startDaemon();
    void stopDaemon();

    std::string busAddress() const;
    // `avahi-browse -rpt TYPE`, resolved entries only.
    std::vector<BrowsedService> browse(const std::string& type) const;
    // Browses until `accept` holds for the result or `limit` passes; the last result.
    template <typename Accept>
    std::vector<BrowsedService> browseUntil(const std::string& type, Accept accept,
                                            std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto found = browse(type);
            if (accept(found) || std::chrono::steady_clock::now() >= deadline) return found;
        }
    }

    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
    std::unique_ptr<SpawnedProcess> bus_;
    std::unique_ptr<SpawnedProcess> daemon_;
};

// avahi-browse's escaping of labels (\DDD decimal and \c) undone.
std::string unescapeAvahiLabel(const std::string& escaped);

}  // namespace orvo::test
