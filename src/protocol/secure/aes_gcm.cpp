/*
 * Encrypts and authenticates messages with AES-256-GCM on one OpenSSL context. Each message is a
 * begin, its parts in order, then a finish; the context holds the running state between these
 * calls, so two messages cannot be interleaved on one object. seal and open run that same sequence
 * in a single call. Failures throw CryptoError, except that finishOpen and open report theirs as
 * false.
 */
#include "protocol/secure/aes_gcm.h"

#include <openssl/evp.h>

#include <climits>
#include <utility>

#include "protocol/secure/crypto_error.h"

namespace orvo {

namespace {

const EVP_CIPHER* aes256Gcm() {
    // Fetched on the first call and kept for the life of the process. A failed fetch is kept too,
    // so every later call throws as well.
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (!cipher) throw CryptoError::internalFailure();
    return cipher;
}

// EVP takes int lengths; larger inputs go through in pieces.
constexpr std::size_t maxPiece = INT_MAX / 2;

}  // namespace

Aes256Gcm::Aes256Gcm(ByteView key) : ctx_(nullptr) {
    if (key.size() != keySize) throw CryptoError::invalidKey();
    ctx_ = EVP_CIPHER_CTX_new();
    if (!ctx_) throw CryptoError::internalFailure();
    if (EVP_CipherInit_ex2(ctx_, aes256Gcm(), key.data(), nullptr, 1, nullptr) != 1) {
        // The destructor does not run for an object whose constructor throws, so the context is
        // freed here.
        EVP_CIPHER_CTX_free(ctx_);
        ctx_ = nullptr;
        throw CryptoError::cipherFailed();
    }
}

Aes256Gcm::Aes256Gcm(Aes256Gcm&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Aes256Gcm& Aes256Gcm::operator=(Aes256Gcm&& other) noexcept {
    if (this != &other) {
        EVP_CIPHER_CTX_free(ctx_);
        ctx_ = std::exchange(other.ctx_, nullptr);
    }
    return *this;
}

Aes256Gcm::~Aes256Gcm() { EVP_CIPHER_CTX_free(ctx_); }

void Aes256Gcm::begin(const Nonce& nonce, ByteView ad, int encrypt) {
    // Only the nonce and direction change; the key schedule stays in the context.
    if (!ctx_ || EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce.data(), encrypt, nullptr) != 1)
        throw CryptoError::cipherFailed();
    // The associated data has to enter before any message bytes. Empty data makes no call at all.
    update(ad, nullptr);
}

// Associated data when out is null, else message bytes in the context's direction.
void Aes256Gcm::update(ByteView in, std::uint8_t* out) {
    // With maxPiece at 1073741823, an input of 1073741825 bytes takes two rounds: one full piece
    // at offset 0, then 2 bytes at offset 1073741823.
    for (std::size_t at = 0; at < in.size(); at += maxPiece) {
        int len = 0;
        int n = static_cast<int>(std::min(maxPiece, in.size() - at));
        if (EVP_CipherUpdate(ctx_, out ? out + at : nullptr, &len, in.data() + at, n) != 1 || (out && len != n))
            throw CryptoError::cipherFailed();
    }
}

void Aes256Gcm::beginSeal(const Nonce& nonce, ByteView ad) { begin(nonce, ad, 1); }
void Aes256Gcm::beginOpen(const Nonce& nonce, ByteView ad) { begin(nonce, ad, 0); }
void Aes256Gcm::sealPart(ByteView in, std::uint8_t* out) { update(in, out); }
void Aes256Gcm::openPart(ByteView in, std::uint8_t* out) { update(in, out); }

void Aes256Gcm::finishSeal(std::uint8_t* tag) {
    std::uint8_t rest[16];
    int len = 0;
    // GCM holds back no partial block, so the final step must yield 0 bytes; the tag can be read
    // only after it.
    if (EVP_EncryptFinal_ex(ctx_, rest, &len) != 1 || len != 0 ||
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, tagSize, tag) != 1)
        throw CryptoError::cipherFailed();
}

bool Aes256Gcm::finishOpen(ByteView tag) {
    if (tag.size() != tagSize) return false;
    std::uint8_t expected[tagSize];
    std::copy(tag.begin(), tag.end(), expected);
    std::uint8_t rest[16];
    int len = 0;
    // The expected tag must be in the context before the final step, which does the comparison.
    if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, tagSize, expected) != 1) return false;
    return EVP_DecryptFinal_ex(ctx_, rest, &len) == 1 && len == 0;
}

void Aes256Gcm::seal(const Nonce& nonce, ByteView ad, ByteView plaintext, std::uint8_t* out) {
    beginSeal(nonce, ad);
    sealPart(plaintext, out);
    finishSeal(out + plaintext.size());
}

bool Aes256Gcm::open(const Nonce& nonce, ByteView ad, ByteView sealed, std::uint8_t* out) {
    if (sealed.size() < tagSize) return false;
    std::size_t n = sealed.size() - tagSize;
    try {
        beginOpen(nonce, ad);
        // Plaintext reaches out before the tag is checked, so the caller may use it only when open
        // returns true.
        openPart(sealed.first(n), out);
    } catch (const CryptoError&) {
        return false;
    }
    return finishOpen(sealed.subspan(n));
}

}  // namespace orvo
