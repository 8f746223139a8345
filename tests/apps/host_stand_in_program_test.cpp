// The host program on an X display with no physical monitor: it makes the stand-in as
// the main display, and takes it away again when it ends.
#include <gtest/gtest.h>

#include <thread>

#include "support/loopback_ports.h"
#include "support/paths.h"
#include "support/spawned_process.h"
#include "support/xvfb_fixture.h"

namespace orvo::test {
namespace {

using namespace std::chrono_literals;

bool listed(const XvfbServer& xvfb, const std::string& line) {
    return xvfb.run({"xrandr", "--listmonitors"}).output.find(line) != std::string::npos;
}

TEST(HostStandInProgram, MakesTheStandInWithoutAPhysicalMonitorAndRemovesItAtTheEnd) {
    const TempDir dir("host-stand-in-program");
    XvfbServer xvfb("4096x2160x24");
    // A monitor of the program's make holds the screen's output, so that no physical
    // monitor is left; it is not one the host makes itself, so it stays.
    xvfb.addMonitor({"ORW-00FF", 2000, 1000, 640, 480}, "screen");
    ASSERT_FALSE(listed(xvfb, "ORW-0002"));

    const std::uint16_t port = freePort();
    SpawnOptions options = xvfb.clientOptions();
    options.environment["ORVO_HOST_DATA"] = (dir / "host").string();
    SpawnedProcess host({(binaryDir() / "apps/host/orvo-window-host").string(), "--headless", "--loopback-only",
                         "--port", std::to_string(port)},
                        options);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!listed(xvfb, "ORW-0002 1512/400x982/259+0+0")) {
        ASSERT_TRUE(host.running() && std::chrono::steady_clock::now() < deadline)
            << xvfb.run({"xrandr", "--listmonitors"}).output;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(host.stop(5s), 0);
    EXPECT_FALSE(listed(xvfb, "ORW-0002"));
    EXPECT_TRUE(listed(xvfb, "ORW-00FF"));
}

}  // namespace
}  // namespace orvo::test
