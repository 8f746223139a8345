// One IO cycle of the virtual microphone: the feed's write and the microphone's read of
// 512 frames through the plug-in, against copying the same frames twice with memcpy.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "orvo_window_audio/plugin_library.h"

namespace {

constexpr UInt32 kFrames = 512;

// The function-local static loads the plug-in on the first call and keeps it loaded until the
// program exits.
const orvo_window_audio::PlugInLibrary& plugIn() {
    static const orvo_window_audio::PlugInLibrary library(ORVO_WINDOW_AUDIO_PLUGIN);
    return library;
}

void BM_PlugInWriteThenRead(benchmark::State& state) {
    const auto& p = plugIn();
    // Static, so the table's address stays valid after this function returns. The null clock
    // selects CLOCK_MONOTONIC.
    static const AudioServerPlugInHostInterface host{
        [](AudioServerPlugInHostRef, AudioObjectID, UInt32, const AudioObjectPropertyAddress*) -> OSStatus {
            return 0;
        },
        nullptr};
    p->Initialize(p.ref(), &host);
    p->StartIO(p.ref(), kOrvoObjectFeed, 0);
    p->StartIO(p.ref(), kOrvoObjectMicrophone, 0);
    std::vector<Float32> in(kFrames, 0.25f), out(kFrames);
    AudioServerPlugInIOCycleInfo cycle{};
    Float64 t = 0;
    for (auto _ : state) {
        // Write and read use the same sample time, so the microphone asks for the very frames the
        // feed has just delivered.
        cycle.mOutputTime.mSampleTime = t;
        p->DoIOOperation(p.ref(), kOrvoObjectFeed, kOrvoObjectFeedStream, 0, kOrvoIOOperationWriteMix, kFrames, &cycle,
                         in.data(), nullptr);
        cycle.mInputTime.mSampleTime = t;
        p->DoIOOperation(p.ref(), kOrvoObjectMicrophone, kOrvoObjectMicrophoneStream, 0, kOrvoIOOperationReadInput,
                         kFrames, &cycle, out.data(), nullptr);
        benchmark::DoNotOptimize(out.data());
        // Advances by one buffer, giving a gapless time line: 0, 512, 1024.
        t += kFrames;
    }
    p->StopIO(p.ref(), kOrvoObjectMicrophone, 0);
    p->StopIO(p.ref(), kOrvoObjectFeed, 0);
    state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_PlugInWriteThenRead);

// The floor: the same frames into a ring-sized buffer and back out.
void BM_MemcpyWriteThenRead(benchmark::State& state) {
    std::vector<Float32> ring(ORVO_RING_FRAMES), in(kFrames, 0.25f), out(kFrames);
    std::size_t at = 0;
    for (auto _ : state) {
        // The copies are not split at the ring's end, so ORVO_RING_FRAMES has to be a multiple of
        // kFrames.
        std::memcpy(ring.data() + at, in.data(), kFrames * sizeof(Float32));
        // Keeps the compiler from passing the input straight to the output without going through
        // the ring.
        benchmark::ClobberMemory();
        std::memcpy(out.data(), ring.data() + at, kFrames * sizeof(Float32));
        benchmark::DoNotOptimize(out.data());
        at = (at + kFrames) % ORVO_RING_FRAMES;
    }
    // Counts 512 frames per iteration, as the plug-in benchmark does, so the two rates compare
    // directly.
    state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_MemcpyWriteThenRead);

}  // namespace
