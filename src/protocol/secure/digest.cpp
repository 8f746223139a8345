/*
 * Computes SHA-256 and HMAC-SHA256 over a list of byte ranges, fed to OpenSSL one after another
 * without joining them in memory. The algorithm objects are set up on first use and shared by all
 * calls, while each call works on a context of its own that is freed on every exit. A library
 * failure at any step throws CryptoError.
 */
#include "protocol/secure/digest.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <memory>

#include "protocol/secure/crypto_error.h"

namespace orvo {

namespace {

// Fetched once: a fetch per call costs more than hashing a handshake message.
const EVP_MD* sha256Md() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!md) throw CryptoError::internalFailure();
    return md;
}

// An HMAC context with its digest set, copied per use instead of set up again.
const EVP_MAC_CTX* hmacTemplate() {
    static EVP_MAC_CTX* proto = [] {
        EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (!mac) return static_cast<EVP_MAC_CTX*>(nullptr);
        EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
        // The context holds its own reference to the algorithm, so this one can be dropped.
        EVP_MAC_free(mac);
        if (!ctx) return ctx;
        char digest[] = "SHA256";
        // The parameter takes a non-const pointer, hence the local array; length 0 tells OpenSSL
        // to measure the string itself.
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
        if (EVP_MAC_CTX_set_params(ctx, params) != 1) {
            EVP_MAC_CTX_free(ctx);
            return static_cast<EVP_MAC_CTX*>(nullptr);
        }
        return ctx;
    }();
    if (!proto) throw CryptoError::internalFailure();
    return proto;
}

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

}  // namespace

// Part boundaries leave no trace in the result: the parts "ab" and "c" give the same digest as "a"
// and "bc".
Sha256Digest sha256(std::initializer_list<ByteView> parts) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex2(ctx.get(), sha256Md(), nullptr) != 1) throw CryptoError::internalFailure();
    for (ByteView part : parts)
        if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) throw CryptoError::internalFailure();
    Sha256Digest out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size())
        throw CryptoError::internalFailure();
    return out;
}

Sha256Digest hmacSha256(ByteView key, std::initializer_list<ByteView> parts) {
    // The key goes into the duplicate only, so the shared template stays unkeyed for the next
    // call.
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_dup(hmacTemplate()));
    // An empty key is valid for HMAC; OpenSSL wants a non-null pointer for it.
    static const std::uint8_t none = 0;
    if (!ctx || EVP_MAC_init(ctx.get(), key.empty() ? &none : key.data(), key.size(), nullptr) != 1)
        throw CryptoError::internalFailure();
    for (ByteView part : parts)
        if (EVP_MAC_update(ctx.get(), part.data(), part.size()) != 1) throw CryptoError::internalFailure();
    Sha256Digest out{};
    std::size_t len = 0;
    if (EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size())
        throw CryptoError::internalFailure();
    return out;
}

}  // namespace orvo
