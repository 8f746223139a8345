#pragma once
#include "common/error.h"

namespace orvo {

// This build has no display capture.
class CaptureUnavailable : public Error {
public:
    CaptureUnavailable() : Error("display capture is not available in this build") {}
};

}  // namespace orvo
