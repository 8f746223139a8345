// The video path's costs against peers measured in the same run:
// - encode time per frame of LibavVideoEncoder (colour conversion included) against the
//   x264 and x265 command-line encoders with the same options on the same frames (I420
//   dumped from the same pictures; the command line's start-up is measured and taken off);
// - BGRA to I420 conversion against a memcpy of the same bytes;
// - the Annex B rewrite against a memcpy of the frame;
// - the gap to the next frame after a bitrate or frame-rate change (and the worst of the
//   ten after it) against an ordinary frame's, with the key frames the change brought.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include <fmt/format.h>

#include "hostkit/capture/annex_b.h"
#include "hostkit/capture/libav_video_encoder.h"
#include "hostkit/capture/test_pattern_source.h"
#include "media/colour_conversion.h"

#include "bench_stats.h"

using namespace orvo;

namespace {

// With BM_Encode's 120 iterations each picture is encoded twice, which is also what the two rounds
// in cliMillisPerFrame write out.
constexpr int patternFrames = 60;

// Each picture keeps its own buffer for as long as the vector lives, so drawing costs nothing
// inside a timed loop. At 1920x1080 BGRA that is 8,294,400 bytes a picture, about 500 MB for all
// 60.
std::vector<PixelBuffer> pattern(PixelBufferPool& pool) {
    std::vector<PixelBuffer> frames;
    for (int i = 1; i <= patternFrames; ++i) {
        frames.push_back(pool.make());
        TestPatternSource::draw(frames.back(), i);
    }
    return frames;
}

// The bitrate here must stay equal to the 15000 kbit/s written into cliCommand, or the two
// encoders are no longer doing the same work.
Quality benchQuality(VideoCodec codec) {
    Quality q = Quality::balanced;  // 15 Mbps
    q.codec = codec;
    return q;
}

// The input is headerless I420, so size and frame rate have to be given as options. Error output
// is discarded, which leaves the exit status as the only sign of failure.
std::string cliCommand(VideoCodec codec, int w, int h, const std::filesystem::path& input, int frames) {
    if (codec == VideoCodec::h264)
        return fmt::format(
            "x264 --quiet --preset superfast --tune zerolatency --threads 4 --keyint infinite --scenecut 0 "
            "--bframes 0 --bitrate 15000 --vbv-maxrate 15000 --vbv-bufsize 1500 --fps 60 --input-res {}x{} "
            "--frames {} -o /dev/null '{}' 2>/dev/null",
            w, h, frames, input.string());
    // For x265 a keyint of -1 means no periodic key frames, the counterpart of x264's "infinite".
    return fmt::format(
        "x265 --log-level error --preset ultrafast --tune zerolatency --frame-threads 1 --keyint -1 --no-scenecut "
        "--bframes 0 --no-open-gop --bitrate 15000 --vbv-maxrate 15000 --vbv-bufsize 1500 --fps 60 "
        "--input-res {}x{} --frames {} -o /dev/null '{}' 2>/dev/null",
        w, h, frames, input.string());
}

// Wall time of the whole shell command, process start included. Any non-zero exit gives -1, a
// missing encoder among them.
double secondsOf(const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Milliseconds per frame of the command-line encoder on the same pictures in I420.
double cliMillisPerFrame(VideoCodec codec, int w, int h, const std::vector<PixelBuffer>& frames) {
    const auto path = std::filesystem::temp_directory_path() / fmt::format("orvo-bench-{}x{}.yuv", w, h);
    {
        ColourConversion conversion(w, h, AV_PIX_FMT_YUV420P, 4);
        PixelBufferPool yuv(w, h, AV_PIX_FMT_YUV420P);
        // The enclosing block ends before the encoder starts, so the stream is flushed and closed
        // by then and the encoder reads a complete file.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        // The second round jumps from picture 60 back to picture 1, just as the modulo in
        // BM_Encode does, so both encoders meet the same change of content.
        for (int round = 0; round < 2; ++round)
            for (const PixelBuffer& f : frames) {
                PixelBuffer y = yuv.make();
                conversion.convert(f.frame(), y.writableFrame());
                for (int plane = 0; plane < 3; ++plane) {
                    // Chroma planes are half as wide and half as high: 640x360 beside a 1280x720
                    // luma plane. Rows are written singly because bytesPerRow may be larger than
                    // the visible width, and padding would shift everything after it.
                    const int pw = plane ? w / 2 : w, ph = plane ? h / 2 : h;
                    for (int r = 0; r < ph; ++r)
                        out.write(reinterpret_cast<const char*>(y.data(plane) + std::size_t(r) * y.bytesPerRow(plane)),
                                  pw);
                }
            }
    }
    const int total = 2 * int(frames.size());
    // A one-frame run costs the start-up plus one frame; subtracting it from the full run leaves
    // the time of total - 1 frames. With 0.050 s for one and 0.645 s for 120, that is 0.595 / 119,
    // or 5 ms a frame.
    const double one = secondsOf(cliCommand(codec, w, h, path, 1));
    const double all = secondsOf(cliCommand(codec, w, h, path, total));
    std::filesystem::remove(path);
    if (one < 0 || all < 0) return -1;
    return (all - one) / (total - 1) * 1000;
}

// Frames go through one at a time: the next is handed over only after the callback for the last,
// so the figure is the full time from picture to output with no overlap between frames.
void BM_Encode(benchmark::State& state) {
    const auto codec = VideoCodec(state.range(0));
    const int w = int(state.range(1)), h = int(state.range(2));
    PixelBufferPool pool(w, h, AV_PIX_FMT_BGRA);
    const std::vector<PixelBuffer> frames = pattern(pool);
    // Runs to its end before the encoder is made and the clock starts, so the two encoders do not
    // compete for the processor.
    const double cli = cliMillisPerFrame(codec, w, h, frames);
    auto encoder = LibavVideoEncoder::make(w, h, benchQuality(codec), {});
    std::uint64_t time = 0;
    std::size_t i = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // A promise can be set only once, so each frame needs a new one. The callback holds it by
        // reference, and the wait below keeps it alive until it has been set.
        std::promise<void> done;
        // Timestamps advance by 1/60 s in nanoseconds, however fast the loop really runs.
        time += 16'666'667;
        const bool first = i == 0;
        encoder->encode(frames[i++ % frames.size()], time, first, [&](VideoEncoder::Result) { done.set_value(); });
        done.get_future().wait();
    }
    const double ours = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
                        double(state.iterations());
    state.counters["ms_per_frame"] = ours;
    state.counters["cli_ms_per_frame"] = cli;
    // A ratio of 0 means the command-line encoder could not be run, as cli is then -1.
    state.counters["ratio_vs_cli"] = cli > 0 ? ours / cli : 0;
    state.SetLabel(codec == VideoCodec::h264 ? "libx264" : "libx265");
}
// Real time is reported because this thread mostly waits, and its own CPU time would leave out
// work the encoder does on other threads.
BENCHMARK(BM_Encode)
    ->Args({int(VideoCodec::h264), 1280, 720})
    ->Args({int(VideoCodec::h264), 1920, 1080})
    ->Args({int(VideoCodec::hevc), 1280, 720})
    ->Args({int(VideoCodec::hevc), 1920, 1080})
    ->Iterations(120)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Args: codec, change (0 bitrate, 1 frame rate).
void BM_QualityChangeGap(benchmark::State& state) {
    const auto codec = VideoCodec(state.range(0));
    const bool frameRate = state.range(1) == 1;
    constexpr int w = 1280, h = 720;
    PixelBufferPool pool(w, h, AV_PIX_FMT_BGRA);
    const std::vector<PixelBuffer> frames = pattern(pool);
    auto encoder = LibavVideoEncoder::make(w, h, benchQuality(codec), {});
    std::uint64_t time = 0;
    std::size_t i = 0;
    // One picture to its output: milliseconds, and whether it was a key frame.
    auto one = [&](bool key) {
        std::promise<bool> done;
        time += 16'666'667;
        const auto start = std::chrono::steady_clock::now();
        encoder->encode(frames[i++ % frames.size()], time, key, [&](VideoEncoder::Result r) {
            const auto* out = std::get_if<VideoEncoder::Output>(&r);
            // A result that holds no Output counts as not being a key frame.
            done.set_value(out && out->isKeyFrame);
        });
        const bool isKey = done.get_future().get();
        return std::pair{std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
                         isKey};
    };
    // The opening key frame is left out of the samples, since it would distort the ordinary frame
    // time.
    one(true);
    std::vector<double> ordinary, next, worst;
    int keys = 0;
    bool high = false;
    for (auto _ : state) {
        // Ten frames at the current settings before each change supply the baseline: 120 samples
        // over 12 iterations.
        for (int k = 0; k < 10; ++k) ordinary.push_back(one(false).first);
        // Flipping each time makes every bitrate update a real change: 15 to 8, then back to 15.
        // Note that `high` selects the lower value of the pair.
        high = !high;
        Quality q = benchQuality(codec);
        if (frameRate)
            q.framesPerSecond = high ? 30 : 60;
        else
            q.bitrateMbps = high ? 8 : 15;
        encoder->update(q, {});
        double most = 0;
        // The first frame after the change is counted in both figures, so the worst of ten is
        // never below the next one.
        for (int k = 0; k < 10; ++k) {
            const auto [ms, key] = one(false);
            if (k == 0) next.push_back(ms);
            most = std::max(most, ms);
            keys += key;
        }
        worst.push_back(most);
    }
    const double base = bench::percentile(ordinary, 0.5);
    state.counters["ordinary_ms"] = base;
    state.counters["next_ratio"] = bench::percentile(next, 0.5) / base;
    state.counters["worst_of_ten_ratio"] = bench::percentile(worst, 0.5) / base;
    // 1 means each change cost a key frame on average, 0 that the encoder took the new settings
    // without any.
    state.counters["key_frames_per_change"] = double(keys) / double(state.iterations());
    state.SetLabel(fmt::format("{} {}", codec == VideoCodec::h264 ? "libx264" : "libx265",
                               frameRate ? "frame rate" : "bitrate"));
}
// Twelve iterations give six changes in each direction.
BENCHMARK(BM_QualityChangeGap)
    ->Args({int(VideoCodec::h264), 0})
    ->Args({int(VideoCodec::h264), 1})
    ->Args({int(VideoCodec::hevc), 0})
    ->Args({int(VideoCodec::hevc), 1})
    ->Iterations(12)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ConvertBGRAToI420(benchmark::State& state) {
    constexpr int w = 1920, h = 1080;
    PixelBufferPool pool(w, h, AV_PIX_FMT_BGRA), yuv(w, h, AV_PIX_FMT_YUV420P);
    PixelBuffer from = pool.make();
    TestPatternSource::draw(from, 1);
    ColourConversion conversion(w, h, AV_PIX_FMT_YUV420P, int(state.range(0)));
    PixelBuffer to = yuv.make();
    for (auto _ : state) benchmark::DoNotOptimize(conversion.convert(from.frame(), to.writableFrame()));
    // Counts the BGRA input, 8,294,400 bytes a pass, and not the smaller I420 output, so the rate
    // compares directly with BM_MemcpyBGRAFrame.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * w * h * 4);
}
BENCHMARK(BM_ConvertBGRAToI420)->Arg(1)->Arg(4)->UseRealTime();  // threads

void BM_MemcpyBGRAFrame(benchmark::State& state) {
    const std::vector<std::uint8_t> from(1920 * 1080 * 4, 0x5a);
    std::vector<std::uint8_t> to(from.size());
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        // Makes the compiler assume the copied bytes are read, so it cannot drop the copy.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(from.size()));
}
BENCHMARK(BM_MemcpyBGRAFrame)->UseRealTime();

// A 1080p key frame from libx264 as Annex B, once per run.
const Bytes& annexBFrame() {
    // Built on the first call and then shared, so the rewrite and its memcpy peer work on
    // identical bytes. Both fetch it before their loops, which keeps the encoding out of the
    // timing.
    static const Bytes frame = [] {
        PixelBufferPool pool(1920, 1080, AV_PIX_FMT_BGRA);
        PixelBuffer picture = pool.make();
        TestPatternSource::draw(picture, 1);
        Quality q = benchQuality(VideoCodec::h264);
        q.bitrateMbps = 80;
        auto encoder = LibavVideoEncoder::make(1920, 1080, q, {});
        std::promise<VideoEncoder::Result> done;
        encoder->encode(picture, 1, true, [&](VideoEncoder::Result r) { done.set_value(std::move(r)); });
        // Throws std::bad_variant_access if the encoder returned anything but an Output.
        auto out = std::get<VideoEncoder::Output>(done.get_future().get());
        Bytes s;
        auto unit = [&](const std::uint8_t* p, std::size_t n) {
            for (std::uint8_t b : {0, 0, 0, 1}) s.push_back(b);
            s.insert(s.end(), p, p + n);
        };
        // Parameter sets come first, since a decoder needs them before the key picture.
        for (const Bytes& set : out.parameterSets) unit(set.data(), set.size());
        // The sample data is a run of units, each behind a four-byte big-endian length, which is
        // replaced here by a start code. The bytes 00 00 01 2C give n = 300, and `at` moves on by
        // 304.
        for (std::size_t at = 0; at + 4 <= out.sampleData.size();) {
            const std::size_t n = (std::size_t(out.sampleData[at]) << 24) | (std::size_t(out.sampleData[at + 1]) << 16) |
                                  (std::size_t(out.sampleData[at + 2]) << 8) | out.sampleData[at + 3];
            unit(out.sampleData.data() + at + 4, n);
            at += 4 + n;
        }
        return s;
    }();
    return frame;
}

void BM_AnnexBRewrite(benchmark::State& state) {
    const Bytes& frame = annexBFrame();
    for (auto _ : state) benchmark::DoNotOptimize(splitAnnexB(frame, VideoCodec::h264));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(frame.size()));
}
BENCHMARK(BM_AnnexBRewrite)->UseRealTime();

void BM_MemcpyEncodedFrame(benchmark::State& state) {
    const Bytes& frame = annexBFrame();
    for (auto _ : state) {
        Bytes copy(frame.size());  // the rewrite allocates its output too
        std::memcpy(copy.data(), frame.data(), frame.size());
        benchmark::DoNotOptimize(copy.data());
    }
    // The same byte count as in BM_AnnexBRewrite, so the two rates can be divided directly.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(frame.size()));
}
BENCHMARK(BM_MemcpyEncodedFrame)->UseRealTime();

}  // namespace
