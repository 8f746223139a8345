/*
 * Gives a session audio objects that move no real sound. The scripted one logs calls, keeps
 * microphone packets and passes reports from the test to the session's callbacks; its mutex guards
 * the callbacks, the handler and the packets. The silent one makes its first report at start and
 * then does nothing.
 */
#include "hostkit/audio/memory_host_audio.h"

#include <fmt/format.h>

namespace orvo {

HostAudio::Factory MemoryHostAudio::factoryFor(std::shared_ptr<MemoryHostAudio> audio) {
    // Each call returns the same object with its callbacks replaced, so reports go to the session
    // made last.
    return [audio](Callbacks callbacks) -> std::shared_ptr<HostAudio> {
        {
            std::lock_guard lock(audio->mutex_);
            audio->callbacks_ = std::move(callbacks);
        }
        audio->log_->add("audio.make");
        return audio;
    };
}

void MemoryHostAudio::setOnMicrophoneUse(std::function<void(bool)> handler) {
    std::lock_guard lock(mutex_);
    onMicrophoneUse_ = std::move(handler);
}

void MemoryHostAudio::start(AudioSettings settings) {
    log_->add("audio.start " + json::encode(settings));
    reportState(state);
    // The handler must be set before start, or this first report reaches nobody.
    reportMicrophoneUse(false);
}

void MemoryHostAudio::update(AudioSettings settings) {
    log_->add("audio.update " + json::encode(settings));
}

void MemoryHostAudio::resume() {
    log_->add("audio.resume");
}

void MemoryHostAudio::receiveMicrophone(AudioPacket packet) {
    log_->add(fmt::format("audio.receiveMicrophone {}", packet.sequence));
    std::lock_guard lock(mutex_);
    microphone_.push_back(std::move(packet));
}

asio::awaitable<void> MemoryHostAudio::stop() {
    log_->add("audio.stop");
    // The script runs between the two log entries, so a test can hold a stop halfway and see what
    // happens before "audio.stopped".
    co_await stopScript.run();
    log_->add("audio.stopped");
}

void MemoryHostAudio::reportMicrophoneUse(bool inUse) {
    std::function<void(bool)> handler;
    {
        std::lock_guard lock(mutex_);
        // Copied under the lock and called outside it: the mutex isn't recursive, so a handler
        // calling back into this object would otherwise deadlock.
        handler = onMicrophoneUse_;
    }
    if (handler) handler(inUse);
}

void MemoryHostAudio::reportState(AudioState s) {
    std::function<void(AudioState)> send;
    {
        std::lock_guard lock(mutex_);
        send = callbacks_.sendState;
    }
    if (send) send(s);
}

void MemoryHostAudio::sendSound(AudioPacket packet) {
    std::function<void(AudioPacket)> send;
    {
        std::lock_guard lock(mutex_);
        send = callbacks_.sendPacket;
    }
    if (send) send(std::move(packet));
}

std::vector<AudioPacket> MemoryHostAudio::microphonePackets() const {
    std::lock_guard lock(mutex_);
    return microphone_;
}

HostAudio::Factory SilentHostAudio::factory() {
    return [](Callbacks callbacks) -> std::shared_ptr<HostAudio> {
        return std::make_shared<SilentHostAudio>(std::move(callbacks));
    };
}

void SilentHostAudio::start(AudioSettings) {
    // The state goes out before the microphone report, the same order as in the scripted audio.
    if (callbacks_.sendState) callbacks_.sendState(AudioState{false, false, false});
    if (onMicrophoneUse_) onMicrophoneUse_(false);
}

}  // namespace orvo
