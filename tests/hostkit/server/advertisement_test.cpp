// The Avahi advertiser against a real daemon on a private bus.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/linux/avahi_advertiser.h"
#include "server_rig.h"
#include "support/avahi_fixture.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using test::BrowsedService;

constexpr const char* kType = "_orvowindow._tcp";

// The single pair in the record list shows up in a browse result as the text
// "fp=0123456789abcdef".
platform::ServiceAdvertisement sample(std::string name) {
    return {std::move(name), kType, 47420, {{"fp", "0123456789abcdef"}}};
}

// Serves twice: as the condition that browseUntil waits for, and as the check on the list it
// returns. The name is captured by value, so the function can outlive the call that made it.
auto hasName(std::string name) {
    return [name](const std::vector<BrowsedService>& found) {
        return std::any_of(found.begin(), found.end(), [&](const BrowsedService& s) { return s.name == name; });
    };
}

class AvahiAdvertiserTest : public ::testing::Test {
protected:
    // Starts the bus alone. Each test starts the daemon itself, so one of them can publish before
    // there is a daemon. The macro is needed because a fatal failure inside a helper returns from
    // that helper only.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(avahi.startBus()); }
    test::AvahiFixture avahi;
    platform::AvahiAdvertiserTimings fast{std::chrono::milliseconds(100)};
};

TEST_F(AvahiAdvertiserTest, PublishesNameTypePortAndTxt) {
    ASSERT_NO_FATAL_FAILURE(avahi.startDaemon());
    platform::AvahiAdvertiser advertiser(fast);
    advertiser.publish(sample("Orvo Test Host"));
    auto found = avahi.browseUntil(kType, hasName("Orvo Test Host"));
    ASSERT_FALSE(found.empty()) << "nothing advertised";
    EXPECT_EQ(found[0].name, "Orvo Test Host");
    EXPECT_EQ(found[0].port, 47420);
    EXPECT_EQ(found[0].txt, std::vector<std::string>{"fp=0123456789abcdef"});
}

TEST_F(AvahiAdvertiserTest, TakesTheAlternativeNameOnACollision) {
    ASSERT_NO_FATAL_FAILURE(avahi.startDaemon());
    platform::AvahiAdvertiser first(fast);
    first.publish(sample("Shared Name"));
    // The first service has to be visible before the second is published, otherwise it would be
    // open which of the two keeps the plain name.
    ASSERT_TRUE(hasName("Shared Name")(avahi.browseUntil(kType, hasName("Shared Name"))));
    // Same name, other records (identical records would not conflict in mDNS).
    auto other = sample("Shared Name");
    other.port = 47421;
    platform::AvahiAdvertiser second(fast);
    second.publish(other);
    // Avahi's alternative for a taken name appends a number: "Shared Name" becomes "Shared Name
    // #2".
    EXPECT_TRUE(hasName("Shared Name #2")(avahi.browseUntil(kType, hasName("Shared Name #2"))));
}

// publish() is called once. Both appearances, after the late start and after the restart, have to
// come from the advertiser's own retries.
TEST_F(AvahiAdvertiserTest, PublishesOnceTheDaemonArrivesAndAgainAfterItsRestart) {
    platform::AvahiAdvertiser advertiser(fast);
    advertiser.publish(sample("Patient Host"));  // no daemon yet
    ASSERT_NO_FATAL_FAILURE(avahi.startDaemon());
    ASSERT_TRUE(hasName("Patient Host")(avahi.browseUntil(kType, hasName("Patient Host"))));

    avahi.stopDaemon();
    ASSERT_NO_FATAL_FAILURE(avahi.startDaemon());
    EXPECT_TRUE(hasName("Patient Host")(avahi.browseUntil(kType, hasName("Patient Host"))));
}

TEST_F(AvahiAdvertiserTest, SurvivesTheBusGoingAwayAndComingBack) {
    ASSERT_NO_FATAL_FAILURE(avahi.startDaemon());
    platform::AvahiAdvertiser advertiser(fast);
    advertiser.publish(sample("Sturdy Host"));
    ASSERT_TRUE(hasName("Sturdy Host")(avahi.browseUntil(kType, hasName("Sturdy Host"))));

    // The daemon is a client of the bus, so it stops before the bus and starts after it. The
    // advertiser loses both connections and must rebuild them without another publish().
    avahi.stopDaemon();
    avahi.stopBus();
    ASSERT_NO_FATAL_FAILURE(avahi.startBus());
    ASSERT_NO_FATAL_FAILURE(avahi.startDaemon());
    EXPECT_TRUE(hasName("Sturdy Host")(avahi.browseUntil(kType, hasName("Sturdy Host"))));
}

TEST_F(AvahiAdvertiserTest, WithdrawRemovesTheService) {
    ASSERT_NO_FATAL_FAILURE(avahi.startDaemon());
    platform::AvahiAdvertiser advertiser(fast);
    advertiser.publish(sample("Brief Host"));
    // The service has to be seen first. Otherwise the wait for its absence would succeed on an
    // empty list and prove nothing.
    ASSERT_TRUE(hasName("Brief Host")(avahi.browseUntil(kType, hasName("Brief Host"))));
    advertiser.withdraw();
    auto gone = [](const std::vector<BrowsedService>& f) { return !hasName("Brief Host")(f); };
    EXPECT_TRUE(gone(avahi.browseUntil(kType, gone)));
}

TEST_F(AvahiAdvertiserTest, TheServerAdvertisesItsNameAndItsKeysCompactFingerprint) {
    ASSERT_NO_FATAL_FAILURE(avahi.startDaemon());
    test::ServerOptions options;
    // A server bound to loopback alone does not advertise, so the test has to switch that off.
    options.loopbackOnly = false;
    options.advertiser = std::make_shared<platform::AvahiAdvertiser>(fast);
    test::ServerRig rig(options);
    rig.start();
    auto name = rig.onMain([&] { return rig.server->hostName(); });
    auto found = avahi.browseUntil(kType, hasName(name));
    // Searched by name and not taken from the front, since the list may hold other services.
    auto it = std::find_if(found.begin(), found.end(), [&](const BrowsedService& s) { return s.name == name; });
    ASSERT_NE(it, found.end()) << "the server's service was not seen";
    EXPECT_EQ(it->port, rig.listenerState().port);
    ASSERT_EQ(it->txt.size(), 1u);
    const std::string& fp = it->txt[0];
    EXPECT_EQ(fp, "fp=" + Identity::compactFingerprint(rig.hostIdentity.publicKey()));
    // 3 characters for "fp=" and 16 for the compact fingerprint.
    EXPECT_EQ(fp.size(), 3u + 16u);
    // The search starts at index 3, behind the prefix, whose p is no hex digit. Finding nothing
    // means that the rest is lower-case hex throughout.
    EXPECT_EQ(fp.find_first_not_of("0123456789abcdef", 3), std::string::npos) << fp;
}

}  // namespace
}  // namespace orvo
