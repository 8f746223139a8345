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

// Characters that break or reorder a line, or show nothing: each stands as a space.
bool shownAsSpace(char32_t c) {
    return shownEscaped(c) || c == 0x2028 || c == 0x2029 || c == 0x00a0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200b) || c == 0x202f || c == 0x205f || c == 0x2060 || c == 0x3000 ||
           c == 0xfeff || (c >= 0xfff9 && c <= 0xfffb);
}

}  // namespace

std::string displayText(std::string_view utf8, std::size_t maxCharacters) {
    std::string out;
    std::size_t characters = 0;
    std::size_t lastFits = 0;  // the length of `out` at maxCharacters - 1 characters
    bool space = false;        // a space is owed before the next character
    auto counted = [&] {
        if (++characters == maxCharacters - 1) lastFits = out.size();
    };
    for (std::size_t pos = 0; pos < utf8.size();) {
        const std::size_t from = pos;
        const char32_t c = nextUtf8Character(utf8, pos);
        if (c == ' ' || (c != invalidCharacter && shownAsSpace(c))) {
            space = characters > 0;
            continue;
        }
        if (characters + (space ? 2 : 1) > maxCharacters) {
            // Too long: the first maxCharacters - 1 characters and an ellipsis.
            out.resize(lastFits);
            while (!out.empty() && out.back() == ' ') out.pop_back();
            out += "\xe2\x80\xa6";
            return out;
        }
        if (space) {
            out += ' ';
            counted();
            space = false;
        }
        if (c == invalidCharacter)
            out += "\xef\xbf\xbd";  // U+FFFD
        else
            out.append(utf8.substr(from, pos - from));
        counted();
    }
    return out;
}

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
