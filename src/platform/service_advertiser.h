#pragma once
// Announces the host's service on the local network.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace orvo::platform {

struct ServiceAdvertisement {
    std::string name;   // wished-for instance name; a collision may make it another
    std::string type;   // e.g. "_orvowindow._tcp"
    std::uint16_t port = 0;
    std::vector<std::pair<std::string, std::string>> txt;

    bool operator==(const ServiceAdvertisement&) const = default;
};

class ServiceAdvertiser {
public:
    virtual ~ServiceAdvertiser() = default;
    // Starts announcing the service, replacing any earlier one. Never fails: when the
    // announcing daemon is away it is logged and the service goes out once it is back.
    virtual void publish(ServiceAdvertisement ad) = 0;
    // Withdraws the service. Safe to repeat.
    virtual void withdraw() = 0;
};

}  // namespace orvo::platform
