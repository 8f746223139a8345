/*
 * Tests the binary form of a video frame: a fixed header, then the parameter sets, each behind its
 * length, then the sample data up to the end of the input. Golden bytes fix the layout, and most
 * other tests start from that golden frame and alter one thing. Frames are compared field by field
 * after a round trip, while damaged input is compared by the error it gives. Values that don't fit
 * their field must be refused before anything is written.
 */
#include "protocol/wire/video_frame.h"

#include <gtest/gtest.h>

#include <optional>

#include "wire_golden.h"

using namespace orvo;
using namespace orvo::test;

namespace {

// Compares one field at a time, so a failure names the field that differs.
void expectSameFrame(const VideoFrame& a, const VideoFrame& b) {
    EXPECT_EQ(a.isKeyFrame, b.isKeyFrame);
    EXPECT_EQ(a.codec, b.codec);
    EXPECT_EQ(a.stream, b.stream);
    EXPECT_EQ(a.number, b.number);
    EXPECT_EQ(a.captureTime, b.captureTime);
    EXPECT_EQ(a.encodeMicros, b.encodeMicros);
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    EXPECT_EQ(a.parameterSets, b.parameterSets);
    EXPECT_EQ(a.sampleData, b.sampleData);
}

}  // namespace

TEST(VideoFrame, GoldenBytes) {
    EXPECT_EQ(goldenVideoFrame().encoded(), goldenVideoBytes());
    EXPECT_EQ(goldenVideoFrame().encodedSize(), 48u);
    expectSameFrame(VideoFrame::decode(goldenVideoBytes()), goldenVideoFrame());
}

// With no parameter sets and no sample, nothing follows the header, and such a body must still
// read.
TEST(VideoFrame, EmptyFrameIsTheHeaderAlone) {
    VideoFrame f = goldenVideoFrame();
    f.parameterSets.clear();
    f.sampleData.clear();
    const Bytes body = f.encoded();
    ASSERT_EQ(body.size(), VideoFrame::headerSize);
    const VideoFrame back = VideoFrame::decode(body);
    EXPECT_TRUE(back.parameterSets.empty());
    EXPECT_TRUE(back.sampleData.empty());
    expectSameFrame(back, f);
}

TEST(VideoFrame, ReadingEdges) {
    Bytes header = goldenVideoFrame().encoded();
    header.resize(VideoFrame::headerSize);
    // Byte 30 holds the number of parameter sets. Without this zero the reader would look for sets
    // behind a header that has nothing after it.
    header[30] = 0;
    Bytes short30 = header;
    // One byte too short to hold the number of sets.
    short30.resize(30);
    Bytes twoSetsOneHeld = goldenVideoBytes();
    twoSetsOneHeld.resize(31 + 6 + 1);  // the second length cut in half
    Bytes emptySet = header;
    emptySet[30] = 1;
    // One set is announced. The two zero bytes are its length, so the set is empty, and 0x65
    // already belongs to the sample.
    emptySet.insert(emptySet.end(), {0x00, 0x00, 0x65});
    EXPECT_EQ(decodeError<VideoFrame>(short30), WireError::truncated());
    EXPECT_EQ(decodeError<VideoFrame>(twoSetsOneHeld), WireError::truncated());
    const VideoFrame withEmptySet = VideoFrame::decode(emptySet);
    EXPECT_EQ(withEmptySet.parameterSets, std::vector<Bytes>{Bytes{}});
    EXPECT_EQ(withEmptySet.sampleData, Bytes{0x65});

    const struct {
        std::uint8_t byte;
        VideoCodec codec;
    } codecs[] = {{0, VideoCodec::hevc}, {1, VideoCodec::h264}, {2, VideoCodec::hevc}, {200, VideoCodec::hevc}};
    // Only 1 means h264. The other bytes tried, 2 and 200 among them, read as hevc instead of
    // failing.
    for (const auto& row : codecs) {
        Bytes body = header;
        body[1] = row.byte;
        EXPECT_EQ(VideoFrame::decode(body).codec, row.codec) << int(row.byte);
    }
    const struct {
        std::uint8_t byte;
        bool key;
    } flags[] = {{0, false}, {1, true}, {255, true}, {2, false}};
    // The lowest bit decides: 255 has it set and is a key frame, whereas 2 has it clear and isn't.
    for (const auto& row : flags) {
        Bytes body = header;
        body[0] = row.byte;
        EXPECT_EQ(VideoFrame::decode(body).isKeyFrame, row.key) << int(row.byte);
    }
}

// Each limit follows from the width of its field: width, height and the length of a set take two
// bytes, up to 65535, and the number of sets takes one, up to 255. The failing rows go one past
// these or below zero.
TEST(VideoFrame, FieldLimits) {
    const struct {
        const char* name;
        void (*change)(VideoFrame&);
        bool fits;
    } rows[] = {
        {"65535 square", [](VideoFrame& f) { f.width = f.height = 65535; }, true},
        {"255 sets", [](VideoFrame& f) { f.parameterSets.assign(255, Bytes{0x01}); }, true},
        {"set of 65535", [](VideoFrame& f) { f.parameterSets = {Bytes(65535, 0x01)}; }, true},
        {"hevc", [](VideoFrame& f) { f.codec = VideoCodec::hevc; }, true},
        {"width 65536", [](VideoFrame& f) { f.width = 65536; }, false},
        {"height 65536", [](VideoFrame& f) { f.height = 65536; }, false},
        {"negative width", [](VideoFrame& f) { f.width = -1; }, false},
        {"negative height", [](VideoFrame& f) { f.height = -1920; }, false},
        {"256 sets", [](VideoFrame& f) { f.parameterSets.assign(256, Bytes{0x01}); }, false},
        {"set of 65536", [](VideoFrame& f) { f.parameterSets.push_back(Bytes(65536, 0x01)); }, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh frame for each row, so no change carries over to the next.
        VideoFrame f = goldenVideoFrame();
        row.change(f);
        if (row.fits) {
            expectSameFrame(VideoFrame::decode(f.encoded()), f);
        } else {
            EXPECT_THROW(f.encoded(), WireError);
            // The output already holds a byte here, as it does when a caller has written the
            // message kind first.
            Bytes out{0x02};
            EXPECT_THROW(f.appendEncoded(out), WireError);
            EXPECT_EQ(out, Bytes{0x02}) << "nothing may be written before the check";
        }
    }
}

TEST(VideoFrame, SliceReadsLikeACopy) {
    // The 0xEE bytes around the body are markers. The sample runs to the end of the view, so a
    // reader that went past the view would take them into sampleData.
    Bytes whole{0xEE};
    const Bytes body = goldenVideoBytes();
    whole.insert(whole.end(), body.begin(), body.end());
    whole.insert(whole.end(), {0xEE, 0xEE});
    expectSameFrame(VideoFrame::decode(ByteView(whole).subspan(1, body.size())), goldenVideoFrame());
}

TEST(VideoFrame, EveryPrefixIsTruncatedOrAShorterSample) {
    const Bytes body = goldenVideoBytes();
    // The position where the sample begins, found from the end of the golden bytes. Any cut before
    // it hits the header or a parameter set.
    const std::size_t sampleStart = body.size() - goldenVideoFrame().sampleData.size();
    // Runs up to and including the full length, so the last round reads the complete body.
    for (std::size_t n = 0; n <= body.size(); ++n) {
        SCOPED_TRACE(n);
        // A copy of exactly n bytes, so that reading too far leaves the vector instead of finding
        // the rest of the body.
        const Bytes prefix(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(n));
        if (n < sampleStart) {
            EXPECT_EQ(decodeError<VideoFrame>(prefix), WireError::truncated());
        } else {
            const VideoFrame f = VideoFrame::decode(prefix);
            EXPECT_EQ(f.parameterSets, goldenVideoFrame().parameterSets);
            // The sample has no length of its own, so a cut inside it can't be noticed and just
            // gives fewer bytes; at n equal to sampleStart it is empty.
            EXPECT_EQ(f.sampleData.size(), n - sampleStart);
        }
    }
}
