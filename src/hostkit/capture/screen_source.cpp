/*
 * Captures one display through platform streams and passes on complete pictures from the current
 * stream only. Each started stream gets a generation number that its callbacks carry, and current_
 * names the one whose pictures pass, so late callbacks of an old stream cannot be mistaken for the
 * new one's. Callback-style platform calls are turned into coroutines and run under a deadline.
 * mutex_ guards the run state shared between the coroutines and the capture's thread, and it is
 * never held across a co_await.
 */
#include "hostkit/capture/screen_source.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>

#include <asio/error.hpp>

#include "common/log/log.h"
#include "hostkit/capture/deadline.h"
#include "runtime/latch.h"

namespace orvo {

namespace {

// One platform call's answer, awaited by a coroutine on any executor.
template <typename T>
struct Answer {
    // Opened last by the callback, so error and value are complete once the waiting coroutine goes
    // on.
    Latch done;
    std::exception_ptr error;
    std::optional<T> value;
};

asio::awaitable<void> answered(const std::function<void(platform::ScreenCaptureDone)>& call) {
    // Shared with the callback, because the platform may answer after a deadline has ended the
    // wait.
    auto answer = std::make_shared<Answer<bool>>();
    call([answer](std::exception_ptr error) {
        answer->error = error;
        answer->done.open();
    });
    co_await answer->done.wait();
    if (answer->error) std::rethrow_exception(answer->error);
}

asio::awaitable<std::vector<std::uint32_t>> displaysOf(const std::shared_ptr<platform::ScreenCapture>& capture) {
    auto answer = std::make_shared<Answer<std::vector<std::uint32_t>>>();
    capture->displays([answer](std::exception_ptr error, std::vector<std::uint32_t> ids) {
        answer->error = error;
        answer->value = std::move(ids);
        answer->done.open();
    });
    co_await answer->done.wait();
    if (answer->error) std::rethrow_exception(answer->error);
    // The value is read only after the error check; the callback fills it before it opens the
    // latch.
    co_return std::move(*answer->value);
}

}  // namespace

std::shared_ptr<ScreenSource> ScreenSource::make(std::shared_ptr<platform::ScreenCapture> capture,
                                                 std::function<void(Picture)> onFrame,
                                                 std::function<void(std::exception_ptr)> onStop, Timings timings) {
    return std::shared_ptr<ScreenSource>(
        new ScreenSource(std::move(capture), std::move(onFrame), std::move(onStop), timings));
}

FrameSourceFactory ScreenSource::factory(std::shared_ptr<platform::ScreenCapture> capture, Timings timings) {
    // The kind is ignored: every source made here captures the screen through the same capture
    // object.
    return [capture, timings](FrameSourceKind, FrameSourceCallbacks callbacks) -> std::shared_ptr<FrameSource> {
        return make(capture, std::move(callbacks.onFrame), std::move(callbacks.onStop), timings);
    };
}

ScreenSource::ScreenSource(std::shared_ptr<platform::ScreenCapture> capture, std::function<void(Picture)> onFrame,
                           std::function<void(std::exception_ptr)> onStop, Timings timings)
    : capture_(std::move(capture)), onFrame_(std::move(onFrame)), onStop_(std::move(onStop)), timings_(timings) {}

ScreenSource::~ScreenSource() {
    // A stream left running (its owner never stopped it) ends with its source.
    if (running_) running_->stream->stop([](std::exception_ptr) {});
}

platform::ScreenStreamConfiguration ScreenSource::configuration(const CaptureTarget& target,
                                                                std::int64_t framesPerSecond) {
    // The lower bound of 1 also prevents a division by zero below.
    const std::int64_t rate =
        std::clamp<std::int64_t>(framesPerSecond, 1, std::numeric_limits<std::int32_t>::max());
    platform::ScreenStreamConfiguration c;
    c.sourceRect = target.sourceRect;
    c.pixelWidth = target.pixelWidth;
    c.pixelHeight = target.pixelHeight;
    // Integer division rounds down: 60 pictures a second give 16,666,666 ns.
    c.minimumFrameInterval = std::chrono::nanoseconds(1'000'000'000) / rate;
    c.showsCursor = true;
    return c;
}

std::uint64_t ScreenSource::pictureTime(double presentationSeconds) {
    // So 1.5 s becomes 1,500,000,000, while a negative, infinite or NaN time becomes 0.
    if (!std::isfinite(presentationSeconds) || presentationSeconds <= 0) return 0;
    const double nanos = presentationSeconds * 1e9;
    // As a double the limit rounds up to 2^64, which no longer fits; hence >=, since casting such
    // a value is undefined.
    if (nanos >= double(std::numeric_limits<std::uint64_t>::max())) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(nanos);
}

asio::awaitable<void> ScreenSource::apply(CaptureTarget target, std::int64_t framesPerSecond) {
    // Keeps the source alive while this coroutine is suspended, even if its owner lets go.
    auto self = shared_from_this();
    const platform::ScreenStreamConfiguration config = configuration(target, framesPerSecond);
    std::shared_ptr<Run> running;
    {
        std::lock_guard lock(mutex_);
        running = running_;
    }
    if (running && running->display == target.displayID) {
        // The same display: area, size and rate change without a restart.
        auto body = [stream = running->stream, config]() -> asio::awaitable<void> {
            co_await answered([&](platform::ScreenCaptureDone done) { stream->update(config, std::move(done)); });
        };
        // An update that fails or times out throws from here with running_ untouched, so the old
        // stream stays the current one.
        co_await Deadline::run(timings_.callLimit, std::move(body));
        co_return;
    }
    // The old stream ends before the lookup, so a display that is not found leaves the source
    // idle.
    co_await stop();
    co_await shareableDisplay(target.displayID);

    auto run = std::make_shared<Run>();
    run->display = target.displayID;
    {
        std::lock_guard lock(mutex_);
        // Counting starts at 1, which keeps 0 free to mean that no run is current.
        run->generation = ++generations_;
    }
    run->stream = capture_->makeStream(target.displayID, config, output(run->generation));
    {
        std::lock_guard lock(mutex_);
        current_ = run->generation;  // its first pictures may come before the start answers
    }

    // Whichever of the late start and the timed-out caller comes second stops the stream.
    struct Start {
        std::mutex mutex;
        bool started = false;
        bool abandoned = false;
    };
    auto start = std::make_shared<Start>();
    // Owns the stream and the shared Start state by value, since it may finish after apply has
    // thrown.
    auto body = [stream = run->stream, start]() -> asio::awaitable<void> {
        co_await answered([&](platform::ScreenCaptureDone done) { stream->start(std::move(done)); });
        bool late = false;
        {
            std::lock_guard lock(start->mutex);
            start->started = true;
            late = start->abandoned;
        }
        if (late) stream->stop([](std::exception_ptr) {});
    };
    try {
        co_await Deadline::run(timings_.callLimit, std::move(body));
    } catch (...) {
        // If the start had already answered, the stream is stopped here; if it answers later, the
        // body sees abandoned and stops it. Both flags change under one mutex, so exactly one side
        // does so. A start that failed leaves started false, and nothing is stopped.
        bool started = false;
        {
            std::lock_guard lock(start->mutex);
            start->abandoned = true;
            started = start->started;
        }
        if (started) run->stream->stop([](std::exception_ptr) {});
        {
            std::lock_guard lock(mutex_);
            if (current_ == run->generation) current_ = 0;
        }
        throw;
    }
    std::lock_guard lock(mutex_);
    // A stream the system ended while it started has been reported through onStop already.
    if (current_ == run->generation) running_ = run;
}

asio::awaitable<void> ScreenSource::stop() {
    std::shared_ptr<Run> run;
    {
        std::lock_guard lock(mutex_);
        // Taking the run out under the lock means a second stop finds nothing to do. With current_
        // at 0, no picture is handed on once this block ends, even while the platform is still
        // stopping.
        run = std::exchange(running_, nullptr);
        current_ = 0;
    }
    if (!run) co_return;
    auto body = [stream = run->stream]() -> asio::awaitable<void> {
        co_await answered([&](platform::ScreenCaptureDone done) { stream->stop(std::move(done)); });
    };
    try {
        // Failures are swallowed, so apply can go on to another display after a stop that timed
        // out.
        co_await Deadline::run(timings_.callLimit, std::move(body));
    } catch (...) {
        // Idle all the same.
    }
}

asio::awaitable<void> ScreenSource::shareableDisplay(std::uint32_t id) {
    const auto capture = capture_;
    for (int attempt = 0;; ++attempt) {
        auto query = [capture]() -> asio::awaitable<std::vector<std::uint32_t>> { co_return co_await displaysOf(capture); };
        const std::vector<std::uint32_t> ids = co_await Deadline::run(timings_.callLimit, std::move(query));
        if (std::find(ids.begin(), ids.end(), id) != ids.end()) co_return;
        // Tested before the pause, so the defaults of 20 attempts and 100 ms make 19 pauses, 1.9 s
        // plus the queries. Even a limit of 0 asks once.
        if (attempt + 1 >= timings_.lookupAttempts) throw CaptureFailure::displayNotFound(id);
        // A pause that was cut short ends the lookup as an aborted operation, not as a missing
        // display.
        if (!co_await sleepFor(timings_.lookupPause)) throw std::system_error(asio::error::operation_aborted);
    }
}

platform::ScreenStreamOutput ScreenSource::output(std::uint64_t generation) {
    // Weak, because the source owns the run, the run its stream, and the stream may keep these
    // callbacks: a strong reference would form a cycle.
    std::weak_ptr<ScreenSource> weak = weak_from_this();
    return platform::ScreenStreamOutput{
        .frame =
            [weak, generation](platform::ScreenFrame frame) {
                if (auto self = weak.lock()) self->delivered(generation, std::move(frame));
            },
        .stopped =
            [weak, generation](std::exception_ptr error) {
                if (auto self = weak.lock()) self->stoppedBySystem(generation, error);
            },
    };
}

void ScreenSource::delivered(std::uint64_t generation, platform::ScreenFrame frame) {
    // Idle, blank and other partial frames carry nothing new.
    if (frame.status != platform::ScreenFrameStatus::complete || !frame.buffer.valid()) return;
    Picture picture{std::move(frame.buffer), pictureTime(frame.presentationTime)};
    // Held through onFrame_, so stop cannot finish in the middle of a delivery. The mutex is not
    // recursive: onFrame_ must not call into apply or stop.
    std::lock_guard lock(mutex_);
    if (generation != current_) return;  // a stream stopped, replaced or abandoned
    onFrame_(std::move(picture));
}

void ScreenSource::stoppedBySystem(std::uint64_t generation, std::exception_ptr error) {
    Logger::host().error("Capture stopped: {}", describe(error));
    {
        std::lock_guard lock(mutex_);
        // Both fields are compared with the generation, so a late notice from a replaced stream
        // leaves the newer one alone. During a start only current_ matches; clearing it keeps
        // apply from adopting the dead run.
        if (running_ && running_->generation == generation) running_.reset();
        if (current_ == generation) current_ = 0;
    }
    // Called after the lock is released, so the callback may lead back into this source.
    if (onStop_) onStop_(error);
}

}  // namespace orvo
