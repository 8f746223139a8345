#pragma once
// UTF-8 text measured and converted the way peers on other platforms count it.
#include <cstddef>
#include <string>
#include <string_view>

namespace orvo::platform {

// The text's length in UTF-16 code units: two for a character outside the basic
// plane, one for every other character and for every byte that is not valid UTF-8.
std::size_t utf16Length(std::string_view utf8);

// ISO 8859-1 bytes for X11's STRING: characters beyond it become '?'.
std::string latin1FromUtf8(std::string_view utf8);

}  // namespace orvo::platform
