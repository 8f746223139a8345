/*
 * Checks the audio path one piece at a time: turning frame counts into nanoseconds, queueing
 * interleaved PCM with times, and coding 20 ms blocks with Opus. The queue tests push numbered
 * frames, so a sample popped later tells which frame it came from and whether the head time still
 * fits it. The codec tests pass encoder output straight to a decoder and also feed both sides
 * input they must refuse. Each test builds its own objects, because queues and codecs carry state
 * from call to call.
 */
#include "audio/audio_codec.h"
#include "audio/pcm_queue.h"

#include <gtest/gtest.h>

#include "support/tone.h"

namespace orvo {
namespace {

TEST(Duration, CutsTowardZero) {
    // At 48,000 frames a second one frame lasts 20,833.33 ns, so 1 frame gives 20,833 and 1,000
    // frames give 20,833,333: the fraction is cut, not rounded.
    struct Row { std::uint64_t frames; std::uint64_t nanos; } rows[] = {
        {0, 0}, {1, 20'833}, {960, 20'000'000}, {1'000, 20'833'333}, {48'000, 1'000'000'000},
    };
    for (auto r : rows) {
        SCOPED_TRACE(r.frames);
        EXPECT_EQ(audio::durationNanos(r.frames), r.nanos);
    }
}

// Makes n interleaved stereo frames in which both samples of frame i hold from + i, so a sample's
// value is the index of its frame.
std::vector<float> frames(std::size_t n, float from = 0) {
    std::vector<float> out(2 * n);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = from + static_cast<float>(i / 2);
    return out;
}

TEST(PCMQueue, TimesFollowTheQueuedFramesAndResyncBeyond30ms) {
    struct Row {
        const char* name;
        std::uint64_t secondPush;   // time of a second push of 960 frames after 960 at time 0
        std::size_t bufferedAfter;  // frames
        std::uint64_t headAfter;
    } rows[] = {
        {"exactly on time", 20'000'000, 1920, 0},
        {"10 ms late is appended", 30'000'000, 1920, 0},
        {"10 ms early is appended", 10'000'000, 1920, 0},
        {"30 ms late is kept", 50'000'000, 1920, 0},
        {"30 ms + 1 ns late resyncs", 50'000'001, 960, 50'000'001},
        {"20 ms early is appended", 0, 1920, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The first 960 frames last 20 ms, so the second push is expected at 20 ms. At 50 ms it is
        // off by exactly 30 ms and is appended, giving 1,920 frames with the head still at 0. One
        // nanosecond more discards the queued 960, and the head takes the new push's time.
        PCMQueue q(2);
        q.push(frames(960), 0);
        q.push(frames(960, 1000), r.secondPush);
        EXPECT_EQ(q.bufferedFrames(), r.bufferedAfter);
        EXPECT_EQ(q.headTime(), r.headAfter);
    }
}

TEST(PCMQueue, EarlyResyncBeyond30ms) {
    PCMQueue q(2);
    q.push(frames(960), 40'000'000);
    q.push(frames(960), 29'999'999);  // expected 60 ms: 30 ms + 1 ns early
    EXPECT_EQ(q.bufferedFrames(), 960u);
    EXPECT_EQ(q.headTime(), 29'999'999u);
}

TEST(PCMQueue, PushIntoAnEmptyQueueTakesItsTime) {
    PCMQueue q(2);
    q.push(frames(10), 5'000'000'000);
    q.reset();
    q.push(frames(10), 7);
    EXPECT_EQ(q.headTime(), 7u);
}

TEST(PCMQueue, CapsAt12000FramesDroppingTheOldest) {
    PCMQueue q(2);
    const std::uint64_t t = 1'000'000'000;
    // 13,000 frames are 1,000 over the cap. Those 1,000 leave at the front, so the head time must
    // move on by their length, 20,833,333 ns, and the first frame left is number 1000.
    q.push(frames(13'000), t);
    EXPECT_EQ(q.bufferedFrames(), 12'000u);
    EXPECT_EQ(q.headTime(), t + 20'833'333);
    auto block = q.pop(1);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->samples, (std::vector<float>{1000, 1000}));
}

TEST(PCMQueue, PopsWholeBlocksWithTheirTimes) {
    PCMQueue q(2);
    q.push(frames(959), 0);
    // One frame short of a block gives nothing and must leave the 959 frames queued for a later
    // pop.
    EXPECT_FALSE(q.pop(960));
    EXPECT_EQ(q.bufferedFrames(), 959u);

    PCMQueue full(2);
    full.push(frames(1920), 100);
    auto first = full.pop(960);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->time, 100u);
    EXPECT_EQ(first->samples.size(), 1920u);
    EXPECT_EQ(first->samples.front(), 0);
    auto second = full.pop(960);
    ASSERT_TRUE(second);
    // The head started at 100 ns, and the first block of 960 frames took 20 ms with it.
    EXPECT_EQ(second->time, 20'000'100u);
    EXPECT_EQ(second->samples.front(), 960);
    EXPECT_FALSE(full.pop(960));
}

TEST(PCMQueue, TimesOfAnAppendedPushComeFromTheHead) {
    PCMQueue q(2);
    q.push(frames(480), 0);
    q.push(frames(960), 20'000'000);  // 10 ms off the expected 10 ms: appended as is
    // 1,440 frames are queued, so this pop takes the first 480 and half of the second push.
    // Counting from the head puts the next frame at 20 ms; counting from the second push's own
    // time would put it at 30 ms.
    auto block = q.pop(960);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->time, 0u);
    EXPECT_EQ(q.headTime(), 20'000'000u);  // from the head, not the second push's own time
    q.push(frames(960), 1'000'000'000);   // far off: resync
    EXPECT_EQ(q.headTime(), 1'000'000'000u);
    EXPECT_EQ(q.bufferedFrames(), 960u);
}

TEST(OpusEncoder, TakesExactly960Frames) {
    OpusEncoder encoder(2, 128'000);
    for (std::size_t n : {0u, 959u, 961u}) {
        SCOPED_TRACE(n);
        std::vector<float> samples(2 * n, 0.1f);
        try {
            encoder.encode(samples);
            ADD_FAILURE() << "no error";
        } catch (const AudioCodecError& e) {
            EXPECT_EQ(e, AudioCodecError::wrongFrameCount(static_cast<std::int64_t>(n)));
        }
    }
    // Halving 1,921 samples as an integer gives 960 frames, so a check on the frame count alone
    // would let this through.
    std::vector<float> odd(1921, 0.1f);  // 960 frames and one sample
    EXPECT_THROW(encoder.encode(odd), AudioCodecError);
}

TEST(OpusEncoder, CannotBeMadeForOtherChannelCounts) {
    EXPECT_THROW(OpusEncoder(3, 128'000), AudioCodecError);
    EXPECT_THROW(OpusDecoder(0), AudioCodecError);
}

TEST(Opus, AStereoSineComesBackClean) {
    OpusEncoder encoder(2, 128'000);
    OpusDecoder decoder(2);
    const auto tone = test::sine(1000, 960 * 100, 2);
    std::vector<float> decoded;
    for (std::size_t p = 0; p < 100; ++p) {
        // Both codecs keep state between packets, so the blocks have to go through in order, 1,920
        // samples (960 stereo frames) at a time.
        auto packet = encoder.encode(std::span<const float>(tone).subspan(p * 1920, 1920));
        ASSERT_FALSE(packet.empty());
        auto out = decoder.decode(packet, 960);
        ASSERT_EQ(out.size(), 1920u);
        decoded.insert(decoded.end(), out.begin(), out.end());
    }
    // Past the encoder's lookahead and start-up.
    std::span<const float> steady(decoded.begin() + 10 * 1920, decoded.end());
    // The first ten packets, 200 ms, are left out of the measurement. Left and right are measured
    // separately, so a fault in one channel can't hide behind the other.
    EXPECT_GE(test::toneSnr(steady, 2, 0, 1000), 30);
    EXPECT_GE(test::toneSnr(steady, 2, 1, 1000), 30);
}

TEST(OpusDecoder, RefusesEmptyAndCorruptPackets) {
    OpusDecoder decoder(2);
    const Bytes empty;
    const Bytes corrupt{0xff, 0xff, 0xff, 0xff, 0x00};  // code 3 with an impossible frame count
    for (const auto* packet : {&empty, &corrupt}) {
        SCOPED_TRACE(packet->size());
        try {
            decoder.decode(*packet, 960);
            ADD_FAILURE() << "no error";
        } catch (const AudioCodecError& e) {
            // An empty packet has to be reported as the same error as a corrupt one, not taken as
            // a request to fill in for a lost packet.
            EXPECT_EQ(e, AudioCodecError::failed(-1));
        }
    }
}

TEST(OpusDecoder, TooLittleRoomFails) {
    OpusEncoder encoder(1, 64'000);
    OpusDecoder decoder(1);
    const auto packet = encoder.encode(test::sine(440, 960, 1));
    EXPECT_THROW(decoder.decode(packet, 0), AudioCodecError);  // room for 1 frame only
    // The same decoder then takes the same packet, so a failed call must leave it usable.
    EXPECT_EQ(decoder.decode(packet, 960).size(), 960u);
}

}  // namespace
}  // namespace orvo
