/*
 * Converts bytes to padded Base64 text and back, working on groups of three bytes and four digits
 * packed into one 24-bit number. Decoding is strict: a wrong length, a foreign character,
 * misplaced padding or nonzero leftover bits gives nothing, while empty text gives empty bytes.
 */
#include "protocol/wire/json_base64.h"

#include <array>

namespace orvo {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Digit values run from 0 to 63, so this marker cannot clash with one.
constexpr std::uint8_t invalid = 0xFF;

constexpr std::array<std::uint8_t, 256> decodeTable = [] {
    std::array<std::uint8_t, 256> table{};
    table.fill(invalid);
    for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return table;
}();

}  // namespace

std::string base64Encode(ByteView bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t n = std::uint32_t(bytes[i]) << 16 | std::uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // A single remaining byte 0x41 gives n = 0x410000, whose top two digits are both 16, so
        // the text is "QQ==".
        std::uint32_t n = std::uint32_t(bytes[i]) << 16 | (rest == 2 ? std::uint32_t(bytes[i + 1]) << 8 : 0);
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    // The length test above guarantees that size() - 2 is in range here.
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;

    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        // Padding places add zero bits: "QQ==" gives n = 0x410000 and the byte 0x41, while "QR=="
        // gives 0x411000 and fails the leftover-bits test below.
        std::size_t digits = last ? 4 - padding : 4;
        std::uint32_t n = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            std::uint8_t v = 0;
            if (k < digits) {
                // Without the cast, a char above 0x7F could be negative and index before the
                // table. A '=' among the digits is marked invalid too.
                v = decodeTable[static_cast<unsigned char>(text[i + k])];
                if (v == invalid) return std::nullopt;
            }
            n = n << 6 | v;
        }
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (digits > 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (digits > 3) out.push_back(static_cast<std::uint8_t>(n));
        // The bits below the last whole byte must be zero, so that each byte
        // string has exactly one text.
        if (digits == 2 && (n & 0xFFFF) != 0) return std::nullopt;
        if (digits == 3 && (n & 0xFF) != 0) return std::nullopt;
    }
    return out;
}

}  // namespace orvo
