#pragma once
// The caret in fractions of the streamed area, as the tablet is told it.
#include <optional>

#include "media/geometry.h"
#include "protocol/wire/session_records.h"

namespace orvo {

// Nothing without a caret, for an area without width or height, or when the two do not
// meet. Fractions reach beyond 0...1 where the caret lies partly outside the area.
std::optional<NormalizedRect> caretInArea(const std::optional<Rect>& caret, const Rect& area);

}  // namespace orvo
