// Opus coding against real time, and how long the system's sound takes from capture to a
// packet, against the sound server's fragment time.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio/audio_codec.h"
#include "hostkit/audio/system_audio_capture.h"
#include "platform/linux/pulse_sound_server.h"
#include "support/sound_server_fixture.h"
#include "support/tone.h"

namespace orvo {
namespace {

constexpr double blockSeconds = 0.020;

// Seconds of audio coded per second of work: above 1 is faster than real time.
void realTime(benchmark::State& state) {
    state.counters["timesRealTime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * blockSeconds, benchmark::Counter::kIsRate);
}

void BM_OpusEncodeStereo128k(benchmark::State& state) {
    OpusEncoder encoder(2, 128'000);
    const auto tone = test::sine(1000, 960 * 50, 2);
    std::size_t i = 0;
    for (auto _ : state) {
        auto packet = encoder.encode(std::span<const float>(tone).subspan((i++ % 50) * 1920, 1920));
        benchmark::DoNotOptimize(packet);
    }
    realTime(state);
}
BENCHMARK(BM_OpusEncodeStereo128k);

void decode(benchmark::State& state, int channels, std::int32_t bitrate) {
    OpusEncoder encoder(channels, bitrate);
    OpusDecoder decoder(channels);
    const auto block = static_cast<std::size_t>(960 * channels);
    const auto tone = test::sine(1000, 960 * 50, channels);
    std::vector<Bytes> packets;
    for (std::size_t p = 0; p < 50; ++p) packets.push_back(encoder.encode(std::span<const float>(tone).subspan(p * block, block)));
    std::vector<float> out(block);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(decoder.decode(packets[i++ % 50], out));
    }
    realTime(state);
}

void BM_OpusDecodeStereo128k(benchmark::State& state) { decode(state, 2, 128'000); }
BENCHMARK(BM_OpusDecodeStereo128k);
void BM_OpusDecodeMono64k(benchmark::State& state) { decode(state, 1, 64'000); }
BENCHMARK(BM_OpusDecodeMono64k);

// From the capture time of a block's first frame to its packet, on a private PulseAudio
// playing a tone, for 250 packets (5 s). The block waits at least one 20 ms fragment.
void BM_CaptureToPacket(benchmark::State& state) {
    test::SoundServerDaemon daemon;
    test::TonePlayer tone(daemon.address(), "speakers", 1000);
    WorkerPool pool{2};
    auto server = std::make_shared<platform::PulseSoundServer>(daemon.address());
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<double> latencies;
    auto capture = SystemAudioCapture::make(server, pool.executor(), [&](AudioPacket p) {
        const auto now = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
        std::lock_guard lock(mutex);
        latencies.push_back(static_cast<double>(now - p.captureTime) / 1e6);
        changed.notify_all();
    });
    for (auto _ : state) {
        capture->start();
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return latencies.size() >= 260; });
    }
    capture->stop();
    std::vector<double> steady(latencies.begin() + std::min<std::size_t>(10, latencies.size()), latencies.end());
    std::sort(steady.begin(), steady.end());
    if (steady.empty()) {
        state.SkipWithError("no packets");
        return;
    }
    const double fragmentMs = blockSeconds * 1000;
    const double p50 = steady[steady.size() / 2], p99 = steady[steady.size() * 99 / 100];
    state.counters["p50_ms"] = p50;
    state.counters["p99_ms"] = p99;
    state.counters["p50_per_fragment"] = p50 / fragmentMs;
    state.counters["p99_per_fragment"] = p99 / fragmentMs;
}
BENCHMARK(BM_CaptureToPacket)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvo
