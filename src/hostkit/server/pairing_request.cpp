/*
 * Produces random identifiers as upper-case hexadecimal text, drawn from OpenSSL, or from the
 * standard library's random device when OpenSSL fails.
 */
#include "hostkit/server/pairing_request.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <random>

#include <fmt/format.h>

namespace orvo {

std::string randomUuid() {
    std::array<std::uint8_t, 16> b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
        std::random_device rd;
        for (auto& x : b) x = static_cast<std::uint8_t>(rd());
    }
    // Masking overwrites the version and variant bits: 0xff becomes 0x4f here and 0xbf in byte 8.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    return fmt::format("{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                       b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                       b[15]);
}

}  // namespace orvo
