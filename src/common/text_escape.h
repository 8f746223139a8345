#pragma once
// Text from a peer, made safe to write to a terminal or a log: control characters (C0,
// DEL, C1) and the bidirectional marks, embeddings, overrides and isolates are written
// as \u001b-style escapes, so that the text stays recognisable but cannot move the
// cursor, recolour, break a line or reorder what follows. Bytes that are not UTF-8 are
// written as \xff-style escapes. Everything else is kept as it is.
#include <cstddef>
#include <string>
#include <string_view>

namespace orvo {

std::string escapedText(std::string_view utf8);

// Text from a peer as one short line for a window or a prompt: line and paragraph
// separators, control characters and the bidirectional controls become spaces (runs of
// them one space, none at either end), bytes that are not UTF-8 become U+FFFD, and text
// longer than `maxCharacters` (at least 2) characters ends in an ellipsis at that length. So a name can
// neither push what follows off the screen nor draw lines that look like the host's own.
inline constexpr std::size_t displayTextLength = 64;
std::string displayText(std::string_view utf8, std::size_t maxCharacters = displayTextLength);

}  // namespace orvo
