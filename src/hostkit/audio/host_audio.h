#pragma once
// One session's audio: the computer's sound to the tablet, the output muted meanwhile when
// asked, and the tablet's microphone into the virtual microphone. The implementation keeps
// its state on its own serial queue; every entry point returns at once, from any thread.
#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "protocol/wire/audio_packet.h"
#include "protocol/wire/session_records.h"

namespace orvo {

class HostAudio {
public:
    struct Callbacks {
        std::function<void(AudioPacket)> sendPacket;  // the computer's sound, from the capture's queue
        std::function<void(AudioState)> sendState;    // at the first report and on each change
    };
    using Factory = std::function<std::shared_ptr<HostAudio>(Callbacks)>;

    virtual ~HostAudio() = default;

    // Whether some program records from the virtual microphone: at the first report and on
    // each change, from the audio queue. Set before start.
    virtual void setOnMicrophoneUse(std::function<void(bool)> handler) = 0;

    virtual void start(AudioSettings settings) = 0;
    virtual void update(AudioSettings settings) = 0;
    // Restarts the sound capture after the screen was unlocked, when playback is on.
    virtual void resume() = 0;
    // One microphone packet from the tablet; ignored unless the microphone is on.
    virtual void receiveMicrophone(AudioPacket packet) = 0;
    // Stops everything and restores a muted output; never fails, may take long.
    virtual asio::awaitable<void> stop() = 0;
};

}  // namespace orvo
