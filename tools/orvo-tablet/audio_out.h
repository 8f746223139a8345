#pragma once
// --play-audio: the host's sound through the receive-side player on the default output.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "audio/packet_player.h"
#include "platform/sound_server.h"

namespace orvo::tablet {

class AudioOut {
public:
    // On `sink` (empty: the default output). Throws when the sound server or the player
    // cannot be had.
    explicit AudioOut(const std::string& sink);
    ~AudioOut();
    // One packet from the host, on the tablet's network thread.
    void receive(const AudioPacket& packet);

private:
    std::shared_ptr<platform::SoundServer> server_;
    PacketPlayer player_{2};
    std::unique_ptr<platform::SoundStream> stream_;
    std::atomic<std::int64_t> rendered_{0};  // frames handed to the server
    // The host's clock is not ours: its capture times are moved by the smallest transit seen.
    std::optional<std::int64_t> offset_;
};

}  // namespace orvo::tablet
