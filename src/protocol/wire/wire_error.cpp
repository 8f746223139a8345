/*
 * Builds the message of a wire error from its case, and from the byte where the case carries one.
 */
#include "protocol/wire/wire_error.h"

#include <fmt/format.h>

namespace orvo {

std::string describe(WireError::Case c) {
    switch (c) {
    case WireError::Case::unknownMessageKind: return "unknownMessageKind";
    case WireError::Case::unknownCodec: return "unknownCodec";
    case WireError::Case::truncated: return "truncated";
    case WireError::Case::tooLarge: return "tooLarge";
    case WireError::Case::unknownControl: return "unknownControl";
    case WireError::Case::badMagic: return "badMagic";
    }
    // Reached only by a value outside the enum; the switch has no default.
    return "unknown";
}

// unknownCodec with byte 7 gives "WireError.unknownCodec(7)", while truncated gives
// "WireError.truncated" and drops its zero byte.
static std::string text(WireError::Case c, std::uint8_t byte) {
    if (c == WireError::Case::unknownMessageKind || c == WireError::Case::unknownCodec)
        return fmt::format("WireError.{}({})", describe(c), byte);
    return fmt::format("WireError.{}", describe(c));
}

WireError::WireError(Case c, std::uint8_t byte) : Error(text(c, byte)), case_(c), byte_(byte) {}

}  // namespace orvo
