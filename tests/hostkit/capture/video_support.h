#pragma once
// What the capture tests share: a real libavcodec decoder for the encoders' output,
// pictures to encode, and comparisons of planes.
#include <cmath>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include "hostkit/capture/video_encoder.h"
#include "media/pixel_buffer.h"

namespace orvo::test {

// The frame's units behind 4-byte start codes, as a decoder reads them.
inline Bytes toAnnexB(const VideoEncoder::Output& out) {
    Bytes s;
    auto unit = [&](const std::uint8_t* p, std::size_t n) {
        static constexpr std::uint8_t start[] = {0, 0, 0, 1};
        s.insert(s.end(), std::begin(start), std::end(start));
        s.insert(s.end(), p, p + n);
    };
    for (const Bytes& set : out.parameterSets) unit(set.data(), set.size());
    for (std::size_t at = 0; at + 4 <= out.sampleData.size();) {
        const std::size_t n = (std::size_t(out.sampleData[at]) << 24) | (std::size_t(out.sampleData[at + 1]) << 16) |
                              (std::size_t(out.sampleData[at + 2]) << 8) | out.sampleData[at + 3];
        at += 4;
        if (n > out.sampleData.size() - at) break;
        unit(out.sampleData.data() + at, n);
        at += n;
    }
    return s;
}

// The units of length-prefixed sample data; nothing when the lengths do not end exactly at its end.
inline std::optional<std::vector<ByteView>> lengthPrefixedUnits(const Bytes& data) {
    std::vector<ByteView> units;
    std::size_t at = 0;
    while (at < data.size()) {
        if (data.size() - at < 4) return std::nullopt;
        const std::size_t n = (std::size_t(data[at]) << 24) | (std::size_t(data[at + 1]) << 16) |
                              (std::size_t(data[at + 2]) << 8) | data[at + 3];
        at += 4;
        if (n == 0 || n > data.size() - at) return std::nullopt;
        units.push_back(ByteView(data).subspan(at, n));
        at += n;
    }
    return units;
}

class Decoder {
public:
    explicit Decoder(VideoCodec codec) {
        const AVCodec* c = avcodec_find_decoder(codec == VideoCodec::h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
        context_ = avcodec_alloc_context3(c);
        context_->thread_count = 1;
        context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        avcodec_open2(context_, c, nullptr);
        packet_ = av_packet_alloc();
    }
    ~Decoder() {
        av_packet_free(&packet_);
        avcodec_free_context(&context_);
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // The decoded picture of one frame, or nothing when the decoder gave none for it.
    std::shared_ptr<AVFrame> decode(const VideoEncoder::Output& out) {
        Bytes data = toAnnexB(out);
        data.resize(data.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        packet_->data = data.data();
        packet_->size = static_cast<int>(data.size() - AV_INPUT_BUFFER_PADDING_SIZE);
        if (avcodec_send_packet(context_, packet_) < 0) return nullptr;
        std::shared_ptr<AVFrame> frame(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
        AVFrame* raw = frame.get();
        if (avcodec_receive_frame(context_, raw) < 0) return nullptr;
        return frame;
    }
    const AVCodecContext* context() const { return context_; }

private:
    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
};

// The luma plane that BT.709 limited range gives for a BGRA picture, as reference.
inline std::vector<std::uint8_t> referenceLuma(const PixelBuffer& bgra) {
    const int w = int(bgra.width()), h = int(bgra.height());
    std::vector<std::uint8_t> y(std::size_t(w) * h);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            const std::uint8_t* p = bgra.data() + std::size_t(r) * bgra.bytesPerRow() + std::size_t(c) * 4;
            const double v = 16 + 219 * (0.2126 * p[2] + 0.7152 * p[1] + 0.0722 * p[0]) / 255;
            y[std::size_t(r) * w + c] = std::uint8_t(std::lround(v));
        }
    return y;
}

inline double lumaPSNR(const std::vector<std::uint8_t>& reference, const AVFrame& decoded) {
    double sum = 0;
    const int w = decoded.width, h = decoded.height;
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            const double d = double(reference[std::size_t(r) * w + c]) - decoded.data[0][std::size_t(r) * decoded.linesize[0] + c];
            sum += d * d;
        }
    const double mse = sum / (double(w) * h);
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Fills a BGRA buffer with random grey-free noise: the hardest picture for a rate controller.
inline void fillNoise(const PixelBuffer& b, std::uint32_t seed) {
    std::mt19937 random(seed);
    for (std::int64_t r = 0; r < b.height(); ++r) {
        auto* row = reinterpret_cast<std::uint32_t*>(b.data() + r * b.bytesPerRow());
        for (std::int64_t c = 0; c < b.width(); ++c) row[c] = random() | 0xff000000u;
    }
}

// Submits one picture and waits for its completion; also tells the thread it came on.
struct Completion {
    VideoEncoder::Result result;
    std::thread::id thread;
    bool beforeReturn = false;  // the handler ran before encode() returned
};

inline Completion encodeAndWait(VideoEncoder& encoder, const PixelBuffer& buffer, std::uint64_t time,
                                bool key = false) {
    auto promise = std::make_shared<std::promise<Completion>>();
    auto future = promise->get_future();
    auto returned = std::make_shared<std::atomic<bool>>(false);
    encoder.encode(buffer, time, key, [promise, returned](VideoEncoder::Result r) {
        promise->set_value(Completion{std::move(r), std::this_thread::get_id(), !returned->load()});
    });
    returned->store(true);
    return future.get();
}

}  // namespace orvo::test
