#pragma once
// The encoder on libavcodec: h264_vaapi or hevc_vaapi where a render node opens, else
// libx264 or libx265 in software, set up for one output per picture with no delay:
// no B-frames, key frames only on request (as IDR), BT.709 limited range.
//
// A new bitrate or frame rate goes to libx264 in place, before the next picture; an
// encoder that cannot take one (libx265, VAAPI) is opened afresh beside the running one,
// which encodes until the new one is ready (its first picture is a key frame) and stays
// when the new one cannot be opened.
//
// Pictures come as BGRA or in the encoder's own YUV format (I420; NV12 for VAAPI).
// Colour conversion (BGRA to the encoder's YUV) and encoding run on the encoder's own
// worker thread, one picture at a time in submission order. The encoder stays alive while
// encodes it received are in flight; its last reference may go inside a completion.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "hostkit/capture/video_encoder.h"

struct AVBufferRef;

namespace orvo {

class LibavVideoEncoder final : public VideoEncoder, public std::enable_shared_from_this<LibavVideoEncoder> {
public:
    struct Options {
        bool tryHardware = true;  // VAAPI first where a render node opens
        int x264Threads = 4;      // automatic threads are slower for one picture at a time
        int conversionThreads = 4;
    };

    // Throws Failure::sessionCreation when neither the low-latency nor the plain set-up opens.
    static std::shared_ptr<LibavVideoEncoder> make(std::int64_t width, std::int64_t height, const Quality& quality,
                                                   Options options);
    static Factory factory(Options options);
    ~LibavVideoEncoder() override;

    VideoCodec codec() const override { return codec_; }
    std::int64_t width() const override { return width_; }
    std::int64_t height() const override { return height_; }
    // The libavcodec encoder in use ("libx264", "hevc_vaapi", ...).
    const std::string& encoderName() const { return encoderName_; }

    void update(const Quality& quality) override;
    void encode(PixelBuffer buffer, std::uint64_t timeNanos, bool forceKeyFrame, Handler handler) override;

private:
    struct Worker {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> jobs;
        bool stopping = false;
    };
    struct Codec;    // one opened libavcodec encoder and what it needs per picture
    struct Opening;  // an encoder being opened beside the running one

    LibavVideoEncoder(std::int64_t width, std::int64_t height, const Quality& quality, Options options);
    // Any thread: reads only what construction fixed. Sets `status` when it gives none.
    std::unique_ptr<Codec> open(const std::string& name, const Quality& quality, bool lowLatency,
                                int& status) const;
    void post(std::function<void()> job);
    bool changesInPlace() const;
    void applyQuality(const Quality& quality);  // worker
    void startOpening();                        // worker
    void takeOpened();                          // worker
    Result encodeNow(const PixelBuffer& buffer, std::uint64_t timeNanos, bool forceKeyFrame,
                     std::uint64_t submitted);  // worker

    const std::int64_t width_;
    const std::int64_t height_;
    const VideoCodec codec_;
    const Options options_;
    // Fixed once construction has opened the first encoder.
    std::string encoderName_;
    bool lowLatency_ = true;
    AVBufferRef* device_ = nullptr;  // VAAPI only
    // Pictures in this format go to the encoder as they are; BGRA ones are converted.
    AVPixelFormat nativeFormat_ = AV_PIX_FMT_YUV420P;

    // Below: after construction, only on the worker thread.
    Quality quality_;  // the newest asked for
    std::unique_ptr<Codec> current_;
    std::shared_ptr<Opening> opening_;
    std::thread opener_;  // touches nothing the worker changes; joined before the encoder goes

    std::shared_ptr<Worker> worker_;
    std::thread thread_;
};

}  // namespace orvo
