#pragma once
// The reference packet and frame of the wire format, with their bytes as a peer
// writes them. Shared by the codec, envelope and prefix tests.
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/bytes.h"
#include "protocol/wire/audio_packet.h"
#include "protocol/wire/video_frame.h"
#include "protocol/wire/wire_error.h"


namespace orvo::test {

// "01 02 ff" -> {0x01, 0x02, 0xff}; white space is ignored.
inline Bytes hexBytes(std::string_view hex) {
    Bytes out;
    int high = -1;
    for (char c : hex) {
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (v < 0) continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

// The WireError that T::decode throws for body, if any. Decodes from an exact-size
// copy, so the sanitizer sees any read past the end.
template <class T>
std::optional<WireError> decodeError(const Bytes& body) {
    try {
        T::decode(Bytes(body));
    } catch (const WireError& e) {
        return e;
    }
    return std::nullopt;
}

inline AudioPacket goldenAudioPacket() {
    return AudioPacket{.codec = AudioPacket::Codec::opus, .channels = 2, .stream = 7, .sequence = 1,
                       .captureTime = 5'000'000'000, .frames = 960, .payload = {0xAA, 0xBB, 0xCC}};
}

inline Bytes goldenAudioBytes() {
    return hexBytes("01 02 00 00 00 07  00 00 00 00 00 00 00 01  00 00 00 01 2A 05 F2 00  03 C0  AA BB CC");
}

inline VideoFrame goldenVideoFrame() {
    return VideoFrame{.isKeyFrame = true, .codec = VideoCodec::h264, .stream = 3, .number = 42,
                      .captureTime = 1'000'000, .encodeMicros = 2500, .width = 1920, .height = 1080,
                      .parameterSets = {{0x67, 0x42, 0x00, 0x1F}, {0x68, 0xCE, 0x3C, 0x80}},
                      .sampleData = {0x00, 0x00, 0x00, 0x01, 0x65}};
}

inline Bytes goldenVideoBytes() {
    return hexBytes("01 01 00 00 00 03  00 00 00 00 00 00 00 2A  00 00 00 00 00 0F 42 40  00 00 09 C4"
                    "07 80 04 38 02  00 04 67 42 00 1F  00 04 68 CE 3C 80  00 00 00 01 65");
}

}  // namespace orvo::test
