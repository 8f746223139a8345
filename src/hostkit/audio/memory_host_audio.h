#pragma once
// Session audio without sound: one for tests that records calls and lets the test report
// states, microphone use and packets as the audio queue would; and the program's silent
// one until the real audio is built.
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "hostkit/audio/host_audio.h"
#include "platform/memory/call_script.h"

namespace orvo {

class MemoryHostAudio final : public HostAudio {
public:
    explicit MemoryHostAudio(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    static Factory factoryFor(std::shared_ptr<MemoryHostAudio> audio);

    void setOnMicrophoneUse(std::function<void(bool)> handler) override;
    // Reports `state` and no microphone use, as the first report does.
    void start(AudioSettings settings) override;
    void update(AudioSettings settings) override;
    void resume() override;
    void receiveMicrophone(AudioPacket packet) override;
    asio::awaitable<void> stop() override;

    CallScript stopScript;

    // As the audio queue would, from the calling thread.
    void reportMicrophoneUse(bool inUse);
    void reportState(AudioState state);
    void sendSound(AudioPacket packet);

    std::vector<AudioPacket> microphonePackets() const;
    AudioState state;  // what start reports; set before start

private:
    std::shared_ptr<CallLog> log_;
    mutable std::mutex mutex_;
    Callbacks callbacks_;
    std::function<void(bool)> onMicrophoneUse_;
    std::vector<AudioPacket> microphone_;
};

// No sound capture and no microphone: its first report says nothing is installed or in use.
class SilentHostAudio final : public HostAudio {
public:
    explicit SilentHostAudio(Callbacks callbacks) : callbacks_(std::move(callbacks)) {}
    static Factory factory();

    void setOnMicrophoneUse(std::function<void(bool)> handler) override { onMicrophoneUse_ = std::move(handler); }
    void start(AudioSettings settings) override;
    void update(AudioSettings) override {}
    void resume() override {}
    void receiveMicrophone(AudioPacket) override {}
    asio::awaitable<void> stop() override { co_return; }

private:
    Callbacks callbacks_;
    std::function<void(bool)> onMicrophoneUse_;
};

}  // namespace orvo
