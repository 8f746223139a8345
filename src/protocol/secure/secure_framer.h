#pragma once
// The record layer: length-prefixed messages cut into AES-GCM records of at most
// 65,519 plaintext bytes, and the reverse for received bytes in pieces of any size.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "common/bytes.h"
#include "protocol/secure/noise.h"

namespace orvo {

class SecureFramer {
public:
    static constexpr std::size_t maxMessageSize = 16 * 1024 * 1024;  // 16 MiB, accepted
    static constexpr std::size_t maxRecordPlaintext = 65519;
    static constexpr std::size_t recordOverhead = 2 + NoiseCipherState::tagSize;

    // From the two keyed states of a finished handshake (counters at 0); a state
    // without a key throws Noise::Failure::wrongState, as its records would be clear text.
    SecureFramer(NoiseCipherState send, NoiseCipherState receive);
    SecureFramer(SecureFramer&&) noexcept = default;
    SecureFramer& operator=(SecureFramer&&) noexcept = default;
    SecureFramer(const SecureFramer&) = delete;
    SecureFramer& operator=(const SecureFramer&) = delete;

    // The records of one message, concatenated. Throws WireError::tooLarge above
    // 16 MiB (nothing sealed) and Noise::Failure::nonceExhausted.
    Bytes seal(ByteView message);
    // Bytes on the wire for a message of `size` bytes: its records with their length
    // fields and tags. Throws WireError::tooLarge above 16 MiB.
    static std::size_t sealedSize(std::size_t size);
    // seal for callers that keep their own output buffer: the message is `parts`
    // joined (read where they lie, nothing is copied first), its records go to
    // exactly sealedSize(total) bytes at `out`. Fails as seal does, and on a failure
    // what `out` holds is of no use.
    void sealInto(std::span<const ByteView> parts, std::uint8_t* out);

    // The messages these bytes complete, in order; keeps incomplete tails. Throws
    // Noise::Failure and WireError::tooLarge; a failing call returns no message.
    // After any failure the framer is of no further use.
    std::vector<Bytes> open(ByteView bytes);
    // Hands back a body that open returned, once its reader is done with it: a later
    // message is assembled in its storage instead of a new allocation. One is kept
    // (the larger, up to keptBodyCapacity); the rest go back to the allocator.
    void recycle(Bytes body);
    static constexpr std::size_t keptBodyCapacity = 4 * 1024 * 1024;

    std::uint64_t sendNonce() const { return send_.nonce(); }
    std::uint64_t receiveNonce() const { return receive_.nonce(); }

private:
    void openRecord(ByteView sealed, std::size_t remainingInput, std::vector<Bytes>& out);
    void takePlaintext(const std::uint8_t*& p, std::size_t& left, std::size_t remainingInput,
                       std::vector<Bytes>& out, Aes256Gcm& aead, bool& oversize);

    NoiseCipherState send_;
    NoiseCipherState receive_;
    // The start of one incomplete record.
    Bytes recordBuffer_;
    // The plaintext stream's incomplete message: its length prefix, then its body,
    // of which bodyHave_ bytes have arrived (body_ may be longer: recycled storage
    // keeps its size, so it is not zero-filled again).
    std::array<std::uint8_t, 4> prefix_{};
    std::size_t prefixHave_ = 0;
    bool inBody_ = false;
    std::size_t bodyLength_ = 0;
    std::size_t bodyHave_ = 0;
    Bytes body_;
    Bytes spareBody_;
};

}  // namespace orvo
