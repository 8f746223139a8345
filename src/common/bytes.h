/*
 * Gives byte buffers and read-only views of them common names, and writes bytes out as hexadecimal
 * text.
 */
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace orvo {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Lower-case hexadecimal, two digits a byte.
inline std::string hex(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        // The high half comes first, so 0x0f becomes "0f".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

}  // namespace orvo
