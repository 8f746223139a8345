#pragma once
// Plays the tablet's microphone (mono Opus packets) into the virtual microphone's feed
// device through a playback stream that never moves: when the feed goes away the stream
// ends, rather than playing the microphone on the speakers. start(), receive() and stop()
// run on the session's audio queue.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "audio/audio_codec.h"
#include "common/error.h"
#include "hostkit/audio/sample_buffer.h"
#include "platform/sound_server.h"
#include "protocol/wire/audio_packet.h"

namespace orvo {

class MicrophoneError : public Error {
public:
    enum class Case { coreAudio, driverMissing };

    // The sound server refused or did not answer; carries its error number.
    static MicrophoneError coreAudio(std::int32_t code);
    static MicrophoneError driverMissing();

    Case kind() const { return case_; }
    std::int32_t code() const { return code_; }
    friend bool operator==(const MicrophoneError& a, const MicrophoneError& b) {
        return a.case_ == b.case_ && a.code_ == b.code_;
    }

private:
    MicrophoneError(Case c, std::int32_t code, std::string message);
    Case case_;
    std::int32_t code_;
};

class MicrophoneSink {
public:
    explicit MicrophoneSink(std::shared_ptr<platform::SoundServer> server);
    ~MicrophoneSink();
    MicrophoneSink(const MicrophoneSink&) = delete;
    MicrophoneSink& operator=(const MicrophoneSink&) = delete;

    // Does nothing while running. Throws MicrophoneError or the decoder's AudioCodecError.
    void start();
    // Decodes and queues one packet; bad packets are dropped.
    void receive(const AudioPacket& packet);
    // Ends playback and forgets everything.
    void stop();
    // False again once the server ended the stream (the feed went away).
    bool running() const { return stream_ && !ended_->load(); }

    SampleBuffer& buffer() { return *buffer_; }

private:
    std::shared_ptr<platform::SoundServer> server_;
    std::shared_ptr<SampleBuffer> buffer_ = std::make_shared<SampleBuffer>();
    std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<platform::SoundStream> stream_;
    std::unique_ptr<OpusDecoder> decoder_;
    struct Last {
        std::uint32_t stream;
        std::uint64_t sequence;
    };
    std::optional<Last> lastPacket_;
    std::vector<float> decoded_;
};

}  // namespace orvo
