/*
 * Runs a table of Annex B byte streams through splitAnnexB and compares the key frame flag, the
 * parameter sets and the sample data with each row's expectations. The rows cover H.264 and HEVC,
 * both start code lengths, padding zeros and input that holds no unit.
 */
#include "hostkit/capture/annex_b.h"

#include <gtest/gtest.h>

namespace orvo {
namespace {

struct SplitCase {
    const char* name;
    VideoCodec codec;
    Bytes stream;
    bool isKeyFrame;
    // Units stand here without start code or length, in stream order. The rows expect them only
    // for key frames: the SPS before a P slice must appear neither here nor in the sample data.
    std::vector<Bytes> parameterSets;
    // Each unit follows a four-byte big-endian length, which counts its header and emulation
    // prevention bytes but no trailing zeros. So 41 00 00 03 01 00 00 03 00 gives a length of 8:
    // the last zero is cut, the 03 before it stays.
    Bytes sampleData;
};

TEST(AnnexB, SplitsIntoParameterSetsAndLengthPrefixedUnits) {
    const std::vector<SplitCase> cases = {
        {"empty input", VideoCodec::h264, {}, false, {}, {}},
        {"no start code", VideoCodec::h264, {0x65, 1, 2}, false, {}, {}},
        {"4-byte start codes, H.264 key frame",
         VideoCodec::h264,
         {0, 0, 0, 1, 0x67, 0xaa, 0, 0, 0, 1, 0x68, 0xbb, 0, 0, 0, 1, 0x65, 0x11, 0x22},
         true,
         {{0x67, 0xaa}, {0x68, 0xbb}},
         {0, 0, 0, 3, 0x65, 0x11, 0x22}},
        {"3-byte start codes, a P slice",
         VideoCodec::h264,
         {0, 0, 1, 0x06, 0x05, 0, 0, 1, 0x41, 0x9a},
         false,
         {},
         {0, 0, 0, 2, 0x06, 0x05, 0, 0, 0, 2, 0x41, 0x9a}},
        {"parameter sets of a frame that is not a key frame are dropped",
         VideoCodec::h264,
         {0, 0, 0, 1, 0x67, 0xaa, 0, 0, 1, 0x41, 0x9a},
         false,
         {},
         {0, 0, 0, 2, 0x41, 0x9a}},
        {"trailing zeros belong to no unit",
         VideoCodec::h264,
         {0, 0, 0, 1, 0x41, 0x9a, 0, 0, 0, 0, 0, 1, 0x41, 0x9b, 0, 0},
         false,
         {},
         {0, 0, 0, 2, 0x41, 0x9a, 0, 0, 0, 2, 0x41, 0x9b}},
        {"emulation prevention kept",
         VideoCodec::h264,
         {0, 0, 1, 0x41, 0, 0, 3, 1, 0, 0, 3, 0},
         false,
         {},
         {0, 0, 0, 8, 0x41, 0, 0, 3, 1, 0, 0, 3}},
        {"HEVC VPS, SPS, PPS and an IDR slice",
         VideoCodec::hevc,
         {0, 0, 0, 1, 0x40, 1, 0, 0, 0, 1, 0x42, 1, 0, 0, 0, 1, 0x44, 1, 0, 0, 1, 0x26, 1, 0xaf},
         true,
         {{0x40, 1}, {0x42, 1}, {0x44, 1}},
         {0, 0, 0, 3, 0x26, 1, 0xaf}},
        {"HEVC CRA is a random access point", VideoCodec::hevc, {0, 0, 1, 0x2a, 1, 0x10}, true, {},
         {0, 0, 0, 3, 0x2a, 1, 0x10}},
        {"HEVC trailing picture", VideoCodec::hevc, {0, 0, 1, 0x02, 1, 0x10}, false, {}, {0, 0, 0, 3, 0x02, 1, 0x10}},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.name);
        AccessUnit unit = splitAnnexB(c.stream, c.codec);
        EXPECT_EQ(unit.isKeyFrame, c.isKeyFrame);
        EXPECT_EQ(unit.parameterSets, c.parameterSets);
        EXPECT_EQ(unit.sampleData, c.sampleData);
    }
}

}  // namespace
}  // namespace orvo
