#pragma once
// Video frames as an Annex B elementary stream (start codes instead of lengths), which
// players and decoders read directly.
#include "common/bytes.h"
#include "protocol/wire/video_frame.h"

namespace orvo::tablet {

// The frame's parameter sets (key frames carry them) and its NAL units, each behind a
// 4-byte start code. Sample data that does not parse as 4-byte length-prefixed units is
// cut off at the first bad length.
Bytes annexB(const VideoFrame& frame);

}  // namespace orvo::tablet
