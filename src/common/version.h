#pragma once

namespace orvo {

// The program's version, as set by the build.
const char* version();

}  // namespace orvo
