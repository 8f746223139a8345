/*
 * Derives a short code from a handshake hash, under a fixed label, so that ends holding the same
 * hash show the same digits.
 */
#include "protocol/secure/pairing.h"

#include <fmt/format.h>

#include <string_view>

#include "protocol/secure/digest.h"

namespace orvo {

std::string Pairing::code(ByteView handshakeHash) {
    static constexpr std::string_view label = "Orvo Window pairing code v1";
    const Sha256Digest digest =
        sha256({ByteView(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()), handshakeHash});
    const std::uint32_t v = (std::uint32_t(digest[0]) << 24) | (std::uint32_t(digest[1]) << 16) |
                            (std::uint32_t(digest[2]) << 8) | std::uint32_t(digest[3]);
    // Zero padding guarantees six digits for the split below: v = 7000042 leaves 42 and gives "000
    // 042".
    const std::string digits = fmt::format("{:06}", v % 1000000u);
    return digits.substr(0, 3) + " " + digits.substr(3);
}

}  // namespace orvo
