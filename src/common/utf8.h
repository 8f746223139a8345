#pragma once
// Reading UTF-8 one character at a time, with bytes that are not UTF-8 taken one by one.
#include <cstddef>
#include <string_view>

namespace orvo {

// What nextUtf8Character returns for a byte that does not start a well-formed character.
inline constexpr char32_t invalidCharacter = 0xFFFFFFFF;

// Decodes the character at `pos` and advances past it; a byte that does not start a
// well-formed character (overlong forms, surrogates and values past U+10FFFF included)
// is taken alone and gives invalidCharacter. `pos` must be below s.size().
char32_t nextUtf8Character(std::string_view s, std::size_t& pos);

// The first `count` characters of the text (each byte that is not UTF-8 counts as one),
// never cutting a character in two.
std::string_view firstCharacters(std::string_view s, std::size_t count);

}  // namespace orvo
