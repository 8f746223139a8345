// State of one loaded plug-in, shared by its object and IO halves.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "orvo_window_audio/orvo_window_audio.h"

namespace orvo_window_audio {

extern AudioServerPlugInDriverInterface gInterface;
extern AudioServerPlugInDriverInterface* gInterfacePtr;

// Guards gRefCount, the IO running counts and the clock.
extern std::mutex gStateMutex;
extern UInt32 gRefCount;
extern std::atomic<AudioServerPlugInHostRef> gHost;
extern Float64 gTicksPerFrame;
// Written only on the presence thread; read by any thread.
extern std::atomic<bool> gMicPresent;

// IO state. Entry 0 is the microphone device, entry 1 the feed device.
extern std::array<UInt32, 2> gIORunning;
extern UInt64 gAnchorHostTime;
extern UInt64 gTimeStampCount;
extern std::array<Float32, ORVO_RING_FRAMES> gRing;
extern std::atomic<Float64> gWrittenEnd;
extern std::atomic<UInt64> gWrites;
extern std::atomic<Float64> gLastWriteStart;
extern std::atomic<UInt64> gReads;
extern std::atomic<Float64> gLastReadStart;
extern std::atomic<UInt64> gValidFrames;

inline bool isDriver(const void* driver) { return driver == &gInterfacePtr; }

// The host clock: the host's own when it offers one, else CLOCK_MONOTONIC in nanoseconds.
UInt64 hostTime();

// Publishes or withdraws the microphone device on the presence thread; returns at once.
void SetMicPresent(bool present);

OSStatus OrvoWindow_StartIO(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client);
OSStatus OrvoWindow_StopIO(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client);
OSStatus OrvoWindow_GetZeroTimeStamp(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client,
                          Float64* outSampleTime, UInt64* outHostTime, UInt64* outSeed);
OSStatus OrvoWindow_WillDoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client,
                           UInt32 operation, Boolean* outWillDo, Boolean* outWillDoInPlace);
OSStatus OrvoWindow_BeginIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client, UInt32 operation,
                          UInt32 frames, const AudioServerPlugInIOCycleInfo* cycle);
OSStatus OrvoWindow_DoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, AudioObjectID stream, UInt32 client,
                       UInt32 operation, UInt32 frames, const AudioServerPlugInIOCycleInfo* cycle, void* mainBuffer,
                       void* secondaryBuffer);
OSStatus OrvoWindow_EndIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client, UInt32 operation,
                        UInt32 frames, const AudioServerPlugInIOCycleInfo* cycle);

// The status text of "odbg"; the caller releases it.
OrvoStringRef createStatusString();

}  // namespace orvo_window_audio
