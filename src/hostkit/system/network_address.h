#pragma once
// The IPv4 addresses under which a tablet can reach this host, read afresh at every call.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo {

struct NetworkAddress {
    enum class Kind { local, tailscale };

    std::string address;  // numeric dotted-decimal text
    Kind kind = Kind::local;

    const std::string& id() const { return address; }
    friend bool operator==(const NetworkAddress&, const NetworkAddress&) = default;

    // One entry of the system's interface list as the filter sees it.
    struct InterfaceEntry {
        int family = 0;                   // AF_INET, AF_INET6, ...; 0 when the entry has no address
        unsigned flags = 0;               // IFF_* of the interface
        std::optional<std::string> host;  // numeric host text; nothing when it could not be made
    };

    // The host's addresses now: up, not loopback, IPv4, not link-local, each once, local
    // ones first, each kind in text order. Empty when the interface list cannot be read.
    static std::vector<NetworkAddress> current();

    // The filter, classification and order of current() over given entries.
    static std::vector<NetworkAddress> fromEntries(const std::vector<InterfaceEntry>& entries);

    // tailscale for 100.64.0.0/10, local otherwise.
    static Kind classify(std::string_view address);
};

}  // namespace orvo

template <>
struct std::hash<orvo::NetworkAddress> {
    size_t operator()(const orvo::NetworkAddress& a) const noexcept {
        return std::hash<std::string>()(a.address) * 31 + static_cast<size_t>(a.kind);
    }
};
