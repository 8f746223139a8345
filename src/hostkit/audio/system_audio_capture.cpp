/*
 * Each start() opens a record stream on a sink's monitor source, and the stream's callbacks post
 * copies of its fragments to the serial queue. There handleFragment() dates them, makes them
 * stereo, cuts them into blocks, encodes the audible ones and passes them to onPacket_.
 * streamMutex_ guards what callers and the queue share: the stream, its tokens and the chosen
 * sink. The encoder, the clock anchor and the counters are touched only on the queue and need no
 * lock. A token per start lets late work of an earlier stream be told apart and dropped.
 */
#include "hostkit/audio/system_audio_capture.h"

#include <algorithm>
#include <cmath>

#include <asio/post.hpp>

#include "common/log/log.h"
#include "common/log/trace.h"
#include "hostkit/audio/audio_names.h"

namespace orvo {

namespace {
constexpr int noEntity = 5;  // the sound server's "no such entity"
constexpr std::int32_t bitrate = 128'000;
}  // namespace

std::shared_ptr<SystemAudioCapture> SystemAudioCapture::make(std::shared_ptr<platform::SoundServer> server,
                                                             Executor compute, OnPacket onPacket) {
    return std::shared_ptr<SystemAudioCapture>(
        new SystemAudioCapture(std::move(server), std::move(compute), std::move(onPacket)));
}

SystemAudioCapture::SystemAudioCapture(std::shared_ptr<platform::SoundServer> server, Executor compute,
                                       OnPacket onPacket)
    : server_(std::move(server)), queue_(makeSerialQueue(compute)), onPacket_(std::move(onPacket)) {
    interleaved_.reserve(2 * 4800);
    // Exactly one stereo packet; pop() fills the whole block and encode() takes all of it.
    block_.resize(2 * AudioPacket::framesPerPacket);
}

// A running stream keeps its source, since sink_ is read only when start() looks for one.
void SystemAudioCapture::setSink(std::optional<std::string> sink) {
    std::lock_guard lock(streamMutex_);
    sink_ = std::move(sink);
}

bool SystemAudioCapture::running() const {
    std::lock_guard lock(streamMutex_);
    return stream_ != nullptr;
}

std::string SystemAudioCapture::sourceToRecord() {
    std::optional<std::string> sinkName;
    {
        // The name is copied so that the server calls below run without the lock; otherwise a slow
        // server would also hold up running() and setSink().
        std::lock_guard lock(streamMutex_);
        sinkName = sink_;
    }
    if (!sinkName) sinkName = server_->defaultSink();
    // Our own feed device carries the tablet's microphone, never the computer's sound.
    if (!sinkName || *sinkName == AudioNames::microphoneFeed)
        throw platform::SoundServerError::failed("finding the output", noEntity);
    auto sink = server_->sink(*sinkName);
    if (!sink || sink->monitorSource.empty()) throw platform::SoundServerError::failed("finding the output", noEntity);
    return sink->monitorSource;
}

void SystemAudioCapture::start() {
    if (running()) return;
    // The source and the encoder come first because both can throw: at this point no token has
    // been taken and nothing posted, so a failure leaves the state as it was.
    const std::string source = sourceToRecord();
    auto encoder = std::make_shared<OpusEncoder>(2, bitrate);  // throws unavailable
    std::uint64_t token;
    {
        std::lock_guard lock(streamMutex_);
        token = ++streamToken_;
    }
    std::weak_ptr<SystemAudioCapture> weak = weak_from_this();
    // Posted before the stream exists, so it runs before the stream's first fragment.
    asio::post(queue_, [weak, encoder, token] {
        auto self = weak.lock();
        if (!self) return;
        self->encoder_ = encoder;
        self->pending_.reset();
        // A new stream number goes with a sequence that starts over, so the pair still tells
        // packets of two captures apart. The first block gets sequence 1.
        ++self->streamID_;
        self->sequence_ = 0;
        self->anchor_.reset();
        self->activeToken_ = token;
    });
    platform::RecordCallbacks callbacks;
    // The samples are copied because a span owns nothing and the work runs later on the queue. The
    // weak pointer keeps the stream, which this object owns, from keeping the object alive in
    // turn.
    callbacks.samples = [weak, queue = queue_, token](std::span<const float> samples, int channels, std::int64_t arrival) {
        asio::post(queue, [weak, token, copy = std::vector<float>(samples.begin(), samples.end()), channels, arrival] {
            if (auto self = weak.lock()) self->handleFragment(token, copy, channels, arrival);
        });
    };
    callbacks.ended = [weak, queue = queue_, token](const std::string& reason) {
        asio::post(queue, [weak, token, reason] {
            if (auto self = weak.lock()) self->handleEnd(token, reason);
        });
    };
    platform::RecordOptions options;
    options.source = source;
    options.channels = 2;
    options.fragmentFrames = static_cast<int>(AudioPacket::framesPerPacket);
    options.name = "Orvo Window System Sound Capture";
    auto stream = server_->record(options, std::move(callbacks));
    std::lock_guard lock(streamMutex_);
    // The server may end the stream before record() has returned. handleEnd() has then set
    // endedToken_ while stream_ was still empty, and storing the stream now would make running()
    // report a dead one. A stream not stored is closed on return, after the lock is released.
    if (streamToken_ == token && endedToken_ != token) stream_ = std::move(stream);
}

void SystemAudioCapture::stop() {
    std::unique_ptr<platform::SoundStream> stream;
    {
        std::lock_guard lock(streamMutex_);
        if (!stream_) return;
        stream = std::move(stream_);
        // Makes handleEnd() ignore an end of this stream that is still queued, which could
        // otherwise close the stream of a later start.
        ++streamToken_;
    }
    stream.reset();  // disconnects; no fragment arrives afterwards
    // Fragments still on the queue are ignored from here on.
    asio::post(queue_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->encoder_.reset();
            self->activeToken_ = 0;
        }
    });
}

void SystemAudioCapture::handleEnd(std::uint64_t token, const std::string& reason) {
    Logger::host().error("Audio capture stopped: {}", reason);
    // Declared outside the locked block so that the stream is destroyed after the mutex is free.
    std::unique_ptr<platform::SoundStream> stream;
    {
        std::lock_guard lock(streamMutex_);
        if (streamToken_ != token) return;
        endedToken_ = token;
        stream = std::move(stream_);
    }
}

void SystemAudioCapture::handleFragment(std::uint64_t token, const std::vector<float>& samples, int channels,
                                        std::int64_t arrivalNanos) {
    if (!encoder_ || token != activeToken_ || channels < 1) return;
    const std::size_t frames = samples.size() / static_cast<std::size_t>(channels);
    if (frames < 1) return;

    // Time of the fragment's first frame: the server's frame count from an anchor on the
    // monotonic clock, so that a steady stream never looks like a jump to the queue.
    const std::uint64_t arrival = arrivalNanos > 0 ? static_cast<std::uint64_t>(arrivalNanos) : 0;
    const std::uint64_t length = audio::durationNanos(frames);
    // Arrival marks the end of the fragment: 20 ms of sound arriving at 1,000 ms began at 980 ms.
    // The comparison keeps the unsigned subtraction from wrapping.
    const std::uint64_t measured = arrival > length ? arrival - length : 0;
    // With an anchor at 980 ms and 20 ms counted, the next fragment is expected at 1,000 ms.
    // Measured at 1,013 ms it still gets 1,000, as 13 ms is within the limit; measured at 1,025 ms
    // it sets a new anchor there.
    if (anchor_) {
        const std::uint64_t expected = anchor_->time + audio::durationNanos(anchor_->frames);
        const std::uint64_t drift = expected > measured ? expected - measured : measured - expected;
        if (drift > static_cast<std::uint64_t>(reanchorNanos)) anchor_.reset();
    }
    if (!anchor_) anchor_ = Anchor{measured, 0};
    const std::uint64_t time = anchor_->time + audio::durationNanos(anchor_->frames);
    anchor_->frames += frames;

    interleaved_.clear();
    interleaved_.reserve(2 * frames);
    const std::size_t left = 0;
    // Mono gives index 0, so both sides get the same sample; with two or more channels it is 1,
    // and further channels are left out.
    const std::size_t right = static_cast<std::size_t>(std::min(channels, 2) - 1);
    for (std::size_t f = 0; f < frames; ++f) {
        const float* frame = &samples[f * static_cast<std::size_t>(channels)];
        interleaved_.push_back(frame[left]);
        interleaved_.push_back(frame[right]);
    }
    pending_.push(interleaved_, time);

    while (auto blockTime = pending_.pop(std::span<float>(block_))) {
        // Counted before the silence check, so that skipped blocks leave a gap: if block 8 is
        // silent, 7 is followed by 9. A block that fails to encode leaves one too.
        ++sequence_;
        const bool audible = std::any_of(block_.begin(), block_.end(), [](float x) { return std::fabs(x) > silenceLevel; });
        if (!audible) continue;
        AudioPacket packet;
        try {
            packet.payload = encoder_->encode(block_);
        } catch (const std::exception& e) {
            Logger::host().error("Audio encode failed: {}", e.what());
            continue;
        }
        if (sequence_ % 250 == 1) ORVO_TRACE("audio packet {}, {} bytes", sequence_, packet.payload.size());
        packet.codec = AudioPacket::Codec::opus;
        packet.channels = 2;
        packet.stream = streamID_;
        packet.sequence = sequence_;
        packet.captureTime = *blockTime;
        packet.frames = AudioPacket::framesPerPacket;
        onPacket_(std::move(packet));
    }
}

}  // namespace orvo
