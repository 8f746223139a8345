/*
 * Runs one tablet's session from its welcome to the last step of its end. Components send through
 * the connection slot, so when resume puts a new connection there they go on sending without being
 * rewired. In the other direction, readLoop takes messages from one connection at a time and route
 * passes each to a component or to the main executor, where the session's state lives. close and
 * the watchdog stop nothing themselves: they close connections, and the read loop then finds its
 * stream over and runs end.
 */
#include "hostkit/session/host_session.h"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/error.h"
#include "common/log/log.h"
#include "common/text_escape.h"
#include "protocol/wire/audio_packet.h"
#include "protocol/wire/input_event.h"
#include "protocol/wire/video_frame.h"

namespace orvo {

namespace {

// The uptime a pong carries: nanoseconds of the monotonic clock, which stands still while
// the computer sleeps.
std::uint64_t uptimeNanoseconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// A component's stop, holding the component until it is over.
template <typename Component>
asio::awaitable<void> stopping(std::shared_ptr<Component> component) {
    co_await component->stop();
}

}  // namespace

std::shared_ptr<HostSession> HostSession::make(std::shared_ptr<SecureConnection> connection, const Hello& hello,
                                               std::shared_ptr<StageController> stage, FrameSourceKind sourceKind,
                                               Context context) {
    // The constructor is private, so std::make_shared could not reach it.
    return std::shared_ptr<HostSession>(
        new HostSession(std::move(connection), hello, std::move(stage), sourceKind, std::move(context)));
}

// The slot gets a copy of `connection` because deviceKey_ reads it afterwards. context_ is
// declared first among the members, so brightnessEnabled_ can already read through it; the
// parameter it came from has been moved from by then.
HostSession::HostSession(std::shared_ptr<SecureConnection> connection, const Hello& hello,
                         std::shared_ptr<StageController> stage, FrameSourceKind sourceKind, Context context)
    : context_(std::move(context)),
      slot_(std::make_shared<ConnectionSlot>(connection)),
      deviceKey_(connection->remoteKey()),
      deviceName_(hello.deviceName),
      stage_(std::move(stage)),
      viewport_(hello.viewport),
      quality_(hello.quality.clamped()),
      sourceKind_(sourceKind),
      initialAudio_(hello.audio),
      brightnessEnabled_(hello.supports(OrvoWire::Feature::brightness) &&
                         context_.system.brightness->current().has_value()) {
    const Components& parts = context_.components;
    injector_ = parts.makeInjector();
    catalog_ = parts.makeCatalog();

    // The components' callbacks hold the slot, never the session.
    auto slot = slot_;
    audio_ = parts.makeAudio({
        .sendPacket =
            [slot](AudioPacket packet) {
                // The test is made before the packet is added: with 1,048,575 bytes waiting a
                // packet is still sent, with 1,048,576 it is dropped. Audio state messages are not
                // subject to this limit.
                if (slot->queuedBytes() < soundQueuedLimit) slot->send(Message(std::move(packet)));
            },
        .sendState = [slot](AudioState state) { slot->send(Control::audioState(state)); },
    });
    // The session has no owning shared_ptr while it is being constructed, so the failure callback
    // takes the shared weakSelf_ cell, which start fills in later.
    pipeline_ = parts.makePipeline(
        {
            .send = [slot](VideoFrame frame) { slot->send(Message(std::move(frame))); },
            .queuedBytes = [slot] { return slot->queuedBytes(); },
            .stats = [slot](HostStats stats) { slot->send(Control::hostStats(stats)); },
            // A failure is no success: the tablet hears that capture failed, on the main executor.
            .failure =
                [main = context_.main, weak = weakSelf_](std::exception_ptr error) {
                    Logger::host().error("Stream failed: {}", describe(error));
                    asio::post(main, [weak] {
                        // The cell is read only here, on the main executor, where start also
                        // writes it. A failure reported before start or after the session is gone
                        // finds nothing to lock and is only logged.
                        if (auto s = weak->lock()) s->streamFailed();
                    });
                },
        },
        sourceKind_);
}

HostSession::~HostSession() = default;

asio::awaitable<void> HostSession::ended() const {
    // The local copy keeps the latch alive for the waiter even if the session is destroyed
    // meanwhile.
    auto latch = ended_;
    co_await latch->wait();
}

void HostSession::start(const std::string& hostName, const std::vector<std::string>& addresses) {
    const SystemServices& system = context_.system;
    // Works only once make's shared_ptr owns the session, which is why this wiring is not in the
    // constructor.
    auto self = shared_from_this();
    std::weak_ptr<HostSession> weak = self;
    *weakSelf_ = weak;

    wake_ = system.wake->assertion("Orvo Window Host is streaming to " + deviceName_);

    std::vector<OrvoWire::Feature> features;
    if (brightnessEnabled_) features.push_back(OrvoWire::Feature::brightness);
    // Welcome goes out before the catalog, clipboard, audio and read loop are started, so nothing
    // they send can precede it.
    slot_->send(Control::welcome(Welcome(hostName, OrvoWire::protocolVersion, system.permissions->current(),
                                         system.displays->physicalDisplays(), addresses, features)));
    sentDisplays_ = system.displays->physicalDisplays();

    screenObserver_ = system.displays->onChange(context_.main, [weak, main = context_.main,
                                                                delay = context_.timings.screenChangeDelay] {
        // Neither kept nor cancelled: each one compares the list anew when it wakes.
        Task<void>::spawn(main, [weak, delay]() -> asio::awaitable<void> {
            co_await sleepFor(delay);
            // Locked only after the pause, so a waiting check does not keep the session alive. Two
            // notices 100 ms apart wake at 500 and 600 ms; if the list is the same at both, the
            // second sends nothing.
            if (auto s = weak.lock()) s->screensChanged();
        });
    });

    auto slot = slot_;
    catalog_->onChange = [slot](std::vector<AppInfo> apps) { slot->send(Control::apps(std::move(apps))); };
    catalog_->start();

    clipboard_ = std::make_shared<ClipboardBridge>(
        context_.main, system.clipboard, [slot](std::string text) { slot->send(Control::clipboard(std::move(text))); },
        context_.timings.clipboard);
    clipboard_->start();

    // The report is posted to the main executor because dictation_ may only be touched there.
    audio_->setOnMicrophoneUse([weak, main = context_.main](bool inUse) {
        asio::post(main, [weak, inUse] {
            if (auto s = weak.lock()) s->microphoneUse(inUse);
        });
    });
    audio_->start(initialAudio_);

    lockObserver_ = system.screenLock->observe(
        context_.main,
        [weak] {
            if (auto s = weak.lock()) s->screenLocked();
        },
        [weak] {
            if (auto s = weak.lock()) s->screenUnlocked();
        });

    // The loop owns a strong reference, so the session lives until its end has run. The watchdog
    // gets just the slot and a copy of the timings and holds no session.
    readTask_ = Task<void>::spawn(makeSerialQueue(context_.background), readLoop(self));
    watchdog_ = Task<void>::spawn(context_.main, watchdog(slot_, context_.timings));
}

void HostSession::screensChanged() {
    auto displays = context_.system.displays->physicalDisplays();
    if (displays == sentDisplays_) return;
    sentDisplays_ = displays;
    slot_->send(Control::displays(std::move(displays)));
}

void HostSession::screenLocked() {
    enqueueApply();
    // Only a brightness that was chosen is kept; without one the screen is left alone.
    if (chosenBrightness_) keepChosenBrightness(*chosenBrightness_);
}

void HostSession::screenUnlocked() {
    stopLockTimer();
    // Clears the locked note at once instead of leaving it up until the queued apply is through.
    // sendState drops the report if the source has been replaced since the last apply.
    sendState(std::nullopt);
    enqueueApply();
    audio_->resume();
}

// Dictation counts as over only when the microphone was seen in use and then released. For the
// reports false, true, false, the first is ignored, the second sets dictationRecorded_ and the
// third sends dictationEnded.
void HostSession::microphoneUse(bool inUse) {
    if (!dictation_) return;
    if (inUse) {
        dictationRecorded_ = true;
    } else if (dictationRecorded_) {
        dictation_.reset();
        dictationRecorded_ = false;
        slot_->send(Control::dictationEnded());
    }
}

// Holds the session until the end has run. Pings are answered here; acknowledgements,
// input and microphone packets are queued to their components in arrival order; every
// other control message is handled on the main executor before the next read.
asio::awaitable<void> HostSession::readLoop(std::shared_ptr<HostSession> self) {
    // The loop keeps its own pointer to the connection it reads, since the slot may already hold a
    // successor while this one still has messages to deliver.
    std::shared_ptr<SecureConnection> connection = self->slot_->current();
    for (;;) {
        // Fresh for each connection, so an error on one that was handed over does not make the
        // whole session count as lost.
        std::exception_ptr error;
        for (;;) {
            std::optional<Message> message;
            try {
                message = co_await connection->messages().next();
            } catch (...) {
                error = std::current_exception();
            }
            if (!message) break;
            co_await self->route(*message);
        }
        if (error) Logger::host().notice("Connection ended: {}", describe(error));

        // One step on the main executor: follow a successor, or begin the end.
        auto followOrEnd = [&self, &connection] {
            auto successor = self->closed_ ? nullptr : self->slot_->successor(*connection);
            if (!successor) self->isEnding_ = true;
            return successor;
        };
        auto next = co_await runOn(self->context_.main, followOrEnd);
        if (next) {
            connection = std::move(next);
            continue;
        }
        // Awaited rather than detached, so readTask_ completes only after onEnd.
        co_await asio::co_spawn(self->context_.main, self->end(error != nullptr), asio::use_awaitable);
        co_return;
    }
}

asio::awaitable<void> HostSession::route(const Message& message) {
    if (const Control* control = message.control()) {
        if (const auto* ping = control->get<Control::Case::ping>()) {
            // Answered on the read queue, so a busy main executor does not delay the pong.
            slot_->send(Control::pong(ping->id, ping->clientTime, uptimeNanoseconds()));
        } else if (const auto* ack = control->get<Control::Case::frameAck>()) {
            pipeline_->acknowledge(ack->frame);
        } else {
            // `control` points into the caller's message, which stays valid because readLoop
            // awaits route before it reads again.
            auto handleOnMain = [this, control] {
                // Nothing a message does may end the read loop but the connection's end.
                try {
                    handle(*control);
                } catch (const std::exception& e) {
                    Logger::host().error("Handling {} failed: {}", control->name(), escapedText(e.what()));
                }
            };
            co_await runOn(context_.main, handleOnMain);
        }
    } else if (const InputEvent* event = message.input()) {
        injector_->handle(*event);
    } else if (const AudioPacket* packet = message.audio()) {
        audio_->receiveMicrophone(*packet);
    }
    // Video and filler from the tablet mean nothing to the host.
}

asio::awaitable<void> HostSession::watchdog(std::shared_ptr<ConnectionSlot> slot, Timings timings) {
    while (!co_await cancelled()) {
        co_await sleepFor(timings.watchdogInterval);
        // Fetched anew each round, so after a resume the new connection is the one measured. With
        // the default timings, silence of exactly 5 s passes and the next check, about a second
        // later, closes.
        auto connection = slot->current();
        auto quiet = connection->quietFor();
        if (quiet > timings.quietLimit) {
            Logger::host().notice("Nothing heard from the client for {:.1f} s; closing",
                                  std::chrono::duration<double>(quiet).count());
            connection->close();
            co_return;
        }
    }
}

void HostSession::resume(std::shared_ptr<SecureConnection> next) {
    if (isEnding()) {
        next->close();
        return;
    }
    // The successor must be in the slot before the old connection closes, or the read loop would
    // find none and begin the end.
    auto old = slot_->replace(next);
    std::erase_if(handedOver_, [](const auto& weak) { return weak.expired(); });
    handedOver_.push_back(old);
    // Both messages go to their connection directly: the slot already points to `next` and could
    // not reach the old one.
    next->send(Control::resumed());
    old->send(Control::handover());
    pipeline_->resync();
    Task<void>::spawn(context_.main, [old, delay = context_.timings.handoverClose]() -> asio::awaitable<void> {
        co_await sleepFor(delay);
        old->close();
    });
    Logger::host().notice("Session moved to {}", next->remoteDescription());
    changed();
}

void HostSession::close() {
    // Set before anything is closed, so the read loop cannot follow a successor when its stream
    // ends. The handed-over connections are closed too, because the loop may still be reading one
    // of them.
    closed_ = true;
    for (const auto& weak : handedOver_)
        if (auto connection = weak.lock()) connection->close();
    slot_->current()->close();
}

asio::awaitable<void> HostSession::end(bool lost) {
    const SystemServices& system = context_.system;
    isEnding_ = true;
    // An apply under way (a presentation waiting for its application) stops at its next
    // wait and takes nothing onto the stage.
    if (applyChain_.valid()) applyChain_.cancel();
    slot_->current()->close();
    // readTask_ is kept: its handle owns nothing, and the server may still join it.
    if (watchdog_.valid()) watchdog_.cancel();
    watchdog_ = {};
    lockObserver_.reset();
    screenObserver_.reset();
    stopLockTimer();
    catalog_->stop();
    if (clipboard_) clipboard_->stop();

    // dictation_ is still set only if no end of recording was seen; its shortcut is then replayed.
    // It is cleared before the wait, so a late microphone report returns early in microphoneUse.
    if (dictation_) {
        for (const InputEvent& event : dictation_->events()) injector_->handle(event);
        dictation_.reset();
        dictationRecorded_ = false;
        co_await sleepFor(context_.timings.dictationRelease);
    }
    // Comes after the replay and its pause, so that keys pressed by the replay are covered too.
    injector_->releaseAll();
    std::vector<Rect> physical;
    for (const ScreenInfo& screen : system.displays->screens()) physical.push_back(screen.bounds);
    injector_->returnPointer(std::move(physical), system.displays->mainScreen().value_or(ScreenInfo{}).bounds);

    // Neither stop is cancelled: one that overruns goes on in the background, holding its
    // component.
    if (!co_await waitAtMost(context_.timings.audioStopLimit, stopping(audio_)))
        Logger::host().error("Stopping the sound took too long; ending the session anyway");
    // Begins only when the wait for the sound is over, so with the default limits the two can take
    // about 6 s together.
    if (!co_await waitAtMost(context_.timings.captureStopLimit, stopping(pipeline_)))
        Logger::host().error("Stopping the capture took too long; ending the session anyway");

    wake_.reset();
    Logger::host().notice("Session for {} ended", escapedText(deviceName_));
    // Called before the latch opens, so whoever waits on ended() finds onEnd already done.
    if (onEnd) onEnd(lost);
    ended_->open();
}

void HostSession::changed() {
    if (onChange) onChange();
}

}  // namespace orvo
