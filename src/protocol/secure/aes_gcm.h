#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "common/bytes.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace orvo {

// AES-256-GCM over one OpenSSL context that is keyed once; every operation only
// sets a new nonce. Move-only: a copy would share nonces with the original.
class Aes256Gcm {
public:
    static constexpr std::size_t keySize = 32;
    static constexpr std::size_t nonceSize = 12;
    static constexpr std::size_t tagSize = 16;
    using Nonce = std::array<std::uint8_t, nonceSize>;

    // Throws CryptoError::invalidKey unless the key is 32 bytes.
    explicit Aes256Gcm(ByteView key);
    Aes256Gcm(Aes256Gcm&&) noexcept;
    Aes256Gcm& operator=(Aes256Gcm&&) noexcept;
    ~Aes256Gcm();

    // One-shot forms. seal writes plaintext.size() + 16 bytes to out; open writes
    // sealed.size() - 16 bytes and returns false when the tag does not verify.
    void seal(const Nonce& nonce, ByteView ad, ByteView plaintext, std::uint8_t* out);
    bool open(const Nonce& nonce, ByteView ad, ByteView sealed, std::uint8_t* out);

    // Piecewise forms, for callers that gather or scatter one message's bytes.
    // GCM outputs every input byte at once, so out receives in.size() bytes.
    void beginSeal(const Nonce& nonce, ByteView ad);
    void sealPart(ByteView in, std::uint8_t* out);
    void finishSeal(std::uint8_t* tag);
    void beginOpen(const Nonce& nonce, ByteView ad);
    void openPart(ByteView in, std::uint8_t* out);
    bool finishOpen(ByteView tag);

private:
    void begin(const Nonce& nonce, ByteView ad, int encrypt);
    void update(ByteView in, std::uint8_t* out);
    EVP_CIPHER_CTX* ctx_;
};

}  // namespace orvo
