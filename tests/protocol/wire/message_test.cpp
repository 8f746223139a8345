#include "protocol/wire/message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "protocol/wire/control.h"
#include "protocol/wire/input_event.h"
#include "protocol/wire/json_error.h"
#include "wire_golden.h"

using namespace orvo;
using namespace orvo::test;

namespace {

// The kind byte, then the body.
Bytes message(std::uint8_t kind, ByteView body) {
    Bytes out;
    out.reserve(1 + body.size());
    out.push_back(kind);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Views the text as bytes without a terminating zero. The view is used only during the call, and
// the other overload copies from it, so a temporary string is fine here.
Bytes message(std::uint8_t kind, std::string_view json) {
    return message(kind, ByteView(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

// A control failure has its own value because the envelope reports it differently from an input
// failure: the first is a WireError, the second a JsonDecodeError.
enum class Outcome { decodes, unknownControl, otherWireError, jsonDecodeError };

// The result of one decode. At most one of the two optionals is set: message for decodes,
// wireError for the two wire outcomes, and neither for jsonDecodeError.
struct Decoded {
    Outcome outcome;
    std::optional<Message> message;
    std::optional<WireError> wireError;
};

enum class From { view, plaintext };

// Decodes from an exact-size copy, so the sanitizer sees any read past the end: a view
// of it, or the copy handed over as a received message's plaintext.
Decoded decodeOutcome(const Bytes& bytes, From from) {
    try {
        if (from == From::plaintext)
            return {Outcome::decodes, Message::decode(std::make_shared<const Bytes>(bytes)), std::nullopt};
        return {Outcome::decodes, Message::decode(Bytes(bytes)), std::nullopt};
    } catch (const WireError& e) {
        return {e == WireError::unknownControl() ? Outcome::unknownControl : Outcome::otherWireError, std::nullopt, e};
    } catch (const JsonDecodeError&) {
        return {Outcome::jsonDecodeError, std::nullopt, std::nullopt};
    }
}

}  // namespace

TEST(Message, EnvelopeTable) {
    const struct {
        const char* name;
        Bytes bytes;
        Outcome outcome;
        std::optional<WireError> error;
    } rows[] = {
        {"empty", {}, Outcome::otherWireError, WireError::truncated()},
        {"kind 0", {0x00}, Outcome::otherWireError, WireError::unknownMessageKind(0)},
        {"kind 6", {0x06, 0x7B, 0x7D}, Outcome::otherWireError, WireError::unknownMessageKind(6)},
        {"kind 255", {0xFF}, Outcome::otherWireError, WireError::unknownMessageKind(255)},
        {"control without body", {0x01}, Outcome::unknownControl, WireError::unknownControl()},
        {"control not JSON", message(1, "{\"ping\":"), Outcome::unknownControl, WireError::unknownControl()},
        {"control of an unknown case", message(1, R"({"zoom":{}})"), Outcome::unknownControl, WireError::unknownControl()},
        {"control field of the wrong type", message(1, R"({"ping":{"id":"7","clientTime":9}})"), Outcome::unknownControl,
         WireError::unknownControl()},
        {"control that is an array", message(1, "[]"), Outcome::unknownControl, WireError::unknownControl()},
        {"input without body", {0x03}, Outcome::jsonDecodeError, std::nullopt},
        {"input of an unknown case", message(3, R"({"zoom":{}})"), Outcome::jsonDecodeError, std::nullopt},
        {"input with a bad field", message(3, R"({"pointerButton":{"button":3,"isDown":true,"x":0,"y":0}})"),
         Outcome::jsonDecodeError, std::nullopt},
        {"input", message(3, R"({"key":{"usage":4,"isDown":true,"modifiers":8}})"), Outcome::decodes, std::nullopt},
        {"video without body", {0x02}, Outcome::otherWireError, WireError::truncated()},
        {"audio of codec 2", {0x04, 0x02}, Outcome::otherWireError, WireError::unknownCodec(2)},
        {"audio without body", {0x04}, Outcome::otherWireError, WireError::truncated()},
        {"filler without body", {0x05}, Outcome::decodes, std::nullopt},
        {"control with extra keys", message(1, R"({"extra":1,"ping":{"id":7,"clientTime":9}})"), Outcome::decodes,
         std::nullopt},
        {"video", message(2, goldenVideoBytes()), Outcome::decodes, std::nullopt},
        {"audio", message(4, goldenAudioBytes()), Outcome::decodes, std::nullopt},
    };
    for (const auto& row : rows) {
        std::optional<Bytes> reencoded;
        for (From from : {From::view, From::plaintext}) {
            SCOPED_TRACE(testing::Message() << row.name << (from == From::view ? ", from a view" : ", from a plaintext"));
            const Decoded d = decodeOutcome(row.bytes, from);
            EXPECT_EQ(d.outcome, row.outcome);
            EXPECT_EQ(d.wireError, row.error);
            if (!d.message) continue;
            EXPECT_EQ(static_cast<int>(d.message->kind()), row.bytes[0]);
            if (reencoded) {
                EXPECT_EQ(d.message->encoded(), *reencoded) << "the same message either way";
            }
            reencoded = d.message->encoded();
        }
    }
}

// A filler body may be empty, so the kind byte alone is a whole message. Three bytes of 0xAB
// become four on the wire, the kind first.
TEST(Message, EmptyFillerRoundTrips) {
    const Message m = Message::decode(Bytes{0x05});
    ASSERT_NE(m.filler(), nullptr);
    EXPECT_TRUE(m.filler()->bytes.empty());
    EXPECT_EQ(m.encoded(), Bytes{0x05});
    EXPECT_EQ(Message(Message::Filler{Bytes(3, 0xAB)}).encoded(), (Bytes{0x05, 0xAB, 0xAB, 0xAB}));
}

TEST(Message, FillerDoesNotShareTheReceivedBuffer) {
    Bytes received{0x05, 0x01, 0x02};
    const Message m = Message::decode(received);
    // Overwrites the bytes in place, as the size stays the same. A filler that merely pointed into
    // received would now read as zeros.
    received.assign(received.size(), 0);
    EXPECT_EQ(m.filler()->bytes, (Bytes{0x01, 0x02}));
}

TEST(Message, ReceivedFillerViewsItsPlaintext) {
    auto plaintext = std::make_shared<const Bytes>(Bytes{0x05, 0x01, 0x02, 0x03});
    const std::uint8_t* body = plaintext->data() + 1;
    std::weak_ptr<const Bytes> held = plaintext;
    std::optional<Message> m = Message::decode(std::move(plaintext));
    ASSERT_NE(m->filler(), nullptr);
    EXPECT_EQ(m->filler()->bytes.data(), body) << "the body was copied";
    EXPECT_EQ(m->filler()->bytes, (Bytes{0x01, 0x02, 0x03}));
    const Message copy = *m;
    m.reset();
    ASSERT_FALSE(held.expired()) << "a copy of the message keeps its plaintext";
    EXPECT_EQ(copy.filler()->bytes.data(), body);
    EXPECT_EQ(copy.encodedPieces().tail.data(), body);
}

TEST(Message, DecodedMessagesOfOtherKindsKeepNoPlaintext) {
    const Bytes encodings[] = {Message(Control::ping(7, 9)).encoded(), message(2, goldenVideoBytes()),
                               Message(InputEvent::key(4, true, KeyModifiers::command)).encoded(),
                               message(4, goldenAudioBytes())};
    for (const Bytes& encoded : encodings) {
        SCOPED_TRACE(static_cast<int>(encoded[0]));
        auto plaintext = std::make_shared<const Bytes>(encoded);
        std::weak_ptr<const Bytes> held = plaintext;
        const Message m = Message::decode(std::move(plaintext));
        EXPECT_TRUE(held.expired());
        EXPECT_EQ(m.encoded(), encoded);
    }
}

// The bytes after the kind must be exactly what the frame's or packet's own encoding gives, with
// nothing added between. After decoding, the accessors of the other kinds return null.
TEST(Message, BinaryBodiesCarryTheirCodecBytes) {
    const Message video(goldenVideoFrame());
    EXPECT_EQ(video.kind(), Message::Kind::video);
    EXPECT_EQ(video.encoded(), message(2, goldenVideoBytes()));
    const Message audio(goldenAudioPacket());
    EXPECT_EQ(audio.encoded(), message(4, goldenAudioBytes()));
    const Message back = Message::decode(message(4, goldenAudioBytes()));
    ASSERT_NE(back.audio(), nullptr);
    EXPECT_EQ(*back.audio(), goldenAudioPacket());
    EXPECT_EQ(back.video(), nullptr);
    EXPECT_EQ(back.control(), nullptr);
}

TEST(Message, ControlBodyIsItsJson) {
    const Bytes bytes = Message(Control::ping(7, 9)).encoded();
    // Stops the test here on an empty result, because the lines below read the first byte and form
    // begin() + 1.
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes[0], 1);
    // Skips the kind byte and compares parsed values, so the order of the keys in the written body
    // doesn't matter.
    EXPECT_EQ(Json::parse(bytes.begin() + 1, bytes.end()), Json::parse(R"({"ping":{"id":7,"clientTime":9}})"));
    const Message back = Message::decode(bytes);
    ASSERT_NE(back.control(), nullptr);
    const auto* ping = back.control()->get<Control::Case::ping>();
    ASSERT_NE(ping, nullptr);
    EXPECT_EQ(ping->id, 7u);
    EXPECT_EQ(ping->clientTime, 9u);
}

TEST(Message, InputBodyIsItsJson) {
    const InputEvent commandA = InputEvent::key(4, true, KeyModifiers::command);
    const Bytes bytes = Message(commandA).encoded();
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes[0], 3);
    // The command modifier travels as the number 8, not as a name.
    EXPECT_EQ(Json::parse(bytes.begin() + 1, bytes.end()), Json::parse(R"({"key":{"usage":4,"isDown":true,"modifiers":8}})"));
    const Message back = Message::decode(bytes);
    ASSERT_NE(back.input(), nullptr);
    EXPECT_EQ(*back.input(), commandA);
}

TEST(Message, UnwritableBodiesFailWithNoBytes) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    VideoFrame wide = goldenVideoFrame();
    // One more than the 65535 that two bytes can hold.
    wide.width = 65536;
    AudioPacket loud = goldenAudioPacket();
    // One more than the 255 that one byte can hold.
    loud.channels = 256;
    const struct {
        const char* name;
        Message message;
        // Chooses the expected error type: JsonEncodeError for a number JSON can't express,
        // WireError for a binary field out of range.
        bool json;
    } rows[] = {
        {"setBrightness NaN", Control::setBrightness(nan), true},
        {"brightness infinite", Control::brightness(-inf), true},
        {"setViewport NaN", Control::setViewport(Viewport{1024, std::nan(""), 2}), true},
        {"setQuality infinite", Control::setQuality(Quality{HUGE_VAL, 60, 1, VideoCodec::h264, false}), true},
        {"pointerMove NaN", InputEvent::pointerMove(std::nan(""), 0.5), true},
        {"scroll infinite", InputEvent::scroll(0, HUGE_VAL, ScrollPhase::began, ScrollPhase::none, 0.5, 0.5), true},
        {"video too wide", Message(wide), false},
        {"audio with 256 channels", Message(loud), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A marker byte. The assignment takes place only once encoded() has returned, so after a
        // throw the marker must still be there alone.
        Bytes out{0xEE};
        if (row.json) {
            EXPECT_THROW(out = row.message.encoded(), JsonEncodeError);
        } else {
            EXPECT_THROW(out = row.message.encoded(), WireError);
        }
        EXPECT_EQ(out, Bytes{0xEE});
    }
}

TEST(Message, PiecesJoinToTheEncodingAndLeaveLargeBytesInPlace) {
    const struct {
        const char* name;
        Message message;
    } rows[] = {
        {"control", Control::ping(7, 9)},
        {"input", InputEvent::key(4, true, KeyModifiers::command)},
        {"audio", goldenAudioPacket()},
        {"video", goldenVideoFrame()},
        {"filler", Message::Filler{Bytes(70000, 0x5A)}},
        {"empty filler", Message::Filler{}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Message::Pieces pieces = row.message.encodedPieces();
        Bytes joined = pieces.head;
        joined.insert(joined.end(), pieces.tail.begin(), pieces.tail.end());
        EXPECT_EQ(joined, row.message.encoded());
        // A frame's sample data and a filler's bytes are not copied.
        const std::optional<ByteView> source = row.message.video()    ? ByteView(row.message.video()->sampleData)
                                               : row.message.filler() ? row.message.filler()->bytes.view()
                                                                      : std::optional<ByteView>();
        if (source && !source->empty()) {
            EXPECT_EQ(pieces.tail.data(), source->data());
            EXPECT_EQ(pieces.tail.size(), source->size());
        } else {
            EXPECT_TRUE(pieces.tail.empty());
        }
    }
}

TEST(Message, CopiesShareTheirPayload) {
    const Message a(goldenVideoFrame());
    const Message b = a;
    // Compares the addresses, not the contents: both messages must hand out the very same frame
    // object, so copying a message doesn't copy the sample data.
    EXPECT_EQ(a.video(), b.video());
}
