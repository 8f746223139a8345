/*
 * Turns a message into its kind byte plus body and back again. Encoding switches on the kind,
 * which follows from the payload's place in the variant, and yields a head and a tail; the
 * one-buffer form is those two pieces joined. Both decode overloads share one reader, which picks
 * the body's parser by the first byte and differs between them only in how a filler holds its
 * bytes.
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

// The kind byte followed by a body (or its head) of known size, in one buffer reserved once.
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
    // Encoded before the buffer exists, because the reservation needs the text's length; a value
    // that JSON cannot hold throws here.
    const std::string body = json::encode(value);
    return withKind(kind, body.size(), [&](Bytes& out) { out.insert(out.end(), body.begin(), body.end()); });
}

}  // namespace

Message::Message(Control control) : payload_(std::make_shared<const Control>(std::move(control))) {}
Message::Message(VideoFrame frame) : payload_(std::make_shared<const VideoFrame>(std::move(frame))) {}
Message::Message(InputEvent event) : payload_(std::make_shared<const InputEvent>(std::move(event))) {}
Message::Message(AudioPacket packet) : payload_(std::make_shared<const AudioPacket>(std::move(packet))) {}
Message::Message(Filler filler) : payload_(std::make_shared<const Filler>(std::move(filler))) {}

Message::Pieces Message::encodedPieces() const {
    // The accessors dereferenced below match the kind just read, so they are non-null unless the
    // message was moved from, which leaves a null pointer under an unchanged kind.
    switch (kind()) {
    case Kind::control: return {jsonMessage(Kind::control, *control()), {}};
    case Kind::video: {
        const VideoFrame& frame = *video();
        // With one 20-byte parameter set and 1000 sample bytes, the coded size is 31 + 2 + 20 +
        // 1000 = 1053, so the head takes 53 bytes after the kind byte.
        const std::size_t headSize = frame.encodedSize() - frame.sampleData.size();
        return {withKind(Kind::video, headSize, [&](Bytes& out) { frame.appendHead(out); }), frame.sampleData};
    }
    case Kind::input: return {jsonMessage(Kind::input, *input()), {}};
    case Kind::audio: {
        const AudioPacket& packet = *audio();
        return {withKind(Kind::audio, packet.encodedSize(), [&](Bytes& out) { packet.appendEncoded(out); }), {}};
    }
    case Kind::filler: return {withKind(Kind::filler, 0, [](Bytes&) {}), filler()->bytes};
    }
    return {};
}

Bytes Message::encoded() const {
    Pieces pieces = encodedPieces();
    // A member is not moved implicitly on return, so without the move the head would be copied.
    if (pieces.tail.empty()) return std::move(pieces.head);
    Bytes out;
    out.reserve(pieces.head.size() + pieces.tail.size());
    out.insert(out.end(), pieces.head.begin(), pieces.head.end());
    out.insert(out.end(), pieces.tail.begin(), pieces.tail.end());
    return out;
}

namespace {

// `plaintext`, when given, holds `bytes`: a filler then views it.
Message decodeMessage(ByteView bytes, const std::shared_ptr<const Bytes>* plaintext) {
    if (bytes.empty()) throw WireError::truncated();
    const std::uint8_t kind = bytes[0];
    const ByteView body = bytes.subspan(1);
    // The enumeration has a fixed 8-bit base, so casting an unlisted byte such as 0 or 6 is well
    // defined; it matches no case and reaches the final throw.
    switch (static_cast<Message::Kind>(kind)) {
    case Message::Kind::control:
        try {
            return Message(json::decode<Control>(body));
        } catch (const JsonDecodeError&) {
            // A case or field this version does not read: the connection skips it.
            throw WireError::unknownControl();
        }
    case Message::Kind::video: return Message(VideoFrame::decode(body));
    case Message::Kind::input: return Message(json::decode<InputEvent>(body));
    case Message::Kind::audio: return Message(AudioPacket::decode(body));
    case Message::Kind::filler:
        return Message(Message::Filler{plaintext ? SharedBytes(*plaintext, body) : SharedBytes(Bytes(body.begin(), body.end()))});
    }
    throw WireError::unknownMessageKind(kind);
}

}  // namespace

Message Message::decode(ByteView bytes) { return decodeMessage(bytes, nullptr); }

Message Message::decode(std::shared_ptr<const Bytes> plaintext) {
    // A null pointer is reported like an empty message, before it is dereferenced.
    if (!plaintext) throw WireError::truncated();
    return decodeMessage(*plaintext, &plaintext);
}

}  // namespace orvo
