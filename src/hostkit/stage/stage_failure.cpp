/*
 * Builds stage failures through two factories that pair a kind with a fixed sentence; withDetail()
 * adds a colon and the detail only when there is one, so an empty detail leaves the sentence bare.
 */
#include "hostkit/stage/stage_failure.h"

namespace orvo {

namespace {

std::string withDetail(const char* text, const std::string& detail) {
    return detail.empty() ? std::string(text) : std::string(text) + ": " + detail;
}

}  // namespace

StageFailure StageFailure::cannotMakeDisplay(const std::string& detail) {
    return StageFailure(Case::cannotMakeDisplay, withDetail("The stage display cannot be made", detail));
}

StageFailure StageFailure::modeRejected(const std::string& detail) {
    return StageFailure(Case::modeRejected, withDetail("The stage display rejected its mode", detail));
}

}  // namespace orvo
