/*
 * Runs a private pulseaudio in a temporary folder, with a null sink as its speakers, and offers a
 * tone source and a recorder that reach it through PulseSoundServer. The folder, startup script
 * and address outlive a stop(), so a following start() brings the server back at the same address
 * with only the script's modules loaded. Sound passes through callbacks whose state is held by
 * shared_ptr, since they run apart from the test's own calls.
 */
#include "support/sound_server_fixture.h"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <map>
#include <stdexcept>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <thread>

#include "platform/linux/pulse_sound_server.h"

namespace orvo::test {

namespace {
// A null sink discards what is played to it, but its monitor source still lets a recorder hear it,
// so no sound card is needed.
const char* startup =
    "load-module module-native-protocol-unix auth-anonymous=1\n"
    "load-module module-null-sink sink_name=speakers rate=48000 channels=2 "
    "sink_properties=device.description=Speakers\n"
    "set-default-sink speakers\n";
}

SoundServerDaemon::SoundServerDaemon() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, which
    // afterwards holds the real folder name.
    std::string pattern = "/tmp/orvo-sound-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("no folder for the sound server");
    folder_ = pattern;
    std::filesystem::create_directories(folder_ / "runtime");
    std::filesystem::permissions(folder_ / "runtime", std::filesystem::perms::owner_all);
    std::ofstream(folder_ / "test.pa") << startup;
    // The startup script names no socket, so pulseaudio puts it at pulse/native under
    // XDG_RUNTIME_DIR, which start() sets to this runtime folder.
    address_ = "unix:" + (folder_ / "runtime" / "pulse" / "native").string();
    start();
}

SoundServerDaemon::~SoundServerDaemon() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

void SoundServerDaemon::start() {
    if (daemon_) return;
    SpawnOptions options;
    options.environment["XDG_RUNTIME_DIR"] = (folder_ / "runtime").string();
    options.environment["HOME"] = folder_.string();
    options.environment["PULSE_SERVER"] = std::nullopt;
    // No bus can be reached at this address, which keeps pulseaudio off the session bus of whoever
    // runs the test.
    options.environment["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
    options.discardErrors = true;
    // -n skips the default script, so test.pa alone decides which modules load. The idle time of
    // -1 keeps the server up without clients, and --daemonize=no keeps it the process whose pid
    // pause() and resume() signal.
    daemon_ = std::make_unique<SpawnedProcess>(
        std::vector<std::string>{"pulseaudio", "-n", "-F", (folder_ / "test.pa").string(), "--exit-idle-time=-1",
                                 "--daemonize=no", "--disallow-exit", "--disable-shm=yes", "--log-target=stderr"},
        std::move(options));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        auto options2 = clientOptions();
        options2.discardErrors = true;
        options2.captureOutput = true;
        // An answer to pactl info proves that the server accepts clients, which a running process
        // alone does not.
        if (runProgram({"pactl", "info"}, options2, std::chrono::seconds(10)).exitCode == 0) return;
        if (!daemon_->running()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    daemon_.reset();
    throw std::runtime_error("pulseaudio did not start");
}

void SoundServerDaemon::stop() {
    if (!daemon_) return;
    // A process held by SIGSTOP handles no signal but SIGKILL until it is continued, so a paused
    // server could not shut down in an orderly way.
    resume();
    daemon_->stop(std::chrono::seconds(5));
    daemon_.reset();
}

// The server freezes with its connections open, so clients meet one that does not answer rather
// than one that has gone.
void SoundServerDaemon::pause() {
    if (daemon_) ::kill(daemon_->pid(), SIGSTOP);
}

void SoundServerDaemon::resume() {
    if (daemon_) ::kill(daemon_->pid(), SIGCONT);
}

SpawnOptions SoundServerDaemon::clientOptions() const {
    SpawnOptions options;
    options.environment["PULSE_SERVER"] = address_;
    return options;
}

std::string SoundServerDaemon::pactl(const std::vector<std::string>& arguments) const {
    return pactlAt(address_, arguments);
}

std::string pactlAt(const std::string& address, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"pactl"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    SpawnOptions options;
    options.environment["PULSE_SERVER"] = address;
    options.captureOutput = true;
    auto result = runProgram(argv, options, std::chrono::seconds(20));
    if (result.exitCode != 0) throw std::runtime_error("pactl failed: " + result.output);
    while (!result.output.empty() && result.output.back() == '\n') result.output.pop_back();
    // Without the trailing newline, the result of load-module is the bare module index, ready to
    // be passed to unload-module.
    return result.output;
}

std::string SoundServerDaemon::addSink(const std::string& name) {
    return pactl({"load-module", "module-null-sink", "sink_name=" + name, "rate=48000", "channels=2"});
}

std::vector<std::string> SoundServerDaemon::addMicrophoneDevices() {
    // The feed is loaded first because the microphone names its monitor as master. Whatever is
    // played into the feed then comes out of the microphone source.
    const auto feed = pactl({"load-module", "module-null-sink", "sink_name=app.orvowindow.MicrophoneFeed", "rate=48000",
                             "channels=1", "channel_map=mono"});
    const auto microphone = pactl({"load-module", "module-remap-source", "source_name=app.orvowindow.Microphone",
                                   "master=app.orvowindow.MicrophoneFeed.monitor", "channels=1", "channel_map=mono"});
    // Listed in reverse order of loading, so unloading from front to back removes the microphone
    // before the feed it reads from.
    return {microphone, feed};
}

// Joins two lists by sink index: if sink 3 is "speakers" and the stream plays on 3, the result is
// "speakers". The first stream with the name decides. The result is empty when no stream matches,
// and also when its sink is not in the list fetched before.
std::string sinkOf(platform::SoundServer& server, const std::string& stream) {
    std::map<std::uint32_t, std::string> names;
    for (const auto& s : server.sinks()) names[s.index] = s.name;
    for (const auto& i : server.sinkInputs())
        if (i.name == stream) return names[i.sink];
    return "";
}

TonePlayer::TonePlayer(const std::string& address, const std::string& sink, double hz, int channels, double amplitude,
                       const std::string& name)
    : server_(std::make_shared<platform::PulseSoundServer>(address)) {
    platform::PlaybackOptions options;
    options.sink = sink;
    options.channels = channels;
    options.name = name;
    options.movable = true;
    // 4800 frames are 100 ms at the 48000 frames per second that render counts with.
    options.targetFrames = 4800;
    // Counts frames across calls, so each buffer continues the sine where the last one ended,
    // without a click. At 1000 Hz one period takes 48 frames.
    auto phase = std::make_shared<std::uint64_t>(0);
    platform::PlaybackCallbacks callbacks;
    callbacks.render = [phase, hz, channels, amplitude](std::span<float> out) {
        // Samples are interleaved, so i advances one frame at a time: with 2 channels it goes 0,
        // 2, 4, and the same value is written at i and i + 1.
        for (std::size_t i = 0; i < out.size(); i += static_cast<std::size_t>(channels)) {
            const float v = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>((*phase)++) / 48000));
            for (int c = 0; c < channels; ++c) out[i + static_cast<std::size_t>(c)] = v;
        }
    };
    stream_ = server_->playback(options, std::move(callbacks));
}

TonePlayer::~TonePlayer() = default;

// Owned jointly by the recorder and its callback, so the callback can still lock and append safely
// if it outlasts the recorder.
struct SoundRecorder::Shared {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<float> samples;
    int channels = 1;
};

SoundRecorder::SoundRecorder(const std::string& address, const std::string& source, int channels)
    : shared_(std::make_shared<Shared>()), server_(std::make_shared<platform::PulseSoundServer>(address)) {
    // Set before record() hands over the callback, and not changed afterwards.
    shared_->channels = channels;
    platform::RecordOptions options;
    options.source = source;
    options.channels = channels;
    options.name = "test recorder";
    platform::RecordCallbacks callbacks;
    callbacks.samples = [shared = shared_](std::span<const float> samples, int, std::int64_t) {
        std::lock_guard lock(shared->mutex);
        shared->samples.insert(shared->samples.end(), samples.begin(), samples.end());
        shared->changed.notify_all();
    };
    stream_ = server_->record(options, std::move(callbacks));
}

SoundRecorder::~SoundRecorder() = default;

// Returns a copy made under the lock, because the callback may append and move the vector's
// storage at any moment.
std::vector<float> SoundRecorder::samples() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->samples;
}

bool SoundRecorder::waitFor(std::size_t frames, std::chrono::milliseconds limit) const {
    std::unique_lock lock(shared_->mutex);
    return shared_->changed.wait_for(lock, limit, [&] {
        // The vector holds single samples, not frames: 4800 frames of 2 channels need 9600
        // entries. wait_for tests this before it sleeps, so enough recorded sound returns at once,
        // and a timeout gives false.
        return shared_->samples.size() >= frames * static_cast<std::size_t>(shared_->channels);
    });
}

}  // namespace orvo::test
