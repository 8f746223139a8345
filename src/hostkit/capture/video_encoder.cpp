/*
 * Builds the two kinds of encoder failure, each keeping the numeric status for comparison and
 * repeating it in the message for the log reader.
 */
#include "hostkit/capture/video_encoder.h"

#include <fmt/format.h>

namespace orvo {

VideoEncoder::Failure VideoEncoder::Failure::sessionCreation(std::int32_t status) {
    return Failure(Case::sessionCreation, status, fmt::format("no video encoder could be made ({})", status));
}

VideoEncoder::Failure VideoEncoder::Failure::encode(std::int32_t status) {
    return Failure(Case::encode, status, fmt::format("a picture failed to encode ({})", status));
}

}  // namespace orvo
