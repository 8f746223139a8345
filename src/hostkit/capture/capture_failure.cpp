/*
 * Builds the two kinds of capture error, each with its message; a timeout carries 0 as its display
 * number.
 */
#include "hostkit/capture/capture_failure.h"

#include <fmt/format.h>

namespace orvo {

CaptureFailure CaptureFailure::displayNotFound(std::uint32_t displayID) {
    return CaptureFailure(Case::displayNotFound, displayID, fmt::format("display {} not found", displayID));
}

CaptureFailure CaptureFailure::timedOut() {
    return CaptureFailure(Case::timedOut, 0, "the capture call timed out");
}

}  // namespace orvo
