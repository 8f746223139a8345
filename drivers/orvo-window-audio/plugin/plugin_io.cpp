// The shared clock of both devices, starting and stopping IO, and the ring that carries
// what is played into the feed device to the microphone device.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "plugin_state.h"

namespace orvo_window_audio {

// Keeps one clock for both devices and moves audio from the feed to the microphone through a ring
// indexed by sample time. StartIO on an idle pair resets the clock and the ring, and
// GetZeroTimeStamp then derives whole periods from the anchor set there. DoIOOperation sends the
// feed's mix to writeRing and the microphone's input request to readRing, which meet in gRing and
// gWrittenEnd. The run counts, the anchor and the period count are guarded by gStateMutex;
// DoIOOperation takes no lock.
std::array<UInt32, 2> gIORunning{0, 0};
UInt64 gAnchorHostTime = 0;
UInt64 gTimeStampCount = 0;
// Slots are reached through std::atomic_ref: the feed's and the microphone's IO threads
// share them without a lock.
alignas(std::atomic_ref<Float32>::required_alignment) std::array<Float32, ORVO_RING_FRAMES> gRing{};
// One past the highest frame written. It only grows until a StartIO on an idle pair puts it back
// to 0, and readRing measures a frame's age against it.
std::atomic<Float64> gWrittenEnd{0};
std::atomic<UInt64> gWrites{0};
std::atomic<Float64> gLastWriteStart{0};
std::atomic<UInt64> gReads{0};
std::atomic<Float64> gLastReadStart{0};
// Frames readRing took from the ring; those it filled with silence are not counted.
std::atomic<UInt64> gValidFrames{0};

namespace {

constexpr std::uint64_t kSlotMask = ORVO_RING_FRAMES - 1;
static_assert((ORVO_RING_FRAMES & kSlotMask) == 0, "the ring wraps by masking");

// Sample times outside this range cannot be whole frame numbers of a running clock; they
// are not turned into integers at all.
constexpr Float64 kSampleTimeLimit = 4611686018427387904.0;  // 2^62

// Tested before a conversion to int64_t, because converting NaN, infinity or an out-of-range value
// is undefined behaviour.
bool usableSampleTime(Float64 t) { return std::isfinite(t) && std::fabs(t) < kSampleTimeLimit; }

// The slot of sample time t: its low 16 bits (two's complement for negative times).
std::atomic_ref<Float32> slot(std::int64_t t) { return std::atomic_ref<Float32>(gRing[std::uint64_t(t) & kSlotMask]); }

// Index into gIORunning, or -1 for an object that is not a device.
int deviceIndex(AudioObjectID device) {
    if (device == kOrvoObjectMicrophone) return 0;
    if (device == kOrvoObjectFeed) return 1;
    return -1;
}

// Host time at the start of clock period k; the caller holds gStateMutex.
UInt64 periodStart(UInt64 k) {
    const Float64 ticksPerPeriod = gTicksPerFrame * ORVO_ZERO_TIMESTAMP_PERIOD;
    // Multiplying from the anchor keeps rounding from adding up. At 341333333.33 ticks a period,
    // period 4 starts 1365333333 ticks after the anchor; four truncated periods would give
    // 1365333332.
    return gAnchorHostTime + UInt64(Float64(k) * ticksPerPeriod);
}

// Stores each sample at the slot of its own sample time, so the reader finds it by time alone.
// With an unusable time the counters still move, but the ring and gWrittenEnd stay as they were.
void writeRing(const AudioServerPlugInIOCycleInfo& cycle, UInt32 frames, const Float32* samples) {
    const Float64 s = cycle.mOutputTime.mSampleTime;
    if (usableSampleTime(s)) {
        const std::int64_t first = std::int64_t(s);
        for (UInt32 i = 0; i < frames; ++i) slot(first + i).store(samples[i], std::memory_order_relaxed);
    }
    gWrites.fetch_add(1, std::memory_order_relaxed);
    gLastWriteStart.store(s, std::memory_order_relaxed);
    // The feed device's IO is the only writer.
    if (usableSampleTime(s) && s + frames > gWrittenEnd.load(std::memory_order_relaxed))
        gWrittenEnd.store(s + frames, std::memory_order_relaxed);
}

// Fills the whole buffer in every case: a frame the ring cannot supply becomes silence.
void readRing(const AudioServerPlugInIOCycleInfo& cycle, UInt32 frames, Float32* samples) {
    const Float64 t0 = cycle.mInputTime.mSampleTime;
    // One look at the written end keeps the validity rule consistent within this read.
    const Float64 end = gWrittenEnd.load(std::memory_order_relaxed);
    gReads.fetch_add(1, std::memory_order_relaxed);
    gLastReadStart.store(t0, std::memory_order_relaxed);
    UInt64 valid = 0;
    if (!usableSampleTime(t0)) {
        for (UInt32 i = 0; i < frames; ++i) samples[i] = 0.0f;
    } else {
        const std::int64_t first = std::int64_t(t0);
        for (UInt32 i = 0; i < frames; ++i) {
            const std::int64_t t = first + i;
            const Float64 time = Float64(t);
            // A frame is valid if it is not negative, lies before the written end and is at most
            // one ring length behind it. With end = 70000, frames 4464 to 69999 pass; 4463 fails,
            // since its slot is also that of frame 69999.
            if (t >= 0 && time < end && end - time <= ORVO_RING_FRAMES) {
                samples[i] = slot(t).load(std::memory_order_relaxed);
                ++valid;
            } else {
                samples[i] = 0.0f;
            }
        }
    }
    gValidFrames.fetch_add(valid, std::memory_order_relaxed);
}

}  // namespace

OSStatus OrvoWindow_StartIO(AudioServerPlugInDriverRef, AudioObjectID device, UInt32) {
    const int index = deviceIndex(device);
    if (index < 0) return kOrvoBadObjectError;
    UInt32 feedRunning;
    {
        std::lock_guard lock(gStateMutex);
        // Only a start on an idle pair resets, because a device that joins later must keep the
        // timeline the other already uses. Zeroing gWrittenEnd makes frames of the last run
        // invalid for the new one.
        if (gIORunning[0] == 0 && gIORunning[1] == 0) {
            gTimeStampCount = 0;
            gAnchorHostTime = hostTime();
            gWrittenEnd.exchange(0);
            for (auto& sample : gRing) std::atomic_ref<Float32>(sample).store(0.0f, std::memory_order_relaxed);
        }
        ++gIORunning[index];
        feedRunning = gIORunning[1];
    }
    // A second feed start brings the count to 2 and announces nothing. The call is made after
    // gStateMutex is released.
    if (device == kOrvoObjectFeed && feedRunning == 1) SetMicPresent(true);
    return kOrvoNoError;
}

OSStatus OrvoWindow_StopIO(AudioServerPlugInDriverRef, AudioObjectID device, UInt32) {
    const int index = deviceIndex(device);
    if (index < 0) return kOrvoBadObjectError;
    UInt32 feedRunning;
    {
        std::lock_guard lock(gStateMutex);
        // A stop without a start leaves 0 instead of wrapping the unsigned count.
        if (gIORunning[index] > 0) --gIORunning[index];
        feedRunning = gIORunning[1];
    }
    if (device == kOrvoObjectFeed && feedRunning == 0) SetMicPresent(false);
    return kOrvoNoError;
}

OSStatus OrvoWindow_GetZeroTimeStamp(AudioServerPlugInDriverRef, AudioObjectID, UInt32, Float64* outSampleTime,
                                     UInt64* outHostTime, UInt64* outSeed) {
    // The device argument is unused, so both devices get the same timeline.
    std::lock_guard lock(gStateMutex);
    UInt64 n = gTimeStampCount;
    const UInt64 now = hostTime();
    const Float64 ticksPerPeriod = gTicksPerFrame * ORVO_ZERO_TIMESTAMP_PERIOD;
    // Before Initialize the clock has no period and stands still.
    if (ticksPerPeriod > 0 && now >= periodStart(n + 1)) {
        // Jump straight to the latest whole period, however long the pause was.
        UInt64 k = std::max(n, UInt64(Float64(now - gAnchorHostTime) / ticksPerPeriod));
        while (periodStart(k + 1) <= now) ++k;
        while (k > n && periodStart(k) > now) --k;
        // Example: 1100000000 ticks after the anchor the quotient is 3.22, so k = 3, as period 4
        // is still ahead. The loops above correct floating-point rounding, and k never falls below
        // n, so the count does not step back.
        n = k;
        gTimeStampCount = n;
    }
    if (outSampleTime) *outSampleTime = Float64(n) * ORVO_ZERO_TIMESTAMP_PERIOD;
    if (outHostTime) *outHostTime = periodStart(n);
    if (outSeed) *outSeed = 1;
    return kOrvoNoError;
}

OSStatus OrvoWindow_WillDoIOOperation(AudioServerPlugInDriverRef, AudioObjectID device, UInt32, UInt32 operation,
                                      Boolean* outWillDo, Boolean* outWillDoInPlace) {
    // DoIOOperation acts on the same two pairings, but tells them apart by stream instead of
    // device.
    const bool willDo = (operation == kOrvoIOOperationWriteMix && device == kOrvoObjectFeed) ||
                        (operation == kOrvoIOOperationReadInput && device == kOrvoObjectMicrophone);
    if (outWillDo) *outWillDo = willDo;
    if (outWillDoInPlace) *outWillDoInPlace = true;
    return kOrvoNoError;
}

OSStatus OrvoWindow_BeginIOOperation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, UInt32,
                                     const AudioServerPlugInIOCycleInfo*) {
    return kOrvoNoError;
}

OSStatus OrvoWindow_DoIOOperation(AudioServerPlugInDriverRef, AudioObjectID, AudioObjectID stream, UInt32,
                                  UInt32 operation, UInt32 frames, const AudioServerPlugInIOCycleInfo* cycle,
                                  void* mainBuffer, void*) {
    // Reported as success, with the buffer and the counters untouched.
    if (!cycle || !mainBuffer) return kOrvoNoError;
    if (stream == kOrvoObjectFeedStream && operation == kOrvoIOOperationWriteMix)
        writeRing(*cycle, frames, static_cast<const Float32*>(mainBuffer));
    else if (stream == kOrvoObjectMicrophoneStream && operation == kOrvoIOOperationReadInput)
        readRing(*cycle, frames, static_cast<Float32*>(mainBuffer));
    return kOrvoNoError;
}

OSStatus OrvoWindow_EndIOOperation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, UInt32,
                                   const AudioServerPlugInIOCycleInfo*) {
    return kOrvoNoError;
}

OrvoStringRef createStatusString() {
    UInt32 mic, feed;
    UInt64 periods;
    {
        // These three are copied as one consistent set; the atomics below are loaded one by one
        // and may belong to slightly later moments.
        std::lock_guard lock(gStateMutex);
        mic = gIORunning[0];
        feed = gIORunning[1];
        periods = gTimeStampCount;
    }
    char text[320];
    const int length = std::snprintf(
        text, sizeof text,
        "running mic=%u feed=%u periods=%llu writes=%llu lastWrite=%.0f writtenEnd=%.0f reads=%llu lastRead=%.0f "
        "validFrames=%llu",
        mic, feed, static_cast<unsigned long long>(periods),
        static_cast<unsigned long long>(gWrites.load()), gLastWriteStart.load(), gWrittenEnd.load(),
        static_cast<unsigned long long>(gReads.load()), gLastReadStart.load(),
        static_cast<unsigned long long>(gValidFrames.load()));
    if (length < 0) return OrvoStringCreate("", 0);
    // snprintf returns the full length even when it cut the text, so the length is capped at 319,
    // what fits before the terminator.
    return OrvoStringCreate(text, std::min<std::size_t>(std::size_t(length), sizeof text - 1));
}

}  // namespace orvo_window_audio
