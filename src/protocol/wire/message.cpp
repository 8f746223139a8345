/*
 * Turns a message into a kind byte plus body, and back. Control and input bodies are JSON, video
 * and audio use their own binary forms, and filler is copied as it is. Encoding dispatches on
 * kind(), the variant index plus one, so the order of the variant's alternatives must match the
 * numbers in Kind. Decoding dispatches on the first byte.
 */
#include "protocol/wire/message.h"

#include <string>

#include "protocol/wire/audio_packet.h"
#include "protocol/wire/control.h"
#include "protocol/wire/json.h"
#include "protocol/wire/video_frame.h"
#include "protocol/wire/wire_error.h"

namespace orvo {

namespace {

// The kind byte followed by a body of known size, in one buffer reserved once.
template <class AppendBody>
Bytes withKind(Message::Kind kind, std::size_t bodySize, AppendBody&& appendBody) {
    Bytes out;
    out.reserve(1 + bodySize);
    out.push_back(static_cast<std::uint8_t>(kind));
    appendBody(out);
    return out;
}

template <class T>
Bytes jsonMessage(Message::Kind kind, const T& value) {
    // Encoded to a string first because the body's size must be known before the buffer is
    // reserved.
    const std::string body = json::encode(value);
    return withKind(kind, body.size(), [&](Bytes& out) { out.insert(out.end(), body.begin(), body.end()); });
}

template <class T>
Bytes binaryMessage(Message::Kind kind, const T& value) {
    return withKind(kind, value.encodedSize(), [&](Bytes& out) { value.appendEncoded(out); });
}

}  // namespace

Message::Message(Control control) : payload_(std::make_shared<const Control>(std::move(control))) {}
Message::Message(VideoFrame frame) : payload_(std::make_shared<const VideoFrame>(std::move(frame))) {}
Message::Message(InputEvent event) : payload_(std::make_shared<const InputEvent>(std::move(event))) {}
Message::Message(AudioPacket packet) : payload_(std::make_shared<const AudioPacket>(std::move(packet))) {}
Message::Message(Filler filler) : payload_(std::make_shared<const Filler>(std::move(filler))) {}

Bytes Message::encoded() const {
    switch (kind()) {
    case Kind::control: return jsonMessage(Kind::control, *control());
    case Kind::video: return binaryMessage(Kind::video, *video());
    case Kind::input: return jsonMessage(Kind::input, *input());
    case Kind::audio: return binaryMessage(Kind::audio, *audio());
    case Kind::filler: {
        const Bytes& bytes = filler()->bytes;
        return withKind(Kind::filler, bytes.size(), [&](Bytes& out) { out.insert(out.end(), bytes.begin(), bytes.end()); });
    }
    }
    return {};
}

Message Message::decode(ByteView bytes) {
    // Only the kind byte is required here: the single byte 5 decodes to a filler with no bytes.
    if (bytes.empty()) throw WireError::truncated();
    const std::uint8_t kind = bytes[0];
    const ByteView body = bytes.subspan(1);
    // Kind has a fixed underlying type, so casting any byte is defined; 0 or 6 matches no case and
    // reaches the throw at the end.
    switch (static_cast<Kind>(kind)) {
    case Kind::control:
        try {
            return Message(json::decode<Control>(body));
        } catch (const JsonDecodeError&) {
            // A case or field this version does not read: the connection skips it.
            throw WireError::unknownControl();
        }
    case Kind::video: return Message(VideoFrame::decode(body));
    // Unlike for control, JsonDecodeError passes through unchanged, so a caller can tell a bad
    // input body from a control message to skip.
    case Kind::input: return Message(json::decode<InputEvent>(body));
    case Kind::audio: return Message(AudioPacket::decode(body));
    case Kind::filler: return Message(Filler{Bytes(body.begin(), body.end())});
    }
    throw WireError::unknownMessageKind(kind);
}

}  // namespace orvo
