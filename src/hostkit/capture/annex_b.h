#pragma once
// The encoders' Annex B output (NAL units behind 3- or 4-byte start codes) in the form a
// video frame carries: parameter sets apart, the other units behind 4-byte big-endian
// lengths with their emulation-prevention bytes kept.
#include <vector>

#include "common/bytes.h"
#include "protocol/wire/video_codec.h"

namespace orvo {

// The NAL units of an Annex B stream, without start codes and without the zero bytes that
// may trail a unit. Bytes before the first start code are skipped.
std::vector<ByteView> annexBUnits(ByteView stream);

struct AccessUnit {
    // An IDR picture (H.264) or an intra random access point (HEVC).
    bool isKeyFrame = false;
    // H.264 SPS and PPS, HEVC VPS, SPS and PPS, in stream order; only on key frames.
    std::vector<Bytes> parameterSets;
    // Every other unit behind its 4-byte big-endian length.
    Bytes sampleData;
};

// Parameter sets never stay in the sample data; on frames that are not key frames they are dropped.
AccessUnit splitAnnexB(ByteView stream, VideoCodec codec);

}  // namespace orvo
