// The plug-in's shared clock, IO starts and stops, the ring from the feed to the
// microphone, and the publishing of the microphone device.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>
#include <thread>

#include "support/plugin_host.h"

namespace orvo::test {
namespace {

// Drives the plug-in through a PluginHost and checks what it answers about time, running IO,
// buffered audio and its device list. Most tests set the host clock or start IO first, then write
// through the feed, read through the microphone and compare samples or fields of the status text.
// Samples carry their own frame number, so a frame taken from the wrong place shows up as a wrong
// value. Starts and stops change shared state in the plug-in: a start with nothing running resets
// the clock and clears the ring, so the order of calls inside a test matters.
constexpr auto kChangeLimit = std::chrono::seconds(20);
// The status that startIO and stopIO give for an id that is not one of the two devices.
constexpr OSStatus kBadObject = ORVO_FOURCC('!', 'o', 'b', 'j');
// Host ticks (nanoseconds) of one clock period of 16384 frames at 48 kHz, truncated.
constexpr UInt64 kPeriodTicks = 341333333;

// A value that tells its sample time apart from every other (exact in Float32 here).
Float32 sampleAt(std::int64_t t) { return Float32(t) + 0.5f; }

// Frame t becomes t + 0.5, which is never zero for a whole t, so a real sample cannot be mistaken
// for silence, even at frame 0 or at negative times.
std::vector<Float32> samplesFrom(std::int64_t t0, std::size_t n) {
    std::vector<Float32> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = sampleAt(t0 + std::int64_t(i));
    return v;
}

// Writes the frames from `from` up to but not including `to` in consecutive cycles, as a device
// would. From 0 to 66048 with the default cycle that is 129 writes of 512 frames.
void writeRun(const PluginHost& host, std::int64_t from, std::int64_t to, std::size_t cycle = 512) {
    for (std::int64_t t = from; t < to; t += std::int64_t(cycle)) {
        // The last cycle is cut to what is left, so the written end lands exactly on `to`.
        const auto n = std::size_t(std::min<std::int64_t>(std::int64_t(cycle), to - t));
        host.write(Float64(t), samplesFrom(t, n));
    }
}

// The buffer starts at -1, which is neither silence nor a value of sampleAt, so a frame the driver
// leaves alone fails the comparison.
std::vector<Float32> readAt(const PluginHost& host, Float64 t0, std::size_t n) {
    std::vector<Float32> v(n, -1.0f);
    host.read(t0, v);
    return v;
}

// Starts from 99 so that a failed property call, whose status is not checked here, cannot pass for
// an answer of 0 or 1.
UInt32 isRunning(const PluginHost& host, AudioObjectID device) {
    UInt32 running = 99, size = 0;
    host.get(device, {ORVO_FOURCC('g', 'o', 'i', 'n'), kOrvoScopeGlobal, 0}, &running, sizeof running, &size);
    return running;
}

// Stamps advance by whole periods from the anchor. The last steps show two rules: the fraction of
// a tick is carried, because 1000 truncated periods would end 333 ticks early at 341,333,333,000,
// and a stamp never moves back when the host time does.
TEST(PlugInClock, ZeroTimeStampsFollowTheHostClockInWholePeriods) {
    PluginHost host;
    const UInt64 anchor = 5'000'000'000;
    host.setHostTime(anchor);
    ASSERT_EQ(host.startIO(kOrvoObjectFeed), 0);
    const struct {
        const char* what;
        UInt64 now;
        Float64 sampleTime;
        UInt64 hostTime;
    } steps[] = {
        {"at the anchor", anchor, 0, anchor},
        {"a tick before the first period ends", anchor + kPeriodTicks - 1, 0, anchor},
        {"one period later", anchor + kPeriodTicks, 16384, anchor + kPeriodTicks},
        {"half a period more", anchor + kPeriodTicks + kPeriodTicks / 2, 16384, anchor + kPeriodTicks},
        // 1000 periods are 341,333,333,333.3 ticks: the stamp jumps straight there.
        {"after a long pause", anchor + 341'333'333'333 + 7, 16384000, anchor + 341'333'333'333},
        {"a clock read that lags", anchor + 10, 16384000, anchor + 341'333'333'333},
    };
    // The steps run in order on one clock. The lagging read expects the stamp of the long pause
    // only because that step came just before it.
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        host.setHostTime(step.now);
        const auto stamp = host.zeroTimeStamp();
        EXPECT_EQ(stamp.sampleTime, step.sampleTime);
        EXPECT_EQ(stamp.hostTime, step.hostTime);
        // The seed stays 1 through period changes and long jumps alike.
        EXPECT_EQ(stamp.seed, 1u);
    }
    // Both devices share the one clock.
    Float64 sampleTime = 0;
    UInt64 hostTime = 0, seed = 0;
    // Goes through the driver table to name the microphone, since the helper takes no device. The
    // host time is still the lagging one, and the answer still is 1000 periods.
    ASSERT_EQ(host->GetZeroTimeStamp(host.driver(), kOrvoObjectMicrophone, 0, &sampleTime, &hostTime, &seed), 0);
    EXPECT_EQ(sampleTime, 16384000);
}

TEST(PlugInClock, RestartsFromTheHostTimeOfTheFirstStart) {
    PluginHost host;
    host.setHostTime(1'000'000'000);
    ASSERT_EQ(host.startIO(kOrvoObjectMicrophone), 0);
    // Three periods are exactly 1,024,000,000 ticks, while three truncated ones give
    // 1,023,999,999. The extra 5 ticks put the time 4 ticks past the boundary, so the third period
    // has surely ended.
    host.setHostTime(1'000'000'000 + 3 * kPeriodTicks + 5);
    EXPECT_EQ(host.zeroTimeStamp().sampleTime, 3 * 16384);
    // The feed joining a running clock keeps it.
    ASSERT_EQ(host.startIO(kOrvoObjectFeed), 0);
    // Had the feed's start set a new anchor, the sample time would be back at 0 here.
    EXPECT_EQ(host.zeroTimeStamp().sampleTime, 3 * 16384);
    ASSERT_EQ(host.stopIO(kOrvoObjectFeed), 0);
    ASSERT_EQ(host.stopIO(kOrvoObjectMicrophone), 0);
    // Stopped: the clock keeps its count until the next start from nothing running.
    EXPECT_EQ(host.zeroTimeStamp().sampleTime, 3 * 16384);
    // Far beyond the old anchor, so a clock that went on from the first run would give a large
    // sample time instead of 0.
    const UInt64 again = 90'000'000'000;
    host.setHostTime(again);
    ASSERT_EQ(host.startIO(kOrvoObjectFeed), 0);
    const auto stamp = host.zeroTimeStamp();
    EXPECT_EQ(stamp.sampleTime, 0);
    EXPECT_EQ(stamp.hostTime, again);
}

// IO may be started and stopped on a driver that was never initialized. It then reports sample
// time 0 and the usual seed instead of failing.
TEST(PlugInClock, StandsStillBeforeInitialize) {
    PluginHost host(/*initialize=*/false);
    ASSERT_EQ(host.startIO(kOrvoObjectMicrophone), 0);
    const auto stamp = host.zeroTimeStamp();
    EXPECT_EQ(stamp.sampleTime, 0);
    EXPECT_EQ(stamp.seed, 1u);
    ASSERT_EQ(host.stopIO(kOrvoObjectMicrophone), 0);
}

TEST(PlugInIO, StartAndStopCountPerDevice) {
    PluginHost host;
    // Ids 1, 3 and 5 are real objects, the plug-in and the two streams, but not devices. Ids 0 and
    // 6 do not exist. They all get the same status.
    for (AudioObjectID bad : {0u, 1u, 3u, 5u, 6u}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(host.startIO(bad), kBadObject);
        EXPECT_EQ(host.stopIO(bad), kBadObject);
    }
    // The first 21 characters hold both counts with their trailing space, which leaves out the
    // clock and ring fields behind them.
    EXPECT_EQ(host.status().substr(0, 21), "running mic=0 feed=0 ");
    // Stopping below zero leaves the count at zero.
    EXPECT_EQ(host.stopIO(kOrvoObjectMicrophone), 0);
    EXPECT_EQ(isRunning(host, kOrvoObjectMicrophone), 0u);
    // Two starts after the surplus stop must give a count of 2. Had that stop taken the count to
    // -1, the status would show mic=1.
    EXPECT_EQ(host.startIO(kOrvoObjectMicrophone), 0);
    EXPECT_EQ(host.startIO(kOrvoObjectMicrophone), 0);
    EXPECT_EQ(isRunning(host, kOrvoObjectMicrophone), 1u);
    EXPECT_EQ(isRunning(host, kOrvoObjectFeed), 0u);
    EXPECT_EQ(host.status().substr(0, 21), "running mic=2 feed=0 ");
    EXPECT_EQ(host.stopIO(kOrvoObjectMicrophone), 0);
    // One of two starts is still open, so the device runs until the second stop.
    EXPECT_EQ(isRunning(host, kOrvoObjectMicrophone), 1u);
    EXPECT_EQ(host.stopIO(kOrvoObjectMicrophone), 0);
    EXPECT_EQ(isRunning(host, kOrvoObjectMicrophone), 0u);
}

TEST(PlugInIO, WillDoOnlyTheFeedsWriteAndTheMicrophonesRead) {
    PluginHost host;
    const struct {
        AudioObjectID device;
        UInt32 operation;
        bool willDo;
    } rows[] = {
        {kOrvoObjectFeed, kOrvoIOOperationWriteMix, true},       {kOrvoObjectMicrophone, kOrvoIOOperationReadInput, true},
        {kOrvoObjectFeed, kOrvoIOOperationReadInput, false},     {kOrvoObjectMicrophone, kOrvoIOOperationWriteMix, false},
        {kOrvoObjectFeed, ORVO_FOURCC('c', 'y', 'c', 'l'), false}, {kOrvoObjectPlugIn, kOrvoIOOperationWriteMix, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.device) + "/" + std::to_string(row.operation));
        // Preset to 7, so an output the driver does not write matches neither true nor false.
        Boolean willDo = 7, inPlace = 7;
        // The call succeeds for a refused operation too, and even for the plug-in object. The
        // refusal is told in willDo alone.
        EXPECT_EQ(host->WillDoIOOperation(host.driver(), row.device, 0, row.operation, &willDo, &inPlace), 0);
        EXPECT_EQ(willDo, row.willDo);
        EXPECT_EQ(inPlace, 1);
        // Both outputs are optional.
        EXPECT_EQ(host->WillDoIOOperation(host.driver(), row.device, 0, row.operation, nullptr, nullptr), 0);
    }
    AudioServerPlugInIOCycleInfo cycle{};
    Float32 frame = 1;
    EXPECT_EQ(host->BeginIOOperation(host.driver(), kOrvoObjectFeed, 0, kOrvoIOOperationWriteMix, 1, &cycle), 0);
    EXPECT_EQ(host->EndIOOperation(host.driver(), kOrvoObjectFeed, 0, kOrvoIOOperationWriteMix, 1, &cycle), 0);
    // Without a cycle or a buffer, or on the wrong stream, nothing happens.
    EXPECT_EQ(host->DoIOOperation(host.driver(), 4, 5, 0, kOrvoIOOperationWriteMix, 1, nullptr, &frame, nullptr), 0);
    EXPECT_EQ(host->DoIOOperation(host.driver(), 4, 5, 0, kOrvoIOOperationWriteMix, 1, &cycle, nullptr, nullptr), 0);
    // Stream 3 belongs to the microphone and stream 5 to the feed, so here and in the next call
    // device and stream do not match. The status is still 0, so the frame and the counters below
    // are what prove that nothing was done.
    EXPECT_EQ(host->DoIOOperation(host.driver(), 4, 3, 0, kOrvoIOOperationWriteMix, 1, &cycle, &frame, nullptr), 0);
    EXPECT_EQ(host->DoIOOperation(host.driver(), 2, 5, 0, kOrvoIOOperationReadInput, 1, &cycle, &frame, nullptr), 0);
    // A read that went ahead would have put silence, 0, in the frame.
    EXPECT_EQ(frame, 1);
    EXPECT_NE(host.status().find(" writes=0 "), std::string::npos);
    EXPECT_NE(host.status().find(" reads=0 "), std::string::npos);
}

// Each case starts from a freshly loaded plug-in with the feed running.
struct RingCase {
    // States the expected outcome and serves as the trace text when a check fails.
    const char* what;
    // Returns void because ASSERT macros leave the function they stand in. A failed assertion ends
    // its own case, and the loop goes on with the next.
    std::function<void(const PluginHost&)> run;
};

// The ring has 65,536 slots, and frame t lives in slot t modulo 65,536. A read takes a frame from
// the ring when its time is not negative, lies before the written end and is at most 65,536 frames
// behind it. Other frames read as zero.
TEST(PlugInRing, EdgeCases) {
    const std::vector<RingCase> cases = {
        {"512 frames read from 1000 with the written end at 1500: 500 valid, 12 zeros",
         [](const PluginHost& host) {
             // Frames 988 to 1499 are written, so a read of 1000 to 1511 finds 500 of them and
             // runs 12 past the end.
             host.write(988, samplesFrom(988, 512));
             auto got = readAt(host, 1000, 512);
             auto want = samplesFrom(1000, 500);
             want.resize(512, 0.0f);
             EXPECT_EQ(got, want);
             EXPECT_NE(host.status().find("validFrames=500"), std::string::npos);
         }},
        {"65,537 frames behind the written end reads zero, 65,536 behind reads the ring",
         [](const PluginHost& host) {
             // The valid window is now 512 to 66047. Slots 0 to 511 were written twice and hold
             // frames 65536 to 66047.
             writeRun(host, 0, 66048);  // slot 511 now holds frame 66047
             EXPECT_EQ(readAt(host, 511, 2), (std::vector<Float32>{0.0f, sampleAt(512)}));
             // These slots are full of newer samples, so the zeros come from the check of the time
             // and not from empty slots.
             EXPECT_EQ(readAt(host, 0, 512), std::vector<Float32>(512, 0.0f));
         }},
        {"a write 36 frames before the ring's end wraps to slots 0 to 475",
         [](const PluginHost& host) {
             // Frames 65500 to 66011: 36 go to the last slots and 476 to the first ones.
             host.write(65500, samplesFrom(65500, 512));
             EXPECT_EQ(readAt(host, 65500, 512), samplesFrom(65500, 512));
             // Slot 476, just past the wrap, is untouched: frame 476 is 65,536 behind the end.
             EXPECT_EQ(readAt(host, 476, 1), std::vector<Float32>{0.0f});
             // Valid counts frames inside the window, not nonzero ones: 512 from the first read
             // plus frame 476, whose slot was never written.
             EXPECT_NE(host.status().find("validFrames=513"), std::string::npos);
         }},
        {"negative times read zero; from 0 on frames come from their own slots",
         [](const PluginHost& host) {
             // The write is accepted and moves the written end to -36 + 512 = 476, though its
             // first 36 frames can never be read back at their own times.
             host.write(-36, samplesFrom(-36, 512));  // slots 65500 to 65535, then 0 to 475
             auto want = std::vector<Float32>(36, 0.0f);
             for (auto v : samplesFrom(0, 476)) want.push_back(v);
             EXPECT_EQ(readAt(host, -36, 512), want);
             EXPECT_NE(host.status().find("writtenEnd=476 "), std::string::npos);
         }},
        {"fractional start times are truncated toward zero",
         [](const PluginHost& host) {
             host.write(100.75, samplesFrom(100, 16));
             // Gives frames 0 and 1 known values for the read at -0.5. Rounding down would start
             // that read at -1 and return 0 and 0.5 instead of 0.5 and 1.5.
             host.write(0, samplesFrom(0, 2));
             EXPECT_EQ(readAt(host, 100.9, 8), samplesFrom(100, 8));
             EXPECT_EQ(readAt(host, -0.5, 2), samplesFrom(0, 2));
         }},
        {"an earlier write does not lower the written end",
         [](const PluginHost& host) {
             host.write(4096, samplesFrom(4096, 512));
             host.write(0, samplesFrom(0, 512));
             // lastWrite follows the latest call, while the written end keeps the maximum, 4096 +
             // 512.
             EXPECT_NE(host.status().find("lastWrite=0 writtenEnd=4608 "), std::string::npos);
             EXPECT_EQ(readAt(host, 256, 256), samplesFrom(256, 256));
         }},
        {"starting the microphone while the feed runs keeps the ring",
         [](const PluginHost& host) {
             host.write(0, samplesFrom(0, 512));
             ASSERT_EQ(host.startIO(kOrvoObjectMicrophone), 0);
             EXPECT_EQ(readAt(host, 0, 512), samplesFrom(0, 512));
         }},
        {"stopping keeps the ring; stopping both and starting again clears it",
         [](const PluginHost& host) {
             ASSERT_EQ(host.startIO(kOrvoObjectMicrophone), 0);
             host.write(0, samplesFrom(0, 512));
             // The microphone still runs, so the later stop is the one that leaves nothing
             // running.
             ASSERT_EQ(host.stopIO(kOrvoObjectFeed), 0);
             EXPECT_EQ(readAt(host, 0, 512), samplesFrom(0, 512));
             ASSERT_EQ(host.stopIO(kOrvoObjectMicrophone), 0);
             EXPECT_EQ(readAt(host, 0, 512), samplesFrom(0, 512));
             ASSERT_EQ(host.startIO(kOrvoObjectFeed), 0);
             EXPECT_NE(host.status().find("writtenEnd=0 "), std::string::npos);
             // Moves the written end to 1001, which puts frames 0 to 511 back inside the window.
             // Without this write they would read zero for lying past the end, whether or not the
             // samples had been cleared.
             host.write(1000, samplesFrom(1000, 1));
             EXPECT_EQ(readAt(host, 0, 512), std::vector<Float32>(512, 0.0f));
         }},
    };
    // A new host per case keeps one case's written end and counters out of the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PluginHost host;
        ASSERT_EQ(host.startIO(kOrvoObjectFeed), 0);
        c.run(host);
    }
}

TEST(PlugInRing, OnlyTheMicrophoneRunningReadsSilence) {
    PluginHost host;
    ASSERT_EQ(host.startIO(kOrvoObjectMicrophone), 0);
    // Nothing has been written, so the read gives silence and no error. The microphone's own start
    // does not put it in the device list either.
    EXPECT_EQ(readAt(host, 0, 512), std::vector<Float32>(512, 0.0f));
    EXPECT_EQ(host.devices(), (std::vector<AudioObjectID>{4}));
}

TEST(PlugInRing, OneSecondOfToneReadsBackBitIdentical) {
    PluginHost host;
    ASSERT_EQ(host.startIO(kOrvoObjectFeed), 0);
    ASSERT_EQ(host.startIO(kOrvoObjectMicrophone), 0);
    std::vector<Float32> tone(48000);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = Float32(0.5 * std::sin(2 * std::numbers::pi * 440.0 * double(i) / 48000.0));
    std::vector<Float32> heard;
    for (std::size_t t = 0; t < tone.size(); t += 512) {
        // 48000 is not a multiple of 512: after 93 full cycles the last one starts at 47616 and
        // has 384 frames.
        const std::size_t n = std::min<std::size_t>(512, tone.size() - t);
        host.write(Float64(t), std::span(tone).subspan(t, n));
        auto got = readAt(host, Float64(t), n);
        heard.insert(heard.end(), got.begin(), got.end());
    }
    ASSERT_EQ(heard.size(), tone.size());
    // Compares bits, which is stricter than comparing floats: 0.0 and -0.0 would count as
    // different.
    EXPECT_EQ(std::memcmp(heard.data(), tone.data(), tone.size() * sizeof(Float32)), 0);
    EXPECT_NE(host.status().find("writes=94 lastWrite=47616 writtenEnd=48000 reads=94 lastRead=47616 "
                                 "validFrames=48000"),
              std::string::npos);
}

// A writer and a reader on threads of their own, as the two devices' IO threads are;
// the sanitizer run under ThreadSanitizer checks that they share only atomics.
TEST(PlugInRing, WriterAndReaderThreads) {
    PluginHost host;
    ASSERT_EQ(host.startIO(kOrvoObjectFeed), 0);
    ASSERT_EQ(host.startIO(kOrvoObjectMicrophone), 0);
    // 204,800 frames go round the ring a little more than three times, so the reader also meets
    // slots that hold frames of an earlier round.
    constexpr std::int64_t kCycles = 400, kFrames = 512;
    std::atomic<std::int64_t> written{0};
    std::thread writer([&] {
        for (std::int64_t c = 0; c < kCycles; ++c) {
            host.write(Float64(c * kFrames), samplesFrom(c * kFrames, kFrames));
            // Stored after the write returns. Paired with the acquire load in the reader, it means
            // that the frames before the loaded end have already been written.
            written.store((c + 1) * kFrames, std::memory_order_release);
        }
    });
    std::size_t wrong = 0;
    std::thread reader([&] {
        std::vector<Float32> frames(kFrames);
        // The end is loaded inside the loop, so the pass that sees the final value still reads and
        // checks its frames.
        for (std::int64_t end = 0; end < kCycles * kFrames;) {
            end = written.load(std::memory_order_acquire);
            // Stays two cycles behind the end: an end of 2048 gives a start of 1024. Until two
            // cycles are written the start is held at 0.
            const std::int64_t t0 = std::max<std::int64_t>(0, end - 2 * kFrames);
            host.read(Float64(t0), frames);
            // A frame is the one written at its time or, racing the writer, an older one or zero.
            for (std::int64_t i = 0; i < kFrames; ++i) {
                const Float32 v = frames[std::size_t(i)];
                // Frames that share a slot differ by a multiple of 65,536 and the halves cancel
                // out, so the remainder is 0 for an older frame of the same slot and not for a
                // frame of another slot.
                if (v != 0.0f && v != sampleAt(t0 + i) && std::fmod(double(sampleAt(t0 + i) - v), 65536.0) != 0.0)
                    ++wrong;
            }
        }
    });
    // Both joins must come before `wrong` is read, since it is a plain counter that the reader
    // thread changes.
    writer.join();
    reader.join();
    EXPECT_EQ(wrong, 0u);
    // With no writer left to race, the last 4096 frames must match exactly, without the allowance
    // for older values.
    EXPECT_EQ(readAt(host, Float64(kCycles * kFrames - 4096), 4096), samplesFrom(kCycles * kFrames - 4096, 4096));
}

TEST(PlugInPresence, FeedStartsAndStopsPublishTheMicrophoneFromThePresenceThread) {
    PluginHost host;
    EXPECT_EQ(host.devices(), (std::vector<AudioObjectID>{4}));
    // Keeps the notification from completing, so the next check can tell whether StartIO waits for
    // it.
    host.holdChanges(true);
    // StartIO returns while the host has not yet been told.
    ASSERT_EQ(host.startIO(kOrvoObjectFeed), 0);
    EXPECT_TRUE(host.waitForChanges(1, std::chrono::milliseconds(0)).empty());
    host.holdChanges(false);
    auto changes = host.waitForChanges(1, kChangeLimit);
    // An ASSERT, because the next line takes the first element.
    ASSERT_EQ(changes.size(), 1u);
    const auto first = changes[0];
    EXPECT_EQ(first.object, AudioObjectID(kOrvoObjectPlugIn));
    ASSERT_EQ(first.addresses.size(), 2u);
    EXPECT_EQ(first.addresses[0].mSelector, ORVO_FOURCC('d', 'e', 'v', '#'));
    EXPECT_EQ(first.addresses[1].mSelector, ORVO_FOURCC('o', 'w', 'n', 'd'));
    for (const auto& a : first.addresses) {
        EXPECT_EQ(a.mScope, ORVO_FOURCC('g', 'l', 'o', 'b'));
        EXPECT_EQ(a.mElement, 0u);
    }
    EXPECT_NE(first.thread, std::this_thread::get_id());
    EXPECT_EQ(first.threadName, "orvo.presence");
    EXPECT_EQ(host.devices(), (std::vector<AudioObjectID>{4, 2}));

    // A second start of the feed and the microphone's own IO change nothing; the
    // feed's last stop withdraws it.
    ASSERT_EQ(host.startIO(kOrvoObjectFeed), 0);
    ASSERT_EQ(host.startIO(kOrvoObjectMicrophone), 0);
    ASSERT_EQ(host.stopIO(kOrvoObjectMicrophone), 0);
    ASSERT_EQ(host.stopIO(kOrvoObjectFeed), 0);
    ASSERT_EQ(host.stopIO(kOrvoObjectFeed), 0);
    // Quick pairs of start and stop. Each must produce its own two changes and not be merged into
    // one or dropped.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(host.startIO(kOrvoObjectFeed), 0);
        ASSERT_EQ(host.stopIO(kOrvoObjectFeed), 0);
    }
    // A stop below zero withdraws what is already withdrawn: nothing.
    ASSERT_EQ(host.stopIO(kOrvoObjectFeed), 0);
    ASSERT_EQ(host.startIO(kOrvoObjectFeed), 0);
    // Seven in all: the first start, the last stop after the doubled start, four from the two
    // pairs, and this final start.
    changes = host.waitForChanges(7, kChangeLimit);
    ASSERT_EQ(changes.size(), 7u);
    const std::vector<std::vector<AudioObjectID>> lists = {{4, 2}, {4}, {4, 2}, {4}, {4, 2}, {4}, {4, 2}};
    for (std::size_t i = 0; i < changes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(changes[i].devices, lists[i]);
        EXPECT_EQ(changes[i].thread, first.thread);
    }
    // A zero limit looks at what has arrived so far, so this confirms the count without waiting
    // for an eighth change.
    EXPECT_EQ(host.waitForChanges(8, std::chrono::milliseconds(0)).size(), 7u);
}

}  // namespace
}  // namespace orvo::test
