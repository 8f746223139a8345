/*
 * Lists the host's IPv4 addresses and sorts them into two kinds. current() copies the system's
 * interface list into plain entries; fromEntries() then filters, classifies and orders them
 * without touching the system, so it gives the same result for the same entries.
 */
#include "hostkit/system/network_address.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

namespace orvo {

namespace {

// A piece of the address text read as a decimal integer (an optional sign, then digits).
std::optional<std::int64_t> decimal(std::string_view piece) {
    // std::from_chars takes a minus sign but no plus, so a plus is removed first. Without the
    // check that follows, +-5 would read as -5.
    if (!piece.empty() && piece.front() == '+') {
        piece.remove_prefix(1);
        if (!piece.empty() && piece.front() == '-') return std::nullopt;
    }
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // The whole piece must be used up, so 12a is refused, as are an empty piece and a value too
    // large for 64 bits.
    if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    return value;
}

}  // namespace

NetworkAddress::Kind NetworkAddress::classify(std::string_view address) {
    std::vector<std::int64_t> numbers;
    while (!address.empty()) {
        auto dot = address.find('.');
        auto piece = address.substr(0, dot);
        if (auto n = decimal(piece)) numbers.push_back(*n);
        // After the last piece the rest becomes empty, which ends the loop; npos + 1 would wrap to
        // 0 and read the same piece forever.
        address = dot == std::string_view::npos ? std::string_view() : address.substr(dot + 1);
    }
    bool sharedSpace = numbers.size() == 4 && numbers[0] == 100 && numbers[1] >= 64 && numbers[1] <= 127;
    return sharedSpace ? Kind::tailscale : Kind::local;
}

std::vector<NetworkAddress> NetworkAddress::fromEntries(const std::vector<InterfaceEntry>& entries) {
    std::vector<NetworkAddress> result;
    for (const auto& entry : entries) {
        if (entry.family != AF_INET) continue;
        if (!(entry.flags & IFF_UP) || (entry.flags & IFF_LOOPBACK)) continue;
        if (!entry.host) continue;
        const std::string& text = *entry.host;
        if (text.starts_with("169.254.")) continue;
        bool listed = std::any_of(result.begin(), result.end(), [&](const auto& a) { return a.address == text; });
        if (listed) continue;
        result.push_back({text, classify(text)});
    }
    std::stable_sort(result.begin(), result.end(), [](const NetworkAddress& a, const NetworkAddress& b) {
        if (a.kind != b.kind) return a.kind == Kind::local;
        return a.address < b.address;
    });
    return result;
}

std::vector<NetworkAddress> NetworkAddress::current() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0 || !list) return {};
    std::vector<InterfaceEntry> entries;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        InterfaceEntry entry;
        // An interface may have no address at all; family 0 then makes fromEntries() skip it.
        entry.family = i->ifa_addr ? i->ifa_addr->sa_family : 0;
        entry.flags = i->ifa_flags;
        if (entry.family == AF_INET) {
            char host[1025] = {};
            // NI_NUMERICHOST gives the digits without a name lookup. If the call fails, host stays
            // unset and the entry is filtered out later.
            if (::getnameinfo(i->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0)
                entry.host = std::string(host);
        }
        entries.push_back(std::move(entry));
    }
    ::freeifaddrs(list);
    // The entries hold their own copies of the text, so they outlast the freed list.
    return fromEntries(entries);
}

}  // namespace orvo
