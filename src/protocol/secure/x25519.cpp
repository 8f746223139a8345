/*
 * Wraps OpenSSL's X25519: it makes or loads a private key, works out the public half once at
 * construction, and computes the shared secret with a peer. Both factories of the private key pass
 * a raw EVP_PKEY to the constructor, which takes ownership of it. Failed OpenSSL calls become
 * CryptoError exceptions, so callers get a complete result or none.
 */
#include "protocol/secure/x25519.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "protocol/secure/crypto_error.h"

namespace orvo {

namespace {

struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

X25519PublicKey::Raw publicOf(EVP_PKEY* key) {
    X25519PublicKey::Raw raw{};
    std::size_t len = raw.size();
    // len goes in as the capacity and comes back as the count written; anything but 32 is refused,
    // so raw is never returned partly filled.
    if (EVP_PKEY_get_raw_public_key(key, raw.data(), &len) != 1 || len != raw.size())
        throw CryptoError::internalFailure();
    return raw;
}

}  // namespace

X25519PublicKey X25519PublicKey::fromRaw(ByteView raw) {
    if (raw.size() != size) throw CryptoError::invalidKey();
    Raw r;
    std::copy(raw.begin(), raw.end(), r.begin());
    return X25519PublicKey(r);
}

// Takes ownership of key, which must not be null. key_ is declared before public_, so it already
// owns the key if publicOf throws, and the key is still freed.
X25519PrivateKey::X25519PrivateKey(EVP_PKEY* key)
    : key_(key, [](EVP_PKEY* k) { EVP_PKEY_free(k); }), public_(publicOf(key)) {}

X25519PrivateKey X25519PrivateKey::generate() {
    std::uint8_t raw[size];
    if (RAND_priv_bytes(raw, sizeof raw) != 1) throw CryptoError::randomFailed();
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw, sizeof raw);
    // Wiped before the null check, so the secret bytes leave the stack on failure too.
    OPENSSL_cleanse(raw, sizeof raw);
    if (!key) throw CryptoError::internalFailure();
    return X25519PrivateKey(key);
}

X25519PrivateKey X25519PrivateKey::fromRaw(ByteView raw) {
    if (raw.size() != size) throw CryptoError::invalidKey();
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size());
    if (!key) throw CryptoError::invalidKey();
    return X25519PrivateKey(key);
}

Bytes X25519PrivateKey::rawRepresentation() const {
    Bytes raw(size);
    std::size_t len = raw.size();
    if (EVP_PKEY_get_raw_private_key(key_.get(), raw.data(), &len) != 1 || len != size)
        throw CryptoError::internalFailure();
    return raw;
}

std::array<std::uint8_t, 32> X25519PrivateKey::sharedSecret(const X25519PublicKey& peer) const {
    Pkey peerKey(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.raw().data(), peer.raw().size()));
    if (!peerKey) throw CryptoError::keyAgreementFailed();
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) throw CryptoError::internalFailure();
    if (EVP_PKEY_derive_set_peer(ctx.get(), peerKey.get()) != 1) throw CryptoError::keyAgreementFailed();
    std::array<std::uint8_t, 32> secret{};
    std::size_t len = secret.size();
    // OpenSSL refuses an all-zero result, which is what a low-order peer point gives.
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1 || len != secret.size()) {
        // The array may hold part of a secret by now, and unwinding would not clear it.
        OPENSSL_cleanse(secret.data(), secret.size());
        throw CryptoError::keyAgreementFailed();
    }
    return secret;
}

}  // namespace orvo
