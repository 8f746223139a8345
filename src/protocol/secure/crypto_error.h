#pragma once
#include <string>

#include "common/error.h"

namespace orvo {

// A failure of the cryptographic library itself (OpenSSL). Equal when the case is
// equal; what() adds the library's own reason.
class CryptoError : public Error {
public:
    enum class Case {
        invalidKey,          // key bytes of the wrong size or refused by the library
        keyAgreementFailed,  // X25519 refused the peer key (for example a low-order point)
        cipherFailed,        // AES-GCM could not be set up or run
        randomFailed,        // no random bytes for a new key
        internalFailure,     // any other library failure (allocation, missing algorithm)
    };

    static CryptoError invalidKey() { return CryptoError(Case::invalidKey); }
    static CryptoError keyAgreementFailed() { return CryptoError(Case::keyAgreementFailed); }
    static CryptoError cipherFailed() { return CryptoError(Case::cipherFailed); }
    static CryptoError randomFailed() { return CryptoError(Case::randomFailed); }
    static CryptoError internalFailure() { return CryptoError(Case::internalFailure); }

    Case kind() const { return case_; }

    friend bool operator==(const CryptoError& a, const CryptoError& b) { return a.case_ == b.case_; }

private:
    explicit CryptoError(Case c);
    Case case_;
};

std::string describe(CryptoError::Case c);

}  // namespace orvo
