#pragma once
// Which producer makes a session's pictures.
#include <string_view>

namespace orvo {

// screen: display capture. testPattern: a generated picture at the size the session
// derives from the tablet's viewport, whatever source the tablet chooses.
enum class FrameSourceKind { screen, testPattern };

inline std::string_view rawValue(FrameSourceKind k) {
    return k == FrameSourceKind::screen ? "screen" : "testPattern";
}

}  // namespace orvo
