/*
 * Gives secure channel tests hex conversion both ways, a text form for failures, a record cut by
 * hand, and two handshake ends driven to completion in memory. Failures become strings so that one
 * comparison covers several error types. The handshake hands its messages straight from one end to
 * the other, so no socket takes part.
 */
#pragma once
// Small helpers shared by the secure channel tests.
#include <array>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "protocol/secure/crypto_error.h"
#include "protocol/secure/noise.h"
#include "protocol/secure/x25519.h"
#include "protocol/wire/orvo_wire.h"
#include "protocol/wire/wire_error.h"

namespace orvo::test {

inline Bytes fromHex(std::string_view hex) {
    auto nibble = [](char c) -> std::uint8_t {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("not hex");
    };
    if (hex.size() % 2) throw std::invalid_argument("odd hex");
    Bytes out(hex.size() / 2);
    // The first digit of a pair is the high half: "a7" gives 10 << 4 | 7 = 167. Upper and lower
    // case may be mixed.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = (nibble(hex[2 * i]) << 4) | nibble(hex[2 * i + 1]);
    return out;
}

inline std::string toHex(ByteView bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// "Noise.<case>", "Crypto.<case>", "Wire.<case>" for what fn throws, or "none".
inline std::string failureOf(const std::function<void()>& fn) {
    // An exception outside these three types is not turned into text but passes on to the caller.
    try {
        fn();
    } catch (const Noise::Failure& f) {
        return "Noise." + describe(f.kind());
    } catch (const CryptoError& e) {
        return "Crypto." + describe(e.kind());
    } catch (const WireError& e) {
        return "Wire." + describe(e.kind());
    }
    return "none";
}

// One record as any writer may cut it: 2-byte length, then the sealed plaintext.
inline Bytes recordOf(NoiseCipherState& writer, ByteView plaintext) {
    // Encrypting moves the writer's nonce on, so records have to be opened in the order they were
    // cut.
    const Bytes sealed = writer.encrypt({}, plaintext);
    Bytes record(2 + sealed.size());
    // The length counts the sealed bytes, not the plaintext, high byte first: 300 sealed bytes
    // give 1, 44. Two bytes can express at most 65535.
    record[0] = std::uint8_t(sealed.size() >> 8);
    record[1] = std::uint8_t(sealed.size());
    std::copy(sealed.begin(), sealed.end(), record.begin() + 2);
    return record;
}

inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Both ends of a completed handshake with this system's parameters.
struct HandshakePair {
    X25519PrivateKey initiatorStatic;
    X25519PrivateKey responderStatic;
    NoiseHandshake initiator;
    NoiseHandshake responder;
    Bytes m1, m2, m3;
};

inline HandshakePair completedHandshake() {
    auto initiatorStatic = X25519PrivateKey::generate();
    auto responderStatic = X25519PrivateKey::generate();
    HandshakePair pair{
        initiatorStatic, responderStatic,
        NoiseHandshake(NoiseHandshake::Role::initiator, initiatorStatic, OrvoWire::prologue()),
        NoiseHandshake(NoiseHandshake::Role::responder, responderStatic, OrvoWire::prologue()),
        {}, {}, {}};
    // The ends take turns, and a message must be read before the reader can write its reply.
    // Neither end has called finish() yet; that is left to the caller.
    pair.m1 = pair.initiator.writeMessage({});
    pair.responder.readMessage(pair.m1);
    pair.m2 = pair.responder.writeMessage({});
    pair.initiator.readMessage(pair.m2);
    pair.m3 = pair.initiator.writeMessage({});
    pair.responder.readMessage(pair.m3);
    return pair;
}

}  // namespace orvo::test
