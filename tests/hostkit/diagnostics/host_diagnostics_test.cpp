// The self-test's report: the test stream's target, the counter's summary, and the report
// of the real program under Xvfb with a moving pointer.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <sstream>

#include "hostkit/diagnostics/host_diagnostics.h"
#include "support/engine_rig.h"
#include "support/host_program.h"
#include "support/loopback_ports.h"
#include "support/paths.h"
#include "support/spawned_process.h"
#include "support/xvfb_fixture.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;

// The target is 1280 pixels wide whatever the display's shape, and its height follows the aspect
// ratio, cut down to an even number. A display whose size is zero or not finite has no target.
TEST(DiagnosticsTarget, A1280WideEvenPictureOfTheMainDisplay) {
    struct Case {
        double width, height;
        std::optional<std::int64_t> pixelHeight;
    };
    // For 1512x982 the height is 1280 * 982 / 1512 = 831.3, which becomes 830; the nearest even
    // number would be 832, so the rule is to go down. 1920x1080 gives exactly 720, and 1280x1024
    // keeps its 1024.
    const Case cases[] = {{1512, 982, 830},       {1920, 1080, 720},     {1280, 1024, 1024}, {0, 1080, std::nullopt},
                          {NAN, 1080, std::nullopt}, {1920, 0, std::nullopt}, {INFINITY, 1080, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        DisplayInfo main{7, "Main", c.width, c.height, 1.0, true};
        auto target = HostDiagnostics::testTarget(main);
        // An ASSERT, because the lines below read both optionals: past it they are either both set
        // or both empty, and the empty pair is skipped.
        ASSERT_EQ(target.has_value(), c.pixelHeight.has_value());
        if (!target) continue;
        EXPECT_EQ(target->displayID, 7u);
        // The source is the whole display measured from its own corner, in the display's units and
        // not in the target's pixels.
        EXPECT_EQ(target->sourceRect, Rect::make(0, 0, c.width, c.height));
        EXPECT_EQ(target->pixelWidth, 1280);
        EXPECT_EQ(target->pixelHeight, *c.pixelHeight);
    }
}

// Only sampleData counts as bytes: the key frame's 10 bytes of parameter sets are left out, so the
// sum is 100 + 20 = 120. Errors are listed in the order they came, each in quotes with a comma
// between.
TEST(DiagnosticsCounter, CountsFramesKeyFramesSampleBytesAndQuotesErrors) {
    FrameCounter counter;
    EXPECT_EQ(counter.summary(), "0 frames (0 key), 0 bytes, errors: []");
    VideoFrame key;
    key.isKeyFrame = true;
    key.parameterSets = {Bytes(10, 1)};
    key.sampleData = Bytes(100, 2);
    VideoFrame other;
    other.sampleData = Bytes(20, 3);
    counter.add(key);
    counter.add(other);
    counter.fail(std::make_exception_ptr(std::runtime_error("capture stopped")));
    counter.fail(std::make_exception_ptr(std::runtime_error("no encoder")));
    EXPECT_EQ(counter.summary(), "2 frames (1 key), 120 bytes, errors: [\"capture stopped\", \"no encoder\"]");
}

TEST(DiagnosticsProgram, ReportsWhatTheHostSeesAndAShortStreamOfTheMainDisplay) {
    test::XvfbServer xvfb("1600x1000x24");
    // The two monitors share the 1600 pixel wide screen without overlap: left covers x from 0 to
    // 1511, and right starts at 1512 and takes the remaining 88.
    xvfb.setMonitors({{"left", 0, 0, 1512, 982, true}, {"right", 1512, 0, 88, 100, false}});
    // A pointer that keeps moving gives the capture something to send.
    auto options = xvfb.clientOptions();
    test::SpawnedProcess mover(
        {"sh", "-c", "while :; do xdotool mousemove 100 100; xdotool mousemove 700 500; done"}, options);
    const test::TempDir dir("diagnostics");
    // A data folder of its own keeps this run apart from a host that may be using the usual one.
    options.environment["ORVO_HOST_DATA"] = dir.string();
    options.environment["XDG_SESSION_TYPE"] = "x11";
    // nullopt means no value, which is different from an empty string. Without it, a Wayland
    // session around the test run could change the report's first lines.
    options.environment["WAYLAND_DISPLAY"] = std::nullopt;
    options.captureOutput = true;
    // The lines are checked by position, so log output on the error stream must not mix with the
    // report.
    options.discardErrors = true;
    auto result = test::runProgram(
        {(test::binaryDir() / "apps/host/orvo-window-host").string(), "--diagnostics"}, options, 60s);
    mover.stop();
    ASSERT_EQ(result.exitCode, 0) << result.output;
    std::vector<std::string> lines;
    std::istringstream in(result.output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 5u) << result.output;
    EXPECT_EQ(lines[0], "permissions: HostPermissions(screenRecording: true, accessibility: false)");
    EXPECT_EQ(lines[1], "separate Spaces: false");
    EXPECT_TRUE(std::regex_match(lines[2], std::regex("display [0-9]+ left 1512\u00d7982 @1\\.0x main: true"))) << lines[2];
    EXPECT_TRUE(std::regex_match(lines[3], std::regex("display [0-9]+ right 88\u00d7100 @1\\.0x main: false"))) << lines[3];
    // m refers into the matched string, so that string has to outlive it; lines.back() stays in
    // place to the end of the test.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines.back(), m,
                                 std::regex("capture\\+encode: ([0-9]+) frames \\(([0-9]+) key\\), [0-9]+ bytes, errors: \\[\\]")))
        << lines.back();
    // The first group is the number of all frames and the second the number of key frames. At
    // least one key frame is needed, because a decoder cannot start a stream without one.
    EXPECT_GT(std::stoi(m[1]), 4) << "the stream stopped at the pacing limit";
    EXPECT_GE(std::stoi(m[2]), 1);
}

// The report's first line says what a session other than X11 leaves the host to show.
TEST(DiagnosticsProgram, SaysWhatTheSessionLeavesToShow) {
    test::XvfbServer xvfb("800x600x24");
    // The first field of each case only labels a failure. The last field is a prefix, since the
    // rest of a capture line holds counts that differ from run to run.
    const struct {
        const char* what;
        std::optional<std::string> display, sessionType, waylandDisplay;
        std::string first, second, last;
    } cases[] = {
        {"Wayland with XWayland", xvfb.display(), "wayland", std::nullopt,
         "This is a Wayland session: only X11 windows (XWayland) can be shown and controlled; sign in to an X11 "
         "session to share the whole desktop",
         "permissions: HostPermissions(screenRecording: true, accessibility: false)", "capture+encode: "},
        {"no display at all", std::nullopt, std::nullopt, std::nullopt,
         "No X display is open: there is nothing to show or control; start the host in an X11 session to share its "
         "desktop",
         "permissions: HostPermissions(screenRecording: false, accessibility: false)", "no main display"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::ScopedDataFolder data("diagnostics");
        test::SpawnOptions options;
        options.environment["DISPLAY"] = c.display;
        options.environment["XDG_SESSION_TYPE"] = c.sessionType;
        // Empty in both cases, so the Wayland notice has to come from XDG_SESSION_TYPE alone.
        options.environment["WAYLAND_DISPLAY"] = c.waylandDisplay;
        options.captureOutput = true;
        options.discardErrors = true;
        auto result = test::runProgram(
            {(test::binaryDir() / "apps/host/orvo-window-host").string(), "--diagnostics"}, options, 60s);
        // Having no display is something to report, not a failure: the program must end with 0 in
        // both cases.
        ASSERT_EQ(result.exitCode, 0) << result.output;
        std::vector<std::string> lines;
        std::istringstream in(result.output);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        // The notice, the permissions and the closing line must be three separate lines.
        ASSERT_GE(lines.size(), 3u) << result.output;
        EXPECT_EQ(lines[0], c.first);
        EXPECT_EQ(lines[1], c.second);
        EXPECT_TRUE(lines.back().starts_with(c.last)) << lines.back();
    }
}

// The self-test builds the host's parts, whose start clears our monitors away: beside a
// running host it would take that host's stage. It says who holds the folder instead.
TEST(DiagnosticsProgram, LeavesARunningHostAlone) {
    test::XvfbServer xvfb;
    xvfb.setMonitors({{"phys0", 0, 0, 1920, 1080, true}});
    test::ScopedDataFolder data("diagnostics-beside");
    auto options = xvfb.clientOptions();
    options.environment["ORVO_HOST_DATA"] = data.path().string();
    // Asks the X server afresh at each call. The stage shows up there as a monitor named ORW-0001,
    // so the same check serves before and after the self-test.
    const auto stageListed = [&] { return xvfb.run({"xrandr", "--listmonitors"}).output.find("ORW-0001") != std::string::npos; };
    auto host = test::startHostProgram(test::freePort(), options);
    // The self-test may start only once the host is fully up. Before that, the stage check at the
    // end would have nothing to lose.
    ASSERT_TRUE(test::eventually(stageListed, 30s)) << xvfb.run({"xrandr", "--listmonitors"}).output;
    // Set after the host was started, so these two captures are meant for the self-test's run
    // only.
    options.captureOutput = true;
    options.captureErrors = true;
    auto result = test::runProgram(
        {(test::binaryDir() / "apps/host/orvo-window-host").string(), "--diagnostics"}, options, 60s);
    // Unlike a missing display, a folder in use ends the self-test with 1, and its message names
    // the process id of the host started above.
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_NE(result.output.find("is in use by process " + std::to_string(host->pid())), std::string::npos)
        << result.output;
    // Checked after the self-test has ended, so a stage cleared at any time during its run would
    // be noticed.
    EXPECT_TRUE(stageListed()) << "the running host's stage was taken away";
}

}  // namespace
}  // namespace orvo
