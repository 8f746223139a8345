/*
 * Turns an UpdateError case into its fixed name and builds the exception's message from that name
 * and the detail.
 */
#include "updates/update_error.h"

#include <fmt/format.h>

namespace orvo {

const char* name(UpdateError::Case c) {
    switch (c) {
        case UpdateError::Case::badFeed: return "badFeed";
        case UpdateError::Case::notHttps: return "notHttps";
        case UpdateError::Case::fetchFailed: return "fetchFailed";
        case UpdateError::Case::tooLarge: return "tooLarge";
        case UpdateError::Case::wrongSize: return "wrongSize";
        case UpdateError::Case::wrongHash: return "wrongHash";
        case UpdateError::Case::badSignature: return "badSignature";
        case UpdateError::Case::unsafeArchive: return "unsafeArchive";
        case UpdateError::Case::badArchive: return "badArchive";
        case UpdateError::Case::installFailed: return "installFailed";
    }
    return "unknown";
}

// The base is initialised before the members, so `detail` is formatted into the message first and
// moved into detail_ afterwards. Case tooLarge with detail "x" reads "UpdateError.tooLarge: x".
UpdateError::UpdateError(Case c, std::string detail)
    : Error(fmt::format("UpdateError.{}: {}", name(c), detail)), case_(c), detail_(std::move(detail)) {}

}  // namespace orvo
