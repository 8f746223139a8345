#pragma once
// Text from a peer, made safe to write to a terminal or a log: control characters (C0,
// DEL, C1) and the bidirectional marks, embeddings, overrides and isolates are written
// as \u001b-style escapes, so that the text stays recognisable but cannot move the
// cursor, recolour, break a line or reorder what follows. Bytes that are not UTF-8 are
// written as \xff-style escapes. Everything else is kept as it is.
#include <string>
#include <string_view>

namespace orvo {

std::string escapedText(std::string_view utf8);

}  // namespace orvo
