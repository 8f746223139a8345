// Sound both ways with the host program on a real sound server: orvo-tablet asks for the
// host's sound with the host muted meanwhile and plays it on a sink of its own, and sends a
// tone as its microphone. Another program plays a tone on the host's speakers all along.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "hostkit/audio/audio_names.h"
#include "support/paired_host.h"
#include "support/paths.h"
#include "support/sound_server_fixture.h"
#include "support/xvfb_fixture.h"
#include "../audio/tone.h"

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
    const auto dir = freshTempDir("host-audio-program");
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
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvo::test
