#pragma once
#include <array>
#include <cstdint>
#include <initializer_list>

#include "common/bytes.h"

namespace orvo {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 of the concatenation of the parts. Throws CryptoError only when the
// library itself fails.
Sha256Digest sha256(std::initializer_list<ByteView> parts);
inline Sha256Digest sha256(ByteView data) { return sha256({data}); }

// HMAC-SHA256 with the key over the concatenation of the parts.
Sha256Digest hmacSha256(ByteView key, std::initializer_list<ByteView> parts);

}  // namespace orvo
