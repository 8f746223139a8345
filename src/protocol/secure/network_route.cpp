/*
 * Tells what kind of network a connection runs over from its local address. The address is looked
 * up among the system's interfaces, the first one holding it is typed from its flags and sysfs
 * entries, and the type, with the name as a fallback, gives the route. Nothing is returned when
 * the interfaces cannot be listed or none holds the address.
 */
#include "protocol/secure/network_route.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>

namespace orvo {
namespace {

// The interface's type as sysfs tells it: wireless devices have a "wireless" (or
// "phy80211") entry, mobile broadband modems are "wwan" devices, Ethernet has ARP type 1.
InterfaceType interfaceType(const std::string& name, unsigned flags) {
    if (flags & IFF_LOOPBACK) return InterfaceType::loopback;
    const std::filesystem::path dir = std::filesystem::path("/sys/class/net") / name;
    // With an error code passed in, exists does not throw; a path that cannot be examined reads as
    // absent and the next test decides.
    std::error_code ec;
    // This test must precede the ARP one, since Wi-Fi devices usually report the Ethernet type too
    // and have a device entry.
    if (std::filesystem::exists(dir / "wireless", ec) || std::filesystem::exists(dir / "phy80211", ec))
        return InterfaceType::wifi;
    std::ifstream uevent(dir / "uevent");
    // If the file cannot be opened, the loop body never runs.
    for (std::string line; std::getline(uevent, line);)
        if (line == "DEVTYPE=wwan") return InterfaceType::cellular;
    std::ifstream typeFile(dir / "type");
    int arpType = -1;
    if (typeFile >> arpType && arpType == ARPHRD_ETHER) {
        // Virtual Ethernet (bridges, veth, tap) has no device behind it.
        if (std::filesystem::exists(dir / "device", ec)) return InterfaceType::wiredEthernet;
    }
    return InterfaceType::other;
}

bool holds(const sockaddr* sa, const asio::ip::address& address) {
    // getifaddrs lists interfaces without an address with a null pointer here.
    if (!sa) return false;
    if (sa->sa_family == AF_INET && address.is_v4()) {
        auto bytes = address.to_v4().to_bytes();
        return std::memcmp(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, bytes.data(), bytes.size()) == 0;
    }
    if (sa->sa_family == AF_INET6 && address.is_v6()) {
        auto bytes = address.to_v6().to_bytes();
        return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, bytes.data(), bytes.size()) == 0;
    }
    return false;
}

}  // namespace

NetworkRoute classifyRoute(InterfaceType type, std::string_view name) {
    switch (type) {
    case InterfaceType::wifi: return NetworkRoute::wifi;
    case InterfaceType::cellular: return NetworkRoute::cellular;
    case InterfaceType::wiredEthernet: return NetworkRoute::wired;
    case InterfaceType::loopback: return NetworkRoute::loopback;
    case InterfaceType::other: break;
    }
    // Names count only when the type settled nothing: "ppp0" of type other is a tunnel, while a
    // wifi interface of that name would still be wifi.
    for (std::string_view prefix : {"utun", "ipsec", "ppp"})
        if (name.starts_with(prefix)) return NetworkRoute::tunnel;
    return NetworkRoute::other;
}

std::optional<NetworkRoute> routeOfLocalAddress(const asio::ip::address& localAddress) {
    asio::ip::address address = localAddress;
    // An IPv6 socket serving an IPv4 peer reports its address in mapped form, which would match no
    // AF_INET entry, so it is unwrapped first.
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    // Frees the whole list on every return, including the one inside the loop.
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> guard(list, &::freeifaddrs);
    for (const ifaddrs* it = list; it; it = it->ifa_next) {
        if (!holds(it->ifa_addr, address)) continue;
        const std::string name = it->ifa_name;
        return classifyRoute(interfaceType(name, it->ifa_flags), name);
    }
    return std::nullopt;
}

}  // namespace orvo
