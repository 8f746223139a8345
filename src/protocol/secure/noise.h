#pragma once
// The Noise_XX_25519_AESGCM_SHA256 handshake: cipher state, symmetric state and the
// XX state machine of one end.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/bytes.h"
#include "common/error.h"
#include "protocol/secure/aes_gcm.h"
#include "protocol/secure/digest.h"
#include "protocol/secure/x25519.h"

namespace orvo {

class SecureFramer;

struct Noise {
    static constexpr std::string_view protocolName = "Noise_XX_25519_AESGCM_SHA256";
    static constexpr std::size_t maxMessageLength = 65535;

    // The handshake's and record layer's errors. Equal when the case is equal.
    class Failure : public Error {
    public:
        enum class Case { malformedMessage, decryptionFailed, nonceExhausted, wrongState };

        static Failure malformedMessage() { return Failure(Case::malformedMessage); }
        static Failure decryptionFailed() { return Failure(Case::decryptionFailed); }
        static Failure nonceExhausted() { return Failure(Case::nonceExhausted); }
        static Failure wrongState() { return Failure(Case::wrongState); }

        Case kind() const { return case_; }
        friend bool operator==(const Failure& a, const Failure& b) { return a.case_ == b.case_; }

    private:
        explicit Failure(Case c);
        Case case_;
    };
};

std::string describe(Noise::Failure::Case c);

// One direction's AES-256-GCM key and 64-bit nonce counter. Move-only: two copies
// would encrypt under the same nonces.
class NoiseCipherState {
public:
    static constexpr std::uint64_t maxNonce = UINT64_MAX;  // never used; reaching it ends the state
    static constexpr std::size_t tagSize = Aes256Gcm::tagSize;

    // No key: both operations pass their input through unchanged.
    NoiseCipherState() = default;
    // Keyed with 32 bytes (throws CryptoError::invalidKey otherwise), counter at nonce.
    explicit NoiseCipherState(ByteView key, std::uint64_t nonce = 0);
    NoiseCipherState(NoiseCipherState&&) noexcept = default;
    NoiseCipherState& operator=(NoiseCipherState&&) noexcept = default;
    NoiseCipherState(const NoiseCipherState&) = delete;
    NoiseCipherState& operator=(const NoiseCipherState&) = delete;

    bool hasKey() const { return aead_.has_value(); }
    // The counter of the next encryption or decryption.
    std::uint64_t nonce() const { return nonce_; }

    // Ciphertext followed by the 16-byte tag. Throws Noise::Failure::nonceExhausted.
    Bytes encrypt(ByteView ad, ByteView plaintext);
    // Throws nonceExhausted, malformedMessage (under 16 bytes), decryptionFailed.
    // The counter advances only after success.
    Bytes decrypt(ByteView ad, ByteView ciphertext);

private:
    friend class SecureFramer;
    static Aes256Gcm::Nonce gcmNonce(std::uint64_t n);
    // The nonce for the next operation of a keyed state; throws nonceExhausted.
    Aes256Gcm::Nonce nextNonce() const;

    std::optional<Aes256Gcm> aead_;
    std::uint64_t nonce_ = 0;
};

// The chaining key, the handshake hash and the handshake's cipher state.
class NoiseSymmetricState {
public:
    explicit NoiseSymmetricState(std::string_view protocolName);

    static std::pair<Sha256Digest, Sha256Digest> hkdf2(ByteView chainingKey, ByteView input);

    const Sha256Digest& chainingKey() const { return chainingKey_; }
    const Sha256Digest& handshakeHash() const { return handshakeHash_; }
    const NoiseCipherState& cipher() const { return cipher_; }

    void mixHash(ByteView data);
    void mixKey(ByteView input);
    Bytes encryptAndHash(ByteView plaintext);
    Bytes decryptAndHash(ByteView ciphertext);
    // The two transport states (k1, k2), both at nonce 0.
    std::pair<NoiseCipherState, NoiseCipherState> split() const;

private:
    Sha256Digest chainingKey_{};
    Sha256Digest handshakeHash_{};
    NoiseCipherState cipher_;
};

// The XX state machine of one end. Move-only (it holds a cipher state).
class NoiseHandshake {
public:
    enum class Role { initiator, responder };
    using EphemeralMaker = std::function<X25519PrivateKey()>;

    struct Split {
        NoiseCipherState send;
        NoiseCipherState receive;
    };

    // An empty maker means a fresh random key per call.
    NoiseHandshake(Role role, X25519PrivateKey localStatic, ByteView prologue,
                   EphemeralMaker ephemeral = {});
    NoiseHandshake(NoiseHandshake&&) noexcept = default;
    NoiseHandshake& operator=(NoiseHandshake&&) noexcept = default;

    // The next handshake message of this end. Throws Noise::Failure or CryptoError.
    Bytes writeMessage(ByteView payload);
    // Reads one peer message (no framing); returns its payload. Throws Noise::Failure
    // or CryptoError.
    Bytes readMessage(ByteView message);
    // After the third message: the transport states. Throws wrongState before it.
    // Each call builds new states at nonce 0; call it once and keep the result.
    Split finish() const;

    Role role() const { return role_; }
    const std::optional<X25519PublicKey>& remoteStatic() const { return remoteStatic_; }
    // The current hash h; after the third message the final hash both ends share.
    Bytes handshakeHash() const;
    int step() const { return step_; }
    bool isComplete() const { return step_ == 3; }
    bool isMyTurn() const;

private:
    // MixKey of the key agreement; wrongState when either key is absent.
    void mixDh(const X25519PrivateKey* local, const std::optional<X25519PublicKey>& remote);
    const X25519PrivateKey* ephemeral() const { return localEphemeral_ ? &*localEphemeral_ : nullptr; }
    bool readsAt(int step) const;

    Role role_;
    NoiseSymmetricState symmetric_;
    X25519PrivateKey localStatic_;
    std::optional<X25519PrivateKey> localEphemeral_;
    std::optional<X25519PublicKey> remoteEphemeral_;
    std::optional<X25519PublicKey> remoteStatic_;
    int step_ = 0;
    EphemeralMaker makeEphemeral_;
};

}  // namespace orvo
