// Sound both ways with the host program on a real sound server: orvo-tablet asks for the
// host's sound with the host muted meanwhile and plays it on a sink of its own, and sends a
// tone as its microphone. Another program plays a tone on the host's speakers all along.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "audio/audio_codec.h"
#include "platform/linux/pulse_sound_server.h"
#include "hostkit/audio/audio_names.h"
#include "protocol/secure/identity.h"
#include "protocol/wire/audio_packet.h"
#include "support/paired_host.h"
#include "support/paths.h"
#include "support/pipewire_fixture.h"
#include "support/sound_server_fixture.h"
#include "support/tablet_peer.h"
#include "support/xvfb_fixture.h"
#include "support/tone.h"

namespace orvo::test {
namespace {

using namespace std::chrono_literals;

// The longest run of frames whose every sample is exactly zero.
std::size_t longestSilence(const std::vector<float>& interleaved, int channels) {
    std::size_t best = 0, run = 0;
    for (std::size_t f = 0; f + static_cast<std::size_t>(channels) <= interleaved.size(); f += static_cast<std::size_t>(channels)) {
        const bool silent = std::all_of(interleaved.begin() + static_cast<std::ptrdiff_t>(f),
                                        interleaved.begin() + static_cast<std::ptrdiff_t>(f) + channels,
                                        [](float v) { return v == 0.0f; });
        run = silent ? run + 1 : 0;
        best = std::max(best, run);
    }
    return best;
}

// How many 100 ms windows carry a clean tone at `hz`.
int cleanWindows(const std::vector<float>& interleaved, int channels, double hz) {
    const std::size_t window = 4800 * static_cast<std::size_t>(channels);
    int clean = 0;
    for (std::size_t at = 0; at + window <= interleaved.size(); at += window)
        clean += toneSnr(std::span<const float>(interleaved).subspan(at, window), channels, 0, hz) >= 20;
    return clean;
}

TEST(HostAudioProgram, CarriesSoundBothWaysAndGivesTheOutputBack) {
    const TempDir dir("host-audio-program");
    SoundServerDaemon sound;
    sound.addMicrophoneDevices();
    sound.addSink("tablet");
    XvfbServer xvfb("1024x768x24");
    PairedHost paired(xvfb, dir, {{"PULSE_SERVER", sound.address()}});

    TonePlayer music(sound.address(), "speakers", 1000);
    SoundRecorder speakers(sound.address(), "speakers.monitor", 2);
    SoundRecorder tabletOut(sound.address(), "tablet.monitor", 2);
    SoundRecorder microphone(sound.address(), std::string(AudioNames::microphone), 1);
    ASSERT_TRUE(speakers.waitFor(48'000 / 2, 20s));

    SpawnOptions options = sound.clientOptions();
    options.captureOutput = true;
    SpawnedProcess tablet({(binaryDir() / "tools/orvo-tablet/orvo-tablet").string(), "--port",
                           std::to_string(paired.port), "--identity", paired.tabletKey.string(), "--playback",
                           "--mute-host", "--play-audio", "--audio-sink", "tablet", "--microphone-tone", "440",
                           "--seconds", "5"},
                          options);
    const std::string output = tablet.readOutput(60s);
    ASSERT_EQ(tablet.wait(10s), 0) << output;

    int packets = 0;
    bool microphoneActive = false, microphoneInUse = false;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        const auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.contains("audio")) ++packets;
        if (j.contains("audioState")) {
            const auto& state = j["audioState"]["_0"];
            microphoneActive = microphoneActive || state.value("microphoneActive", false);
            microphoneInUse = microphoneInUse || state.value("microphoneInUse", false);
        }
    }
    // The host's sound reached the tablet as Opus packets and played there.
    EXPECT_GE(packets, 100) << output;
    EXPECT_GE(cleanWindows(tabletOut.samples(), 2, 1000), 20);
    // The tablet's microphone reached the virtual microphone, which our recorder used.
    EXPECT_TRUE(microphoneActive) << output;
    EXPECT_TRUE(microphoneInUse) << output;
    EXPECT_GE(cleanWindows(microphone.samples(), 1, 440), 20);

    // The speakers heard nothing while the tablet played, and get the music back after.
    const std::size_t heard = speakers.samples().size();
    ASSERT_TRUE(speakers.waitFor(heard / 2 + 48'000, 20s));
    ASSERT_TRUE(eventually([&] {
        const auto all = speakers.samples();
        const auto last = std::vector<float>(all.end() - 4800 * 2, all.end());
        return toneSnr(last, 2, 0, 1000) >= 25;
    }));
    EXPECT_GE(longestSilence(speakers.samples(), 2), 48'000u * 3);
    EXPECT_EQ(sound.pactl({"list", "short", "sinks"}).find(std::string(AudioNames::systemSound)), std::string::npos);

    EXPECT_EQ(paired.host().stop(5s), 0);
}

// The resident memory of a process, from /proc; 0 when it cannot be read.
std::int64_t residentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
    return 0;
}

// Music another program plays on the default output, and where it plays.
struct Music {
    explicit Music(const SoundServerDaemon& sound)
        : watcher(sound.address()), tone(sound.address(), "", 1000, 2, 0.5, "music") {}
    std::string sink() { return sinkOf(watcher, "music"); }
    bool reaches(const std::string& output, std::chrono::milliseconds limit = 30s) {
        return eventually([&] { return sink() == output; }, limit);
    }
    platform::PulseSoundServer watcher;
    TonePlayer tone;
};

#if defined(__SANITIZE_ADDRESS__)
// Under the address sanitizer the host's read loop runs several times slower than the flood,
// so the connection's own bound on unread messages fills, and every allocation carries red
// zones: the bounds still hold, with that much more room.
constexpr std::int64_t floodGrowthLimit = 256 << 20;
constexpr auto speakersBackLimit = 5s;
const std::string sanitizerOptions = [] {
    const char* given = std::getenv("ASAN_OPTIONS");
    // Freed memory held back for checks would count as growth.
    return std::string(given ? given : "") + ":quarantine_size_mb=8";
}();
#elif defined(__SANITIZE_THREAD__)
// The thread sanitizer slows the read loop further and shadows every byte several times over:
// the run is for its race checks, with bounds that only catch growth without end.
constexpr std::int64_t floodGrowthLimit = std::int64_t(1) << 30;
constexpr auto speakersBackLimit = 15s;
#else
constexpr std::int64_t floodGrowthLimit = 64 << 20;
constexpr auto speakersBackLimit = 1s;
#endif

// A paired tablet sends valid microphone packets as fast as the connection takes them while
// it has the host muted: the host stays bounded, gives the speakers back as soon as the
// tablet leaves, and ends promptly when told to during such a flood.
TEST(HostAudioProgram, AMicrophoneFloodStaysBoundedAndHoldsUpNeitherTheSpeakersNorTheEnd) {
    const TempDir dir("host-audio-flood");
    SoundServerDaemon sound;
    sound.addMicrophoneDevices();
    XvfbServer xvfb("1024x768x24");
    std::map<std::string, std::optional<std::string>> environment{{"PULSE_SERVER", sound.address()}};
#if defined(__SANITIZE_ADDRESS__)
    environment["ASAN_OPTIONS"] = sanitizerOptions;
#endif
    PairedHost paired(xvfb, dir, environment);
    Music music(sound);
    ASSERT_TRUE(music.reaches("speakers"));

    auto flood = [&](const char* seconds) {
        const std::string tablet = (binaryDir() / "tools/orvo-tablet/orvo-tablet").string();
        return std::make_unique<SpawnedProcess>(
            std::vector<std::string>{"sh", "-c",
                                     "exec \"$0\" --port " + std::to_string(paired.port) + " --identity '" +
                                         paired.tabletKey.string() + "' --playback --mute-host --microphone-flood --seconds " +
                                         seconds + " >/dev/null",
                                     tablet},
            sound.clientOptions());
    };
    const pid_t host = paired.host().pid();
    const std::int64_t before = residentBytes(host);
    ASSERT_GT(before, 0);

    auto tablet = flood("8");
    ASSERT_TRUE(music.reaches(std::string(AudioNames::systemSound)));
    std::int64_t most = before;
    std::optional<int> exit;
    while (!(exit = tablet->wait(50ms))) most = std::max(most, residentBytes(host));
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_TRUE(music.reaches("speakers"));
    const auto back = std::chrono::steady_clock::now() - ended;
    ::testing::Test::RecordProperty("growthBytes", std::to_string(most - before));
    ::testing::Test::RecordProperty("speakersBackMicroseconds",
                                    std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(back).count()));
    EXPECT_LT(most - before, floodGrowthLimit) << "grew from " << before << " to " << most << " bytes";
    EXPECT_LT(back, speakersBackLimit) << std::chrono::duration<double>(back).count() << " s until the speakers had the music back";
    EXPECT_EQ(music.watcher.defaultSink(), std::optional<std::string>("speakers"));

    // Told to end during a flood, the host ends within its limit and gives the sound back.
    tablet = flood("60");
    ASSERT_TRUE(music.reaches(std::string(AudioNames::systemSound)));
    ASSERT_EQ(::kill(host, SIGTERM), 0);
    EXPECT_TRUE(paired.host().wait(5s).has_value());
    EXPECT_TRUE(music.reaches("speakers", 10s));
    tablet->stop();
}

// At login pipewire-pulse may start after the host: the host uses it once it appears.
TEST(HostAudioProgram, ASoundServerThatStartsAfterTheHostIsUsed) {
    const TempDir dir("host-audio-late");
    SoundServerDaemon sound;
    sound.stop();
    XvfbServer xvfb("1024x768x24");
    PairedHost paired(xvfb, dir, {{"PULSE_SERVER", sound.address()}});
    sound.start();
    Music music(sound);
    ASSERT_TRUE(music.reaches("speakers"));

    SpawnOptions options = sound.clientOptions();
    options.captureOutput = true;
    SpawnedProcess tablet({(binaryDir() / "tools/orvo-tablet/orvo-tablet").string(), "--port",
                           std::to_string(paired.port), "--identity", paired.tabletKey.string(), "--playback",
                           "--mute-host", "--seconds", "4"},
                          options);
    EXPECT_TRUE(music.reaches(std::string(AudioNames::systemSound)));
    const std::string output = tablet.readOutput(60s);
    ASSERT_EQ(tablet.wait(10s), 0) << output;
    int packets = 0;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        packets += nlohmann::json::parse(line, nullptr, false).contains("audio");
    EXPECT_GE(packets, 50) << output;
    EXPECT_TRUE(music.reaches("speakers"));
    EXPECT_EQ(paired.host().stop(5s), 0);
}

// On PipeWire with the real driver: the tablet asks the host to install the virtual
// microphone, the host starts the bridge from its carried bundle, and the tablet's
// microphone packets reach the plug-in's feed.
TEST(HostAudioProgram, InstallsTheDriverForTheTabletAndFeedsItsMicrophone) {
    using C = Control::Case;
    const TempDir dir("host-audio-pipewire");
    PipeWireServer pipewire;
    XvfbServer xvfb("1024x768x24");
    auto environment = pipewire.clientOptions().environment;
    environment["XDG_CONFIG_HOME"] = (dir / "config").string();
    PairedHost paired(xvfb, dir, environment);

    TabletPeer tablet(Identity::loadOrCreate(FileIdentityStore(paired.tabletKey)));
    tablet.connect(paired.endpoint());
    Hello hello = TabletPeer::hello({}, "Orvo Tablet");
    hello.audio = AudioSettings{false, false, true};
    tablet.send(Control::hello(hello));
    tablet.expect(C::welcome);
    EXPECT_FALSE(tablet.expect(C::audioState).get<C::audioState>()->microphoneInstalled);
    tablet.send(Control::installMicrophone());
    ASSERT_TRUE(pipewire.waitForNode(std::string(AudioNames::microphoneFeed), true, 30s));
    EXPECT_TRUE(std::filesystem::exists(dir / "host" / "OrvoWindowAudio.driver" / "Contents" / "Info.plist"));
    EXPECT_TRUE(std::filesystem::exists(dir / "config" / "autostart" / "app.orvowindow.audio-bridge.desktop"));

    // The microphone in real time until the host says it plays into the virtual microphone.
    std::atomic<bool> sending{true};
    std::thread microphone([&] {
        OpusEncoder encoder(1, 32'000);
        auto next = std::chrono::steady_clock::now();
        for (std::uint64_t sequence = 1; sending; ++sequence) {
            AudioPacket p;
            p.channels = 1;
            p.stream = 1;
            p.sequence = sequence;
            p.frames = AudioPacket::framesPerPacket;
            p.payload = encoder.encode(sine(440, AudioPacket::framesPerPacket, 1, 0.5, sequence * 960));
            tablet.send(Message(std::move(p)));
            std::this_thread::sleep_until(next += 20ms);
        }
    });
    const bool active = tablet.waitUntil(
        [](const std::vector<Message>& messages) {
            for (const auto& m : messages)
                if (const Control* c = m.control(); c && c->kind() == C::audioState &&
                                                    c->get<C::audioState>()->microphoneActive)
                    return true;
            return false;
        },
        30s);
    sending = false;
    microphone.join();
    EXPECT_TRUE(active);
    EXPECT_TRUE(tablet.controls(C::audioState).back().get<C::audioState>()->microphoneInstalled);

    tablet.close();
    // The bridge the host started: ended here, while its parent still reaps it.
    long bridge = 0;
    std::ifstream(dir / "host" / "audio-bridge.pid") >> bridge;
    ASSERT_GT(bridge, 1);
    ::kill(static_cast<pid_t>(bridge), SIGTERM);
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(bridge)); }));
    EXPECT_EQ(paired.host().stop(5s), 0);
}

}  // namespace
}  // namespace orvo::test
