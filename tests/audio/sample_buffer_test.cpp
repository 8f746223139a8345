/*
 * Adds chunks of samples to a buffer, renders blocks out of it and compares the output and the
 * fill counts with exact numbers. The counts follow 48 samples per millisecond, so 5,760 samples
 * are the 120 ms of the test names and a 480-sample chunk is 10 ms. Fill level, held chunks and
 * fade position carry over from call to call, so the order of adds and renders within a test
 * matters and a new scenario starts with a new buffer.
 */
#include "hostkit/audio/sample_buffer.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "allocation_count.h"

namespace orvo {
namespace {

constexpr float loud = 0.5f;
constexpr float hush = 0.001f;  // a quiet room: below twice the noise floor it sets

std::vector<float> samples(std::size_t n, float v) { return std::vector<float>(n, v); }

// The output starts as -1, which is neither silence nor a test level, so a sample that render
// leaves unwritten shows up in the checks.
std::vector<float> render(SampleBuffer& b, std::size_t n) {
    std::vector<float> out(n, -1.0f);
    b.render(out);
    return out;
}

TEST(SampleBuffer, PlaysNothingUntil120msWaitThenFadesIn) {
    SampleBuffer b;
    // One sample short of 5,760, so the single sample added below is what primes the buffer.
    b.add(samples(5'759, loud));
    auto out = render(b, 960);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float x) { return x == 0; }));
    EXPECT_FALSE(b.primed());
    b.add(samples(1, loud));
    EXPECT_TRUE(b.primed());
    out = render(b, 960);
    EXPECT_EQ(out[0], 0);
    // The fade-in scales sample i by i / 240: the first is 0, the one at 239 is just under full,
    // and 240 is the first at full level.
    EXPECT_FLOAT_EQ(out[1], loud / 240);
    EXPECT_FLOAT_EQ(out[239], loud * 239 / 240);
    EXPECT_FLOAT_EQ(out[240], loud);
    // The ramp goes on across calls.
    SampleBuffer c;
    c.add(samples(5'760, loud));
    auto first = render(c, 100);
    auto second = render(c, 100);
    // The first call used up ramp steps 0 to 99, so this one begins at step 100 and not at 0
    // again.
    EXPECT_FLOAT_EQ(second[0], loud * 100 / 240);
}

TEST(SampleBuffer, AnOverloadKeepsTheNewest120msWithAFreshFadeIn) {
    SampleBuffer b;
    // 100 × 480 = 48,000 is still kept whole. The next chunk would make 48,480 and triggers the
    // cut to 5,760.
    for (int i = 0; i < 100; ++i) b.add(samples(480, loud));
    EXPECT_EQ(b.backlog(), 48'000);
    b.add(samples(480, loud));
    EXPECT_EQ(b.backlog(), 5'760);
    EXPECT_EQ(b.heldChunks(), 0);
    auto out = render(b, 480);
    EXPECT_EQ(out[0], 0);
    EXPECT_FLOAT_EQ(out[1], loud / 240);
}

TEST(SampleBuffer, LongSilenceIsHeldBackAndReleasedBelow200ms) {
    SampleBuffer b;
    b.add(samples(14'400, loud));
    for (int i = 0; i < 8; ++i) b.add(samples(480, hush));  // the first 8 are queued
    EXPECT_EQ(b.backlog(), 14'400 + 8 * 480);
    EXPECT_EQ(b.heldChunks(), 0);
    for (int i = 0; i < 20; ++i) b.add(samples(480, hush));  // then held, at most 6
    // The backlog counts queued samples only: 14,400 + 8 × 480 = 18,240, whatever is held.
    EXPECT_EQ(b.backlog(), 18'240);
    EXPECT_EQ(b.heldChunks(), 6);

    render(b, 18'240 - 7'200);
    b.add(samples(480, hush));  // 7,200 + 7 × 480 > 9,600: still held
    EXPECT_EQ(b.backlog(), 7'200);
    EXPECT_EQ(b.heldChunks(), 6);
    render(b, 960);
    b.add(samples(480, hush));  // 6,240 + 7 × 480 = 9,600: released
    EXPECT_EQ(b.backlog(), 9'600);
    EXPECT_EQ(b.heldChunks(), 0);
}

TEST(SampleBuffer, ALoudChunkFlushesTheHeldOnesFirst) {
    SampleBuffer b;
    b.add(samples(14'400, loud));
    // Eight chunks are queued and six held, which just fills the hold.
    for (int i = 0; i < 14; ++i) b.add(samples(480, hush));
    ASSERT_EQ(b.heldChunks(), 6);
    const auto before = b.backlog();
    b.add(samples(480, loud));
    EXPECT_EQ(b.heldChunks(), 0);
    // Six held chunks and the loud one go in together: 7 × 480 = 3,360 samples.
    EXPECT_EQ(b.backlog(), before + 7 * 480);
    // Rendering exactly the backlog runs the buffer dry on the last sample, so the final 240
    // samples fade out.
    auto out = render(b, static_cast<std::size_t>(b.backlog()));
    const auto end = out.size();
    EXPECT_FLOAT_EQ(out[end - 481], hush);       // the held silence
    EXPECT_FLOAT_EQ(out[end - 3 * 480], hush);
    EXPECT_FLOAT_EQ(out[end - 479], loud);  // then the chunk, fading out at the end
    EXPECT_FLOAT_EQ(out[end - 240], loud * 239 / 240);
}

TEST(SampleBuffer, AShortChunkIsNeverSilentAndEndsTheRun) {
    SampleBuffer b;
    b.add(samples(14'400, loud));
    for (int i = 0; i < 8; ++i) b.add(samples(480, hush));
    // 100 samples are less than a full chunk, so these do not count as silence although they are
    // quiet. The count of silent chunks starts over: the next eight are queued again and only the
    // ninth is held.
    b.add(samples(100, hush));
    for (int i = 0; i < 8; ++i) b.add(samples(480, hush));
    EXPECT_EQ(b.heldChunks(), 0);
    EXPECT_EQ(b.backlog(), 14'400 + 16 * 480 + 100);
    b.add(samples(480, hush));
    EXPECT_EQ(b.heldChunks(), 1);
}

TEST(SampleBuffer, ADryOutFadesTheLastSamplesToExactlyZero) {
    struct Row {
        std::size_t queued;
        std::size_t fadeLength;
    } rows[] = {{5'760, 240}};
    for (auto r : rows) {
        SampleBuffer b;
        b.add(samples(r.queued, loud));
        // Asking for 100 samples more than are queued makes the buffer run dry inside this call.
        auto out = render(b, r.queued + 100);
        EXPECT_EQ(out[r.queued - 1], 0);
        EXPECT_FLOAT_EQ(out[r.queued - r.fadeLength], loud * 239 / 240);
        EXPECT_FLOAT_EQ(out[r.queued - r.fadeLength - 1], loud);
        for (std::size_t i = r.queued; i < out.size(); ++i) ASSERT_EQ(out[i], 0);
        EXPECT_FALSE(b.primed());
    }
    // A dry-out of fewer than 240 samples in the call fades over those.
    SampleBuffer b;
    b.add(samples(5'760, loud));
    // Leaves 60 samples, so the fade is 60 long: the first is scaled by 59 / 60 and the last by 0.
    render(b, 5'700);
    auto out = render(b, 100);
    EXPECT_EQ(out[59], 0);
    EXPECT_FLOAT_EQ(out[0], loud * 59 / 60);
    EXPECT_EQ(out[60], 0);
}

TEST(SampleBuffer, RenderAllocatesNothing) {
    SampleBuffer b;
    b.add(samples(20'000, loud));
    std::vector<float> out(960);
    test::CountAllocations allocations;
    // 30 × 960 = 28,800 samples are more than the 20,000 queued, so the count covers full
    // playback, the dry-out and rendering while empty.
    for (int i = 0; i < 30; ++i) b.render(out);
    EXPECT_EQ(allocations.count(), 0u);
}

// Run under the thread sanitizer too: the queue adds while the device thread renders.
TEST(SampleBuffer, AddAndRenderRunConcurrently) {
    SampleBuffer b;
    std::atomic<bool> done{false};
    std::thread device([&] {
        std::vector<float> out(480);
        while (!done) b.render(out);
    });
    for (int i = 0; i < 4'000; ++i) b.add(samples(960, (i % 7) ? loud : hush));
    done = true;
    // The join comes before the buffer is read again, so the backlog below is final.
    device.join();
    EXPECT_LE(b.backlog(), 48'000);
}

}  // namespace
}  // namespace orvo
