/*
 * Pins down how a network route is derived from an interface's type and name or from a local
 * address, and how it is written as text and JSON. A specific interface type settles the route;
 * the name counts only for the type "other". Unknown input gives an empty optional from the
 * lookups but an exception from JSON decoding.
 */
#include <gtest/gtest.h>

#include "protocol/secure/network_route.h"

namespace orvo {
namespace {

// "utun3" appears twice on purpose: as wifi it stays wifi, and only under "other" does the name
// make it a tunnel. Unrecognised and empty names fall back to other.
TEST(NetworkRoute, TypeDecidesBeforeTheName) {
    struct Case {
        InterfaceType type;
        const char* name;
        NetworkRoute route;
    } cases[] = {
        {InterfaceType::wifi, "utun3", NetworkRoute::wifi},
        {InterfaceType::cellular, "wwan0", NetworkRoute::cellular},
        {InterfaceType::wiredEthernet, "eth0", NetworkRoute::wired},
        {InterfaceType::loopback, "lo", NetworkRoute::loopback},
        {InterfaceType::other, "utun3", NetworkRoute::tunnel},
        {InterfaceType::other, "ipsec0", NetworkRoute::tunnel},
        {InterfaceType::other, "ppp0", NetworkRoute::tunnel},
        {InterfaceType::other, "bridge0", NetworkRoute::other},
        {InterfaceType::other, "", NetworkRoute::other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(classifyRoute(c.type, c.name), c.route);
    }
}

TEST(NetworkRoute, TextsRoundTripAndOthersGiveNothing) {
    for (auto r : {NetworkRoute::wifi, NetworkRoute::wired, NetworkRoute::cellular, NetworkRoute::tunnel,
                   NetworkRoute::loopback, NetworkRoute::other})
        EXPECT_EQ(networkRouteFrom(rawValue(r)), r);
    EXPECT_EQ(rawValue(NetworkRoute::wifi), "wifi");
    // Matching is case-sensitive, so only the exact text "wifi" is accepted.
    EXPECT_EQ(networkRouteFrom("WiFi"), std::nullopt);
    EXPECT_EQ(networkRouteFrom(""), std::nullopt);
}

TEST(NetworkRoute, JsonIsItsText) {
    EXPECT_EQ(json::encode(NetworkRoute::tunnel), R"("tunnel")");
    EXPECT_EQ(json::decode<NetworkRoute>(R"("loopback")"), NetworkRoute::loopback);
    // A well-formed JSON string that names no route is a decoding error, not a fallback to other.
    EXPECT_THROW(json::decode<NetworkRoute>(R"("satellite")"), JsonDecodeError);
}

TEST(NetworkRoute, OfLocalAddresses) {
    EXPECT_EQ(routeOfLocalAddress(asio::ip::make_address("127.0.0.1")), NetworkRoute::loopback);
    // The mapped form has to be recognised as the IPv4 loopback address inside it.
    EXPECT_EQ(routeOfLocalAddress(asio::ip::make_address("::ffff:127.0.0.1")), NetworkRoute::loopback);
    // A documentation address that no interface holds.
    EXPECT_EQ(routeOfLocalAddress(asio::ip::make_address("192.0.2.77")), std::nullopt);
}

}  // namespace
}  // namespace orvo
