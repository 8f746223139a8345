#pragma once
// The kind of network a connection runs over, from the interface that carries it.
#include <optional>
#include <string_view>

#include <asio/ip/address.hpp>

#include "protocol/wire/record_support.h"

namespace orvo {

// Its raw value is its text, which is also its JSON form.
enum class NetworkRoute { wifi, wired, cellular, tunnel, loopback, other };

template <>
struct RawTexts<NetworkRoute> {
    static constexpr std::string_view type = "NetworkRoute";
    static constexpr std::string_view texts[] = {"wifi", "wired", "cellular", "tunnel", "loopback", "other"};
};

// Exact match of a route's text; nothing for any other text.
constexpr std::optional<NetworkRoute> networkRouteFrom(std::string_view text) {
    return caseWithText<NetworkRoute>(text);
}

// What the system says an interface is; the type decides before the name.
enum class InterfaceType { wifi, cellular, wiredEthernet, loopback, other };

// The route of an interface of the given type and name: an interface of another type
// is a tunnel when its name starts with "utun", "ipsec" or "ppp".
NetworkRoute classifyRoute(InterfaceType type, std::string_view name);

// The route of the interface that holds `localAddress`, or nothing when no interface holds it.
std::optional<NetworkRoute> routeOfLocalAddress(const asio::ip::address& localAddress);

}  // namespace orvo
