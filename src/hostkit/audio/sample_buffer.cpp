/*
 * Samples enter through add() in pieces of up to 480, each judged silent or not against a running
 * noise floor, and leave through render() in the size the callback asks for. Between resets write_
 * and read_ only grow: their difference is the backlog, their remainder by the capacity the place
 * in the ring. Output waits for primeLevel samples, and waits for them again once render() has
 * drained the backlog.
 */
#include "hostkit/audio/sample_buffer.h"

#include <algorithm>
#include <cmath>

namespace orvo {

SampleBuffer::SampleBuffer() : ring_(static_cast<std::size_t>(capacity), 0.0f) {}

void SampleBuffer::reset() {
    std::lock_guard lock(mutex_);
    write_ = read_ = 0;
    primed_ = false;
    fadeIn_ = 0;
    noise_ = 0.01f;
    silentRun_ = 0;
    heldFirst_ = heldCount_ = 0;
}

std::int64_t SampleBuffer::backlog() {
    std::lock_guard lock(mutex_);
    return write_ - read_;
}

int SampleBuffer::heldChunks() {
    std::lock_guard lock(mutex_);
    return heldCount_;
}

bool SampleBuffer::primed() {
    std::lock_guard lock(mutex_);
    return primed_;
}

void SampleBuffer::append(std::span<const float> samples) {
    for (float x : samples) {
        ring_[static_cast<std::size_t>(write_ % capacity)] = x;
        ++write_;
    }
    if (write_ - read_ > capacity) read_ = write_ - capacity;  // never reached with 120 ms packets
}

void SampleBuffer::flushHeld() {
    for (int i = 0; i < heldCount_; ++i) append(held_[static_cast<std::size_t>((heldFirst_ + i) % (maxHeld + 1))]);
    heldFirst_ = heldCount_ = 0;
}

void SampleBuffer::addChunk(std::span<const float> samples) {
    const auto n = samples.size();
    double sum = 0;
    for (float x : samples) sum += static_cast<double>(x) * x;
    const float level = static_cast<float>(std::sqrt(sum / static_cast<double>(std::max<std::size_t>(n, 1))));
    // A quieter chunk sets the floor at once, a louder one lifts it by 0.17%. With the floor at
    // 0.002, a level of 0.003 moves it to 0.0020034; the limit is then about 0.004 and the chunk
    // counts as silent.
    noise_ = level < noise_ ? level : std::min(noiseCeiling, noise_ * noiseGrowth);
    const bool silent = n == static_cast<std::size_t>(chunk) && level < std::min(2 * noise_, noiseCeiling);
    if (!silent) {
        silentRun_ = 0;
        flushHeld();
        append(samples);
        return;
    }
    ++silentRun_;
    if (silentRun_ <= holdAfter) {
        append(samples);
        return;
    }
    auto& slot = held_[static_cast<std::size_t>((heldFirst_ + heldCount_) % (maxHeld + 1))];
    std::copy(samples.begin(), samples.end(), slot.begin());
    ++heldCount_;
    // 8,640 samples queued and two chunks held make 9,600, so they are flushed; one more sample
    // queued and they stay held. A seventh held chunk pushes out the oldest, which lets the
    // backlog shrink during a long silence.
    if (write_ - read_ + static_cast<std::int64_t>(heldCount_) * chunk <= releaseLevel) {
        flushHeld();
    } else if (heldCount_ > maxHeld) {
        heldFirst_ = (heldFirst_ + 1) % (maxHeld + 1);
        --heldCount_;
    }
}

void SampleBuffer::add(std::span<const float> samples) {
    std::lock_guard lock(mutex_);
    for (std::size_t at = 0; at < samples.size(); at += chunk)
        addChunk(samples.subspan(at, std::min<std::size_t>(chunk, samples.size() - at)));
    // A backlog of 48,480 loses its oldest 42,720 samples. The ramp hides the jump to samples that
    // do not follow the last ones played.
    if (write_ - read_ > maxBacklog) {
        read_ = write_ - primeLevel;
        fadeIn_ = fade;
        heldFirst_ = heldCount_ = 0;
    }
    if (!primed_ && write_ - read_ >= primeLevel) {
        primed_ = true;
        fadeIn_ = fade;
    }
}

void SampleBuffer::render(std::span<float> out) {
    // When the lock is taken read_ stays put, so the queued samples come out in a later callback.
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
        contentions_.fetch_add(1, std::memory_order_relaxed);
        std::fill(out.begin(), out.end(), 0.0f);
        return;
    }
    std::size_t count = 0;
    if (primed_) {
        count = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(out.size()), write_ - read_));
        for (std::size_t i = 0; i < count; ++i) out[i] = ring_[static_cast<std::size_t>((read_ + static_cast<std::int64_t>(i)) % capacity)];
        read_ += static_cast<std::int64_t>(count);
        for (std::size_t i = 0; i < count && fadeIn_ > 0; ++i, --fadeIn_)
            out[i] *= static_cast<float>(fade - fadeIn_) / fade;
        // With 480 samples left and 512 asked for, samples 240 to 479 ramp down to exactly 0 and
        // 32 zeros follow.
        if (read_ == write_) {
            const std::size_t m = std::min<std::size_t>(count, fade);
            for (std::size_t i = 0; i < m; ++i)
                out[count - m + i] *= static_cast<float>(m - 1 - i) / static_cast<float>(m);
            primed_ = false;
        }
    }
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(count), out.end(), 0.0f);
}

}  // namespace orvo
