// The host program's application catalog as a paired tablet sees it, on an X display
// with openbox, an xterm and a GTK window, and desktop entries from tests/data.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <asio/ip/tcp.hpp>

#include "protocol/secure/identity.h"
#include "support/host_program.h"
#include "support/loopback_ports.h"
#include "support/window_manager_fixture.h"
#include "support/paths.h"
#include "support/spawned_process.h"
#include "support/tablet_peer.h"
#include "support/xvfb_fixture.h"

namespace orvo::test {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using C = Control::Case;

// The result points into the caller's vector, so it holds only while that vector lives unchanged.
// It is null when no entry has the id, and callers must check or already know the id is there.
const AppInfo* find(const std::vector<AppInfo>& apps, const std::string& id) {
    auto it = std::find_if(apps.begin(), apps.end(), [&](const AppInfo& a) { return a.bundleID == id; });
    return it == apps.end() ? nullptr : &*it;
}

// Width and height from a PNG's header.
std::pair<std::uint32_t, std::uint32_t> pngSize(const Bytes& png) {
    // PNG stores its numbers with the high byte first: bytes 0, 0, 0, 128 give 128. Each high byte
    // is widened before its shift, as a plain int has no room for 128 << 24.
    auto word = [&](std::size_t at) {
        return std::uint32_t(png[at]) << 24 | std::uint32_t(png[at + 1]) << 16 | std::uint32_t(png[at + 2]) << 8 |
               png[at + 3];
    };
    // Has to come before any word is read: the height's last byte is at index 23, so 24 bytes are
    // the least that will do. The {0, 0} for anything else fails the caller's comparison instead
    // of reading past the end.
    if (png.size() < 24 || png[1] != 'P' || png[2] != 'N' || png[3] != 'G') return {0, 0};
    // The 8-byte signature, then the first chunk's 4-byte length and 4-byte type, put the width at
    // 16 and the height at 20.
    return {word(16), word(20)};
}

TEST(AppCatalogProgram, TheTabletSeesRunningAndInstalledApplicationsAndIcons) {
    const TempDir dir("app-catalog-program");
    const std::uint16_t port = freePort();
    XvfbServer xvfb("1920x1080x24");
    xvfb.setMonitors({{"phys0", 0, 0, 1920, 1080, true}});
    WindowManager openbox(xvfb);

    SpawnOptions clients = xvfb.clientOptions();
    clients.environment["NO_AT_BRIDGE"] = "1";
    clients.discardErrors = true;
    SpawnedProcess xterm({"xterm", "-title", "Terminal window"}, clients);
    SpawnedProcess yad({"yad", "--text=hello", "--title=Yad window", "--no-buttons", "--width=400", "--height=300"},
                       clients);

    // Both data paths lead into the test data, so the installed list checked below does not depend
    // on what this machine has installed.
    const auto xdg = testdataDir() / "xdg";
    SpawnOptions options = xvfb.clientOptions();
    options.environment["ORVO_HOST_DATA"] = (dir / "host").string();
    options.environment["XDG_DATA_HOME"] = (xdg / "home").string();
    options.environment["XDG_DATA_DIRS"] = (xdg / "system").string();
    options.environment["XDG_CONFIG_HOME"] = (dir / "config").string();
    options.replies = {answerAtThePrompt()};
    auto host = startHostProgram(port, options);
    const auto key = dir / "tablet.key";
    auto paired = pairOrvoTablet(port, key);
    ASSERT_NE(paired.output.find("\"welcome\""), std::string::npos) << paired.output;

    // Loads the key that pairing left in this file, so it must come after pairOrvoTablet: a fresh
    // identity would be one the host has not paired with.
    TabletPeer tablet(Identity::loadOrCreate(FileIdentityStore(key)), TabletPeerTimings{10000ms, 20000ms});
    tablet.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    tablet.send(Control::hello(TabletPeer::hello({}, "Orvo Tablet")));
    tablet.expect(C::welcome);

    // The list comes again whenever it changes; wait for the one with both windows.
    std::optional<std::vector<AppInfo>> apps;
    const auto appsDeadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < appsDeadline) {
        // Waits a second at most, so that the deadline is looked at again even when no list comes.
        auto message = tablet.next(C::apps, 1s);
        if (!message) continue;
        auto list = *message->get<C::apps>();
        const auto* terminal = find(list, "terminal");
        const auto* gtk = find(list, "yad");
        // An application can be listed before its window is, so both need a window here; the
        // windows[0] reads below rely on it.
        if (terminal && gtk && !terminal->windows.empty() && !gtk->windows.empty()) {
            apps = std::move(list);
            break;
        }
    }
    ASSERT_TRUE(apps) << "no list with the xterm and the GTK window";
    // Name and window title are different strings for the terminal, so mixing them up would fail
    // one of these checks.
    EXPECT_EQ(find(*apps, "terminal")->name, "Terminal");
    EXPECT_EQ(find(*apps, "terminal")->windows[0].title, "Terminal window");
    EXPECT_EQ(find(*apps, "yad")->windows[0].title, "Yad window");

    tablet.send(Control::requestInstalledApps());
    const auto installed = *tablet.expect(C::installedApps).get<C::installedApps>();
    // Stops the test here, as front() on an empty list is undefined.
    ASSERT_FALSE(installed.empty());
    EXPECT_EQ(installed.front(), (InstalledApp{"app2", "App 2"}));
    EXPECT_TRUE(std::find(installed.begin(), installed.end(), InstalledApp{"terminal", "Terminal"}) !=
                installed.end());
    // Looks for the id alone, so the entry counts as present under whatever name it has.
    EXPECT_TRUE(std::find_if(installed.begin(), installed.end(),
                             [](const InstalledApp& a) { return a.bundleID == "masked"; }) == installed.end());

    tablet.send(Control::requestIcon("png-icon"));
    const auto icon = *tablet.expect(C::icon).get<C::icon>();
    EXPECT_EQ(icon.bundleID, "png-icon");
    EXPECT_EQ(pngSize(icon.png), (std::pair<std::uint32_t, std::uint32_t>{128, 128}));
    // An id that spells a path to an entry must get no icon, just like one that has none.
    tablet.send(Control::requestIcon("../system/applications/png-icon"));
    tablet.send(Control::requestIcon("no-icon"));
    tablet.send(Control::ping(7, 77));  // answered after both requests
    tablet.expect(C::pong);
    // No waiting is needed: with the pong in, an icon sent for either request would already have
    // arrived.
    EXPECT_TRUE(tablet.quietAbout(C::icon, 0ms));

    tablet.close();
    EXPECT_EQ(host->stop(5s), 0);
}

}  // namespace
}  // namespace orvo::test
