#pragma once
// One picture size and codec compressed for streaming: what the pipeline needs of an
// encoder. The libavcodec one is LibavVideoEncoder; tests script their own.
#include <cstdint>
#include <functional>
#include <memory>
#include <variant>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "media/pixel_buffer.h"
#include "protocol/wire/stream_request.h"
#include "protocol/wire/video_codec.h"

namespace orvo {

class VideoEncoder {
public:
    struct Output {
        bool isKeyFrame = false;
        std::vector<Bytes> parameterSets;  // on key frames only
        Bytes sampleData;                  // NAL units, each behind its 4-byte length
        std::uint32_t encodeMicros = 0;    // submission to output
    };

    class Failure : public Error {
    public:
        enum class Case { sessionCreation, encode };
        // The status of a codec that cannot be made.
        static constexpr std::int32_t noEncoderStatus = -12908;

        static Failure sessionCreation(std::int32_t status = noEncoderStatus);
        // `status` is libav's (negative errno or AVERROR), 0 when the encoder gave no output.
        static Failure encode(std::int32_t status);

        Case kind() const { return case_; }
        std::int32_t status() const { return status_; }
        friend bool operator==(const Failure& a, const Failure& b) {
            return a.case_ == b.case_ && a.status_ == b.status_;
        }

    private:
        Failure(Case c, std::int32_t status, std::string message)
            : Error(std::move(message)), case_(c), status_(status) {}
        Case case_;
        std::int32_t status_;
    };

    using Result = std::variant<Output, Failure>;
    // Called exactly once per encode, from the encoder's thread, or at once from the
    // caller's when the picture is refused.
    using Handler = std::function<void(Result)>;
    // Makes an encoder for a picture size and quality; throws Failure::sessionCreation.
    using Factory = std::function<std::shared_ptr<VideoEncoder>(std::int64_t width, std::int64_t height,
                                                                const Quality& quality)>;

    virtual ~VideoEncoder() = default;

    virtual VideoCodec codec() const = 0;
    virtual std::int64_t width() const = 0;
    virtual std::int64_t height() const = 0;

    // Told, from one of the encoder's threads, that a new quality could not be brought in; the
    // encoder goes on at the quality it had.
    using UpdateFailed = std::function<void(Failure)>;
    // New bitrate and frame rate, in force from the next picture submitted.
    virtual void update(const Quality& quality, UpdateFailed failed) = 0;
    // One picture with its presentation time (nanoseconds, strictly increasing). A picture
    // of another size than the encoder's is refused.
    virtual void encode(PixelBuffer buffer, std::uint64_t timeNanos, bool forceKeyFrame, Handler handler) = 0;
};

}  // namespace orvo
