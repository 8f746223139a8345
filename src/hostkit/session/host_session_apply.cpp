// Source requests: the apply queue, the apply for each kind of source, the lock screen and
// the test pattern, and the sourceState report.
//
// An apply suspends while the stage or the pipeline works, and the session may begin to
// end meanwhile: after every wait an apply tests isEnding_ and stops, so that nothing
// touches the stage or the pipeline once the end has begun to stop them.
#include <algorithm>
#include <exception>

#include "common/log/log.h"
#include "hostkit/session/host_session.h"
#include "hostkit/session/pixel_size.h"

namespace orvo {

namespace {

std::string describe(const std::exception& e) {
    return e.what();
}

}  // namespace

void HostSession::enqueueApply() {
    if (isEnding_) return;
    Task<void> previous = applyChain_;
    applyChain_ = Task<void>::spawn(context_.main, [self = shared_from_this(), previous]() -> asio::awaitable<void> {
        if (previous.valid()) {
            try {
                co_await previous.join();
            } catch (...) {
                // An apply reports its own failures; the next one runs all the same.
            }
        }
        co_await self->apply();
    });
}

asio::awaitable<void> HostSession::apply() {
    if (isEnding_ || !source_) co_return;
    applyingSource_ = source_;
    if (sourceKind_ == FrameSourceKind::testPattern) {
        co_await applyTestPattern();
        co_return;
    }
    const SystemServices& system = context_.system;
    const HostPermissions permissions = system.permissions->current();
    if (!permissions.screenRecording) {
        sendState(SourceNote::missingScreenRecording);
        co_return;
    }
    system.wake->declareActivity();
    if (system.screenLock->isLocked()) {
        co_await applyLockScreen();
        co_return;
    }
    stopLockTimer();

    const std::optional<SourceNote> defaultNote =
        permissions.accessibility ? std::nullopt : std::optional(SourceNote::missingAccessibility);
    const Source source = *applyingSource_;
    try {
        if (const auto* app = std::get_if<Source::App>(&source.value))
            co_await applyApp(*app, defaultNote);
        else if (std::holds_alternative<Source::Desktop>(source.value))
            co_await applyDesktop(defaultNote);
        else
            co_await applyDisplay(std::get<Source::Display>(source.value).id, defaultNote);
    } catch (const std::exception& e) {
        if (isEnding_) co_return;
        Logger::host().error("Applying source failed: {}", describe(e));
        sendState(SourceNote::captureFailed);
        changed();
    }
}

asio::awaitable<void> HostSession::applyApp(const Source::App& app, std::optional<SourceNote> defaultNote) {
    if (minimumSource_ != applyingSource_) {
        stage_->setWindowMinimum(std::nullopt);
        minimumSource_ = applyingSource_;
    }
    std::optional<StageController::Presentation> presentation;
    // The geometry is in place before the window is brought onto the stage; a second pass
    // runs only when the window stayed larger than the stage's window area.
    for (int pass = 0; pass < 2; ++pass) {
        if (presentation) stage_->setWindowMinimum(presentation->needsMinimum);
        StreamGeometry geometry = co_await stage_->layout(viewport_, quality_, false);
        if (isEnding_) co_return;
        co_await use(geometry);
        if (isEnding_) co_return;
        presentation = co_await stage_->present(app.bundleID, app.windowID);
        if (isEnding_) co_return;
        if (!presentation->needsMinimum) break;
    }
    title_ = presentation->title;
    sendState(presentation->note ? presentation->note : defaultNote);
    changed();
}

asio::awaitable<void> HostSession::applyDesktop(std::optional<SourceNote> defaultNote) {
    stage_->clearStage();
    StreamGeometry geometry = co_await stage_->layout(viewport_, quality_, true);
    if (isEnding_) co_return;
    co_await use(geometry);
    if (isEnding_) co_return;
    title_.reset();
    sendState(defaultNote);
    changed();
}

asio::awaitable<void> HostSession::applyDisplay(std::uint32_t id, std::optional<SourceNote> defaultNote) {
    stage_->clearStage();
    std::optional<ScreenInfo> screen = context_.system.displays->screen(id);
    if (!screen) {
        sendState(SourceNote::captureFailed);
        co_return;
    }
    co_await use(displayGeometry(*screen));
    if (isEnding_) co_return;
    title_ = screen->name;
    sendState(defaultNote);
    changed();
}

// The stage's windows stay where they are while the screen is locked.
asio::awaitable<void> HostSession::applyLockScreen() {
    lockCaptureRunning_ = false;
    if (std::optional<ScreenInfo> screen = context_.system.displays->mainScreen()) {
        try {
            co_await use(displayGeometry(*screen));
            if (isEnding_) co_return;
            lockCaptureRunning_ = true;
        } catch (const std::exception& e) {
            if (isEnding_) co_return;
            Logger::host().error("Capturing the lock screen failed: {}", describe(e));
        }
    }
    title_.reset();
    sendState(SourceNote::screenLocked);
    startLockTimer();
    changed();
}

asio::awaitable<void> HostSession::applyTestPattern() {
    const double scale = viewport_.scale * quality_.resolutionScale;
    const EncodedSize size = PixelSize::limited(viewport_.width * scale, viewport_.height * scale);
    const Rect area = Rect::make(0, 0, viewport_.width, viewport_.height);
    try {
        co_await use(StreamGeometry{0, area, area, size.width, size.height});
    } catch (const std::exception&) {
        // The pattern has nothing else to offer; the report below says what is shown.
    }
    if (isEnding_) co_return;
    title_ = "Test pattern";
    sendState(std::nullopt);
}

// The display is encoded neither above its own pixel size nor above the tablet's view in
// pixels; the resolution scale applies on top.
StreamGeometry HostSession::displayGeometry(const ScreenInfo& screen) const {
    const Rect& bounds = screen.bounds;
    const double dw = bounds.width() * screen.backingScale, dh = bounds.height() * screen.backingScale;
    const double a = std::min(viewport_.width * viewport_.scale / dw, 1.0);
    const double b = std::min(viewport_.height * viewport_.scale / dh, a);
    const double f = b * quality_.resolutionScale;
    const EncodedSize size = PixelSize::limited(dw * f, dh * f);
    return StreamGeometry{screen.id, Rect{{0, 0}, bounds.size}, bounds, size.width, size.height};
}

asio::awaitable<void> HostSession::use(StreamGeometry geometry) {
    streamFailed_ = false;
    co_await pipeline_->configure(geometry.captureTarget(), quality_);
    if (isEnding_) co_return;
    injector_->setArea(geometry.globalRect);
    geometry_ = geometry;
}

void HostSession::startLockTimer() {
    if (lockTimer_.valid()) return;
    std::weak_ptr<HostSession> weak = shared_from_this();
    lockTimer_ = Task<void>::spawn(context_.main, [weak, interval = context_.timings.lockTimerInterval]()
                                                      -> asio::awaitable<void> {
        while (co_await sleepFor(interval)) {
            auto self = weak.lock();
            if (!self) co_return;
            const SystemServices& system = self->context_.system;
            if (!system.screenLock->isLocked()) continue;
            system.wake->declareActivity();
            // A retry of a lock-screen capture that did not start.
            if (!self->lockCaptureRunning_) self->enqueueApply();
        }
    });
}

void HostSession::stopLockTimer() {
    if (lockTimer_.valid()) lockTimer_.cancel();
    lockTimer_ = {};
}

// A report of an apply whose source has been replaced meanwhile is dropped: the newer
// request has its own apply queued.
void HostSession::sendState(std::optional<SourceNote> note) {
    if (!applyingSource_ || !source_ || *applyingSource_ != *source_) return;
    if (streamFailed_) note = SourceNote::captureFailed;
    SourceState state(applyingSource_, geometry_ ? geometry_->pixelWidth : 0, geometry_ ? geometry_->pixelHeight : 0,
                      geometry_ ? geometry_->sourceRect.width() : 0, geometry_ ? geometry_->sourceRect.height() : 0,
                      title_, note);
    slot_->send(Control::sourceState(std::move(state)));
}

// The encoder could not be made or the system stopped the capture.
void HostSession::streamFailed() {
    if (isEnding_) return;
    streamFailed_ = true;
    // An apply under way reports it when it ends.
    if (!applyChain_.valid() || applyChain_.done()) sendState(SourceNote::captureFailed);
}

}  // namespace orvo
