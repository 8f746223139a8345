// Display capture on a real X server (an Xvfb of the benchmark's own, one 1920x1080
// monitor), against its limits and peers measured in the same run:
// - capture-to-send latency at 1080p60 with H.264: from a client's drawing to the encoded
//   frame handed to the connection, p50 and p99 against the 16.7 ms frame interval, with
//   the capture's share (drawing to the copy) and the encoder's;
// - an MIT-SHM GetImage of the whole monitor, and the conversion to I420 with and without
//   scaling, against a memcpy of the same bytes;
// - CPU time per minute on a still screen against the same time idle, and the frames sent
//   meanwhile (its two refreshes, then nothing);
// - the picture rate under continuous damage against the asked rate.
#include <benchmark/benchmark.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "bench_stats.h"
#include "hostkit/capture/encoding_stream_pipeline.h"
#include "hostkit/capture/libav_video_encoder.h"
#include "hostkit/capture/screen_source.h"
#include "hostkit/server/boot_clock.h"
#include "media/colour_conversion.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_screen_capture.h"
#include "support/x11_client.h"
#include "support/xvfb_fixture.h"

namespace {

using namespace orvo;
using bench::percentile;
using namespace std::chrono_literals;

constexpr int width = 1920, height = 1080;
constexpr double intervalMillis = 1000.0 / 60;

// The run's Xvfb; its one automatic monitor covers it.
test::XvfbServer& server() {
    static test::XvfbServer s("1920x1080x24");
    return s;
}

// A client with a full-screen window: noise once, then small squares drawn on command.
class Painter {
public:
    Painter() : c_(xcb_connect(server().display().c_str(), nullptr)) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        root_ = screen->root;
        window_ = xcb_generate_id(c_);
        const std::uint32_t values[] = {1, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, root_, 0, 0, width, height, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        gc_ = xcb_generate_id(c_);
        xcb_create_gc(c_, gc_, window_, 0, nullptr);
        xcb_map_window(c_, window_);
        xcb_flush(c_);
        test::waitUntilMapped(c_, "the painter's window");
        // Desktop-like detail for the encoder: noise, in strips that fit one request.
        std::mt19937 random(7);
        std::vector<std::uint32_t> strip(std::size_t(width) * 32);
        for (int y = 0; y < height; y += 32) {
            for (auto& p : strip) p = random() & 0xffffff;
            const int rows = std::min(32, height - y);
            xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, gc_, width, std::uint16_t(rows), 0, std::int16_t(y),
                          0, 24, std::uint32_t(width * rows * 4), reinterpret_cast<const std::uint8_t*>(strip.data()));
        }
        sync();
        // The pointer away in a corner, out of the pictures' way.
        xcb_warp_pointer(c_, XCB_NONE, root_, 0, 0, 0, 0, width - 1, height - 1);
        sync();
    }
    ~Painter() { xcb_disconnect(c_); }
    void square(int i) {
        const std::uint32_t pixel = (std::uint32_t(i) * 2654435761u) & 0xffffff;
        xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &pixel);
        const xcb_rectangle_t r{std::int16_t((i * 211) % (width - 200)), std::int16_t((i * 97) % (height - 200)), 200,
                                200};
        xcb_poly_fill_rectangle(c_, window_, gc_, 1, &r);
        sync();
    }
    void sync() { platform::ownReply(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
    xcb_connection_t* raw() const { return c_; }
    xcb_window_t root() const { return root_; }

private:
    xcb_connection_t* c_;
    xcb_window_t root_ = 0, window_ = 0;
    xcb_gcontext_t gc_ = 0;
};

std::uint32_t firstMonitor(xcb_connection_t* c, xcb_window_t root) {
    auto reply = platform::ownReply(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root, 1), nullptr));
    auto it = xcb_randr_get_monitors_monitors_iterator(reply.get());
    if (!it.rem) throw std::runtime_error("no monitor");
    return it.data->name;
}

// The program's path: the X11 capture, the pipeline and libx264, frames acknowledged at once.
struct Streaming {
    WorkerPool pool{4};
    std::shared_ptr<platform::X11ScreenCapture> capture = platform::X11ScreenCapture::open({server().display()});
    std::mutex mutex;
    std::condition_variable sent;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> frames;  // capture time, send time
    std::vector<double> encodeMillis;
    std::shared_ptr<StreamPipeline> pipeline;

    explicit Streaming(std::uint32_t display) {
        if (!capture) throw std::runtime_error("no X11 capture");
        auto sources = standardFrameSources(pool.executor(), ScreenSource::factory(capture));
        pipeline = EncodingStreamPipeline::make(
            pool.executor(),
            StreamPipeline::Callbacks{
                .send =
                    [this](VideoFrame f) {
                        const std::uint64_t now = uptimeNanos();
                        std::lock_guard lock(mutex);
                        frames.emplace_back(f.captureTime, now);
                        encodeMillis.push_back(double(f.encodeMicros) / 1000);
                        pipeline->acknowledge(f.number);
                        sent.notify_all();
                    },
                .queuedBytes = [] { return std::int64_t(0); },
                .stats = nullptr,
                .failure = nullptr,
            },
            FrameSourceKind::screen, sources, LibavVideoEncoder::factory({}));
        auto p = pipeline;
        const CaptureTarget target{display, Rect::make(0, 0, width, height), width, height};
        auto body = [p, target]() -> asio::awaitable<void> { co_await p->configure(target, Quality::balanced); };
        asio::co_spawn(pool.executor(), std::move(body), asio::use_future).get();
    }
    ~Streaming() {
        auto p = pipeline;
        auto body = [p]() -> asio::awaitable<void> { co_await p->stop(); };
        asio::co_spawn(pool.executor(), std::move(body), asio::use_future).get();
    }
    // Waits for a frame captured at or after `since`; its capture and send times.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> frameSince(std::uint64_t since,
                                                                      std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mutex);
        std::optional<std::pair<std::uint64_t, std::uint64_t>> at;
        sent.wait_for(lock, limit, [&] {
            for (auto frame : frames)
                if (frame.first >= since) return bool(at = frame);
            return false;
        });
        return at;
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return frames.size();
    }
};

void BM_CaptureToSend1080p60H264(benchmark::State& state) {
    Painter painter;
    Streaming streaming(firstMonitor(painter.raw(), painter.root()));
    std::this_thread::sleep_for(300ms);
    std::vector<double> latencies, captures;
    int i = 0;
    for (auto _ : state) {
        // From just before the drawing: the capture may see its damage before the client's
        // own round trip ends.
        const std::uint64_t drawn = uptimeNanos();
        painter.square(++i);
        const auto at = streaming.frameSince(drawn);
        if (!at) {
            state.SkipWithError("no frame after a change");
            return;
        }
        latencies.push_back(double(at->second - drawn) / 1e6);
        captures.push_back(double(at->first - drawn) / 1e6);
        // Changes at varying phases of the frame interval, never faster than it.
        std::this_thread::sleep_for(std::chrono::microseconds(20'000 + (i * 3'700) % 17'000));
    }
    state.counters["capture_p50_ms"] = percentile(captures, 0.5);
    state.counters["capture_p99_ms"] = percentile(captures, 0.99);
    {
        std::lock_guard lock(streaming.mutex);
        state.counters["encode_p50_ms"] = percentile(streaming.encodeMillis, 0.5);
    }
    state.counters["p50_ms"] = percentile(latencies, 0.5);
    state.counters["p99_ms"] = percentile(latencies, 0.99);
    state.counters["p50_over_interval"] = percentile(latencies, 0.5) / intervalMillis;
    state.counters["p99_over_interval"] = percentile(latencies, 0.99) / intervalMillis;
}
BENCHMARK(BM_CaptureToSend1080p60H264)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ShmGetImage1080p(benchmark::State& state) {
    Painter painter;
    xcb_connection_t* c = xcb_connect(server().display().c_str(), nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    platform::ownReply(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
    const std::size_t size = std::size_t(width) * height * 4;
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    void* pixels = shmat(id, nullptr, 0);
    const xcb_shm_seg_t segment = xcb_generate_id(c);
    xcb_shm_attach(c, segment, std::uint32_t(id), 0);
    platform::ownReply(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    shmctl(id, IPC_RMID, nullptr);
    for (auto _ : state) {
        auto reply = platform::ownReply(xcb_shm_get_image_reply(
            c, xcb_shm_get_image(c, root, 0, 0, width, height, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment, 0), nullptr));
        benchmark::DoNotOptimize(reply.get());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(size));
    shmdt(pixels);
    xcb_disconnect(c);
}
BENCHMARK(BM_ShmGetImage1080p)->UseRealTime();

void BM_Memcpy1080pFrame(benchmark::State& state) {
    const std::vector<std::uint8_t> from(std::size_t(width) * height * 4, 0x5a);
    std::vector<std::uint8_t> to(from.size());
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(from.size()));
}
BENCHMARK(BM_Memcpy1080pFrame)->UseRealTime();

// The capture's conversion: BGR0 of the copy into I420, at the same size (1080p to 1080p)
// and scaled (1080p to 720p); bytes are those of the copy.
void BM_ConvertCapture(benchmark::State& state) {
    const int toW = int(state.range(0)), toH = int(state.range(1));
    PixelBufferPool pool(width, height, AV_PIX_FMT_BGR0), yuv(toW, toH, AV_PIX_FMT_YUV420P);
    PixelBuffer from = pool.make();
    std::mt19937 random(3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width * 4; ++x) from.data()[std::size_t(y) * from.bytesPerRow() + x] = std::uint8_t(random());
    ColourConversion conversion(width, height, AV_PIX_FMT_BGR0, toW, toH, AV_PIX_FMT_YUV420P, 4);
    PixelBuffer to = yuv.make();
    for (auto _ : state) benchmark::DoNotOptimize(conversion.convert(from.frame(), to.writableFrame()));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * width * height * 4);
}
BENCHMARK(BM_ConvertCapture)->Args({1920, 1080})->Args({1280, 720})->UseRealTime();

double processCpuMillis() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1000 + double(ts.tv_nsec) / 1e6;
}

void BM_StillScreenCpuPerMinute(benchmark::State& state) {
    constexpr auto span = 5s;
    Painter painter;
    const std::uint32_t display = firstMonitor(painter.raw(), painter.root());
    for (auto _ : state) {
        const double idleStart = processCpuMillis();
        std::this_thread::sleep_for(span);
        const double idle = processCpuMillis() - idleStart;
        Streaming streaming(display);
        std::this_thread::sleep_for(1s);  // the first picture and its two refreshes
        const std::size_t settled = streaming.count();
        const double start = processCpuMillis();
        std::this_thread::sleep_for(span);
        const double still = processCpuMillis() - start;
        const double perMinute = 60.0 / std::chrono::duration<double>(span).count();
        state.counters["still_cpu_ms_per_min"] = still * perMinute;
        state.counters["idle_cpu_ms_per_min"] = idle * perMinute;
        state.counters["still_over_idle"] = idle > 0 ? still / idle : 0;
        state.counters["frames_before_still"] = double(settled);
        state.counters["frames_while_still"] = double(streaming.count() - settled);
    }
}
BENCHMARK(BM_StillScreenCpuPerMinute)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RateUnderContinuousDamage(benchmark::State& state) {
    const std::int64_t asked = state.range(0);
    Painter painter;
    WorkerPool pool{2};
    auto capture = platform::X11ScreenCapture::open({server().display()});
    std::atomic<std::int64_t> pictures{0};
    auto source = ScreenSource::make(capture, [&](Picture) { ++pictures; }, nullptr);
    const CaptureTarget target{firstMonitor(painter.raw(), painter.root()), Rect::make(0, 0, width, height), width,
                               height};
    auto apply = [source, target, asked]() -> asio::awaitable<void> { co_await source->apply(target, asked); };
    asio::co_spawn(pool.executor(), std::move(apply), asio::use_future).get();
    for (auto _ : state) {
        // Damage about four times as often as the asked rate.
        const auto end = std::chrono::steady_clock::now() + 3s;
        const std::int64_t before = pictures;
        const auto start = std::chrono::steady_clock::now();
        int i = 0;
        while (std::chrono::steady_clock::now() < end) {
            painter.square(++i);
            std::this_thread::sleep_for(std::chrono::microseconds(250'000 / asked));
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double rate = double(pictures - before) / seconds;
        state.counters["pictures_per_s"] = rate;
        state.counters["over_asked"] = rate / double(asked);
    }
    auto stop = [source]() -> asio::awaitable<void> { co_await source->stop(); };
    asio::co_spawn(pool.executor(), std::move(stop), asio::use_future).get();
}
BENCHMARK(BM_RateUnderContinuousDamage)->Arg(30)->Arg(60)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
