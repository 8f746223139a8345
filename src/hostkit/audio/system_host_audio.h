#pragma once
// One session's audio over the sound server: the system sound captured and sent while
// playback is on, the redirect of "mute the host", the tablet's microphone into the feed
// device, and the virtual microphone's state reported to the tablet.
//
// All state lives on one serial queue over the compute pool. Capture starts and stops run
// one after another, in the order of the applies, on a second serial queue of their own, so
// that a slow start never holds up the microphone. The capture records the monitor of the
// default output, which is our own null sink while the redirect stands; it starts again
// whenever the default output changes under it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "hostkit/audio/host_audio.h"
#include "hostkit/audio/microphone_sink.h"
#include "hostkit/audio/output_mute.h"
#include "hostkit/audio/system_audio_capture.h"
#include "platform/sound_server.h"
#include "runtime/executor.h"
#include "runtime/task.h"

namespace orvo {

class SystemHostAudio final : public HostAudio, public std::enable_shared_from_this<SystemHostAudio> {
public:
    struct Timings {
        SteadyDuration usePollInterval = std::chrono::milliseconds(500);
        SteadyDuration microphoneQuiet = std::chrono::milliseconds(1500);  // no packets this long stop the feed
        SteadyDuration microphoneRetry = std::chrono::seconds(1);          // between failed feed starts
    };
    // The monotonic clock the microphone watchdog reads.
    using Clock = std::function<SteadyDuration()>;

    struct Parts {
        std::shared_ptr<platform::SoundServer> server;
        std::shared_ptr<OutputMute> mute;
        Executor compute;
        Timings timings{};
        Clock clock;  // none: the steady clock
    };

    // What may wait on the queue for the microphone: about one second of sound, and the
    // bytes a peer could make that cost; packets beyond are dropped and counted.
    static constexpr std::int64_t microphoneBacklogFrames = 48'000;
    static constexpr std::int64_t microphoneBacklogBytes = 512 * 1024;

    static std::shared_ptr<SystemHostAudio> make(Parts parts, Callbacks callbacks);
    static Factory factory(Parts parts);

    void setOnMicrophoneUse(std::function<void(bool)> handler) override;
    void start(AudioSettings settings) override;
    void update(AudioSettings settings) override;
    void resume() override;
    void receiveMicrophone(AudioPacket packet) override;
    // Waits outside the queue for the capture chain; nothing is reported afterwards and the
    // audio does not start again.
    asio::awaitable<void> stop() override;

    // Microphone packets dropped because too many waited.
    std::uint64_t droppedMicrophonePackets() const { return droppedMicrophone_.load(); }

private:
    SystemHostAudio(Parts parts, Callbacks callbacks);

    // On the queue.
    void apply(AudioSettings settings);
    void queueCapture();
    void applyMicrophone();
    void pollMicrophone();
    void deviceChanged();
    void microphonePacket(const AudioPacket& packet);
    void report();
    Task<void> stopOnQueue();

    Parts parts_;
    Callbacks callbacks_;
    SerialQueue queue_;
    SerialQueue captureQueue_;
    std::shared_ptr<SystemAudioCapture> capture_;
    MicrophoneSink microphone_;

    // On the queue.
    std::function<void(bool)> onMicrophoneUse_;
    AudioSettings settings_{false, false, false};
    std::optional<AudioState> lastState_;
    platform::Subscription changes_;
    bool changePending_ = false;
    Task<void> usePoll_;
    SteadyDuration lastMicrophonePacket_{0};
    Task<void> captureChain_;
    // The output whose monitor the last queued start records; nothing while stopped.
    std::optional<std::optional<std::string>> captureTarget_;
    // On the capture queue: the output the running capture records.
    std::optional<std::string> recording_;
    // The feed's last failed start, for the retry limit, and the failure last logged.
    std::optional<SteadyDuration> failedStartAt_;
    std::optional<std::string> loggedFailure_;
    bool stopped_ = false;

    // Any thread: what waits on the queue for the microphone, and whether stop() began, so
    // that a backlog is passed over instead of decoded.
    std::atomic<std::int64_t> queuedMicrophoneFrames_{0};
    std::atomic<std::int64_t> queuedMicrophoneBytes_{0};
    std::atomic<std::uint64_t> droppedMicrophone_{0};
    std::atomic<bool> stopping_{false};
};

}  // namespace orvo
