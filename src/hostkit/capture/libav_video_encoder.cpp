#include "hostkit/capture/libav_video_encoder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

#include "common/log/log.h"
#include "hostkit/capture/annex_b.h"
#include "hostkit/server/boot_clock.h"
#include "media/colour_conversion.h"
#include "media/pixel_buffer.h"

namespace orvo {

namespace {

bool isHardware(const std::string& name) {
    return name.ends_with("_vaapi");
}

// The first render node this process may open.
std::optional<std::string> renderNode() {
    for (int i = 128; i < 136; ++i) {
        const std::string path = fmt::format("/dev/dri/renderD{}", i);
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
    }
    return std::nullopt;
}

// A refused option is noted and the set-up goes on.
void set(void* object, const char* key, const std::string& value) {
    if (const int status = av_opt_set(object, key, value.c_str(), AV_OPT_SEARCH_CHILDREN); status < 0)
        Logger::host().debug("Encoder property {} not applied: {}", key, status);
}

void setInt(void* object, const char* key, std::int64_t value) {
    if (const int status = av_opt_set_int(object, key, value, AV_OPT_SEARCH_CHILDREN); status < 0)
        Logger::host().debug("Encoder property {} not applied: {}", key, status);
}

std::int64_t bitsPerSecond(const Quality& q) {
    return static_cast<std::int64_t>(q.bitrateMbps * 1'000'000);
}

bool sameRate(const Quality& a, const Quality& b) {
    return bitsPerSecond(a) == bitsPerSecond(b) && a.framesPerSecond == b.framesPerSecond;
}

}  // namespace

struct LibavVideoEncoder::Codec {
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    std::unique_ptr<ColourConversion> conversion;  // from BGRA
    std::unique_ptr<PixelBufferPool> converted;
    Quality opened;  // the quality it was opened with

    Codec() = default;
    Codec(const Codec&) = delete;
    Codec& operator=(const Codec&) = delete;
    ~Codec() {
        avcodec_free_context(&context);
        av_packet_free(&packet);
    }
};

struct LibavVideoEncoder::Opening {
    Quality quality;
    std::mutex mutex;
    bool done = false;             // below: set once, under the mutex
    std::unique_ptr<Codec> codec;  // none when it could not be opened
    int status = 0;
};

std::shared_ptr<LibavVideoEncoder> LibavVideoEncoder::make(std::int64_t width, std::int64_t height,
                                                           const Quality& quality, Options options) {
    return std::shared_ptr<LibavVideoEncoder>(new LibavVideoEncoder(width, height, quality, options));
}

VideoEncoder::Factory LibavVideoEncoder::factory(Options options) {
    return [options](std::int64_t width, std::int64_t height, const Quality& quality) -> std::shared_ptr<VideoEncoder> {
        return make(width, height, quality, options);
    };
}

LibavVideoEncoder::LibavVideoEncoder(std::int64_t width, std::int64_t height, const Quality& quality, Options options)
    : width_(width), height_(height), codec_(quality.codec), options_(options), quality_(quality) {
    // The encoders' own chatter (statistics at every close) stays out of the program's output.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
    std::vector<std::string> names;
    const bool h264 = codec_ == VideoCodec::h264;
    std::optional<std::string> node = options.tryHardware ? renderNode() : std::nullopt;
    if (node) names.push_back(h264 ? "h264_vaapi" : "hevc_vaapi");
    names.push_back(h264 ? "libx264" : "libx265");

    for (bool lowLatency : {true, false}) {
        int status = AVERROR_ENCODER_NOT_FOUND;
        for (const std::string& name : names) {
            if (isHardware(name)) {
                if (!device_ &&
                    (status = av_hwdevice_ctx_create(&device_, AV_HWDEVICE_TYPE_VAAPI, node->c_str(), nullptr, 0)) < 0) {
                    Logger::host().debug("Encoder {} unavailable: {}", name, status);
                    continue;
                }
            }
            if ((current_ = open(name, quality, lowLatency, status))) {
                encoderName_ = name;
                lowLatency_ = lowLatency;
                break;
            }
        }
        if (current_) break;
        Logger::host().notice("Encoder (lowLatency: {}) unavailable: {}", lowLatency, status);
    }
    if (!current_) {
        av_buffer_unref(&device_);
        throw Failure::sessionCreation();
    }
    nativeFormat_ = isHardware(encoderName_) ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
    Logger::host().notice("Encoding {}x{} with {}{}", width_, height_, encoderName_,
                          lowLatency_ ? "" : " (plain rate control)");
    worker_ = std::make_shared<Worker>();
    thread_ = std::thread([worker = worker_] {
        std::unique_lock lock(worker->mutex);
        for (;;) {
            worker->wake.wait(lock, [&] { return worker->stopping || !worker->jobs.empty(); });
            if (worker->jobs.empty()) return;
            std::function<void()> job = std::move(worker->jobs.front());
            worker->jobs.pop_front();
            lock.unlock();
            job();
            // The job may hold the encoder's last reference: it goes here, and the loop
            // touches nothing of the encoder afterwards.
            job = nullptr;
            lock.lock();
        }
    });
}

LibavVideoEncoder::~LibavVideoEncoder() {
    if (worker_) {
        {
            std::lock_guard lock(worker_->mutex);
            worker_->stopping = true;
        }
        worker_->wake.notify_one();
        // Dropped by one of its own completions: the thread ends by itself.
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
    if (opener_.joinable()) opener_.join();
    current_.reset();
    opening_.reset();
    av_buffer_unref(&device_);
}

std::unique_ptr<LibavVideoEncoder::Codec> LibavVideoEncoder::open(const std::string& name, const Quality& quality,
                                                                   bool lowLatency, int& status) const {
    const bool hardware = isHardware(name);
    const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
    status = AVERROR_ENCODER_NOT_FOUND;
    if (!codec) return nullptr;
    if (width_ < 0 || height_ < 0 || width_ > INT32_MAX || height_ > INT32_MAX) {
        status = AVERROR(EINVAL);
        return nullptr;
    }
    auto made = std::make_unique<Codec>();
    made->opened = quality;
    made->context = avcodec_alloc_context3(codec);
    AVCodecContext* c = made->context;
    status = AVERROR(ENOMEM);
    if (!c) return nullptr;
    c->width = static_cast<int>(width_);
    c->height = static_cast<int>(height_);
    c->time_base = AVRational{1, 1'000'000'000};
    c->framerate = AVRational{static_cast<int>(std::max<std::int64_t>(quality.framesPerSecond, 1)), 1};
    c->max_b_frames = 0;
    c->color_primaries = AVCOL_PRI_BT709;
    c->color_trc = AVCOL_TRC_BT709;
    c->colorspace = AVCOL_SPC_BT709;
    c->color_range = AVCOL_RANGE_MPEG;
    c->bit_rate = bitsPerSecond(quality);
    if (lowLatency) {
        // Average bitrate with a buffer of about 100 ms.
        c->rc_max_rate = c->bit_rate;
        c->rc_buffer_size = static_cast<int>(std::min<std::int64_t>(c->bit_rate / 10, INT32_MAX));
    }
    AVPixelFormat software = AV_PIX_FMT_YUV420P;
    if (hardware) {
        software = AV_PIX_FMT_NV12;
        c->pix_fmt = AV_PIX_FMT_VAAPI;
        c->gop_size = INT32_MAX;
        AVBufferRef* frames = av_hwframe_ctx_alloc(device_);
        if (!frames) return nullptr;
        auto* f = reinterpret_cast<AVHWFramesContext*>(frames->data);
        f->format = AV_PIX_FMT_VAAPI;
        f->sw_format = software;
        f->width = c->width;
        f->height = c->height;
        f->initial_pool_size = 8;
        if ((status = av_hwframe_ctx_init(frames)) < 0) {
            av_buffer_unref(&frames);
            return nullptr;
        }
        c->hw_frames_ctx = frames;
        if (lowLatency) set(c->priv_data, "rc_mode", "CBR");
    } else {
        c->pix_fmt = software;
        if (codec_ == VideoCodec::h264) {
            c->thread_count = options_.x264Threads;
            if (lowLatency) set(c->priv_data, "preset", "superfast");
            set(c->priv_data, "tune", "zerolatency");
            setInt(c->priv_data, "forced-idr", 1);
            set(c->priv_data, "x264-params", "keyint=infinite:scenecut=0:bframes=0");
        } else {
            if (lowLatency) set(c->priv_data, "preset", "ultrafast");
            set(c->priv_data, "tune", "zerolatency");
            setInt(c->priv_data, "forced-idr", 1);
            // Without forced-idr and open-gop=0 a forced key frame is not an IDR picture;
            // more than one frame thread holds each output back by several pictures.
            set(c->priv_data, "x265-params",
                "keyint=-1:scenecut=0:bframes=0:open-gop=0:frame-threads=1:log-level=error");
        }
    }
    if ((status = avcodec_open2(c, codec, nullptr)) < 0) return nullptr;
    try {
        made->converted = std::make_unique<PixelBufferPool>(width_, height_, software);
    } catch (const std::exception&) {
        status = AVERROR(ENOMEM);
        return nullptr;
    }
    made->packet = av_packet_alloc();
    if (!made->packet) {
        status = AVERROR(ENOMEM);
        return nullptr;
    }
    try {
        made->conversion = std::make_unique<ColourConversion>(c->width, c->height, software, options_.conversionThreads);
    } catch (const std::exception&) {
        status = AVERROR(EINVAL);
        return nullptr;
    }
    status = 0;
    return made;
}

void LibavVideoEncoder::post(std::function<void()> job) {
    // Once the job is queued it may run and drop the encoder's last reference: nothing of
    // the encoder is touched after the push.
    std::shared_ptr<Worker> worker = worker_;
    {
        std::lock_guard lock(worker->mutex);
        worker->jobs.push_back(std::move(job));
    }
    worker->wake.notify_one();
}

void LibavVideoEncoder::update(const Quality& quality) {
    post([self = shared_from_this(), quality] { self->applyQuality(quality); });
}

// libx264 takes a new rate between pictures when it has a VBV buffer (low-latency rate
// control). Its rate control paces by the frame rate it was opened with, so a new frame
// rate goes in as the bitrate that gives the same bits per picture at that rate.
bool LibavVideoEncoder::changesInPlace() const {
    return encoderName_ == "libx264" && lowLatency_;
}

void LibavVideoEncoder::applyQuality(const Quality& quality) {
    quality_ = quality;
    takeOpened();
    if (changesInPlace()) {
        AVCodecContext* c = current_->context;
        const double perOpenedFrame = double(std::max<std::int64_t>(current_->opened.framesPerSecond, 1)) /
                                      double(std::max<std::int64_t>(quality.framesPerSecond, 1));
        c->bit_rate = static_cast<std::int64_t>(double(bitsPerSecond(quality)) * perOpenedFrame);
        c->rc_max_rate = c->bit_rate;
        // The buffer holds about 100 ms at the rate really sent.
        c->rc_buffer_size = static_cast<int>(std::clamp<std::int64_t>(bitsPerSecond(quality) / 10, 0, INT32_MAX));
        return;
    }
    // One opening at a time: when it ends, takeOpened goes on to the newest quality.
    if (opening_ || sameRate(quality, current_->opened)) return;
    startOpening();
}

void LibavVideoEncoder::startOpening() {
    if (opener_.joinable()) opener_.join();  // the last one has ended: its result was taken
    auto opening = std::make_shared<Opening>();
    opening->quality = quality_;
    opening_ = opening;
    opener_ = std::thread([this, opening] {
        int status = 0;
        std::unique_ptr<Codec> codec = open(encoderName_, opening->quality, lowLatency_, status);
        std::lock_guard lock(opening->mutex);
        opening->codec = std::move(codec);
        opening->status = status;
        opening->done = true;
    });
}

void LibavVideoEncoder::takeOpened() {
    if (!opening_) return;
    std::unique_ptr<Codec> codec;
    int status = 0;
    {
        std::lock_guard lock(opening_->mutex);
        if (!opening_->done) return;
        codec = std::move(opening_->codec);
        status = opening_->status;
    }
    const Quality tried = opening_->quality;
    opening_.reset();
    if (codec)
        current_ = std::move(codec);
    else
        Logger::host().error("Reopening encoder {} failed: {}", encoderName_, status);  // the running one stays
    if (!sameRate(quality_, tried) && !sameRate(quality_, current_->opened)) startOpening();
}

void LibavVideoEncoder::encode(PixelBuffer buffer, std::uint64_t timeNanos, bool forceKeyFrame, Handler handler) {
    const std::uint64_t submitted = uptimeNanos();
    if (!buffer.valid() || buffer.width() != width_ || buffer.height() != height_ ||
        (buffer.format() != AV_PIX_FMT_BGRA && buffer.format() != nativeFormat_)) {
        handler(Failure::encode(AVERROR(EINVAL)));
        return;
    }
    post([self = shared_from_this(), buffer = std::move(buffer), timeNanos, forceKeyFrame,
          handler = std::move(handler), submitted] {
        handler(self->encodeNow(buffer, timeNanos, forceKeyFrame, submitted));
    });
}

VideoEncoder::Result LibavVideoEncoder::encodeNow(const PixelBuffer& buffer, std::uint64_t timeNanos,
                                                  bool forceKeyFrame, std::uint64_t submitted) {
    takeOpened();
    Codec& codec = *current_;
    AVCodecContext* context = codec.context;
    PixelBuffer yuv;
    std::shared_ptr<AVFrame> reference;
    AVFrame* frame = nullptr;
    if (buffer.format() == nativeFormat_) {
        // Already in the encoder's format: a reference of our own carries the timing.
        reference.reset(av_frame_clone(buffer.frame()), [](AVFrame* f) { av_frame_free(&f); });
        if (!reference) return Failure::encode(AVERROR(ENOMEM));
        frame = reference.get();
    } else {
        yuv = codec.converted->make();
        if (!yuv.valid()) return Failure::encode(AVERROR(ENOMEM));
        frame = yuv.writableFrame();
        if (const int status = codec.conversion->convert(buffer.frame(), frame); status < 0) return Failure::encode(status);
    }

    AVFrame* input = frame;
    AVFrame* uploaded = nullptr;
    if (context->hw_frames_ctx) {
        uploaded = av_frame_alloc();
        int status = uploaded ? av_hwframe_get_buffer(context->hw_frames_ctx, uploaded, 0) : AVERROR(ENOMEM);
        if (status >= 0) status = av_hwframe_transfer_data(uploaded, frame, 0);
        if (status < 0) {
            av_frame_free(&uploaded);
            return Failure::encode(status);
        }
        input = uploaded;
    }
    input->pts = static_cast<std::int64_t>(timeNanos);
    input->pict_type = forceKeyFrame ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    int status = avcodec_send_frame(context, input);
    av_frame_free(&uploaded);
    if (status < 0) return Failure::encode(status);
    status = avcodec_receive_packet(context, codec.packet);
    // One output per picture: an encoder that holds a picture back has given nothing.
    if (status == AVERROR(EAGAIN)) return Failure::encode(0);
    if (status < 0) return Failure::encode(status);
    AccessUnit unit = splitAnnexB(ByteView(codec.packet->data, static_cast<std::size_t>(codec.packet->size)), codec_);
    av_packet_unref(codec.packet);
    const std::uint64_t micros = (uptimeNanos() - submitted) / 1000;
    return Output{unit.isKeyFrame, std::move(unit.parameterSets), std::move(unit.sampleData),
                  static_cast<std::uint32_t>(std::min<std::uint64_t>(micros, UINT32_MAX))};
}

}  // namespace orvo
