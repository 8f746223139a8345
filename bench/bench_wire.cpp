// The message envelope's cost against the physical limit of the same run: a 1 MiB
// video frame encoded and decoded against memcpy of 1 MiB (into a buffer that
// exists, and into a freshly allocated one, which is what a one-copy writer pays),
// and a typical input event written and read.
#include <benchmark/benchmark.h>

#include <cstring>

#include "protocol/wire/input_event.h"
#include "protocol/wire/message.h"
#include "protocol/wire/video_frame.h"

using namespace orvo;

namespace {

constexpr std::size_t frameBytes = 1 << 20;

// Sizes the sample data so that the frame's parts add up to frameBytes: headerSize, one more byte,
// and two bytes plus the content for each parameter set. Besides headerSize that takes off 1 + 26
// + 10 = 37 bytes. A change to the parameter sets has to be repeated in the subtraction.
VideoFrame mebibyteFrame() {
    VideoFrame f;
    f.isKeyFrame = true;
    f.codec = VideoCodec::h264;
    f.stream = 1;
    f.number = 1000;
    f.captureTime = 123'456'789;
    f.encodeMicros = 2500;
    f.width = 2732;
    f.height = 2048;
    f.parameterSets = {Bytes(24, 0x67), Bytes(8, 0x68)};
    const std::size_t sample = frameBytes - VideoFrame::headerSize - 1 - (2 + 24) - (2 + 8);
    f.sampleData.resize(sample);
    // The cast keeps the low byte, so i = 2 gives 262 - 256 = 6. As 131 is odd, the pattern runs
    // through all 256 byte values before it repeats.
    for (std::size_t i = 0; i < sample; ++i) f.sampleData[i] = static_cast<std::uint8_t>(i * 131);
    return f;
}

void BM_MemcpyIntoExistingBuffer(benchmark::State& state) {
    const Bytes src(frameBytes, 0x5A);
    Bytes dst(frameBytes);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), frameBytes);
        benchmark::DoNotOptimize(dst.data());
        // Makes the compiler assume the copied bytes are read, so it cannot drop the memcpy.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frameBytes));
}

// Allocation and release of the buffer fall inside the loop and are timed with the copy.
void BM_CopyIntoNewBuffer(benchmark::State& state) {
    const Bytes src(frameBytes, 0x5A);
    for (auto _ : state) {
        Bytes dst(src);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frameBytes));
}

// The message is built before the loop, so only encoding and the output buffer's lifetime are
// timed. The rate counts frameBytes, as in the copies, which keeps the figures comparable.
void BM_EncodeVideoMessage(benchmark::State& state) {
    const Message message(mebibyteFrame());
    for (auto _ : state) {
        Bytes bytes = message.encoded();
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frameBytes));
}

// Decodes the same bytes each time; the rate counts the whole encoded message.
void BM_DecodeVideoMessage(benchmark::State& state) {
    const Bytes bytes = Message(mebibyteFrame()).encoded();
    for (auto _ : state) {
        Message message = Message::decode(bytes);
        benchmark::DoNotOptimize(message.video());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

InputEvent typicalInput() { return InputEvent::pointerMove(0.4213, 0.77781); }

// Sets no byte count, so the result is time per message.
void BM_EncodeInputMessage(benchmark::State& state) {
    const Message message(typicalInput());
    for (auto _ : state) {
        Bytes bytes = message.encoded();
        benchmark::DoNotOptimize(bytes.data());
    }
}

void BM_DecodeInputMessage(benchmark::State& state) {
    const Bytes bytes = Message(typicalInput()).encoded();
    for (auto _ : state) {
        Message message = Message::decode(bytes);
        benchmark::DoNotOptimize(message.input());
    }
}

}  // namespace

BENCHMARK(BM_MemcpyIntoExistingBuffer);
BENCHMARK(BM_CopyIntoNewBuffer);
BENCHMARK(BM_EncodeVideoMessage);
BENCHMARK(BM_DecodeVideoMessage);
BENCHMARK(BM_EncodeInputMessage);
BENCHMARK(BM_DecodeInputMessage);
