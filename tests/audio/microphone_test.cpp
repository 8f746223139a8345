/*
 * Checks that microphone packets received by the sink are decoded, buffered and played into the
 * feed device. Most tests use an in-memory sound server, where the test itself pulls the samples,
 * so backlog and decoder state can be checked exactly. The last one runs against a real server and
 * records what comes out of the microphone source. In both, the feed must exist before the sink
 * starts, and removing it ends the stream.
 */
#include "hostkit/audio/microphone_sink.h"

#include <atomic>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "platform/linux/pulse_sound_server.h"
#include "platform/memory/memory_sound_server.h"
#include "support/sound_server_fixture.h"
#include "support/tone.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
const std::string feed = "app.orvowindow.MicrophoneFeed";

using test::eventually;

// Stands in for the sending side: it encodes a 440 Hz mono tone, 960 frames a packet. The position
// moves on with each call whatever sequence number is asked for, so the tone itself runs on
// unbroken and a test can fake gaps through the numbers alone.
class Microphone {
public:
    AudioPacket next(std::uint32_t stream, std::uint64_t sequence) {
        AudioPacket p;
        p.channels = 1;
        p.stream = stream;
        p.sequence = sequence;
        p.frames = 960;
        p.payload = encoder.encode(test::sine(440, 960, 1, 0.3, position));
        position += 960;
        return p;
    }
    OpusEncoder encoder{1, 64'000};
    std::size_t position = 0;
};

class SinkInMemory : public ::testing::Test {
protected:
    void SetUp() override { server->addSink(feed); }
    std::vector<float> pull(std::size_t n) {
        std::vector<float> out(n);
        EXPECT_TRUE(server->pull(feed, out));
        return out;
    }

    std::shared_ptr<platform::MemorySoundServer> server = std::make_shared<platform::MemorySoundServer>();
    // The sink is built from the server, so it has to be declared after it. The feed is added
    // later, in SetUp, which is early enough because the sink needs it only when it starts.
    MicrophoneSink sink{server};
    Microphone microphone;
};

TEST_F(SinkInMemory, StartFailsPlainlyWithoutTheFeedOrTheServer) {
    struct Row {
        const char* name;
        // Runs after the feed was added, so a row can take it away again or make the server fail.
        std::function<void(platform::MemorySoundServer&)> arrange;
        MicrophoneError error;
    } rows[] = {
        {"no feed device", [](auto& s) { s.removeSink(feed); }, MicrophoneError::driverMissing()},
        {"stream refused", [](auto& s) { s.failCalls("playback", 19); }, MicrophoneError::coreAudio(19)},
        {"server unreachable", [](auto& s) { s.setReachable(false); }, MicrophoneError::coreAudio(6)},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row gets its own server, hiding the fixture's, because a row leaves its server
        // broken for the next one.
        auto server = std::make_shared<platform::MemorySoundServer>();
        server->addSink(feed);
        r.arrange(*server);
        MicrophoneSink sink(server);
        try {
            sink.start();
            ADD_FAILURE() << "no error";
        } catch (const MicrophoneError& e) {
            EXPECT_EQ(e, r.error);
        }
        EXPECT_FALSE(sink.running());
    }
}

TEST_F(SinkInMemory, StartsOnceAndStopsCleanly) {
    sink.stop();  // idle: only resets
    sink.start();
    // A second start while running must not open another stream; the count below stays at 1.
    sink.start();
    EXPECT_TRUE(sink.running());
    EXPECT_EQ(server->openStreams(), 1u);
    sink.stop();
    EXPECT_FALSE(sink.running());
    EXPECT_EQ(server->openStreams(), 0u);
}

TEST_F(SinkInMemory, DecodesPacketsIntoTheFeedAndIgnoresStereo) {
    sink.start();
    OpusEncoder stereo(2, 128'000);
    // Made by the mono microphone first and then turned into a real stereo packet, so it is
    // refused for its channel count and not for a payload that can't be decoded.
    AudioPacket wrong = microphone.next(1, 1);
    wrong.channels = 2;
    wrong.payload = stereo.encode(test::sine(440, 960, 2));
    sink.receive(wrong);
    EXPECT_EQ(sink.buffer().backlog(), 0);
    for (std::uint64_t s = 1; s <= 8; ++s) sink.receive(microphone.next(1, s));
    EXPECT_EQ(sink.buffer().backlog(), 8 * 960);
    AudioPacket broken = microphone.next(1, 9);
    // A payload that fails to decode must add nothing to the backlog, and its error must not
    // escape from receive.
    broken.payload = {0xff, 0xff, 0xff};
    sink.receive(broken);
    EXPECT_EQ(sink.buffer().backlog(), 8 * 960);
    auto out = pull(4 * 960);
    // Skips the first 960 samples, where decoder and playback are still starting up, and measures
    // the 2,880 after them.
    EXPECT_GE(test::toneSnr(std::span<const float>(out).subspan(960, 2880), 1, 0, 440), 20);
}

// Whether the decoder started afresh for a packet: its samples equal a new decoder's.
TEST_F(SinkInMemory, AGapOrANewStreamResetsTheDecoder) {
    constexpr auto last = std::numeric_limits<std::uint64_t>::max();
    // With first = 3 the six packets are 3 to 8, so 9 follows on, 10 leaves a gap and 8 repeats
    // the last one. With first = last - 5 they end at the largest 64-bit value, and the one
    // expected next is 0.
    struct Row {
        const char* name;
        std::uint64_t first;  // of six packets before the one looked at
        std::uint32_t stream;
        std::uint64_t sequence;
        bool reset;
    } rows[] = {
        {"the next packet", 3, 1, 9, false},
        {"a gap (7, 8, 10)", 3, 1, 10, true},
        {"another stream", 3, 2, 9, true},
        {"the sequence wraps around", last - 5, 1, 0, false},
        {"a step back", 3, 1, 8, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto server = std::make_shared<platform::MemorySoundServer>();
        server->addSink(feed);
        MicrophoneSink sink(server);
        sink.start();
        Microphone mic;
        for (std::uint64_t i = 0; i < 6; ++i) sink.receive(mic.next(1, r.first + i));  // 5,760 queued: primed
        auto packet = mic.next(r.stream, r.sequence);
        sink.receive(packet);
        // Room for seven packets: the six queued ones fill samples 0 to 5,759, and the packet
        // looked at begins at 6 * 960.
        std::vector<float> out(7 * 960);
        server->pull(feed, out);
        OpusDecoder fresh(1);
        const auto expected = fresh.decode(packet.payload, 960);
        double difference = 0;
        // Opus output depends on the packets decoded before. After a reset the samples match the
        // new decoder's almost exactly; with the old state kept, at least one of these 600 must
        // differ clearly.
        for (std::size_t i = 0; i < 600; ++i) difference = std::max(difference, double(std::fabs(out[6 * 960 + i] - expected[i])));
        if (r.reset) {
            EXPECT_LT(difference, 1e-6);
        } else {
            EXPECT_GT(difference, 1e-4);
        }
    }
}

TEST_F(SinkInMemory, TheFeedGoingAwayEndsTheStream) {
    sink.start();
    server->removeSink(feed);
    EXPECT_FALSE(sink.running());
    try {
        // The feed is still gone, so starting again reports the missing device instead of quietly
        // succeeding.
        sink.start();
        ADD_FAILURE() << "no error";
    } catch (const MicrophoneError& e) {
        EXPECT_EQ(e, MicrophoneError::driverMissing());
    }
}

// Run under the thread sanitizer too: packets arrive while the device pulls.
TEST_F(SinkInMemory, ReceiveAndRenderRunConcurrently) {
    sink.start();
    std::atomic<bool> done{false};
    std::thread device([&] {
        std::vector<float> out(480);
        while (!done) server->pull(feed, out);
    });
    for (std::uint64_t s = 1; s <= 300; ++s) sink.receive(microphone.next(1, s));
    // The device thread loops until it sees this flag, so it has to be set before the join.
    // Stopping after that must empty whatever the device had not pulled.
    done = true;
    device.join();
    sink.stop();
    EXPECT_EQ(sink.buffer().backlog(), 0);
}

// ---- against a real sound server

class MicrophoneOnTheServer : public test::SoundServerSuite {};

TEST_F(MicrophoneOnTheServer, TheTabletsMicrophoneComesOutOfTheMicrophoneSource) {
    // The module ids are kept because unloading them later is how this test makes the feed
    // disappear.
    const auto modules = sound().addMicrophoneDevices();
    auto server = std::make_shared<platform::PulseSoundServer>(sound().address());
    MicrophoneSink sink(server);
    sink.start();
    test::SoundRecorder recorder(sound().address(), "app.orvowindow.Microphone", 1);
    // Listens to the speakers for the whole test, to catch microphone sound that ends up there.
    test::SoundRecorder speakers(sound().address(), "speakers.monitor", 1);
    ASSERT_TRUE(recorder.waitFor(4'800, 20s));  // the recorder runs before the first packet
    const auto recordedBefore = recorder.samples().size();

    Microphone microphone;
    // 100 ms queued: nothing plays yet, however long it waits.
    for (std::uint64_t s = 1; s <= 5; ++s) sink.receive(microphone.next(1, s));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(recorder.waitFor(recordedBefore + 9'600, 20s));
    const auto quiet = recorder.samples();
    // Five packets make 100 ms, below the 120 ms at which playback starts, so what was recorded
    // meanwhile has to be exactly zero.
    EXPECT_EQ(test::rms(std::span<const float>(quiet).subspan(recordedBefore)), 0);
    const auto silentUpTo = quiet.size();
    // The 120 ms mark starts playback; then packets come in real time.
    auto at = std::chrono::steady_clock::now();
    for (std::uint64_t s = 6; s <= 80; ++s) {
        sink.receive(microphone.next(1, s));
        // Sleeping until a deadline that moves by 20 ms keeps the pace even: time lost in one
        // round doesn't add up over the 75 packets.
        at += 20ms;
        std::this_thread::sleep_until(at);
    }
    const auto heard = recorder.samples();
    // The search begins after the stretch already found silent, and the first sample above 0.001
    // marks where the tone starts.
    const auto first = std::find_if(heard.begin() + static_cast<std::ptrdiff_t>(silentUpTo), heard.end(),
                                    [](float x) { return std::fabs(x) > 1e-3; });
    ASSERT_NE(first, heard.end());
    const auto start = static_cast<std::size_t>(first - heard.begin());
    ASSERT_GE(heard.size(), start + 48'000u);
    // 440 Hz in most 100 ms windows (a loaded machine may drop a fragment now and then).
    std::vector<double> snr;
    // Leaves out the first 100 ms and cuts the rest of that second into nine windows. The median
    // is checked, so up to four of them may be spoiled.
    for (std::size_t at = start + 4'800; at + 4'800 <= start + 48'000; at += 4'800)
        snr.push_back(test::toneSnr(std::span<const float>(heard).subspan(at, 4'800), 1, 0, 440));
    std::sort(snr.begin(), snr.end());
    EXPECT_GE(snr[snr.size() / 2], 20);

    // The feed goes away: the stream ends instead of moving to the speakers.
    for (const auto& m : modules) sound().pactl({"unload-module", m});
    // The server reports the loss from outside, so the sink may need a moment to notice it.
    EXPECT_TRUE(eventually([&] { return !sink.running(); }));
    const auto speakersBefore = speakers.samples().size();
    // Another 500 ms of packets for the stopped sink: had its stream been moved, they would be
    // heard in the speakers' recording.
    for (std::uint64_t s = 81; s <= 105; ++s) {
        sink.receive(microphone.next(1, s));
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(speakers.waitFor(speakersBefore + 9'600, 20s));
    EXPECT_EQ(test::rms(speakers.samples()), 0);
    for (const auto& i : server->sinkInputs()) EXPECT_NE(i.name, "Orvo Window Microphone");
}

}  // namespace
}  // namespace orvo
