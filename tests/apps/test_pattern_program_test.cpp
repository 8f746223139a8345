// The host program with --test-pattern streams its pattern to a tablet: orvo-tablet saves
// the video, which ffmpeg decodes; a tablet peer asks for a key frame and gets one.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include <asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "protocol/secure/identity.h"
#include "protocol/wire/video_frame.h"
#include "support/host_program.h"
#include "support/loopback_ports.h"
#include "support/paths.h"
#include "support/spawned_process.h"
#include "support/tablet_peer.h"

namespace orvo::test {
namespace {

using namespace std::chrono_literals;
using C = Control::Case;

// The three tablet connections share one key file, so the order matters: the first run pairs that
// identity, and the streaming run and the in-process peer then come back as the same tablet.
TEST(TestPatternProgram, StreamsThePatternToTheTablet) {
    const TempDir dir("test-pattern-program");
    const std::uint16_t port = freePort();
    SpawnOptions options;
    options.environment["ORVO_HOST_DATA"] = (dir / "host").string();
    options.environment["DISPLAY"] = std::nullopt;
    options.replies = {answerAtThePrompt()};
    SpawnedProcess host({(binaryDir() / "apps/host/orvo-window-host").string(), "--headless", "--loopback-only",
                         "--test-pattern", "--port", std::to_string(port)},
                        options);
    // Launching the process does not mean its port is open yet. The loop gives it ten seconds and
    // fails at once if the host exits early.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!listening(port)) {
        ASSERT_TRUE(host.running() && std::chrono::steady_clock::now() < deadline) << "the host did not listen";
        std::this_thread::sleep_for(20ms);
    }
    const std::string tabletProgram = (binaryDir() / "tools/orvo-tablet/orvo-tablet").string();
    const auto key = dir / "tablet.key";
    auto paired = runProgram({tabletProgram, "--port", std::to_string(port), "--identity", key.string(), "--until",
                              "welcome", "--seconds", "10"},
                             {}, 20s);
    ASSERT_NE(paired.output.find("\"welcome\""), std::string::npos) << paired.output;

    // Three seconds of video at 30 frames a second, acknowledged frame by frame.
    const auto video = dir / "video.h264";
    auto streamed = runProgram({tabletProgram, "--port", std::to_string(port), "--identity", key.string(), "--source",
                                "desktop", "--viewport", "640x360@1", "--fps", "30", "--save-video", video.string(),
                                "--seconds", "3"},
                               {}, 30s);
    // Each output line is parsed with exceptions off. A line that is not JSON becomes a discarded
    // value, for which contains() is false, so it is skipped rather than ending the test.
    std::vector<nlohmann::json> frames, stats;
    std::istringstream lines(streamed.output);
    for (std::string line; std::getline(lines, line);) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.contains("video")) frames.push_back(j["video"]);
        if (j.contains("hostStats")) stats.push_back(j["hostStats"]["_0"]);
    }
    // Three seconds at 30 frames a second is about 90 frames; a third of that is enough here,
    // which leaves room for a slow start.
    ASSERT_GE(frames.size(), 30u) << streamed.output;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        // Numbers start at 1 and have no gaps: index 0 must carry number 1, index 29 number 30.
        // Only the first frame may be a key frame, as nothing has asked for another.
        EXPECT_EQ(frames[i]["number"], i + 1);
        EXPECT_EQ(frames[i]["stream"], 1);
        EXPECT_EQ(frames[i]["keyFrame"], i == 0);
        EXPECT_EQ(frames[i]["width"], 640);
        EXPECT_EQ(frames[i]["height"], 360);
    }
    // A report each second; the acknowledgements keep the pattern flowing at its rate.
    ASSERT_GE(stats.size(), 2u) << streamed.output;
    // The second report is the one judged, and the bounds of 20 and 36 bracket the 30 frames a
    // second asked for.
    EXPECT_GT(stats[1]["encodedFPS"].get<double>(), 20.0) << stats[1];
    EXPECT_LT(stats[1]["encodedFPS"].get<double>(), 36.0) << stats[1];
    EXPECT_EQ(stats[1]["codec"], "h264");

    auto decoded = runProgram({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                               "stream=codec_name,width,height,nb_read_frames,color_space", "-of", "compact=p=0",
                               video.string()},
                              {}, 30s);
    EXPECT_EQ(decoded.exitCode, 0) << decoded.output;
    // The comparison is exact, so the decoded count must equal the number of frames the tablet
    // printed: a frame lost in saving or left undecoded changes the last field.
    EXPECT_EQ(decoded.output, "codec_name=h264|width=640|height=360|color_space=bt709|nb_read_frames=" +
                                  std::to_string(frames.size()) + "\n");

    // A key frame on request.
    TabletPeer tablet(Identity::loadOrCreate(FileIdentityStore(key)));
    tablet.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
    Hello hello = TabletPeer::hello({}, "Orvo Tablet");
    hello.viewport = Viewport{640, 360, 1};
    tablet.send(Control::hello(hello));
    tablet.expect(C::welcome);
    tablet.send(Control::setSource(Source::desktop()));
    // Copies the video frames out of the received messages in order, so an index into the result
    // stays valid as later messages are appended.
    auto videoFrames = [](const std::vector<Message>& all) {
        std::vector<VideoFrame> out;
        for (const Message& m : all)
            if (const VideoFrame* v = m.video()) out.push_back(*v);
        return out;
    };
    // Waiting for five frames puts the stream's opening key frame behind the count taken next.
    ASSERT_TRUE(tablet.waitUntil([&](const auto& all) { return videoFrames(all).size() >= 5; }, 20s));
    const std::size_t before = videoFrames(tablet.received()).size();
    tablet.send(Control::requestKeyframe());
    ASSERT_TRUE(tablet.waitUntil(
        [&](const auto& all) {
            // The search starts at the earlier count: with 5 frames before the request, indexes 0
            // to 4 are ignored and the opening key frame cannot satisfy it. The key frame must
            // also carry its parameter sets.
            auto v = videoFrames(all);
            for (std::size_t i = before; i < v.size(); ++i)
                if (v[i].isKeyFrame && !v[i].parameterSets.empty()) return true;
            return false;
        },
        20s))
        << "no key frame after the request";
    tablet.close();
    host.stop();
}

}  // namespace
}  // namespace orvo::test
