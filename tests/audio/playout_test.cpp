/*
 * Checks how received packets are given a place in time and turned into output samples. The
 * scheduler derives a playout delay from capture and arrival times and decides whether a packet
 * starts afresh, is appended or is dropped. The timeline holds samples by position and fades
 * around splices and holes, and the packet player takes packets in and renders them at the
 * device's position. Rendering must not allocate memory, which is counted here. Automatic gain is
 * tested on its own, block by block.
 */
#include "audio/playout.h"
#include "audio/packet_player.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "allocation_count.h"
#include "support/tone.h"

namespace orvo {
namespace {

// The scheduler's times are in nanoseconds, so this is one millisecond.
constexpr std::int64_t ms = 1'000'000;
using Decision = PlayoutScheduler::Decision;

TEST(PlayoutScheduler, DelayDeclinesSlowlyTowardTheMinimum) {
    PlayoutScheduler s;
    EXPECT_EQ(s.delay(), 100 * ms);
    // The arguments are capture time, arrival time and where the queue ends. A 30 ms transit asks
    // for less than the 80 ms minimum, so the delay falls toward 80 ms by 1% of what is left: 100
    // ms becomes 99.8 ms.
    s.decide(0, 30 * ms, std::nullopt);
    EXPECT_EQ(s.delay(), 99'800'000);  // 1% of the 20 ms excess
    std::int64_t previous = s.delay();
    for (int i = 1; i < 1000; ++i) {
        s.decide(i * 20 * ms, i * 20 * ms + 30 * ms, std::nullopt);
        ASSERT_LE(s.delay(), previous);
        ASSERT_GE(s.delay(), 80 * ms);
        previous = s.delay();
    }
    // The excess shrinks by a factor of 0.99 a packet, so 20 ms is below 1 ms after about 300
    // packets.
    EXPECT_LT(s.delay(), 81 * ms);
}

TEST(PlayoutScheduler, ARiseTakesEffectAtOnceUpToTheMaximum) {
    PlayoutScheduler s;
    s.decide(0, 500 * ms, std::nullopt);
    EXPECT_EQ(s.delay(), 400 * ms);
    PlayoutScheduler t;
    t.decide(0, 150 * ms, std::nullopt);
    // The delay asked for is the transit plus 20 ms: 150 ms gives 170 ms at once, while 500 ms
    // would give 520 ms and is held at 400 ms.
    EXPECT_EQ(t.delay(), 170 * ms);
}

TEST(PlayoutScheduler, DecidesFromWhereTheQueueEnds) {
    PlayoutScheduler::Settings steady;
    steady.decay = 0;  // the delay stays at 100 ms for a 30 ms transit
    struct Row {
        const char* name;
        std::optional<std::int64_t> nextStart;
        Decision decision;
    } rows[] = {
        {"nothing queued", std::nullopt, PlayoutScheduler::Start{100 * ms}},
        {"queue ends before the packet can arrive", 39 * ms, PlayoutScheduler::Start{100 * ms}},
        {"ideal 25 ms before the free position", 125 * ms, PlayoutScheduler::Drop{}},
        {"ideal 20 ms + 1 ns before", 120 * ms + 1, PlayoutScheduler::Drop{}},
        {"ideal 20 ms before", 120 * ms, PlayoutScheduler::Append{}},
        {"ideal 15 ms before", 115 * ms, PlayoutScheduler::Append{}},
        {"ideal 20 ms after", 80 * ms, PlayoutScheduler::Append{}},
        {"ideal 25 ms after", 75 * ms, PlayoutScheduler::AppendAfterSilence{1200}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        PlayoutScheduler s(steady);
        // Captured at 0 with a 100 ms delay, the packet ideally starts at 100 ms. A queue ending
        // at 120 ms makes it 20 ms late, which is still appended; one nanosecond more drops it. A
        // queue ending at 75 ms leaves 25 ms to fill, which is 1,200 frames of silence.
        EXPECT_EQ(s.decide(0, 30 * ms, r.nextStart), r.decision);
    }
}

TEST(PlayoutScheduler, ForeignClockExtremesSaturate) {
    PlayoutScheduler s;
    const auto max = std::numeric_limits<std::int64_t>::max(), min = std::numeric_limits<std::int64_t>::min();
    // The difference of these two times doesn't fit in 64 bits. It has to saturate, which gives
    // the largest delay; wrapping round could look like a short transit.
    s.decide(min, max, std::nullopt);
    EXPECT_EQ(s.delay(), 400 * ms);
    // Adding the delay to the largest capture time would overflow, so the start stays at that
    // largest value.
    EXPECT_EQ(s.decide(max, min, min + 5), Decision(PlayoutScheduler::Start{max}));
    s.decide(max, max, max);
}

std::vector<float> constant(std::size_t frames, float value) { return std::vector<float>(frames, value); }

TEST(PlayoutTimeline, ASpliceFadesTheQueuedAudioOutAndTheNewIn) {
    PlayoutTimeline t(1, 4800);
    t.write(0, constant(1000, 1), false);
    // The last argument marks a splice, so both sides fade over 240 frames although no position is
    // missing. Before the seam the gain is (999 - p) / 240, which is 0 at 999; after it the gain
    // is (p - 1000) / 240, which is full again at 1240.
    t.write(1000, constant(1000, 1), true);
    std::vector<float> out(2000);
    t.render(0, 0, out, 1);
    EXPECT_FLOAT_EQ(out[759], 1);
    EXPECT_FLOAT_EQ(out[760], 239.0f / 240);
    EXPECT_FLOAT_EQ(out[998], 1.0f / 240);
    EXPECT_EQ(out[999], 0);
    EXPECT_EQ(out[1000], 0);
    EXPECT_FLOAT_EQ(out[1001], 1.0f / 240);
    EXPECT_FLOAT_EQ(out[1239], 239.0f / 240);
    EXPECT_FLOAT_EQ(out[1240], 1);
}

TEST(PlayoutTimeline, GainFallsToExactlyZeroAtAHoleAndClimbsBack) {
    PlayoutTimeline t(1, 4800);
    t.write(0, constant(1000, 0.5f), false);
    // Positions 1000 to 1499 are never written. The gain must start falling at 760, ahead of the
    // hole, to reach zero at 999, because a sudden stop would click.
    t.write(1500, constant(1000, 0.5f), false);
    std::vector<float> out(2500);
    t.render(0, 0, out, 1);
    // The gain climbs by 1/240 from the first sample on, so sample 0 is already at 1/240 and
    // sample 239 is at full level.
    EXPECT_FLOAT_EQ(out[0], 0.5f / 240);
    EXPECT_FLOAT_EQ(out[239], 0.5f);
    EXPECT_FLOAT_EQ(out[759], 0.5f);
    EXPECT_FLOAT_EQ(out[760], 0.5f * 239 / 240);
    EXPECT_EQ(out[999], 0);
    for (int p = 1000; p < 1500; ++p) ASSERT_EQ(out[static_cast<std::size_t>(p)], 0) << p;
    EXPECT_FLOAT_EQ(out[1500], 0.5f / 240);
    EXPECT_FLOAT_EQ(out[1739], 0.5f);
    // The clock keeps the position and time the last render was called with, not the position
    // where it ended.
    EXPECT_EQ(t.clock(), (PlayoutTimeline::Clock{0, 0}));
}

TEST(PlayoutTimeline, SkipsPlayedPositionsAndThoseBeyondTheWindow) {
    PlayoutTimeline t(1, 1000);
    std::vector<float> out(500);
    t.render(500, 7, out, 1);  // the clock is now at 500
    t.write(0, constant(2000, 1), false);  // only 500...1499 fit
    std::vector<float> later(1000);
    t.render(500, 8, later, 1);
    // Index 300 is position 800, inside the window and past the fade-in.
    EXPECT_FLOAT_EQ(later[300], 1);
    // The write reached as far as 1999, but the window of 1,000 ended at 1499, so nothing was kept
    // for 1500.
    t.render(1500, 9, later, 1);
    EXPECT_EQ(later[0], 0);
}

TEST(PlayoutTimeline, RenderAllocatesNothing) {
    PlayoutTimeline t(2, 43'200);
    t.write(0, test::sine(1000, 4800, 2), true);
    std::vector<float> out(2 * 512);
    // Counting begins after the buffers are made. The 20 renders cover 10,240 frames while 4,800
    // were written, so both sound and the empty stretch after it are counted.
    test::CountAllocations allocations;
    for (int i = 0; i < 20; ++i) t.render(i * 512, i, out, 2);
    EXPECT_EQ(allocations.count(), 0u);
}

AudioPacket packetOf(OpusEncoder& encoder, std::uint64_t sequence, std::span<const float> samples) {
    AudioPacket p;
    p.channels = encoder.channels();
    p.stream = 1;
    p.sequence = sequence;
    p.frames = 960;
    p.payload = encoder.encode(samples);
    return p;
}

TEST(PacketPlayer, PlaysPacketsAfterThePlayoutDelay) {
    PacketPlayer player(1);
    OpusEncoder encoder(1, 64'000);
    player.play();
    std::vector<float> out(960);
    std::int64_t position = 0;
    std::vector<float> heard;
    const auto tone = test::sine(440, 960 * 50, 1);
    for (std::uint64_t i = 0; i < 50; ++i) {
        const auto now = static_cast<std::int64_t>(i) * 20 * ms;
        // The device renders before the packet of the same round arrives, since the player needs a
        // render to know the output clock before it can place anything.
        ASSERT_TRUE(player.render(position, now, out));
        heard.insert(heard.end(), out.begin(), out.end());
        position += 960;
        player.receive(packetOf(encoder, i + 1, std::span<const float>(tone).subspan(i * 960, 960)), now, now + 5 * ms);
    }
    // First packet at capture 0 plays after the 100 ms delay: silence before that.
    const auto first = std::find_if(heard.begin(), heard.end(), [](float x) { return std::fabs(x) > 1e-4; }) - heard.begin();
    // 100 ms is position 4,800. The bounds allow 100 frames less, as the delay may already have
    // shrunk a little, and up to one packet more.
    EXPECT_GE(first, 4800 - 100);
    EXPECT_LE(first, 4800 + 960);
    EXPECT_GE(test::toneSnr(std::span<const float>(heard).subspan(9600, 960 * 30), 1, 0, 440), 20);
    EXPECT_EQ(player.renderContentions(), 0u);
}

TEST(PacketPlayer, DropsWhatItCannotPlace) {
    PacketPlayer player(2);
    OpusEncoder stereo(2, 128'000);
    OpusEncoder mono(1, 64'000);
    const auto tone = test::sine(440, 960, 2);
    // Before the first render nothing is accepted; a mono packet never.
    player.receive(packetOf(stereo, 1, tone), 0, 0);
    player.play();
    std::vector<float> out(2 * 960);
    player.render(0, 0, out);
    player.receive(packetOf(mono, 2, test::sine(440, 960, 1)), 0, 0);
    player.render(960, 20 * ms, out);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float x) { return x == 0; }));
    // Clock values no sample position can hold are skipped, never converted.
    const auto max = std::numeric_limits<std::int64_t>::max(), min = std::numeric_limits<std::int64_t>::min();
    player.receive(packetOf(stereo, 3, tone), min, max);
    player.receive(packetOf(stereo, 4, tone), max, min);
    AudioPacket empty = packetOf(stereo, 5, tone);
    empty.payload.clear();
    // The decoder refuses an empty payload with an exception, which receive has to keep to itself.
    player.receive(empty, 0, 0);
}

TEST(PacketPlayer, RenderAllocatesNothingAndIsSilentWhenStopped) {
    PacketPlayer player(2);
    OpusEncoder encoder(2, 128'000);
    // Filled with ones, so the zeros found below must have been written by the stopped player.
    std::vector<float> out(2 * 480, 1.0f);
    {
        test::CountAllocations allocations;
        EXPECT_FALSE(player.render(0, 0, out));
        EXPECT_EQ(allocations.count(), 0u);
    }
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float x) { return x == 0; }));
    player.play();
    player.render(0, 0, out);
    const auto tone = test::sine(1000, 960 * 10, 2);
    for (std::uint64_t i = 0; i < 10; ++i)
        player.receive(packetOf(encoder, i + 1, std::span<const float>(tone).subspan(i * 1920, 1920)),
                       static_cast<std::int64_t>(i) * 20 * ms, static_cast<std::int64_t>(i) * 20 * ms);
    // Starts after encoding and receiving, which may allocate. The 29 renders end at 300 ms,
    // enough to play the 200 ms queued behind a delay of about 100 ms.
    test::CountAllocations allocations;
    for (int i = 1; i < 30; ++i) player.render(i * 480, i * 10 * ms, out);
    EXPECT_EQ(allocations.count(), 0u);
}

TEST(AutomaticGain, RisesSlowlyFallsFastAndNeverClips) {
    {
        AutomaticGain g;
        auto quiet = constant(480, 0.01f);
        g.process(quiet);
        // The gain starts at 2 and moves 4% of the way to its upper limit of 12, giving 2.4, which
        // already applies to this same block.
        EXPECT_FLOAT_EQ(g.gain(), 2 + (12 - 2) * 0.04f);
        EXPECT_FLOAT_EQ(quiet[0], 0.01f * g.gain());
    }
    {
        AutomaticGain g;
        auto loud = constant(480, 0.5f);
        g.process(loud);
        // Downward it goes half of the way from 2 to 1 in a single block, so a sudden loud voice
        // is tamed quickly.
        EXPECT_FLOAT_EQ(g.gain(), 1.5f);
    }
    {
        AutomaticGain g;
        auto floor = constant(480, 0.002f);
        g.process(floor);
        // A level of 0.002 leaves the gain alone, so background noise isn't pumped up in pauses.
        // An empty block changes nothing either: the output level is still that of 0.002 times 2.
        EXPECT_EQ(g.gain(), 2);
        std::vector<float> none;
        g.process(none);
        EXPECT_EQ(g.gain(), 2);
        EXPECT_NEAR(g.outputLevel(), 20 * std::log10(0.004), 1e-3);
    }
    {
        AutomaticGain g;
        for (int i = 0; i < 80; ++i) {
            auto loud = constant(480, 0.5f);
            g.process(loud);
        }
        ASSERT_EQ(g.gain(), 1);
        std::vector<float> peak{1.0f, -1.0f};
        g.process(peak);
        // With the gain at 1, a sample beyond 0.8 is bent by tanh instead of cut off: 1.0 becomes
        // about 0.952, and -1.0 its mirror image.
        EXPECT_FLOAT_EQ(peak[0], 0.8f + 0.2f * std::tanh(1.0f));
        EXPECT_FLOAT_EQ(peak[1], -(0.8f + 0.2f * std::tanh(1.0f)));
        EXPECT_LT(peak[0], 1);
    }
}

}  // namespace
}  // namespace orvo
