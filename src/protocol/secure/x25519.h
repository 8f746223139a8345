#pragma once
#include <array>
#include <cstdint>
#include <memory>

#include "common/bytes.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace orvo {

// An X25519 public key, kept as its raw 32 bytes.
class X25519PublicKey {
public:
    static constexpr std::size_t size = 32;
    using Raw = std::array<std::uint8_t, size>;

    explicit X25519PublicKey(const Raw& raw) : raw_(raw) {}
    // Throws CryptoError::invalidKey unless exactly 32 bytes.
    static X25519PublicKey fromRaw(ByteView raw);

    const Raw& raw() const { return raw_; }
    Bytes rawRepresentation() const { return Bytes(raw_.begin(), raw_.end()); }

    friend bool operator==(const X25519PublicKey&, const X25519PublicKey&) = default;

private:
    Raw raw_;
};

// An X25519 private key held by OpenSSL. Copies share the one key object.
class X25519PrivateKey {
public:
    static constexpr std::size_t size = 32;

    // A fresh random key. Throws CryptoError.
    static X25519PrivateKey generate();
    // The key whose raw form is these 32 bytes. Throws CryptoError::invalidKey.
    static X25519PrivateKey fromRaw(ByteView raw);

    // The secret raw 32 bytes; callers that keep them must wipe them.
    Bytes rawRepresentation() const;
    const X25519PublicKey& publicKey() const { return public_; }

    // The 32-byte shared secret with a peer's public key. Throws
    // CryptoError::keyAgreementFailed when the library refuses it (low-order points).
    std::array<std::uint8_t, 32> sharedSecret(const X25519PublicKey& peer) const;

private:
    explicit X25519PrivateKey(EVP_PKEY* key);
    std::shared_ptr<EVP_PKEY> key_;
    X25519PublicKey public_;
};

}  // namespace orvo
