#pragma once
// A private PulseAudio for one test suite: its own runtime folder, a null sink "speakers"
// as the default output, and on request the feed and microphone devices the virtual
// microphone would provide (a mono null sink and a source remapped from its monitor).
// Only the daemon it started is ever stopped.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "platform/sound_server.h"
#include "support/spawned_process.h"

namespace orvo::test {

// Runs pactl against the server at `address`; throws when it fails.
std::string pactlAt(const std::string& address, const std::vector<std::string>& arguments);

class SoundServerDaemon {
public:
    // Starts the daemon and waits until it answers; throws when it cannot.
    SoundServerDaemon();
    ~SoundServerDaemon();

    // What libpulse takes as the server ("unix:/tmp/.../pulse/native").
    const std::string& address() const { return address_; }
    // PULSE_SERVER for child programs.
    SpawnOptions clientOptions() const;
    // Runs pactl against this server; throws when it fails.
    std::string pactl(const std::vector<std::string>& arguments) const;

    // The feed sink "app.orvowindow.MicrophoneFeed" and the source "app.orvowindow.Microphone";
    // returns their modules, the source's first (the order to unload them in).
    std::vector<std::string> addMicrophoneDevices();
    // A null sink (48 kHz stereo); returns its module.
    std::string addSink(const std::string& name);

    // Stops the daemon and starts it again in the same folder, with only its start-up devices.
    void stop();
    void start();
    // Stops and continues the daemon (SIGSTOP, SIGCONT), so that calls go unanswered.
    void pause();
    void resume();

private:
    std::filesystem::path folder_;
    std::string address_;
    std::unique_ptr<SpawnedProcess> daemon_;
};

// Plays a sine into a sink until destroyed, as another program would: a client of its own.
class TonePlayer {
public:
    // An empty sink plays on the default output and follows it.
    TonePlayer(const std::string& address, const std::string& sink, double hz, int channels = 2, double amplitude = 0.5,
               const std::string& name = "test tone");
    ~TonePlayer();

private:
    std::shared_ptr<platform::SoundServer> server_;
    std::unique_ptr<platform::SoundStream> stream_;
};

// Records a source through a client of its own; samples() is what arrived so far.
class SoundRecorder {
public:
    SoundRecorder(const std::string& address, const std::string& source, int channels);
    ~SoundRecorder();
    std::vector<float> samples() const;
    // Waits until at least `frames` frames arrived.
    bool waitFor(std::size_t frames, std::chrono::milliseconds limit) const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<platform::SoundServer> server_;
    std::unique_ptr<platform::SoundStream> stream_;
};

// The sink a stream of this name plays on; "" while there is none.
std::string sinkOf(platform::SoundServer& server, const std::string& stream);

// Whether `ready` comes true within the limit, asked every 5 ms.
template <typename F>
bool eventually(F ready, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ready();
}

// A test suite that shares one daemon among its cases.
class SoundServerSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { daemon() = std::make_unique<SoundServerDaemon>(); }
    static void TearDownTestSuite() { daemon().reset(); }
    static SoundServerDaemon& sound() { return *daemon(); }

private:
    static std::unique_ptr<SoundServerDaemon>& daemon() {
        static std::unique_ptr<SoundServerDaemon> instance;
        return instance;
    }
};

}  // namespace orvo::test
