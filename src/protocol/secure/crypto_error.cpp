#include "protocol/secure/crypto_error.h"

#include <openssl/err.h>

#include <fmt/format.h>

namespace orvo {

std::string describe(CryptoError::Case c) {
    switch (c) {
    case CryptoError::Case::invalidKey: return "invalidKey";
    case CryptoError::Case::keyAgreementFailed: return "keyAgreementFailed";
    case CryptoError::Case::cipherFailed: return "cipherFailed";
    case CryptoError::Case::randomFailed: return "randomFailed";
    case CryptoError::Case::internalFailure: return "internalFailure";
    }
    return "unknown";
}

// Takes the library's reason off its thread-local error queue, so that a later
// failure does not report a stale one.
static std::string text(CryptoError::Case c) {
    unsigned long code = ERR_get_error();
    std::string reason;
    if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        reason = buf;
    }
    ERR_clear_error();
    if (reason.empty()) return fmt::format("CryptoError.{}", describe(c));
    return fmt::format("CryptoError.{}: {}", describe(c), reason);
}

CryptoError::CryptoError(Case c) : Error(text(c)), case_(c) {}

}  // namespace orvo
