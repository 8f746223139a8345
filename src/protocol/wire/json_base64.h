#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace orvo {

// Standard Base64 (alphabet with "+" and "/", "=" padding, no line breaks), the
// form byte strings take in JSON.
std::string base64Encode(ByteView bytes);

// Strict: accepts exactly the texts base64Encode writes. Anything else (white
// space, a missing or misplaced "=", the URL alphabet, bits set in the padding)
// gives nothing.
std::optional<Bytes> base64Decode(std::string_view text);

}  // namespace orvo
