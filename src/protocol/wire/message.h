#pragma once
// One decrypted message: a kind byte, then a body that runs to the end.
#include <cstdint>
#include <memory>
#include <variant>

#include "common/bytes.h"
#include "common/shared_bytes.h"

namespace orvo {

struct Control;
struct InputEvent;
struct VideoFrame;
struct AudioPacket;

// The payload is held immutable and shared, so a message (a multi-megabyte frame
// included) copies cheaply between the threads that build, queue and send it.
class Message {
public:
    enum class Kind : std::uint8_t { control = 1, video = 2, input = 3, audio = 4, filler = 5 };

    // Bytes of the speed test; only their number matters. A received filler's bytes
    // are a view of the plaintext they arrived in (see decode).
    struct Filler {
        SharedBytes bytes;
    };

    Message(Control control);
    Message(VideoFrame frame);
    Message(InputEvent event);
    Message(AudioPacket packet);
    Message(Filler filler);

    Kind kind() const { return static_cast<Kind>(payload_.index() + 1); }

    // The payload when the message is of that kind, else nullptr.
    const Control* control() const { return get<Control>(); }
    const VideoFrame* video() const { return get<VideoFrame>(); }
    const InputEvent* input() const { return get<InputEvent>(); }
    const AudioPacket* audio() const { return get<AudioPacket>(); }
    const Filler* filler() const { return get<Filler>(); }

    // Kind byte and body in one buffer reserved once. Throws what the body's writer
    // throws (JsonEncodeError for a NaN or infinity, WireError::tooLarge for a binary
    // field out of its width); nothing is returned then.
    Bytes encoded() const;

    // The same bytes in two pieces, for writers that gather: the head (kind byte and
    // every field written here) and the tail that ends the body (a video frame's
    // sample data, a filler's bytes), left where the payload holds it and valid while
    // this message or a copy lives. Throws as encoded() does.
    struct Pieces {
        Bytes head;
        ByteView tail;
    };
    Pieces encodedPieces() const;

    // Reads one whole message. Throws:
    // - WireError::unknownControl for a control body that cannot be read (the
    //   connection skips the message and goes on);
    // - any other WireError (truncated, unknownMessageKind, or the video and audio
    //   readers' errors) and JsonDecodeError for a bad input body: the connection ends.
    // Copies what the message keeps, so `bytes` may go once it returns.
    static Message decode(ByteView bytes);
    // The same for a received message's own plaintext, which the message keeps instead
    // of a copy where its body is bytes (a filler's); otherwise it holds no reference.
    static Message decode(std::shared_ptr<const Bytes> plaintext);

private:
    template <class T>
    const T* get() const {
        const auto* held = std::get_if<std::shared_ptr<const T>>(&payload_);
        return held ? held->get() : nullptr;
    }

    std::variant<std::shared_ptr<const Control>, std::shared_ptr<const VideoFrame>,
                 std::shared_ptr<const InputEvent>, std::shared_ptr<const AudioPacket>,
                 std::shared_ptr<const Filler>>
        payload_;
};

}  // namespace orvo
