/*
 * Turns pictures into H.264 or H.265 access units on one worker thread, which takes jobs from a
 * queue in the order they were posted. Construction tries the candidate encoders until one opens;
 * encode and update then only post jobs, and those jobs use the current Session. A quality change
 * is either written into the running codec or opened as a second Session on a separate thread,
 * whose swap is posted back to the queue, so session_ changes only between pictures. Each posted
 * job holds a shared reference to the encoder, so the destructor can run on the worker itself.
 */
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

// Decided by the name's ending alone: h264_vaapi is hardware, libx264 is not. Pixel format, device
// and upload all follow from this answer.
bool isHardware(const std::string& name) {
    return name.ends_with("_vaapi");
}

// The first render node this process may open.
std::optional<std::string> renderNode() {
    // Linux numbers render nodes from 128, so this tries renderD128 to renderD135 and takes the
    // lowest one that opens.
    for (int i = 128; i < 136; ++i) {
        const std::string path = fmt::format("/dev/dri/renderD{}", i);
        // Opened for reading and writing only to test access; the descriptor is closed at once and
        // just the path is kept.
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
    }
    // Without a node the constructor leaves the VAAPI encoder out of its list.
    return std::nullopt;
}

// A refused option is noted and the set-up goes on.
void set(void* object, const char* key, const std::string& value) {
    // The child search also reaches options of nested objects. A negative status is only logged,
    // so it is avcodec_open2 that decides whether a set-up works.
    if (const int status = av_opt_set(object, key, value.c_str(), AV_OPT_SEARCH_CHILDREN); status < 0)
        Logger::host().debug("Encoder property {} not applied: {}", key, status);
}

void setInt(void* object, const char* key, std::int64_t value) {
    if (const int status = av_opt_set_int(object, key, value, AV_OPT_SEARCH_CHILDREN); status < 0)
        Logger::host().debug("Encoder property {} not applied: {}", key, status);
}

std::int64_t bitsPerSecond(const Quality& q) {
    // A setting of 8 becomes 8,000,000; the multiplication comes before the cast, so a fractional
    // setting would keep its fraction.
    return static_cast<std::int64_t>(q.bitrateMbps * 1'000'000);
}

}  // namespace

std::shared_ptr<LibavVideoEncoder> LibavVideoEncoder::make(std::int64_t width, std::int64_t height,
                                                           const Quality& quality, Options options) {
    // The constructor is private, which rules out make_shared, and update and encode need a
    // shared_ptr owner for shared_from_this.
    return std::shared_ptr<LibavVideoEncoder>(new LibavVideoEncoder(width, height, quality, options));
}

VideoEncoder::Factory LibavVideoEncoder::factory(Options options) {
    // The options are copied into the function, so it can be called long after factory returned; a
    // constructor failure passes through to its caller.
    return [options](std::int64_t width, std::int64_t height, const Quality& quality) -> std::shared_ptr<VideoEncoder> {
        return make(width, height, quality, options);
    };
}

// Everything bound to one opened codec, so that a reopen replaces context, packet, pool and
// conversion together.
struct LibavVideoEncoder::Session {
    AVCodecContext* context = nullptr;
    std::int64_t openedFps = 30;  // the frame rate its rate control counts pictures at
    std::unique_ptr<ColourConversion> conversion;  // from BGRA
    AVPacket* packet = nullptr;
    std::unique_ptr<PixelBufferPool> converted;

    // Both calls accept a pointer that is still null, so a session abandoned halfway through open
    // is released the same way.
    ~Session() {
        avcodec_free_context(&context);
        av_packet_free(&packet);
    }
};

LibavVideoEncoder::LibavVideoEncoder(std::int64_t width, std::int64_t height, const Quality& quality, Options options)
    : width_(width), height_(height), codec_(quality.codec), options_(options), quality_(quality) {
    // The encoders' own chatter (statistics at every close) stays out of the program's output.
    static std::once_flag quiet;
    // The log level belongs to the whole process, not to this encoder, hence once for all
    // instances.
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
    std::vector<std::string> names;
    const bool h264 = codec_ == VideoCodec::h264;
    std::optional<std::string> node = options.tryHardware ? renderNode() : std::nullopt;
    // Hardware goes first in the list, so software is reached only when VAAPI is absent or fails
    // to open.
    if (node) names.push_back(h264 ? "h264_vaapi" : "hevc_vaapi");
    names.push_back(h264 ? "libx264" : "libx265");

    // Low latency outranks hardware: with a node and H.264 the order is h264_vaapi and libx264
    // with low latency, then h264_vaapi and libx264 without it.
    for (bool lowLatency : {true, false}) {
        int status = AVERROR_ENCODER_NOT_FOUND;
        for (const std::string& name : names) {
            if (isHardware(name)) {
                // The device is created once and kept for the second pass. If its creation fails,
                // the next name is tried and the second pass asks again.
                if (!device_ &&
                    (status = av_hwdevice_ctx_create(&device_, AV_HWDEVICE_TYPE_VAAPI, node->c_str(), nullptr, 0)) < 0) {
                    Logger::host().debug("Encoder {} unavailable: {}", name, status);
                    continue;
                }
            }
            encoderName_ = name;
            lowLatency_ = lowLatency;
            // Name and mode are stored before the attempt, so after the break they describe the
            // encoder that opened; a later reopen uses the same pair.
            if ((session_ = open(name, lowLatency, quality_, status))) break;
        }
        if (session_) break;
        Logger::host().notice("Encoder (lowLatency: {}) unavailable: {}", lowLatency, status);
    }
    if (!session_) {
        // A throwing constructor runs no destructor, so the device is released by hand here.
        av_buffer_unref(&device_);
        throw Failure::sessionCreation();
    }
    nativeFormat_ = isHardware(encoderName_) ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
    Logger::host().notice("Encoding {}x{} with {}{}", width_, height_, encoderName_,
                          lowLatency_ ? "" : " (plain rate control)");
    worker_ = std::make_shared<Worker>();
    // The thread captures the Worker and not the encoder: it keeps no encoder alive, and its queue
    // and mutex outlast the encoder after a detach.
    thread_ = std::thread([worker = worker_] {
        std::unique_lock lock(worker->mutex);
        for (;;) {
            worker->wake.wait(lock, [&] { return worker->stopping || !worker->jobs.empty(); });
            // An empty queue after the wait means stopping is set. Jobs still queued at that point
            // are run first.
            if (worker->jobs.empty()) return;
            std::function<void()> job = std::move(worker->jobs.front());
            worker->jobs.pop_front();
            // Unlocked until the job has run and been released: post takes this mutex, and so does
            // the destructor, which may run on this thread when the job is cleared.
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
            // Set under the mutex, so the worker cannot miss it between testing its condition and
            // going to sleep.
            worker_->stopping = true;
        }
        worker_->wake.notify_one();
        // Dropped by one of its own completions: the thread ends by itself.
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
    // Reached with no job left that could use the session, because every job posted by this class
    // owns a reference to the encoder.
    session_.reset();
    av_buffer_unref(&device_);
}

// Runs on the constructing thread or a reopen thread while the worker encodes, so it reads only
// members that stay fixed after construction and builds everything in a new Session.
std::shared_ptr<LibavVideoEncoder::Session> LibavVideoEncoder::open(const std::string& name, bool lowLatency,
                                                                    const Quality& quality, int& status) const {
    const bool hardware = isHardware(name);
    status = AVERROR_ENCODER_NOT_FOUND;
    // libavcodec keeps the dimensions as int, so larger values are refused before the casts below.
    if (width_ <= 0 || height_ <= 0 || width_ > INT32_MAX || height_ > INT32_MAX) {
        status = AVERROR(EINVAL);
        return nullptr;
    }
    // From here on an early return drops this pointer, and the Session destructor frees whatever
    // was already allocated.
    auto session = std::make_shared<Session>();
    AVPixelFormat software = hardware ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
    const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
    if (!codec) return nullptr;
    session->context = avcodec_alloc_context3(codec);
    AVCodecContext* c = session->context;
    if (!c) {
        status = AVERROR(ENOMEM);
        return nullptr;
    }
    c->width = static_cast<int>(width_);
    c->height = static_cast<int>(height_);
    // One tick is one nanosecond, which lets encodeNow use the picture's time as pts unchanged.
    c->time_base = AVRational{1, 1'000'000'000};
    c->framerate = AVRational{static_cast<int>(std::max<std::int64_t>(quality.framesPerSecond, 1)), 1};
    c->max_b_frames = 0;
    // These labels describe the samples and convert nothing, so a picture handed in already in the
    // native format must be BT.709 limited range itself.
    c->color_primaries = AVCOL_PRI_BT709;
    c->color_trc = AVCOL_TRC_BT709;
    c->colorspace = AVCOL_SPC_BT709;
    c->color_range = AVCOL_RANGE_MPEG;
    // Must precede setRates, which divides by the requested rate; both are equal here, so the
    // scale is 1 for a fresh session.
    session->openedFps = std::max<std::int64_t>(quality.framesPerSecond, 1);
    setRates(*session, quality, lowLatency);
    if (hardware) {
        c->pix_fmt = AV_PIX_FMT_VAAPI;
        // An interval this long leaves key frames to the first picture and to forced requests.
        c->gop_size = INT32_MAX;
        // Describes the pool of GPU surfaces on device_, with NV12 as the layout of the data
        // uploaded into them.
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
        // The context takes over this reference and frees it with itself, so there is no unref on
        // the success path.
        c->hw_frames_ctx = frames;
        // The plain pass leaves the rate control mode to the encoder, for drivers that do not open
        // with CBR.
        if (lowLatency) set(c->priv_data, "rc_mode", "CBR");
    } else {
        c->pix_fmt = software;
        if (codec_ == VideoCodec::h264) {
            c->thread_count = options_.x264Threads;
            // The plain pass keeps the encoder's default preset; the zerolatency tune applies in
            // both.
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
    // Options, rates and the surface pool all have to be in place before this call.
    if ((status = avcodec_open2(c, codec, nullptr)) < 0) return nullptr;
    session->packet = av_packet_alloc();
    if (!session->packet) {
        status = AVERROR(ENOMEM);
        return nullptr;
    }
    // Exceptions become a status here: the constructor can then try its next candidate, and on the
    // reopen thread an escaping one would end the program.
    try {
        session->converted = std::make_unique<PixelBufferPool>(width_, height_, software);
        session->conversion = std::make_unique<ColourConversion>(static_cast<int>(width_), static_cast<int>(height_),
                                                                 software, options_.conversionThreads);
    } catch (const std::exception&) {
        status = AVERROR(ENOMEM);
        return nullptr;
    }
    return session;
}

void LibavVideoEncoder::setRates(Session& s, const Quality& quality, bool lowLatency) {
    // The rate control spends bitrate / fps on each picture at the frame rate the encoder
    // was opened with; at another frame rate the same bits per picture need a scaled
    // bitrate. The buffer stays about 100 ms of the real bitrate.
    AVCodecContext* c = s.context;
    const std::int64_t bits = bitsPerSecond(quality);
    // Opened at 60 and now asked for 20 Mbit/s at 30: the scale is 2 and bit_rate 40,000,000. The
    // codec still divides by 60 and spends about 666,667 bits a picture, the same as 20,000,000 /
    // 30.
    const double scale = double(s.openedFps) / double(std::max<std::int64_t>(quality.framesPerSecond, 1));
    c->bit_rate = std::max<std::int64_t>(1, static_cast<std::int64_t>(double(bits) * scale));
    if (lowLatency) {
        c->rc_max_rate = c->bit_rate;
        // Taken from the unscaled bitrate: 20 Mbit/s gives 2,000,000 bits, a tenth of a second in
        // real time.
        c->rc_buffer_size = static_cast<int>(std::min<std::int64_t>(bits / 10, INT32_MAX));
    }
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

void LibavVideoEncoder::update(const Quality& quality, UpdateFailed failed) {
    // Goes through the same queue as the pictures, so those submitted earlier are encoded at the
    // old quality.
    post([self = shared_from_this(), quality, failed = std::move(failed)] { self->applyQuality(quality, failed); });
}

// False means nothing was changed and the caller has to open a new encoder.
bool LibavVideoEncoder::changeInPlace(const Quality& quality) {
    if (options_.reopenOnUpdate) return false;
    // libx265 3.5 takes a reconfiguration of its rate control and goes on at the old one.
    if (encoderName_ != "libx264") return false;
    // libx264 takes new rates between pictures (libavcodec reconfigures it when it sees
    // the context's rates change); a new frame rate goes in through them.
    setRates(*session_, quality, lowLatency_);
    return true;
}

void LibavVideoEncoder::applyQuality(const Quality& quality, const UpdateFailed& failed) {
    // quality_ is what the running session was set to. A failed reopen leaves it alone, so asking
    // for the same quality again starts another attempt.
    const bool rateChanged = bitsPerSecond(quality) != bitsPerSecond(quality_);
    const bool fpsChanged = quality.framesPerSecond != quality_.framesPerSecond;
    if (!rateChanged && !fpsChanged) {
        quality_ = quality;
        return;
    }
    if (changeInPlace(quality)) {
        quality_ = quality;
        return;
    }
    // Opened beside the running one, on a thread of its own so that pictures go on at the
    // old quality meanwhile; the old one stays when this fails.
    const std::uint64_t generation = ++reopenGeneration_;
    // The captured reference keeps the encoder alive while the new one opens. The failure callback
    // is called on this thread, not on the worker.
    std::thread([self = shared_from_this(), quality, failed, generation] {
        int status = AVERROR(EINVAL);
        std::shared_ptr<Session> fresh =
            self->options_.refuseReopen ? nullptr : self->open(self->encoderName_, self->lowLatency_, quality, status);
        if (!fresh) {
            Logger::host().error("Reopening encoder {} failed: {}", self->encoderName_, status);
            if (failed) failed(Failure::sessionCreation(status));
            return;
        }
        // Only the worker may touch session_, so the finished session is handed over as a job and
        // takes effect between two pictures.
        self->post([self, fresh = std::move(fresh), quality, generation] {
            // A later change has its own encoder under way.
            if (generation != self->reopenGeneration_) return;
            self->session_ = fresh;
            self->quality_ = quality;
        });
    }).detach();
}

void LibavVideoEncoder::encode(PixelBuffer buffer, std::uint64_t timeNanos, bool forceKeyFrame, Handler handler) {
    // Taken before queueing, so the reported duration includes the wait behind earlier pictures.
    const std::uint64_t submitted = uptimeNanos();
    if (!buffer.valid() || buffer.width() != width_ || buffer.height() != height_ ||
        (buffer.format() != AV_PIX_FMT_BGRA && buffer.format() != nativeFormat_)) {
        // A refused picture is answered on the caller's own thread, before encode returns.
        handler(Failure::encode(AVERROR(EINVAL)));
        return;
    }
    post([self = shared_from_this(), buffer = std::move(buffer), timeNanos, forceKeyFrame,
          handler = std::move(handler), submitted] {
        // The handler runs on the worker, so the next picture waits until it returns.
        handler(self->encodeNow(buffer, timeNanos, forceKeyFrame, submitted));
    });
}

VideoEncoder::Result LibavVideoEncoder::encodeNow(const PixelBuffer& buffer, std::uint64_t timeNanos,
                                                  bool forceKeyFrame, std::uint64_t submitted) {
    Session& s = *session_;
    PixelBuffer yuv;
    std::shared_ptr<AVFrame> reference;
    AVFrame* frame = nullptr;
    if (buffer.format() == nativeFormat_) {
        // Already in the encoder's format: a reference of our own carries the timing.
        reference.reset(av_frame_clone(buffer.frame()), [](AVFrame* f) { av_frame_free(&f); });
        if (!reference) return Failure::encode(AVERROR(ENOMEM));
        frame = reference.get();
    } else {
        yuv = s.converted->make();
        if (!yuv.valid()) return Failure::encode(AVERROR(ENOMEM));
        frame = yuv.writableFrame();
        if (const int status = s.conversion->convert(buffer.frame(), frame); status < 0) return Failure::encode(status);
    }

    AVCodecContext* context = s.context;
    AVFrame* input = frame;
    AVFrame* uploaded = nullptr;
    // Only VAAPI sessions have a surface pool; their encoder reads GPU surfaces, so the NV12
    // picture is copied into one first.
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
    // Written for every picture, as a cloned frame brings along the type it had before.
    input->pict_type = forceKeyFrame ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    int status = avcodec_send_frame(context, input);
    // The codec holds its own reference after the send; for software encoders the pointer is null
    // and this does nothing.
    av_frame_free(&uploaded);
    if (status < 0) return Failure::encode(status);
    status = avcodec_receive_packet(context, s.packet);
    // One output per picture: an encoder that holds a picture back has given nothing.
    if (status == AVERROR(EAGAIN)) return Failure::encode(0);
    if (status < 0) return Failure::encode(status);
    // The view points into the packet's memory, so the split must come before the unref.
    AccessUnit unit = splitAnnexB(ByteView(s.packet->data, static_cast<std::size_t>(s.packet->size)), codec_);
    av_packet_unref(s.packet);
    const std::uint64_t micros = (uptimeNanos() - submitted) / 1000;
    // Capped instead of wrapped: UINT32_MAX microseconds is about 71 minutes.
    return Output{unit.isKeyFrame, std::move(unit.parameterSets), std::move(unit.sampleData),
                  static_cast<std::uint32_t>(std::min<std::uint64_t>(micros, UINT32_MAX))};
}

}  // namespace orvo
