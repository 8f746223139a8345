// The host program on Xorg with the dummy driver, where making the stage grows the
// screen: the screen has its size back after the program ends, and after a program that
// was killed once the next one has started and ended.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <thread>

#include "protocol/secure/identity.h"
#include "support/host_program.h"
#include "support/paired_host.h"
#include "support/tablet_peer.h"
#include "support/loopback_ports.h"
#include "support/paths.h"
#include "support/spawned_process.h"
#include "support/xorg_dummy_fixture.h"

namespace orvo::test {
namespace {

using namespace std::chrono_literals;
using C = Control::Case;

struct Screen {
    std::string size;      // "1024 x 768"
    std::string monitors;  // xrandr --listmonitors
    std::string modes;     // xrandr's full listing
};

Screen screenOf(const XorgDummyServer& xorg) {
    Screen s;
    const auto listing = xorg.run({"xrandr"}).output;
    std::smatch m;
    if (std::regex_search(listing, m, std::regex("current (\\d+ x \\d+)"))) s.size = m[1];
    s.monitors = xorg.run({"xrandr", "--listmonitors"}).output;
    s.modes = listing;
    return s;
}

class HostScreenSizeProgram : public ::testing::Test {
protected:
    ~HostScreenSizeProgram() override { std::filesystem::remove_all(dir); }

    SpawnOptions client() const {
        SpawnOptions options;
        options.environment["DISPLAY"] = xorg.display();
        return options;
    }

    // Waits for the stage to be listed.
    void waitForStage(SpawnedProcess& host) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (screenOf(xorg).monitors.find("ORW-0001") == std::string::npos) {
            if (!host.running() || std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "no stage: " << screenOf(xorg).monitors;
                return;
            }
            std::this_thread::sleep_for(50ms);
        }
    }

    std::unique_ptr<SpawnedProcess> startHost() {
        SpawnOptions options = client();
        options.environment["ORVO_HOST_DATA"] = (dir / "host").string();
        options.discardErrors = true;
        // Listening, it has removed what an earlier run left; the stage follows.
        auto host = startHostProgram(freePort(), options);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (screenOf(xorg).monitors.find("ORW-0001") == std::string::npos) {
            if (!host->running() || std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "no stage: " << screenOf(xorg).monitors;
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
        return host;
    }

    const std::filesystem::path dir = freshTempDir("host-screen-size-program");
    XorgDummyServer xorg;
};

TEST_F(HostScreenSizeProgram, TheScreenHasItsSizeBackAfterTheEndAndAfterACrashAndTheNextStart) {
    const Screen before = screenOf(xorg);
    ASSERT_EQ(before.size, "1024 x 768");
    auto checkAsBefore = [&] {
        const Screen now = screenOf(xorg);
        EXPECT_EQ(now.size, before.size);
        EXPECT_EQ(now.monitors, before.monitors);
        EXPECT_EQ(now.modes.find("ORW-"), std::string::npos) << now.modes;
    };

    auto host = startHost();
    EXPECT_NE(screenOf(xorg).size, before.size);
    EXPECT_EQ(host->stop(10s), 0);
    checkAsBefore();

    host = startHost();
    const Screen grown = screenOf(xorg);
    EXPECT_NE(grown.size, before.size);
    ::kill(host->pid(), SIGKILL);
    host->wait(10s);
    EXPECT_EQ(screenOf(xorg).size, grown.size);

    // The next start finds the screen as the killed one left it, and the end after it
    // gives back the size from before the crash.
    host = startHost();
    EXPECT_EQ(screenOf(xorg).size, grown.size);
    EXPECT_EQ(host->stop(10s), 0);
    checkAsBefore();
    EXPECT_FALSE(std::filesystem::exists(dir / "host" / "screen-size.json"));
}

// The screen follows the tablet's view: as large as the stage needs, no larger.
TEST_F(HostScreenSizeProgram, TheScreenFollowsTheViewAndAKillMidSessionLeavesNothingAfterTheNextStart) {
    const Screen before = screenOf(xorg);
    {
        PairedHost paired(client(), dir);
        waitForStage(paired.host());
        TabletPeer tablet(Identity::loadOrCreate(FileIdentityStore(paired.tabletKey)),
                          TabletPeerTimings{10000ms, 30000ms});
        tablet.connect(paired.endpoint());
        tablet.send(Control::hello(TabletPeer::hello({}, "Orvo Tablet")));
        tablet.expect(C::welcome);
        tablet.keepAlive();
        tablet.send(Control::setSource(Source::desktop()));
        const struct {
            Viewport view;
            const char* screen;
        } steps[] = {
            {{2400, 1600, 1}, "3424 x 2368"},
            {{1180, 820, 1}, "2204 x 1588"},
        };
        for (const auto& step : steps) {
            SCOPED_TRACE(step.screen);
            tablet.send(Control::setViewport(step.view));
            for (;;) {
                auto state = *tablet.expect(C::sourceState).get<C::sourceState>();
                EXPECT_NE(state.note, SourceNote::captureFailed);
                if (screenOf(xorg).size == step.screen) break;
            }
        }
        ::kill(paired.host().pid(), SIGKILL);
        paired.host().wait(10s);
    }
    EXPECT_NE(screenOf(xorg).size, before.size);

    auto host = startHost();
    EXPECT_EQ(host->stop(10s), 0);
    const Screen after = screenOf(xorg);
    EXPECT_EQ(after.size, before.size);
    EXPECT_EQ(after.monitors, before.monitors);
    EXPECT_EQ(after.modes.find("ORW-"), std::string::npos) << after.modes;
}

}  // namespace
}  // namespace orvo::test
