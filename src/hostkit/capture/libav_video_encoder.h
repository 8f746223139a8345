#pragma once
// The encoder on libavcodec: h264_vaapi or hevc_vaapi where a render node opens, else
// libx264 or libx265 in software, set up for one output per picture with no delay: no
// B-frames, key frames only on request (as IDR), BT.709 limited range.
//
// A new bitrate or frame rate goes into a running libx264 without a key frame. Encoders
// that cannot take it in place (libx265, whose reconfiguration leaves its rate control as
// it was, and VAAPI) are opened anew beside the old one, which goes on encoding at the old
// quality when the new one cannot be opened; that failure is reported to update's caller.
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

struct AVCodecContext;
struct AVBufferRef;
struct AVPacket;

namespace orvo {

class ColourConversion;
class PixelBufferPool;

class LibavVideoEncoder final : public VideoEncoder, public std::enable_shared_from_this<LibavVideoEncoder> {
public:
    struct Options {
        bool tryHardware = true;  // VAAPI first where a render node opens
        int x264Threads = 4;      // automatic threads are slower for one picture at a time
        int conversionThreads = 4;
        bool reopenOnUpdate = false;  // as an encoder that cannot change in place (tests)
        bool refuseReopen = false;    // every reopen fails (tests)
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

    void update(const Quality& quality, UpdateFailed failed) override;
    void encode(PixelBuffer buffer, std::uint64_t timeNanos, bool forceKeyFrame, Handler handler) override;

private:
    struct Worker {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> jobs;
        bool stopping = false;
    };

    // One opened codec with what it needs beside it.
    struct Session;

    LibavVideoEncoder(std::int64_t width, std::int64_t height, const Quality& quality, Options options);
    // Nothing, with libav's status, when it fails; on any thread.
    std::shared_ptr<Session> open(const std::string& name, bool lowLatency, const Quality& quality,
                                  int& status) const;
    static void setRates(Session& s, const Quality& quality, bool lowLatency);
    void post(std::function<void()> job);
    void applyQuality(const Quality& quality, const UpdateFailed& failed);  // worker
    bool changeInPlace(const Quality& quality);                             // worker
    Result encodeNow(const PixelBuffer& buffer, std::uint64_t timeNanos, bool forceKeyFrame,
                     std::uint64_t submitted);  // worker

    const std::int64_t width_;
    const std::int64_t height_;
    const VideoCodec codec_;
    const Options options_;
    std::string encoderName_;
    bool lowLatency_ = true;
    // Pictures in this format go to the encoder as they are; BGRA ones are converted.
    AVPixelFormat nativeFormat_ = AV_PIX_FMT_YUV420P;

    // Below: after construction, only on the worker thread.
    Quality quality_;
    AVBufferRef* device_ = nullptr;  // VAAPI only
    std::shared_ptr<Session> session_;
    std::uint64_t reopenGeneration_ = 0;  // of the newest reopen asked for

    std::shared_ptr<Worker> worker_;
    std::thread thread_;
};

}  // namespace orvo
