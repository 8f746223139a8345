// Sound both ways with the host program on a real sound server: orvo-tablet asks for the
// host's sound with the host muted meanwhile and plays it on a sink of its own, and sends a
// tone as its microphone. Another program plays a tone on the host's speakers all along.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "audio/audio_codec.h"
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
