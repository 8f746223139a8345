/*
 * Builds the sound server's errors in three factories, each pairing a case with its number and
 * readable text; the private constructor keeps other callers from mixing them.
 */
#include "platform/sound_server.h"

#include <fmt/format.h>

namespace orvo::platform {

SoundServerError::SoundServerError(Case c, int code, std::string message)
    : Error(std::move(message)), case_(c), code_(code) {}

SoundServerError SoundServerError::unreachable() {
    return SoundServerError(Case::unreachable, 6, "the sound server is not reachable");
}
// The call's name goes only into the text, so timeouts of different calls compare equal.
SoundServerError SoundServerError::timedOut(std::string_view call) {
    return SoundServerError(Case::timedOut, 8, fmt::format("the sound server did not answer {} in time", call));
}
SoundServerError SoundServerError::failed(std::string_view call, int code) {
    return SoundServerError(Case::failed, code, fmt::format("the sound server refused {} (error {})", call, code));
}

}  // namespace orvo::platform
