#pragma once
// Raw AES-256-GCM through EVP, the physical limit the secure channel's benchmarks
// measure themselves against: one context per direction, keyed once.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>

#include "common/bytes.h"

namespace orvo::bench {

class RawGcm {
public:
    explicit RawGcm(const Bytes& key) {
        EVP_EncryptInit_ex2(enc_, EVP_aes_256_gcm(), key.data(), nullptr, nullptr);
        EVP_DecryptInit_ex2(dec_, EVP_aes_256_gcm(), key.data(), nullptr, nullptr);
    }
    ~RawGcm() {
        EVP_CIPHER_CTX_free(enc_);
        EVP_CIPHER_CTX_free(dec_);
    }
    RawGcm(const RawGcm&) = delete;
    RawGcm& operator=(const RawGcm&) = delete;

    // Encrypts `plain` into `sealed` (16 bytes longer) and decrypts it into `opened`.
    void roundTrip(const Bytes& plain, Bytes& sealed, Bytes& opened) {
        std::uint8_t iv[12] = {};
        iv[11] = static_cast<std::uint8_t>(++counter_);
        int len = 0;
        EVP_EncryptInit_ex2(enc_, nullptr, nullptr, iv, nullptr);
        EVP_EncryptUpdate(enc_, sealed.data(), &len, plain.data(), static_cast<int>(plain.size()));
        EVP_EncryptFinal_ex(enc_, sealed.data() + len, &len);
        EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + plain.size());
        EVP_DecryptInit_ex2(dec_, nullptr, nullptr, iv, nullptr);
        EVP_DecryptUpdate(dec_, opened.data(), &len, sealed.data(), static_cast<int>(plain.size()));
        EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_GCM_SET_TAG, 16, sealed.data() + plain.size());
        if (EVP_DecryptFinal_ex(dec_, opened.data() + len, &len) != 1) std::abort();
    }

private:
    EVP_CIPHER_CTX* enc_ = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec_ = EVP_CIPHER_CTX_new();
    std::uint64_t counter_ = 0;
};

}  // namespace orvo::bench
