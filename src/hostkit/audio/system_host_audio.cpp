/*
 * Keeps a host's playback capture, output mute and microphone in line with the latest
 * AudioSettings. Public calls post to one serial queue, where apply() runs a fixed order: mute,
 * capture, microphone, state report. Sound server events and a poll timer come back to the same
 * queue, so the state there needs no lock. Capture starts and stops run on a second queue as a
 * chain of tasks, each waiting for the one before. stop() ends the object for good: stopped_ is
 * not cleared again, and work still queued checks it.
 */
#include "hostkit/audio/system_host_audio.h"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "common/log/log.h"
#include "common/log/trace.h"
#include "hostkit/audio/audio_devices.h"
#include "hostkit/audio/audio_names.h"

namespace orvo {

// The object has to be owned by a shared_ptr before any other method runs, since they call
// shared_from_this().
std::shared_ptr<SystemHostAudio> SystemHostAudio::make(Parts parts, Callbacks callbacks) {
    return std::shared_ptr<SystemHostAudio>(new SystemHostAudio(std::move(parts), std::move(callbacks)));
}

// Each object made gets a copy of the same parts, so they can share one mute, which tells them
// apart by the `this` they pass as holder.
HostAudio::Factory SystemHostAudio::factory(Parts parts) {
    return [parts](Callbacks callbacks) -> std::shared_ptr<HostAudio> { return make(parts, std::move(callbacks)); };
}

SystemHostAudio::SystemHostAudio(Parts parts, Callbacks callbacks)
    : parts_(std::move(parts)),
      callbacks_(std::move(callbacks)),
      queue_(makeSerialQueue(parts_.compute)),
      captureQueue_(makeSerialQueue(parts_.compute)),
      capture_(SystemAudioCapture::make(parts_.server, parts_.compute, callbacks_.sendPacket)),
      microphone_(parts_.server) {
    // A monotonic default keeps the quiet and retry intervals right when the wall clock is set.
    if (!parts_.clock) parts_.clock = [] { return std::chrono::steady_clock::now().time_since_epoch(); };
}

// A handler set after the first report hears nothing until the in-use state next changes.
void SystemHostAudio::setOnMicrophoneUse(std::function<void(bool)> handler) {
    asio::post(queue_, [self = shared_from_this(), handler = std::move(handler)]() mutable {
        self->onMicrophoneUse_ = std::move(handler);
    });
}

void SystemHostAudio::start(AudioSettings settings) {
    asio::post(queue_, [self = shared_from_this(), settings] {
        if (self->stopped_) return;
        // Weak, because this object keeps the subscription in changes_; a strong capture would
        // keep it alive through itself.
        std::weak_ptr<SystemHostAudio> weak = self;
        self->changes_ = self->parts_.server->subscribe(self->queue_, [weak](platform::SoundEvent) {
            auto audio = weak.lock();
            if (!audio || audio->changePending_) return;
            // A burst of changes is handled once, after the events already queued.
            audio->changePending_ = true;
            asio::post(audio->queue_, [weak] {
                if (auto a = weak.lock()) {
                    a->changePending_ = false;
                    a->deviceChanged();
                }
            });
        });
        // Applied after subscribing, so a change made in between, or by the mute itself, still
        // leads to deviceChanged().
        self->apply(settings);
    });
}

void SystemHostAudio::update(AudioSettings settings) {
    asio::post(queue_, [self = shared_from_this(), settings] {
        if (!self->stopped_) self->apply(settings);
    });
}

// The way back after a capture that failed to start or ended: the same settings are applied again,
// and parts already in force stay as they are.
void SystemHostAudio::resume() {
    asio::post(queue_, [self = shared_from_this()] {
        if (self->stopped_ || !self->settings_.playback || self->capture_->running()) return;
        self->apply(self->settings_);
    });
}

void SystemHostAudio::receiveMicrophone(AudioPacket packet) {
    if (stopping_.load()) return;
    // A packet costs its claimed length, at least an ordinary packet's and at most Opus's
    // longest, so that claims of tiny packets cannot queue more.
    const std::int64_t frames =
        std::clamp<std::int64_t>(packet.frames, AudioPacket::framesPerPacket, 5'760);
    // The struct's own size counts too, so packets with empty payloads still have a cost.
    const auto bytes = static_cast<std::int64_t>(sizeof(AudioPacket) + packet.payload.size());
    if (queuedMicrophoneFrames_.fetch_add(frames) + frames > microphoneBacklogFrames ||
        queuedMicrophoneBytes_.fetch_add(bytes) + bytes > microphoneBacklogBytes) {
        queuedMicrophoneFrames_.fetch_sub(frames);
        queuedMicrophoneBytes_.fetch_sub(bytes);
        // Logs the first drop alone; stopOnQueue() logs the total.
        if (droppedMicrophone_.fetch_add(1) == 0)
            Logger::host().notice("Microphone packets come faster than they play; dropping the excess");
        return;
    }
    asio::post(queue_, [self = shared_from_this(), packet = std::move(packet), frames, bytes] {
        self->queuedMicrophoneFrames_.fetch_sub(frames);
        self->queuedMicrophoneBytes_.fetch_sub(bytes);
        if (!self->stopping_.load()) self->microphonePacket(packet);
    });
}

void SystemHostAudio::apply(AudioSettings settings) {
    settings_ = settings;
    // The redirect first: the capture records the output it leaves as the default.
    parts_.mute->applyMute(settings_, this);
    queueCapture();
    applyMicrophone();
    report();
}

// Queues the capture's next step behind the previous one: stop, or record the default
// output (starting again when that changed since the running capture began).
void SystemHostAudio::queueCapture() {
    std::optional<std::string> target;
    if (settings_.playback) {
        target = AudioDevices::defaultOutput(*parts_.server);
        // What was last asked for, kept on queue_; recording_ is what really runs and belongs to
        // the capture queue. deviceChanged() can compare with this one without waiting for a
        // pending step.
        captureTarget_ = target;
    } else {
        captureTarget_.reset();
    }
    // The step runs on the capture queue, so it takes copies of the setting and target instead of
    // reading settings_ there.
    auto step = [self = shared_from_this(), previous = captureChain_, on = settings_.playback,
                 target]() -> asio::awaitable<void> {
        // Joining the predecessor keeps the order, and means that waiting for the newest task
        // waits for the whole chain.
        if (previous.valid()) co_await previous.join();
        SystemAudioCapture& capture = *self->capture_;
        // With "a" running, a step for "a" ends here, while one for "b" stops the capture and
        // starts it on "b".
        if (on && capture.running() && self->recording_ == target) co_return;
        capture.stop();
        self->recording_.reset();
        if (!on) co_return;
        capture.setSink(target);
        try {
            capture.start();
            self->recording_ = target;
            ORVO_TRACE("audio capture running");
        } catch (const std::exception& e) {
            ORVO_TRACE("audio capture failed: {}", e.what());
            // The failure stays inside the step, so later steps still run. captureTarget_ keeps
            // the target, so device events with the same output do not retry; resume() or update()
            // does.
            Logger::host().error("Audio capture failed: {}", e.what());
        }
    };
    captureChain_ = Task<void>::spawn(captureQueue_, std::move(step));
}

// Turning the microphone on starts just the poll; the sink itself starts with the first packet.
// Turning it off also forgets the last failed start, so the next use may try at once.
void SystemHostAudio::applyMicrophone() {
    if (!settings_.microphone) {
        microphone_.stop();
        if (usePoll_.valid()) usePoll_.cancel();
        usePoll_ = {};
        failedStartAt_.reset();
        return;
    }
    if (usePoll_.valid()) return;
    std::weak_ptr<SystemHostAudio> weak = shared_from_this();
    auto poll = [weak, interval = parts_.timings.usePollInterval]() -> asio::awaitable<void> {
        while (co_await sleepFor(interval)) {
            // The strong reference lasts for one pass and is gone during the sleep, so the poll
            // does not keep the object alive.
            auto self = weak.lock();
            if (!self) co_return;
            self->pollMicrophone();
        }
    };
    usePoll_ = Task<void>::spawn(queue_, std::move(poll));
}

void SystemHostAudio::pollMicrophone() {
    if (stopped_) return;
    // A sink stopped for quiet is started again by the next packet.
    if (microphone_.running() && parts_.clock() - lastMicrophonePacket_ > parts_.timings.microphoneQuiet)
        microphone_.stop();
    report();
}

void SystemHostAudio::deviceChanged() {
    if (stopped_) return;
    // Before the output is read below, because this call may itself change the default output.
    parts_.mute->applyMute(settings_, this);
    if (!AudioDevices::device(*parts_.server, AudioNames::microphoneFeed)) microphone_.stop();
    // The redirect started or ended, or the user chose another output: record that one.
    if (settings_.playback) {
        const std::optional<std::string> output = AudioDevices::defaultOutput(*parts_.server);
        if (!captureTarget_ || *captureTarget_ != output) queueCapture();
    }
    report();
}

void SystemHostAudio::microphonePacket(const AudioPacket& packet) {
    if (stopped_ || !settings_.microphone) return;
    const SteadyDuration now = parts_.clock();
    // Noted before the sink starts, or the next poll could take a new sink for a quiet one and
    // stop it.
    lastMicrophonePacket_ = now;
    if (microphone_.running()) {
        microphone_.receive(packet);
        return;
    }
    // A feed that could not start is tried again at most once per retry interval.
    if (failedStartAt_ && now - *failedStartAt_ < parts_.timings.microphoneRetry) return;
    try {
        microphone_.start();
    } catch (const std::exception& e) {
        failedStartAt_ = now;
        // A failure that repeats with the same text is logged once, until a start succeeds or the
        // text changes.
        if (loggedFailure_ != e.what()) {
            Logger::host().notice("Microphone unavailable: {}", e.what());
            loggedFailure_ = e.what();
        }
        return;
    }
    failedStartAt_.reset();
    loggedFailure_.reset();
    report();
    // The packet that caused the start is played too.
    microphone_.receive(packet);
}

void SystemHostAudio::report() {
    platform::SoundServer& server = *parts_.server;
    const bool feed = AudioDevices::device(server, AudioNames::microphoneFeed).has_value();
    std::optional<platform::SoundSource> microphone;
    try {
        // If the server cannot answer, the microphone counts as absent: neither in use nor active.
        microphone = server.source(AudioNames::microphone);
    } catch (const platform::SoundServerError&) {
    }
    AudioState state;
    state.microphoneInstalled = feed;
    state.microphoneInUse = microphone && microphone->running;
    state.microphoneActive = settings_.microphone && microphone && microphone_.running();
    if (lastState_ && *lastState_ == state) return;
    // The first report calls the handler even when the microphone is not in use, so it learns the
    // initial state.
    if ((!lastState_ || lastState_->microphoneInUse != state.microphoneInUse) && onMicrophoneUse_)
        onMicrophoneUse_(state.microphoneInUse);
    lastState_ = state;
    if (callbacks_.sendState) callbacks_.sendState(state);
}

Task<void> SystemHostAudio::stopOnQueue() {
    stopped_ = true;
    changes_.reset();
    if (usePoll_.valid()) usePoll_.cancel();
    usePoll_ = {};
    microphone_.stop();
    // Gives up this holder's claim; the output is restored here if no other holder is left.
    parts_.mute->release(this);
    if (const auto dropped = droppedMicrophone_.load(); dropped > 0)
        Logger::host().notice("Dropped {} microphone packets that came faster than they play", dropped);
    // With playback off, queueCapture() queues a step that stops and does not start again.
    settings_.playback = false;
    settings_.microphone = false;
    queueCapture();  // the last step stops the capture
    return captureChain_;
}

asio::awaitable<void> SystemHostAudio::stop() {
    // Keeps the object alive across the waits below, even if the caller drops its own reference.
    auto self = shared_from_this();
    // Packets still queued are passed over, so the restore of the output runs at once.
    stopping_.store(true);
    auto onQueue = [self]() -> asio::awaitable<Task<void>> { co_return self->stopOnQueue(); };
    // captureChain_ belongs to queue_, so it is fetched there; the join then waits on the caller's
    // side, leaving queue_ free.
    Task<void> chain = co_await asio::co_spawn(queue_, onQueue, asio::use_awaitable);
    co_await chain.join();
}

}  // namespace orvo
