/*
 * Drives the gate that starts microphone driver installs, with an installer that holds each
 * install until the test releases it. Requests are made on the main executor while the install
 * itself must run on the worker pool, so the main executor stays free. The log lines tell the
 * reasons for ignoring a request apart: one install is still running, or the last one was too
 * recent.
 */
#include "hostkit/audio/driver_install_gate.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include <asio/post.hpp>

#include "common/log/log_capture.h"
#include "support/held_driver_installer.h"
#include "support/sound_server_fixture.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using Status = AudioDriverInstaller::Status;
using test::eventually;

using HeldInstaller = test::HeldDriverInstaller;

class DriverInstallGateTest : public ::testing::Test {
protected:
    // Also the proof that the main executor is free: an install running on it would be held there,
    // and this wait would fail after 10 seconds.
    void onMain(std::function<void()> f) {
        std::promise<void> done;
        asio::post(main.executor(), [&] {
            f();
            done.set_value();
        });
        ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready) << "the main executor is blocked";
    }
    std::shared_ptr<DriverInstallGate> gate(SteadyDuration window) {
        return DriverInstallGate::make(installer, main.executor(), pool.executor(), DriverInstallGate::Timings{window});
    }
    // Counts lines whose whole text matches, so a test can tell that a message was not logged a
    // second time.
    std::size_t count(const std::string& text) {
        std::size_t n = 0;
        for (const auto& line : logs.lines()) n += line.text == text;
        return n;
    }

    LogCapture logs;
    WorkerPool pool{2};
    MainExecutor main;
    std::shared_ptr<HeldInstaller> installer = std::make_shared<HeldInstaller>();

    void SetUp() override { main.start(); }
};

TEST_F(DriverInstallGateTest, InstallsOffTheMainExecutorOneAtATime) {
    auto g = gate(0s);
    onMain([&] { g->installForTablet(); });
    ASSERT_TRUE(eventually([&] { return installer->installs() == 1; }));
    // The main executor runs on while the install waits; a second request is ignored.
    onMain([&] { g->installForTablet(); });
    EXPECT_TRUE(g->busy());
    EXPECT_EQ(count("Ignoring installMicrophone: an install is running"), 1u);
    // The text is the install's error. The installer stays released, so the install requested at
    // the end of this test finishes without another call.
    installer->release("the copy failed");
    ASSERT_TRUE(eventually([&] { return !g->busy(); }));
    EXPECT_EQ(installer->installs(), 1);
    EXPECT_TRUE(logs.contains({LogLevel::error, "host", "Microphone install failed: the copy failed"})) << logs;
    onMain([&] { g->installForTablet(); });  // no window: installs again
    ASSERT_TRUE(eventually([&] { return installer->installs() == 2 && !g->busy(); }));
}

TEST_F(DriverInstallGateTest, ARepeatWithinTheWindowIsIgnoredAndAnInstalledDriverLeftAlone) {
    // Released before the first request, so the installs in this test do not wait.
    installer->release("");  // the user cancelled: nothing logged
    auto g = gate(1h);
    onMain([&] { g->installForTablet(); });
    ASSERT_TRUE(eventually([&] { return installer->installs() == 1 && !g->busy(); }));
    onMain([&] { g->installForTablet(); });
    EXPECT_EQ(count("Ignoring installMicrophone: asked again within a minute"), 1u);
    installer->status_ = Status::installed;
    onMain([&] { g->installForTablet(); });
    // Still one: with the driver installed, the request ends without the message about the window,
    // though it falls inside that hour.
    EXPECT_EQ(count("Ignoring installMicrophone: asked again within a minute"), 1u);
    EXPECT_EQ(installer->installs(), 1);
    for (const auto& line : logs.lines()) EXPECT_NE(line.level, LogLevel::error) << line;
}

}  // namespace
}  // namespace orvo
