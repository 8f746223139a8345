/*
 * Returns the text of the ORVO_VERSION macro, fixed at compile time.
 */
#include "common/version.h"

namespace orvo {

const char* version() { return ORVO_VERSION; }

}  // namespace orvo
