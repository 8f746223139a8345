#include "hostkit/capture/encoding_stream_pipeline.h"

#include <algorithm>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "common/log/log.h"
#include "hostkit/server/boot_clock.h"
#include "runtime/latch.h"

namespace orvo {

std::shared_ptr<EncodingStreamPipeline> EncodingStreamPipeline::make(const Executor& compute, Callbacks callbacks,
                                                                     FrameSourceKind kind,
                                                                     const FrameSourceFactory& sources,
                                                                     VideoEncoder::Factory encoders, Timings timings) {
    std::shared_ptr<EncodingStreamPipeline> pipeline(
        new EncodingStreamPipeline(compute, std::move(callbacks), std::move(encoders), timings));
    // A weak pointer exists only once a shared_ptr owns the pipeline, so the source is made here
    // and not in the constructor. A strong pointer in its callbacks would form a cycle, as the
    // pipeline owns the source.
    std::weak_ptr<EncodingStreamPipeline> weak = pipeline;
    pipeline->source_ = sources(
        kind, FrameSourceCallbacks{
                  .onFrame =
                      [weak](Picture picture) {
                          auto self = weak.lock();
                          if (!self) return;
                          // The posted handler locks the weak pointer anew, so pictures waiting in
                          // the queue do not keep the pipeline alive.
                          asio::post(self->queue_, [weak, picture = std::move(picture)]() mutable {
                              if (auto s = weak.lock()) s->captured(std::move(picture));
                          });
                      },
                  .onStop =
                      [failure = pipeline->callbacks_.failure](std::exception_ptr error) {
                          // The callback is copied, so a stop is reported directly, without
                          // passing through queue_ or needing the pipeline.
                          if (failure) failure(error);
                      },
              });
    asio::post(pipeline->queue_, [weak] {
        if (auto self = weak.lock()) self->startStatsTimer();
    });
    return pipeline;
}

StreamPipeline::Factory EncodingStreamPipeline::factory(const Executor& compute, FrameSourceFactory sources,
                                                        VideoEncoder::Factory encoders, Timings timings) {
    return [compute, sources, encoders, timings](Callbacks callbacks,
                                                 FrameSourceKind kind) -> std::shared_ptr<StreamPipeline> {
        return make(compute, std::move(callbacks), kind, sources, encoders, timings);
    };
}

EncodingStreamPipeline::EncodingStreamPipeline(const Executor& compute, Callbacks callbacks,
                                               VideoEncoder::Factory encoders, Timings timings)
    : queue_(makeSerialQueue(compute)),
      callbacks_(std::move(callbacks)),
      encoders_(std::move(encoders)),
      timings_(timings),
      refreshTimer_(queue_),
      statsTimer_(queue_) {
    counters_.since = uptimeNanos();
}

// The timers' handlers hold the pipeline weakly; what is left of them finds it gone.
EncodingStreamPipeline::~EncodingStreamPipeline() = default;

asio::awaitable<void> EncodingStreamPipeline::inOrder(std::function<asio::awaitable<void>()> op) {
    auto mine = std::make_shared<Latch>();
    std::shared_ptr<Latch> previous;
    {
        std::lock_guard lock(orderMutex_);
        previous = std::exchange(lastOperation_, mine);
    }
    if (previous) co_await previous->wait();
    try {
        co_await op();
    } catch (...) {
        mine->open();
        throw;
    }
    mine->open();
}

asio::awaitable<void> EncodingStreamPipeline::configure(CaptureTarget target, Quality quality) {
    const Quality clamped = quality.clamped();
    auto self = shared_from_this();
    auto op = [self, target, clamped]() -> asio::awaitable<void> {
        // The source is aimed first: if apply throws, the queue step is skipped and the encoder
        // and target stay as they were.
        co_await self->source_->apply(target, clamped.framesPerSecond);
        auto step = [self, target, clamped]() -> asio::awaitable<void> {
            self->configureOnQueue(target, clamped);
            co_return;
        };
        // Awaiting the step keeps the next producer operation from starting before the state has
        // changed.
        co_await asio::co_spawn(self->queue_, std::move(step), asio::use_awaitable);
    };
    co_await inOrder(std::move(op));
}

void EncodingStreamPipeline::configureOnQueue(const CaptureTarget& target, const Quality& quality) {
    // The rectangle, the display, the bitrate and the frame rate alone never need a new encoder.
    const bool fresh = !encoder_ || !target_ || target_->pixelWidth != target.pixelWidth ||
                       target_->pixelHeight != target.pixelHeight || quality_.codec != quality.codec;
    const bool wasUnconfigured = !encoder_;
    // A new bitrate or frame rate on the same picture goes on without a key frame.
    const bool sameTarget = !fresh && target_ == target;
    target_ = target;
    quality_ = quality;
    if (fresh) {
        try {
            encoder_ = encoders_(target.pixelWidth, target.pixelHeight, quality);
            ++stream_;  // wraps
            // Pictures of the old size are not encoded again.
            pending_.reset();
            lastPicture_.reset();
            if (wasUnconfigured) {
                // The statistics period starts with the encoder, not with the idle spell before it.
                counters_ = Counters{};
                counters_.since = uptimeNanos();
            }
        } catch (...) {
            encoder_.reset();
            if (callbacks_.failure) callbacks_.failure(std::current_exception());
        }
    } else {
        std::weak_ptr<EncodingStreamPipeline> weak = weak_from_this();
        std::weak_ptr<VideoEncoder> updated = encoder_;
        encoder_->update(quality, [weak, updated](VideoEncoder::Failure failure) {
            auto self = weak.lock();
            if (!self) return;
            asio::post(self->queue_, [weak, updated, failure = std::move(failure)] {
                auto s = weak.lock();
                // The encoder goes on at its old quality; the tablet hears that its request failed.
                if (s && s->encoder_ && s->encoder_ == updated.lock() && s->callbacks_.failure)
                    s->callbacks_.failure(std::make_exception_ptr(failure));
            });
        });
    }
    if (!sameTarget) forceKeyFrame_ = true;
    // The newest picture, come before the encoder took its size in, need not wait for another.
    if (fresh && newest_ && encoder_) {
        Picture picture = std::move(*newest_);
        newest_.reset();
        captured(std::move(picture));
    }
}

void EncodingStreamPipeline::captured(Picture picture) {
    if (!encoder_ || !target_ || picture.buffer.width() != target_->pixelWidth ||
        picture.buffer.height() != target_->pixelHeight) {
        // Old-size pictures queued before a re-aim, or new-size ones come before the encoder:
        // the newest is kept for a configuration of its size.
        newest_ = std::move(picture);
        return;
    }
    newest_.reset();
    ++counters_.captured;
    lastPicture_ = picture;
    refreshesLeft_ = 2;
    scheduleRefresh();
    if (canEncode()) {
        pending_.reset();
        encode(picture.buffer, picture.time);
    } else {
        if (pending_) ++counters_.skipped;
        pending_ = std::move(picture);
    }
}

bool EncodingStreamPipeline::canEncode() const {
    // Frames awaiting acknowledgement plus those in the encoder: 10 sent, 8 acknowledged and 2
    // encoding make 4, which is the limit. lastAcked_ never passes lastSent_, so the unsigned
    // difference cannot wrap.
    const std::int64_t inFlight = static_cast<std::int64_t>(lastSent_ - lastAcked_) + encoding_;
    if (inFlight >= maxInFlight) return false;
    // What the bitrate carries in 100 ms.
    const auto budget = static_cast<std::int64_t>(quality_.bitrateMbps * 1'000'000 * 0.125 * 0.1);
    return callbacks_.queuedBytes() < std::max(budget, queuedBytesFloor);
}

void EncodingStreamPipeline::encode(const PixelBuffer& buffer, std::uint64_t captureTime) {
    if (!encoder_ || !target_) return;
    if (buffer.width() != target_->pixelWidth || buffer.height() != target_->pixelHeight) return;
    // The request is used up here; completed raises it again if the encode fails.
    const bool key = forceKeyFrame_;
    forceKeyFrame_ = false;
    ++encoding_;
    // Strictly increasing, even when a refresh repeats an older picture.
    const std::uint64_t time = std::max(captureTime, lastEncoderTime_ + 1);
    // With a last time of 100, a picture also captured at 100 is encoded as 101. The frame sent
    // later still carries the original captureTime.
    lastEncoderTime_ = time;
    std::weak_ptr<EncodingStreamPipeline> weak = weak_from_this();
    // Stream, codec and target are copied now, because a configure may change the members before
    // the result arrives.
    encoder_->encode(buffer, time, key,
                     [weak, stream = stream_, codec = encoder_->codec(), captureTime,
                      target = *target_](VideoEncoder::Result result) mutable {
                         auto self = weak.lock();
                         if (!self) return;
                         asio::post(self->queue_, [weak, result = std::move(result), stream, codec, captureTime,
                                                   target]() mutable {
                             if (auto s = weak.lock()) s->completed(std::move(result), stream, codec, captureTime, target);
                         });
                     });
}

void EncodingStreamPipeline::completed(VideoEncoder::Result result, std::uint32_t stream, VideoCodec codec,
                                       std::uint64_t captureTime, CaptureTarget target) {
    // Comes before the early returns: failures and late output also took a slot in encode, and
    // four slots never given back would close canEncode for good.
    --encoding_;
    if (auto* failure = std::get_if<VideoEncoder::Failure>(&result)) {
        Logger::host().error("Encode failed: {}", failure->what());
        forceKeyFrame_ = true;
        return;
    }
    // An older encoder's late output: not sent, not counted.
    if (stream != stream_) return;
    auto& out = std::get<VideoEncoder::Output>(result);
    // Takes over the slot that encoding_ just gave up, so the frame stays in flight until it is
    // acknowledged. Dropped output gets no number, which keeps the numbering free of gaps.
    ++lastSent_;
    ++counters_.encoded;
    counters_.bytes += static_cast<std::int64_t>(out.sampleData.size());
    counters_.encodeMicros += out.encodeMicros;
    VideoFrame frame;
    frame.isKeyFrame = out.isKeyFrame;
    frame.codec = codec;
    frame.stream = stream;
    frame.number = lastSent_;
    frame.captureTime = captureTime;
    frame.encodeMicros = out.encodeMicros;
    frame.width = target.pixelWidth;
    frame.height = target.pixelHeight;
    frame.parameterSets = std::move(out.parameterSets);
    frame.sampleData = std::move(out.sampleData);
    callbacks_.send(std::move(frame));
}

void EncodingStreamPipeline::acknowledge(std::uint64_t frame) {
    asio::post(queue_, [weak = weak_from_this(), frame] {
        auto self = weak.lock();
        if (!self) return;
        // Clamped both ways: with 5 sent, an acknowledgement of 7 counts as 5, and a late 3 after
        // 5 changes nothing.
        self->lastAcked_ = std::max(self->lastAcked_, std::min(frame, self->lastSent_));
        if (self->pending_ && self->canEncode()) {
            Picture picture = std::move(*self->pending_);
            self->pending_.reset();
            self->encode(picture.buffer, picture.time);
        }
    });
}

void EncodingStreamPipeline::requestKeyFrame() {
    asio::post(queue_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->keyFrameNow();
    });
}

void EncodingStreamPipeline::resync() {
    asio::post(queue_, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        // Counts every sent frame as acknowledged, so that ones whose acknowledgement will not
        // come no longer hold up pacing. Frames still in the encoder keep their slots.
        self->lastAcked_ = self->lastSent_;
        self->keyFrameNow();
    });
}

void EncodingStreamPipeline::keyFrameNow() {
    forceKeyFrame_ = true;
    // A parked picture becomes the key frame when pacing allows; without a picture the next one will.
    if (pending_ || !lastPicture_ || !canEncode()) return;
    // The picture is a repeat, so it is stamped with the present time instead of its own.
    encode(lastPicture_->buffer, uptimeNanos());
}

void EncodingStreamPipeline::scheduleRefresh() {
    refreshTimer_.cancel();
    // Cancelling cannot recall a handler that is already queued, and a cancelled wait still calls
    // its handler. Either one then finds a newer generation in refresh and returns.
    const std::uint64_t generation = ++refreshGeneration_;
    refreshTimer_.expires_after(timings_.refreshDelay);
    refreshTimer_.async_wait([weak = weak_from_this(), generation](std::error_code) {
        if (auto self = weak.lock()) self->refresh(generation);
    });
}

void EncodingStreamPipeline::refresh(std::uint64_t generation) {
    if (generation != refreshGeneration_) return;  // cancelled or replaced
    if (refreshesLeft_ <= 0 || !lastPicture_) return;
    if (!canEncode()) {
        scheduleRefresh();  // held back, without using up a refresh
        return;
    }
    // With the default delay, a still picture is encoded again about 250 and 500 ms after it
    // arrived, if pacing allows.
    --refreshesLeft_;
    encode(lastPicture_->buffer, uptimeNanos());
    if (refreshesLeft_ > 0) scheduleRefresh();
}

void EncodingStreamPipeline::startStatsTimer() {
    statsTimer_.expires_after(timings_.statsInterval);
    statsTimer_.async_wait([weak = weak_from_this()](std::error_code error) {
        auto self = weak.lock();
        if (!self || error) return;
        self->reportStats();
        // Each expiry arms the next wait; the cycle ends when the pipeline is gone or the wait
        // reports an error.
        self->startStatsTimer();
    });
}

void EncodingStreamPipeline::reportStats() {
    if (!encoder_) return;
    const std::uint64_t now = uptimeNanos();
    // At least a millisecond, so that the rates below never divide by zero.
    const double seconds = std::max(double(now - counters_.since) / 1e9, 0.001);
    HostStats stats;
    stats.capturedFPS = double(counters_.captured) / seconds;
    stats.encodedFPS = double(counters_.encoded) / seconds;
    stats.encodeMillis = counters_.encoded == 0 ? 0 : double(counters_.encodeMicros) / double(counters_.encoded) / 1000;
    // Bytes to megabits: 1,250,000 bytes in one second are 10 Mbps.
    stats.sentMbps = double(counters_.bytes) * 8 / seconds / 1'000'000;
    stats.skippedFrames = counters_.skipped;
    stats.codec = quality_.codec;
    // Each report covers only the time since the last one, so the next period begins at the same
    // `now`.
    counters_ = Counters{};
    counters_.since = now;
    if (callbacks_.stats) callbacks_.stats(stats);
}

asio::awaitable<void> EncodingStreamPipeline::stop() {
    auto self = shared_from_this();
    auto op = [self]() -> asio::awaitable<void> {
        co_await self->source_->stop();
        auto step = [self]() -> asio::awaitable<void> {
            self->encoder_.reset();
            self->target_.reset();
            self->pending_.reset();
            self->lastPicture_.reset();
            self->newest_.reset();
            self->refreshTimer_.cancel();
            ++self->refreshGeneration_;
            co_return;
        };
        co_await asio::co_spawn(self->queue_, std::move(step), asio::use_awaitable);
    };
    co_await inOrder(std::move(op));
}

}  // namespace orvo
