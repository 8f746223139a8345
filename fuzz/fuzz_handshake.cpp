// The host's side of the handshake on arbitrary peer bytes: the responder reading
// message 1 (and answering it) or message 3, and for contrast the initiator reading
// message 2. Only Noise::Failure and CryptoError may come out.
#include <cstddef>
#include <cstdint>

#include "protocol/secure/crypto_error.h"
#include "protocol/secure/noise.h"
#include "protocol/wire/orvo_wire.h"

using namespace orvo;

namespace {

X25519PrivateKey fixedKey(std::uint8_t fill) { return X25519PrivateKey::fromRaw(Bytes(32, fill)); }

NoiseHandshake end(NoiseHandshake::Role role, std::uint8_t staticFill, std::uint8_t ephemeralFill) {
    X25519PrivateKey ephemeral = fixedKey(ephemeralFill);
    return NoiseHandshake(role, fixedKey(staticFill), OrvoWire::prologue(), [ephemeral] { return ephemeral; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const ByteView message(data + 1, size - 1);
    NoiseHandshake initiator = end(NoiseHandshake::Role::initiator, 1, 2);
    NoiseHandshake responder = end(NoiseHandshake::Role::responder, 3, 4);
    try {
        switch (data[0] % 3) {
        case 0:  // message 1, then the responder's answer to it
            responder.readMessage(message);
            responder.writeMessage({});
            break;
        case 1:  // message 3 after a genuine first exchange
            responder.readMessage(initiator.writeMessage({}));
            initiator.readMessage(responder.writeMessage({}));
            responder.readMessage(message);
            responder.finish();
            break;
        default:  // message 2 at the initiator
            responder.readMessage(initiator.writeMessage({}));
            initiator.readMessage(message);
            break;
        }
    } catch (const Noise::Failure&) {
    } catch (const CryptoError&) {
    }
    return 0;
}
