// The host program streams a display of its X server: orvo-tablet asks for one monitor and
// saves the video, ffmpeg decodes it, and the pictures show what an X client draws there,
// before and after it changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "protocol/secure/identity.h"
#include "protocol/wire/video_frame.h"
#include "support/paired_host.h"
#include "support/paths.h"
#include "support/spawned_process.h"
#include "support/tablet_peer.h"
#include "support/x11_colour_window.h"
#include "support/xvfb_fixture.h"

namespace orvo::test {
namespace {

using namespace std::chrono_literals;

// Compares what X windows draw with the video a tablet receives. The first test follows the
// pixels: orvo-tablet saves the stream, ffmpeg turns it into raw RGB, and the bytes are cut into
// Frame pictures whose colours are sampled. The second looks only at the size and key frame flag
// of the video messages while the viewport changes. A Frame holds rows from the top without
// padding, three bytes to a pixel, and its lookup does not check the range.
struct Frame {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    Rgb at(int x, int y) const {
        // In a picture 640 wide, the pixel at 8, 8 starts at byte (8 * 640 + 8) * 3 = 15384.
        const std::size_t i = (std::size_t(y) * width + x) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

// Video coding and the conversion to RGB shift colours a little, so each channel may be off by 12.
// A red of 220 passes from 208 to 232, still far from the blue's 30.
bool near(Rgb a, Rgb b) {
    return std::abs(a.r - b.r) <= 12 && std::abs(a.g - b.g) <= 12 && std::abs(a.b - b.b) <= 12;
}

std::string show(Rgb c) {
    return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b);
}

// What orvo-tablet printed: its video frames and source states, in order.
struct TabletOutput {
    std::vector<nlohmann::json> frames, states;
};

TabletOutput parsed(const std::string& output) {
    TabletOutput out;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.contains("video")) out.frames.push_back(j["video"]);
        if (j.contains("sourceState")) out.states.push_back(j["sourceState"]["_0"]);
    }
    return out;
}

// orvo-tablet watching a display at 640x480, 30 frames a second, saving the video.
SpawnedProcess watchingTablet(const PairedHost& paired, std::uint32_t display, const std::filesystem::path& video,
                              int seconds) {
    SpawnOptions options;
    options.captureOutput = true;
    return SpawnedProcess({(binaryDir() / "tools/orvo-tablet/orvo-tablet").string(), "--port",
                           std::to_string(paired.port), "--identity", paired.tabletKey.string(), "--source",
                           "display:" + std::to_string(display), "--viewport", "640x480@1", "--fps", "30",
                           "--save-video", video.string(), "--seconds", std::to_string(seconds)},
                          options);
}

// Until the saved video has its first bytes, while the tablet runs.
::testing::AssertionResult videoFlows(const std::filesystem::path& video, SpawnedProcess& tablet) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!(std::filesystem::exists(video) && std::filesystem::file_size(video) > 0)) {
        if (std::chrono::steady_clock::now() >= until) return ::testing::AssertionFailure() << "no video";
        if (!tablet.running()) return ::testing::AssertionFailure() << tablet.readOutput(1s);
        std::this_thread::sleep_for(20ms);
    }
    return ::testing::AssertionSuccess();
}

// The saved video decoded by ffmpeg; nothing when it cannot be.
std::vector<Frame> decodedPictures(const std::filesystem::path& video, int width, int height) {
    const auto raw = video.parent_path() / "video.rgb";
    const ProgramResult decoded = runProgram(
        {"ffmpeg", "-v", "error", "-i", video.string(), "-f", "rawvideo", "-pix_fmt", "rgb24", raw.string()}, {}, 60s);
    if (decoded.exitCode != 0) {
        ADD_FAILURE() << decoded.output;
        return {};
    }
    std::ifstream in(raw, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t size = std::size_t(width) * height * 3;
    if (bytes.size() % size != 0) {
        ADD_FAILURE() << bytes.size() << " bytes are no whole number of pictures";
        return {};
    }
    std::vector<Frame> pictures;
    for (std::size_t at = 0; at + size <= bytes.size(); at += size)
        pictures.push_back({width, height, std::vector<std::uint8_t>(bytes.begin() + long(at), bytes.begin() + long(at + size))});
    return pictures;
}

TEST(HostDisplayProgram, StreamsWhatAClientDrawsOnTheChosenDisplayAndFollowsItsChanges) {
    const TempDir dir("host-display-program");
    XvfbServer xvfb("1920x1200x24");
    xvfb.setMonitors({{"phys0", 0, 0, 1280, 720, true}, {"phys1", 1280, 0, 640, 480, false}});
    X11ColourWindow window(xvfb.display(), 1280, 0, 640, 480);
    X11ColourWindow other(xvfb.display(), 0, 0, 1280, 720);
    const Rgb red{220, 30, 30}, blue{30, 40, 210}, green{30, 200, 60};
    other.fill(green);
    window.fill(red);
    window.warpPointer(1900, 1150);  // away from both monitors
    const std::uint32_t display = window.monitorID("phys1");

    PairedHost paired(xvfb, dir);
    const auto video = dir / "video.h264";
    SpawnedProcess tablet = watchingTablet(paired, display, video, 5);
    // Once video flows, the client draws something else.
    ASSERT_TRUE(videoFlows(video, tablet));
    std::this_thread::sleep_for(500ms);
    window.fill(blue);
    const std::string output = tablet.readOutput(30s);
    ASSERT_EQ(tablet.wait(10s), 0) << output;

    const auto [frames, states] = parsed(output);
    ASSERT_FALSE(states.empty()) << output;
    // No window manager runs: the display streams, and the note says windows are out of reach.
    EXPECT_EQ(states.back().value("note", ""), "missingAccessibility") << states.back();
    ASSERT_FALSE(frames.empty()) << output;
    const int width = frames[0]["width"], height = frames[0]["height"];
    EXPECT_EQ(width * 3, height * 4) << "the display's aspect";

    const std::vector<Frame> pictures = decodedPictures(video, width, height);
    ASSERT_EQ(pictures.size(), frames.size());

    // The monitor's own picture, without the other's, then the change.
    const Frame& first = pictures.front();
    const Frame& last = pictures.back();
    for (auto [x, y] : {std::pair{width / 2, height / 2}, std::pair{8, 8}, std::pair{width - 8, height - 8}}) {
        SCOPED_TRACE(testing::Message() << x << "," << y);
        EXPECT_TRUE(near(first.at(x, y), red)) << show(first.at(x, y));
        EXPECT_TRUE(near(last.at(x, y), blue)) << show(last.at(x, y));
    }
}

// Every screen depth streams the colour a client fills, or tells the tablet that capture
// failed: a 16-bit screen once streamed a scrambled top half, a 30-bit one garbage, as
// success.
struct DepthCase {
    int depth;
    bool streams;
};

class HostDisplayDepth : public ::testing::TestWithParam<DepthCase> {};

INSTANTIATE_TEST_SUITE_P(Depths, HostDisplayDepth,
                         ::testing::Values(DepthCase{16, true}, DepthCase{24, true}, DepthCase{30, true},
                                           DepthCase{8, false}),
                         [](const auto& info) { return "depth" + std::to_string(info.param.depth); });

TEST_P(HostDisplayDepth, StreamsTheFillOrReportsThatCaptureFailed) {
    const DepthCase c = GetParam();
    const auto dir = freshTempDir("host-display-depth");
    XvfbServer xvfb("1920x1200x" + std::to_string(c.depth));
    xvfb.setMonitors({{"phys0", 0, 0, 1280, 720, true}, {"phys1", 1280, 0, 640, 480, false}});
    X11ColourWindow window(xvfb.display(), 1280, 0, 640, 480);
    const Rgb fill{220, 60, 30};
    window.warpPointer(1900, 1150);  // away from both monitors
    const std::uint32_t display = window.monitorID("phys1");

    PairedHost paired(xvfb, dir);
    const auto video = dir / "video.h264";
    SpawnedProcess tablet = watchingTablet(paired, display, video, 4);
    if (c.streams) {
        // Drawn once the video flows, as the host's start may repaint the screen.
        ASSERT_TRUE(videoFlows(video, tablet));
        window.fill(fill);
    }
    const std::string output = tablet.readOutput(40s);
    ASSERT_EQ(tablet.wait(10s), 0) << output;
    const auto [frames, states] = parsed(output);
    ASSERT_FALSE(states.empty()) << output;
    if (!c.streams) {
        EXPECT_EQ(states.back().value("note", ""), "captureFailed") << states.back();
        EXPECT_TRUE(frames.empty()) << output;
        std::filesystem::remove_all(dir);
        return;
    }
    EXPECT_NE(states.back().value("note", ""), "captureFailed") << states.back();
    ASSERT_FALSE(frames.empty()) << output;
    const int width = frames[0]["width"], height = frames[0]["height"];
    const std::vector<Frame> pictures = decodedPictures(video, width, height);
    ASSERT_FALSE(pictures.empty());
    const Frame& last = pictures.back();
    for (auto [x, y] : {std::pair{width / 2, height / 2}, std::pair{8, 8}, std::pair{width - 8, height - 8},
                        std::pair{8, height - 8}, std::pair{width / 2, height - 4}}) {
        SCOPED_TRACE(testing::Message() << x << "," << y);
        EXPECT_TRUE(near(last.at(x, y), fill)) << show(last.at(x, y));
    }
    std::filesystem::remove_all(dir);
}

// A still screen still gets its pictures at a new size: the capture's first pictures after
// a re-aim reach the pipeline after it has taken the new size in.
TEST(HostDisplayProgram, AStillDisplayIsStreamedAtEachNewSize) {
    const TempDir dir("host-display-sizes");
    XvfbServer xvfb("1920x1200x24");
    xvfb.setMonitors({{"phys0", 0, 0, 1280, 720, true}});
    X11ColourWindow window(xvfb.display(), 0, 0, 1280, 720);
    window.fill(Rgb{30, 200, 60});
    window.warpPointer(1900, 1150);
    PairedHost paired(xvfb, dir);
    TabletPeer tablet(Identity::loadOrCreate(FileIdentityStore(paired.tabletKey)));
    tablet.connect(paired.endpoint());
    tablet.send(Control::hello(TabletPeer::hello({}, "Orvo Tablet")));
    tablet.expect(Control::Case::welcome);
    const auto framesOf = [&](std::int64_t w, std::int64_t h) {
        return tablet.waitUntil(
            [&](const std::vector<Message>& all) {
                for (const Message& m : all)
                    if (const VideoFrame* v = m.video(); v && v->width == w && v->height == h && v->isKeyFrame)
                        return true;
                return false;
            },
            20s);
    };
    tablet.send(Control::setViewport(Viewport{640, 360, 1}));
    tablet.send(Control::setSource(Source::display(window.monitorID("phys0"))));
    ASSERT_TRUE(framesOf(640, 360));
    for (const auto& [w, h] : {std::pair{960, 540}, std::pair{320, 180}, std::pair{1280, 720}}) {
        SCOPED_TRACE(w);
        tablet.send(Control::setViewport(Viewport{double(w), double(h), 1}));
        EXPECT_TRUE(framesOf(w, h)) << "nothing at the new size";
    }
    tablet.close();
    EXPECT_EQ(paired.host().stop(5s), 0);
}

}  // namespace
}  // namespace orvo::test
