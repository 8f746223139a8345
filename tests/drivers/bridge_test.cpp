// The bridge on a real PipeWire with WirePlumber: the feed is a sink anyone can play
// into, and the microphone a source that exists while something plays.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <numbers>
#include <regex>

#include "support/paths.h"
#include "support/pipewire_fixture.h"
#include "support/plugin_host.h"

namespace orvo::test {
namespace {

// Upper limit for each wait on PipeWire; a wait ends as soon as its condition holds.
constexpr auto kServiceLimit = std::chrono::seconds(30);
constexpr char kFeed[] = "app.orvowindow.MicrophoneFeed";
constexpr char kMicrophone[] = "app.orvowindow.Microphone";
// Property on the feed's node under which the bridge publishes its counters as text.
constexpr char kStatus[] = "app.orvowindow.odbg";

// Writes the value's bytes in the machine's own order, which must be little-endian for a WAV file.
// Callers name T explicitly, because the width of each header field depends on it.
template <typename T>
void put(std::ofstream& out, T v) {
    out.write(reinterpret_cast<const char*>(&v), sizeof v);
}

// Mono 32-bit float WAV at 48 kHz.
void writeWav(const std::filesystem::path& path, const std::vector<float>& samples) {
    std::ofstream out(path, std::ios::binary);
    const auto bytes = std::uint32_t(samples.size() * 4);
    out.write("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 4 for WAVE, 24 for the fmt chunk and 8 for
    // the data header make 36, plus the samples.
    put<std::uint32_t>(out, 36 + bytes);
    out.write("WAVEfmt ", 8);
    put<std::uint32_t>(out, 16);
    put<std::uint16_t>(out, 3);  // IEEE float
    put<std::uint16_t>(out, 1);
    put<std::uint32_t>(out, 48000);
    // Bytes per second: 48000 frames of one 4-byte sample. The next two fields are the bytes per
    // frame and the bits per sample.
    put<std::uint32_t>(out, 48000 * 4);
    put<std::uint16_t>(out, 4);
    put<std::uint16_t>(out, 32);
    out.write("data", 4);
    put<std::uint32_t>(out, bytes);
    out.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

// The samples of a mono 32-bit float WAV file; empty when it is not one.
std::vector<float> readWav(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (file.size() < 12 || file.compare(0, 4, "RIFF") != 0 || file.compare(8, 4, "WAVE") != 0) return {};
    bool mono32 = false;
    // Walks the chunks after the 12-byte RIFF header, since a recorder may put others before the
    // data. The loop condition keeps the 8-byte chunk header inside the file.
    for (std::size_t at = 12; at + 8 <= file.size();) {
        std::uint32_t size;
        std::memcpy(&size, file.data() + at + 4, 4);
        const std::string id = file.substr(at, 4);
        const std::size_t body = at + 8;
        if (id == "fmt " && body + 16 <= file.size()) {
            std::uint16_t format, channels, bits;
            std::memcpy(&format, file.data() + body, 2);
            std::memcpy(&channels, file.data() + body + 2, 2);
            std::memcpy(&bits, file.data() + body + 14, 2);
            // 0xFFFE marks the extensible format header, which recorders may write instead of
            // plain float, 3. A data chunk is only read once this has been found true.
            mono32 = (format == 3 || format == 0xFFFE) && channels == 1 && bits == 32;
        } else if (id == "data" && mono32) {
            // A recorder stopped by a signal may leave the size unpatched: take what is there.
            const std::size_t bytes = std::min<std::size_t>(size, file.size() - body);
            // Whole samples only: the division drops up to three bytes of a sample that was cut
            // off.
            std::vector<float> samples(bytes / 4);
            std::memcpy(samples.data(), file.data() + body, samples.size() * 4);
            return samples;
        }
        // Chunks are padded to an even length, so a body of 5 bytes moves on by 6.
        at = body + size + (size & 1);
    }
    return {};
}

// The defaults stand for nothing found: 0 dB lies below what the test asks for.
struct Tone {
    double amplitude = 0;
    double snrDb = 0;
};

// The 440 Hz part of the samples against everything else.
Tone measure440(std::span<const float> x) {
    double c = 0, s = 0, total = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double phase = 2 * std::numbers::pi * 440.0 * double(i) / 48000.0;
        c += x[i] * std::cos(phase);
        s += x[i] * std::sin(phase);
        total += double(x[i]) * x[i];
    }
    const double n = double(x.size());
    const double amplitude = 2 * std::hypot(c, s) / n;
    // The mean power of a sine is half its squared amplitude: 0.125 for an amplitude of 0.5. What
    // the total power has beyond that counts as noise.
    const double signal = amplitude * amplitude / 2;
    // For a pure tone rounding can bring the difference to zero or below, so a floor keeps the
    // division and the logarithm defined.
    const double noise = std::max(total / n - signal, 1e-12);
    return {amplitude, 10 * std::log10(signal / noise)};
}

// Picks every name=number pair out of the text, so "writes=3 reads=2" gives two entries. Looking
// up a missing name with [] gives 0.
std::map<std::string, unsigned long long> statusCounters(const std::string& status) {
    std::map<std::string, unsigned long long> counters;
    static const std::regex field("(\\w+)=(\\d+)");
    for (std::sregex_iterator it(status.begin(), status.end(), field), end; it != end; ++it)
        counters[(*it)[1]] = std::stoull((*it)[2]);
    return counters;
}

// Empty both when the node is missing and when it has no status yet, so a waiting caller can treat
// the two alike.
std::string statusOf(const PipeWireServer& pipewire) {
    auto props = pipewire.nodeProperties(kFeed);
    return props ? props->value(kStatus, "") : "";
}

TEST(BridgeOnPipeWire, ToneThroughTheFeedIsRecordedFromTheMicrophone) {
    PipeWireServer pipewire;
    auto options = pipewire.clientOptions();
    // A status every 100 ms lets the waits below see changed counters soon.
    SpawnedProcess bridge({PluginHost::bridgePath().string(), "--status-interval-ms", "100"}, options);

    // The feed comes up alone, with its status on the node.
    ASSERT_TRUE(pipewire.waitForNode(kFeed, true, kServiceLimit));
    std::string status;
    // The condition also stores the status it read, so the checks after the wait use the very text
    // that ended it.
    ASSERT_TRUE(pipewire.waitUntil(
        [&](const nlohmann::json&) { return !(status = statusOf(pipewire)).empty(); }, kServiceLimit));
    const auto feed = pipewire.nodeProperties(kFeed);
    ASSERT_TRUE(feed);
    EXPECT_EQ(feed->value("media.class", ""), "Audio/Sink");
    EXPECT_EQ(feed->value("node.description", ""), "Orvo Window Microphone Feed");
    EXPECT_EQ(statusCounters(status)["writes"], 0u) << status;
    EXPECT_FALSE(pipewire.nodeProperties(kMicrophone)) << "a microphone before anything plays";

    const TempDir dir("bridge");
    // Six seconds of tone: the microphone has to appear and the recorder to start while it is
    // still playing.
    std::vector<float> tone(48000 * 6);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = float(0.5 * std::sin(2 * std::numbers::pi * 440.0 * double(i) / 48000.0));
    writeWav(dir / "tone.wav", tone);
    SpawnedProcess player({"pw-cat", "--playback", "--target", kFeed, (dir / "tone.wav").string()}, options);

    ASSERT_TRUE(pipewire.waitForNode(kMicrophone, true, kServiceLimit)) << "no microphone while the feed plays";
    const auto microphone = pipewire.nodeProperties(kMicrophone);
    ASSERT_TRUE(microphone);
    EXPECT_EQ(microphone->value("media.class", ""), "Audio/Source");
    EXPECT_EQ(microphone->value("node.description", ""), "Orvo Window Microphone");
    // Started only once the microphone exists, because it is the recorder's target. It therefore
    // misses the beginning of the tone.
    SpawnedProcess recorder({"pw-record", "--target", kMicrophone, "--rate", "48000", "--channels", "1", "--format",
                             "f32", (dir / "heard.wav").string()},
                            options);

    ASSERT_EQ(player.wait(kServiceLimit), 0) << "pw-cat did not finish";
    // The microphone must go once playback has ended. The recorder runs until after that, so it is
    // stopped by hand and its file may end in silence.
    EXPECT_TRUE(pipewire.waitForNode(kMicrophone, false, kServiceLimit)) << "the microphone outlived the feed";
    recorder.stop();

    const auto heard = readWav(dir / "heard.wav");
    // From 0.1 s after the tone first arrives, the best quarter second: a loaded machine
    // may drop a cycle now and then, which is not what this looks for.
    const auto first = std::find_if(heard.begin(), heard.end(), [](float v) { return std::fabs(v) > 0.05f; });
    ASSERT_NE(first, heard.end()) << "silence from the microphone (" << heard.size() << " samples)";
    // A quarter of a second at 48 kHz.
    constexpr std::size_t kWindow = 12000;
    Tone best;
    // Windows follow one another without overlap, and a rest shorter than a window is left out. If
    // the recording is too short for even one, best stays at 0 dB and the check below fails.
    for (auto from = std::size_t(first - heard.begin()) + 4800; from + kWindow <= heard.size(); from += kWindow) {
        const auto tone440 = measure440(std::span(heard).subspan(from, kWindow));
        if (tone440.snrDb > best.snrDb) best = tone440;
    }
    // 20 dB means that the tone carries at least 100 times the power of everything else. The
    // amplitude check then makes sure that the level came through roughly unchanged.
    EXPECT_GE(best.snrDb, 20.0);
    EXPECT_NEAR(best.amplitude, 0.5, 0.1);

    // Counters are published at intervals, so they are polled until playback shows as over and
    // frames as having passed through. The last status read is printed if that never happens.
    ASSERT_TRUE(pipewire.waitUntil(
        [&](const nlohmann::json&) {
            auto counters = statusCounters(status = statusOf(pipewire));
            return counters["feed"] == 0 && counters["writes"] > 0 && counters["reads"] > 0 &&
                   counters["validFrames"] > 0;
        },
        kServiceLimit))
        << status;
    // The bridge has to end within 10 s of being told to stop, with exit code 0.
    EXPECT_EQ(bridge.stop(std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace orvo::test
