#pragma once
// The record layer: length-prefixed messages cut into AES-GCM records of at most
// 65,519 plaintext bytes, and the reverse for received bytes in pieces of any size.
#include <array>
#include <cstdint>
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
    // The messages these bytes complete, in order; keeps incomplete tails. Throws
    // Noise::Failure and WireError::tooLarge; a failing call returns no message.
    // After any failure the framer is of no further use.
    std::vector<Bytes> open(ByteView bytes);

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
    // The plaintext stream's incomplete message: its length prefix, then its body.
    std::array<std::uint8_t, 4> prefix_{};
    std::size_t prefixHave_ = 0;
    bool inBody_ = false;
    std::size_t bodyLength_ = 0;
    Bytes body_;
};

}  // namespace orvo
