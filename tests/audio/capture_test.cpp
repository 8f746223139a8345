/*
 * Checks how SystemAudioCapture turns the fragments of a sound server into numbered, timed Opus
 * packets of 20 ms. The CaptureCore tests push samples into an in-memory server and choose the
 * arrival times themselves, so sequence numbers and times can be compared exactly. Packets come
 * back through a worker pool, so a test first waits on the shared Packets list and then reads a
 * copy of it. The trace test runs a disabled test in a child process, and the last two tests
 * record from a running sound server.
 */
#include "hostkit/audio/system_audio_capture.h"

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>

#include <gtest/gtest.h>

#include "common/log/log_capture.h"
#include "platform/linux/pulse_sound_server.h"
#include "platform/memory/memory_sound_server.h"
#include "support/sound_server_fixture.h"
#include "support/test_child.h"
#include "support/tone.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
// Times are in nanoseconds, so this is one millisecond.
constexpr std::int64_t ms = 1'000'000;

// Filled from the pool's threads and read by the test's thread, hence the lock around each access.
class Packets {
public:
    void add(AudioPacket p) {
        std::lock_guard lock(mutex_);
        list_.push_back(std::move(p));
        changed_.notify_all();
    }
    bool waitFor(std::size_t n, std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(mutex_);
        // The condition is tested before the first wait, so packets that came before the call
        // count too.
        return changed_.wait_for(lock, limit, [&] { return list_.size() >= n; });
    }
    // Holds only while the packet with this number is the newest, so the caller must not feed
    // anything after it before waiting.
    bool waitForSequence(std::uint64_t sequence, std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return !list_.empty() && list_.back().sequence == sequence; });
    }
    std::vector<AudioPacket> list() {
        std::lock_guard lock(mutex_);
        return list_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<AudioPacket> list_;
};

class CaptureCore : public ::testing::Test {
protected:
    void SetUp() override {
        server->addSink("speakers");
        server->setDefault("speakers");
        // The callback writes into the fixture, so TearDown stops the capture while the packet
        // list still exists.
        capture = SystemAudioCapture::make(server, pool.executor(), [this](AudioPacket p) { packets.add(std::move(p)); });
    }
    void TearDown() override { capture->stop(); }

    // One fragment arriving when its last frame was captured, 20 ms after the previous one.
    void feed(const std::vector<float>& samples, int channels = 2) {
        // Moves the arrival on by the fragment's own length: 1920 samples in 2 channels are 960
        // frames, or 20 ms. Dividing by the channels keeps this right for mono as well.
        arrival += static_cast<std::int64_t>(audio::durationNanos(samples.size() / static_cast<std::size_t>(channels)));
        ASSERT_TRUE(server->feed("speakers.monitor", samples, channels, arrival));
    }
    void feedSilence(std::size_t blocks) {
        for (std::size_t i = 0; i < blocks; ++i) feed(std::vector<float>(1920, 0.0f));
    }
    void feedTone() { feed(test::sine(1000, 960, 2)); }

    WorkerPool pool{2};
    std::shared_ptr<platform::MemorySoundServer> server = std::make_shared<platform::MemorySoundServer>();
    Packets packets;
    std::shared_ptr<SystemAudioCapture> capture;
    // Starts well above zero, so the start of the first block, 20 ms before its arrival, is not
    // cut off at zero.
    std::int64_t arrival = 5'000 * ms;
};

TEST_F(CaptureCore, AMonoSourceFeedsBothChannels) {
    capture->start();
    for (int i = 0; i < 5; ++i) feed(test::sine(1000, 960, 1, 0.5, static_cast<std::size_t>(i) * 960), 1);
    ASSERT_TRUE(packets.waitFor(5));
    OpusDecoder decoder(2);
    std::vector<float> decoded;
    for (auto& p : packets.list()) {
        EXPECT_EQ(p.channels, 2);
        EXPECT_EQ(p.frames, 960);
        auto out = decoder.decode(p.payload, 960);
        decoded.insert(decoded.end(), out.begin(), out.end());
    }
    // Opus is lossy, so left and right are compared with a small tolerance. The level check after
    // it is needed because two silent channels would also be equal; a sine of amplitude 0.5 has an
    // RMS of about 0.35.
    double worst = 0;
    for (std::size_t f = 0; f < decoded.size() / 2; ++f) worst = std::max(worst, std::fabs(double(decoded[2 * f]) - decoded[2 * f + 1]));
    EXPECT_LT(worst, 0.01);
    EXPECT_GT(test::rms(decoded), 0.2);
}

TEST_F(CaptureCore, SilenceCountsBlocksButSendsNothing) {
    capture->start();
    feedTone();
    feedSilence(500);  // 10 s
    feedTone();
    ASSERT_TRUE(packets.waitFor(2));
    auto list = packets.list();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].sequence, 1u);
    // The first tone is block 1, the silence takes 2 to 501, and the second tone is block 502. The
    // times lie 501 blocks apart for the same reason.
    EXPECT_EQ(list[1].sequence, 502u);
    EXPECT_EQ(list[1].captureTime - list[0].captureTime, 501ull * 20'000'000ull);
}

TEST_F(CaptureCore, TheSilenceGateIsStrictlyAbove3e5) {
    struct Row {
        const char* name;
        float loudest;
        bool sent;
    } rows[] = {
        {"exactly 3e-5", 3e-5f, false},
        {"minus exactly 3e-5", -3e-5f, false},
        {"the next float above", std::nextafter(3e-5f, 1.0f), true},
        {"not a number", std::numeric_limits<float>::quiet_NaN(), false},
        {"infinity", std::numeric_limits<float>::infinity(), true},
    };
    capture->start();
    std::uint64_t sequence = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<float> block(1920, 0.0f);
        // A single sample among zeros decides, so the gate looks at the loudest value and not at
        // an average. Its sign does not matter, NaN counts as silence and infinity as sound.
        block[777] = r.loudest;
        feed(block);
        feedTone();  // a marker after each row
        // Each row uses up two numbers, one for its own block and one for the marker: 1 and 2 for
        // the first row, 3 and 4 for the second. Silent blocks are numbered too, so this holds
        // whether or not the row was sent.
        sequence += 2;
        // Once the marker has arrived, the row's block has been decided on, so its absence is a
        // real result and not just a delay.
        ASSERT_TRUE(packets.waitForSequence(sequence));
        // The marker is the last packet; the row's block is sent exactly when it is audible.
        auto list = packets.list();
        ASSERT_EQ(list.back().sequence, sequence);
        const bool rowSent = list.size() >= 2 && list[list.size() - 2].sequence == sequence - 1;
        EXPECT_EQ(rowSent, r.sent);
    }
}

TEST_F(CaptureCore, EachStartBeginsANewStreamFromSequenceOne) {
    capture->start();
    capture->start();  // already running: the stream number stays
    feedTone();
    feedTone();
    // Both packets have to be in before the stop, so that the third in the list surely belongs to
    // the new stream.
    ASSERT_TRUE(packets.waitFor(2));
    capture->stop();
    EXPECT_FALSE(capture->running());
    capture->start();
    feedTone();
    ASSERT_TRUE(packets.waitFor(3));
    auto list = packets.list();
    EXPECT_EQ(list[0].stream, 1u);
    EXPECT_EQ(list[1].sequence, 2u);
    EXPECT_EQ(list[2].stream, 2u);
    EXPECT_EQ(list[2].sequence, 1u);
}

TEST_F(CaptureCore, TimesFollowTheFrameCountThroughJitterAndReanchorOnAJump) {
    capture->start();
    // Fragments of 480 frames whose arrival wobbles by up to 8 ms.
    const std::int64_t wobble[] = {0, 8, -5, 3, -8, 6, 0, -2, 7, -7};
    std::int64_t base = arrival;
    for (int i = 0; i < 10; ++i) {
        // The true time advances evenly and only the reported arrival wobbles. Ten fragments of
        // 480 frames make five packets, whose times must still be exactly 20 ms apart.
        base += 10 * ms;
        server->feed("speakers.monitor", test::sine(1000, 480, 2, 0.5, static_cast<std::size_t>(i) * 480), 2,
                     base + wobble[i] * ms);
    }
    ASSERT_TRUE(packets.waitFor(5));
    auto list = packets.list();
    for (std::size_t i = 1; i < list.size(); ++i) EXPECT_EQ(list[i].captureTime - list[i - 1].captureTime, 20'000'000u);
    // The server stalls for a second: the clock re-anchors, the queue starts afresh.
    base += 1000 * ms;
    for (int i = 0; i < 2; ++i) {
        base += 10 * ms;
        server->feed("speakers.monitor", test::sine(1000, 480, 2), 2, base);
    }
    ASSERT_TRUE(packets.waitFor(6));
    list = packets.list();
    // Two fragments of 10 ms fill one packet, and the last one ended at base, so the packet began
    // 20 ms earlier. Nothing of the old time line may remain in this value.
    EXPECT_EQ(list[5].captureTime, static_cast<std::uint64_t>(base - 20 * ms));
}

TEST_F(CaptureCore, AnArrivalBeforeTheFragmentCouldStartGivesTimeZero) {
    capture->start();
    // 960 frames last 20 ms but arrive at 5 ms, which would put the start at −15 ms. The packet's
    // time is unsigned, so it has to stop at zero instead of wrapping round.
    server->feed("speakers.monitor", test::sine(1000, 960, 2), 2, 5 * ms);
    ASSERT_TRUE(packets.waitFor(1));
    EXPECT_EQ(packets.list()[0].captureTime, 0u);
}

TEST_F(CaptureCore, TheServerEndingTheStreamIsLoggedAndClearsIt) {
    LogCapture log;
    capture->start();
    server->endStreams("speakers.monitor", "the device went away");
    // The end of the stream may take effect a little later, so this polls with a limit, and the
    // check after the loop gives the verdict.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (capture->running() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(capture->running());
    EXPECT_TRUE(log.contains({LogLevel::error, "host", "Audio capture stopped: the device went away"})) << log;
    capture->start();  // the next apply starts it again
    EXPECT_TRUE(capture->running());
}

TEST_F(CaptureCore, NeverRecordsTheFeedDeviceOrNothing) {
    server->addSink("app.orvowindow.MicrophoneFeed");
    server->setDefault("app.orvowindow.MicrophoneFeed");
    EXPECT_THROW(capture->start(), platform::SoundServerError);
    // A default that is only this placeholder names no actual sink, so it is refused like the feed
    // device.
    server->setDefault("@DEFAULT_SINK@");
    EXPECT_THROW(capture->start(), platform::SoundServerError);
    EXPECT_FALSE(capture->running());
    // A sink named outright is used in place of the default, which is still the placeholder.
    capture->setSink("speakers");
    capture->start();
    EXPECT_TRUE(capture->running());
    server->setReachable(false);
    capture->stop();  // never fails
    EXPECT_FALSE(capture->running());
}

TEST(CaptureTrace, TracesBlocks1And251And501) {
    // A trace line comes with every 250th block after the first and goes by block number, not by
    // packets sent. With block 251 silent its line is missing, yet block 501 is still traced as
    // 501, although it is only the 500th packet. The comma after each number keeps "2" from
    // matching "251".
    struct Row {
        const char* mode;
        std::vector<std::string> expected;
        std::vector<std::string> absent;
    } rows[] = {
        {"audible", {"[trace] audio packet 1, ", "[trace] audio packet 251, ", "[trace] audio packet 501, "},
         {"audio packet 250,", "audio packet 2,"}},
        {"silent251", {"[trace] audio packet 1, ", "[trace] audio packet 501, "}, {"audio packet 251,"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.mode);
        // The variables are set for a child process only, so tracing does not reach the other
        // tests of this program.
        test::ChildOptions options;
        options.env = {{"ORVO_TRACE", "1"}, {"ORVO_TEST_CAPTURE_MODE", r.mode}};
        auto result = test::runTestInChild("DISABLED_CaptureTraceChild.Captures", std::move(options));
        ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
        for (const auto& e : r.expected) EXPECT_NE(result.err.find(e), std::string::npos) << e << "\n" << result.err;
        for (const auto& a : r.absent) EXPECT_EQ(result.err.find(a), std::string::npos) << a;
    }
}

// GoogleTest skips suites with this prefix in a normal run; the test above starts this one by
// name.
class DISABLED_CaptureTraceChild : public CaptureCore {};

TEST_F(DISABLED_CaptureTraceChild, Captures) {
    // Expects the mode to be set, as the parent does; a string cannot be built from the null that
    // getenv gives otherwise.
    const std::string mode = std::getenv("ORVO_TEST_CAPTURE_MODE");
    capture->start();
    for (int block = 1; block <= 501; ++block) {
        if (mode == "silent251" && block == 251) {
            feedSilence(1);
        } else {
            feedTone();
        }
    }
    // The silent block is never sent, so one packet fewer is due in that mode.
    ASSERT_TRUE(packets.waitFor(mode == "silent251" ? 500 : 501));
}

// ---- against a real sound server

class CaptureOnTheServer : public test::SoundServerSuite {};

TEST_F(CaptureOnTheServer, AToneArrivesInOrderEvery20msAndDecodesBack) {
    WorkerPool pool{2};
    auto server = std::make_shared<platform::PulseSoundServer>(sound().address());
    Packets packets;
    auto capture = SystemAudioCapture::make(server, pool.executor(), [&](AudioPacket p) { packets.add(std::move(p)); });
    test::TonePlayer tone(sound().address(), "speakers", 1000);
    capture->start();
    // 75 packets are 1.5 s of sound, and the slice measured below needs all of them.
    ASSERT_TRUE(packets.waitFor(75, 30s));
    capture->stop();
    auto list = packets.list();
    OpusDecoder decoder(2);
    std::vector<float> decoded;
    // The sound server may grow the record stream's latency in its first second, which can
    // cost one re-anchoring; more than that is a fault of the capture.
    std::vector<std::string> offBeat;
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].stream, list[0].stream);
        if (i > 0) {
            EXPECT_EQ(list[i].sequence, list[i - 1].sequence + 1);
            const auto step = static_cast<std::int64_t>(list[i].captureTime - list[i - 1].captureTime);
            // A step within 2 ms of the nominal 20 ms is on the beat; others are collected as text
            // so that a failure lists them.
            if (std::abs(static_cast<double>(step) - 20e6) > 2e6)
                offBeat.push_back(std::to_string(i) + ": " + std::to_string(step) + " ns");
        }
        auto out = decoder.decode(list[i].payload, 960);
        decoded.insert(decoded.end(), out.begin(), out.end());
    }
    EXPECT_LE(offBeat.size(), 1u) << ::testing::PrintToString(offBeat);
    // Leaves out the first 15 packets, 300 ms, while the sound settles, and measures the next 60,
    // or 1.2 s. Each packet decodes to 1920 samples, 960 for each channel, and the two channels
    // are judged separately.
    std::span<const float> steady(decoded.begin() + 15 * 1920, decoded.begin() + 75 * 1920);
    EXPECT_GE(test::toneSnr(steady, 2, 0, 1000), 25);
    EXPECT_GE(test::toneSnr(steady, 2, 1, 1000), 25);
}

TEST_F(CaptureOnTheServer, UnloadingTheSinkStopsTheCapture) {
    // The module's number is kept because unloading it is how the sink is made to vanish below.
    const auto module = sound().addSink("leaving");
    WorkerPool pool{2};
    auto server = std::make_shared<platform::PulseSoundServer>(sound().address());
    // In place before the capture starts, so the line written when the stream ends is caught.
    LogCapture log;
    auto capture = SystemAudioCapture::make(server, pool.executor(), [](AudioPacket) {});
    capture->setSink("leaving");
    capture->start();
    EXPECT_TRUE(capture->running());
    sound().pactl({"unload-module", module});
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (capture->running() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(capture->running());
    const auto lines = log.lines();
    // Only the start of the line is compared, since the reason after it depends on the sound
    // server.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const LogLine& l) {
        return l.level == LogLevel::error && l.text.starts_with("Audio capture stopped: ");
    })) << log;
}

}  // namespace
}  // namespace orvo
