/*
 * Decodes the text one character at a time and appends each either unchanged or as an escape,
 * using the positions before and after decoding to find its original bytes.
 */
#include "common/text_escape.h"

#include <cstdint>

#include <fmt/format.h>

#include "common/utf8.h"

namespace orvo {

namespace {

bool shownEscaped(char32_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f ||
           (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string escapedText(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t pos = 0; pos < utf8.size();) {
        const std::size_t from = pos;
        const char32_t c = nextUtf8Character(utf8, pos);
        // Tested first because shownEscaped is false for this value, and the raw byte would
        // otherwise be copied through.
        if (c == invalidCharacter)
            out += fmt::format("\\x{:02x}", static_cast<std::uint8_t>(utf8[from]));
        else if (shownEscaped(c))
            out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(c));
        else
            out.append(utf8.substr(from, pos - from));
    }
    return out;
}

}  // namespace orvo
