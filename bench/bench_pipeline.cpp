// The stream pipeline's own cost and its pacing, against peers of the same run:
// - bookkeeping per frame (picture in, frame out, acknowledged at once, with an encoder
//   that completes at once) against the time libx264 takes for one 720p frame;
// - the frame rate achieved when every acknowledgement comes 50 ms after its frame,
//   against min(asked frame rate, 4 frames in flight / 50 ms).
#include <benchmark/benchmark.h>

#include <atomic>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "hostkit/capture/encoding_stream_pipeline.h"
#include "hostkit/capture/libav_video_encoder.h"
#include "hostkit/capture/test_pattern_source.h"

using namespace orvo;
using namespace std::chrono_literals;

namespace {

// Shared by the rig's buffers, the capture target, the fake encoder and the libx264 measurement,
// so both sides of the encode ratio use the same picture size.
constexpr int width = 1280, height = 720;

class InstantEncoder final : public VideoEncoder {
public:
    VideoCodec codec() const override { return VideoCodec::h264; }
    std::int64_t width() const override { return ::width; }
    std::int64_t height() const override { return ::height; }
    void update(const Quality&, UpdateFailed) override {}
    void encode(PixelBuffer, std::uint64_t, bool key, Handler handler) override {
        handler(Output{key, {}, Bytes(20'000, 1), 1});
    }
};

// Pictures come from the benchmark itself.
class HandFedSource final : public FrameSource {
public:
    asio::awaitable<void> apply(CaptureTarget, std::int64_t) override { co_return; }
    asio::awaitable<void> stop() override { co_return; }
};

// Joins a real pipeline to the fake source and encoder: a picture passed to onFrame goes in as if
// captured, and the resulting frame comes out through onSend. The callbacks capture this, so a Rig
// must stay at the address where it was built.
struct Rig {
    using OnSend = std::function<void(EncodingStreamPipeline&, const VideoFrame&)>;

    // Blocks until configure has finished, and get() rethrows its failure, because the benchmarks
    // push pictures as soon as the rig exists.
    explicit Rig(OnSend onSend) {
        pipeline = EncodingStreamPipeline::make(
            pool.get_executor(),
            {.send = [this, onSend](VideoFrame f) { onSend(*pipeline, f); },
             .queuedBytes = [] { return std::int64_t(0); },
             .stats = [](HostStats) {},
             .failure = [](std::exception_ptr) {}},
            FrameSourceKind::testPattern,
            [this](FrameSourceKind, FrameSourceCallbacks callbacks) {
                onFrame = std::move(callbacks.onFrame);
                return std::make_shared<HandFedSource>();
            },
            [](std::int64_t, std::int64_t, const Quality&) { return std::make_shared<InstantEncoder>(); },
            StreamPipelineTimings{.refreshDelay = 1h, .statsInterval = 1h});
        Quality q = Quality::balanced;
        q.framesPerSecond = 120;
        asio::co_spawn(pool.get_executor(), pipeline->configure(CaptureTarget{0, {}, width, height}, q),
                       asio::use_future)
            .get();
    }
    // join waits for work still outstanding on the pool, so the rig gives up its pipeline first.
    ~Rig() {
        pipeline.reset();
        pool.join();
    }

    asio::thread_pool pool{4};
    PixelBufferPool buffers{width, height, AV_PIX_FMT_BGRA};
    std::shared_ptr<EncodingStreamPipeline> pipeline;
    std::function<void(Picture)> onFrame;
};

// Encodes one frame at a time and waits for each handler, so frames never overlap and the total
// divided by 30 is a per-frame time. The wait also keeps the promise alive until the handler has
// used it.
double x264MillisPerFrame() {
    PixelBufferPool pool(width, height, AV_PIX_FMT_BGRA);
    auto encoder = LibavVideoEncoder::make(width, height, Quality::balanced, {});
    const int frames = 30;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; i <= frames; ++i) {
        PixelBuffer picture = pool.make();
        TestPatternSource::draw(picture, i);
        std::promise<void> done;
        encoder->encode(picture, std::uint64_t(i) * 16'666'667, i == 1, [&](VideoEncoder::Result) { done.set_value(); });
        done.get_future().wait();
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / frames;
}

void BM_PipelineBookkeeping(benchmark::State& state) {
    // Measured before the rig exists, so the two do not compete for cores.
    const double encodeMillis = x264MillisPerFrame();
    std::atomic<std::uint64_t> sent{0};
    Rig rig([&](EncodingStreamPipeline& p, const VideoFrame& f) {
        // Acknowledge before waking the loop: once the next picture is pushed, this frame no
        // longer counts as in flight.
        p.acknowledge(f.number);
        sent.store(f.number, std::memory_order_release);
        sent.notify_one();
    });
    PixelBuffer buffer = rig.buffers.make();
    std::uint64_t time = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Read before the picture goes in. If the frame went out first and the new number were
        // read here, the wait below would have nothing left to wake it.
        const std::uint64_t before = sent.load(std::memory_order_acquire);
        rig.onFrame(Picture{buffer, ++time});
        sent.wait(before, std::memory_order_acquire);
    }
    const double perFrameMillis =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
        double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["x264_720p_ms"] = encodeMillis;
    // Lower is better here: 0.01 means the bookkeeping costs one percent of an encode.
    state.counters["ratio_vs_encode"] = perFrameMillis / encodeMillis;
}
// Real time, because the benchmark thread sleeps while the pool does the work.
BENCHMARK(BM_PipelineBookkeeping)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_FrameRateWithAcknowledgementsDelayed50ms(benchmark::State& state) {
    const std::int64_t fps = state.range(0);
    const auto delay = 50ms;
    asio::io_context acks;
    // Keeps run() from returning while no acknowledgement is pending, as before the first frame.
    auto work = asio::make_work_guard(acks);
    std::thread ackThread([&] { acks.run(); });
    std::atomic<std::uint64_t> sent{0};
    Rig rig([&](EncodingStreamPipeline& p, const VideoFrame& f) {
        sent.fetch_add(1);
        auto timer = std::make_shared<asio::steady_timer>(acks, delay);
        // The handler holds its own timer alive until it fires, but the pipeline only weakly, so a
        // late acknowledgement cannot prolong the pipeline's life.
        timer->async_wait([timer, weak = p.weak_from_this(), n = f.number](std::error_code) {
            if (auto pipeline = weak.lock()) pipeline->acknowledge(n);
        });
    });
    PixelBuffer buffer = rig.buffers.make();
    const auto length = 2s;
    double achieved = 0;
    for (auto _ : state) {
        const std::uint64_t first = sent.load();
        const auto start = std::chrono::steady_clock::now();
        auto next = start;
        std::uint64_t time = 0;
        while (next - start < length) {
            rig.onFrame(Picture{buffer, ++time + std::uint64_t(state.iterations()) * 1'000'000'000});
            // Stepping from the previous deadline and not from now keeps a late wake-up from
            // lowering the rate. At 120 the step truncates to 8,333,333 ns, so 241 pictures go in.
            next += std::chrono::nanoseconds(1'000'000'000 / fps);
            std::this_thread::sleep_until(next);
        }
        achieved = double(sent.load() - first) / std::chrono::duration<double>(length).count();
    }
    // 4 / 0.05 s is 80, so the run at 60 is limited by its pictures (60) and the run at 120 by its
    // acknowledgements (80).
    const double limit = std::min(double(fps), 4.0 / std::chrono::duration<double>(delay).count());
    state.counters["fps"] = achieved;
    state.counters["limit_fps"] = limit;
    state.counters["ratio_vs_limit"] = achieved / limit;
    work.reset();
    // Drops acknowledgements still waiting on their timers, so the join returns at once. The
    // context is declared before the rig and outlives it, so a frame sent after this can still
    // create its timer.
    acks.stop();
    ackThread.join();
}
BENCHMARK(BM_FrameRateWithAcknowledgementsDelayed50ms)->Arg(60)->Arg(120)->Iterations(1)->UseRealTime();

}  // namespace
