// The control messages a session handles on the main executor, and the brightness keeper.
#include <cmath>

#include "common/log/log.h"
#include "hostkit/session/caret_answer.h"
#include "hostkit/session/host_session.h"

namespace orvo {

// Cases that are handled return; a case that breaks out of the switch reaches the log line at the
// end and has no other effect. The viewport, source and quality cases store the new value and
// queue an apply, which reads these fields when its turn comes and so works with the latest
// values, not those of the message that queued it.
void HostSession::handle(const Control& control) {
    using C = Control::Case;
    const SystemServices& system = context_.system;
    switch (control.kind()) {
    case C::setViewport: {
        const Viewport& viewport = *control.get<C::setViewport>();
        // A repeated viewport must not queue an apply, since that would configure the pipeline
        // again for the same size. A repeated source has no such test and is applied anew.
        if (viewport == viewport_) return;
        viewport_ = viewport;
        enqueueApply();
        return;
    }
    case C::setSource:
        // Replacing source_ at once also silences an apply still running for a different source:
        // sendState compares the two and drops the outdated report.
        source_ = *control.get<C::setSource>();
        enqueueApply();
        return;
    case C::setQuality:
        quality_ = control.get<C::setQuality>()->clamped();
        enqueueApply();
        return;
    case C::requestKeyframe:
        pipeline_->requestKeyFrame();
        return;
    case C::requestIcon: {
        const std::string& bundleID = control.get<C::requestIcon>()->bundleID;
        // Without an icon no reply is sent.
        if (auto png = catalog_->iconPNG(bundleID)) slot_->send(Control::icon(bundleID, std::move(*png)));
        return;
    }
    case C::requestInstalledApps:
        // Reading the desktop entries is a scan of files: compute pool.
        Task<void>::spawn(makeSerialQueue(context_.compute),
                          [catalog = catalog_, slot = slot_]() -> asio::awaitable<void> {
                              // The task holds the catalog and the slot but not the session, so a
                              // long scan does not keep the session alive.
                              slot->send(Control::installedApps(catalog->installedApps()));
                              co_return;
                          });
        return;
    case C::clipboard:
        clipboard_->write(control.get<C::clipboard>()->text);
        return;
    case C::setAudio:
        audio_->update(*control.get<C::setAudio>());
        return;
    case C::installMicrophone:
        installMicrophone();
        return;
    case C::dictation:
        dictation_ = control.get<C::dictation>()->shortcut;
        dictationRecorded_ = false;
        return;
    case C::requestCaret:
        answerCaret();
        return;
    case C::requestBrightness:
        // With brightness disabled the request counts as unexpected: no reply, and the display is
        // left alone.
        if (!brightnessEnabled_) break;
        slot_->send(Control::brightness(system.brightness->current()));
        return;
    case C::setBrightness:
        if (!brightnessEnabled_) break;
        chosenBrightness_ = *control.get<C::setBrightness>();
        system.brightness->set(*chosenBrightness_);
        return;
    // These kinds are listed instead of covered by a default label, so a compiler that warns about
    // unhandled enumerators can point out a newly added one.
    case C::hello:
    case C::pairing:
    case C::welcome:
    case C::incompatible:
    case C::ping:
    case C::pong:
    case C::sourceState:
    case C::frameAck:
    case C::hostStats:
    case C::permissions:
    case C::apps:
    case C::displays:
    case C::icon:
    case C::installedApps:
    case C::audioState:
    case C::dictationEnded:
    case C::caret:
    case C::brightness:
    case C::resume:
    case C::resumed:
    case C::handover:
    case C::speedTest:
    case C::speedTestDone:
        break;
    }
    Logger::host().debug("Ignoring unexpected control message");
}

// Off the main executor; the gate logs a failure when the result is back.
void HostSession::installMicrophone() { context_.components.driverInstall->installForTablet(); }

// The streamed area is read here; the locator (which may wait on the accessibility bus)
// runs on the compute pool and answers from there.
void HostSession::answerCaret() {
    std::optional<Rect> area;
    if (geometry_) area = geometry_->globalRect;
    Task<void>::spawn(makeSerialQueue(context_.compute),
                      [area, locator = context_.components.caretLocator, slot = slot_]() -> asio::awaitable<void> {
                          std::optional<NormalizedRect> answer;
                          // Before the first configured stream there is no area; the locator is
                          // then not asked, and the tablet still gets an empty answer.
                          if (area) answer = caretInArea(locator->caretRect(), *area);
                          slot->send(Control::caret(answer));
                          co_return;
                      });
}

// After a lock the system may dim the display; bring back the brightness the tablet chose.
void HostSession::keepChosenBrightness(float value) {
    // A weak pointer, so the waits below do not prolong the session's life.
    std::weak_ptr<HostSession> weak = shared_from_this();
    auto check = [weak, value] {
        auto self = weak.lock();
        if (!self) return;
        const SystemServices& system = self->context_.system;
        // Tested at each check, so an unlock between the two leaves the brightness to the user.
        if (!system.screenLock->isLocked()) return;
        auto current = system.brightness->current();
        // Small differences are tolerated: for a chosen 0.50, a reading of 0.505 stays, while 0.30
        // is set back to 0.50.
        if (current && std::fabs(*current - value) > 0.01f) system.brightness->set(value);
    };
    Task<void>::spawn(context_.main,
                      [check, first = context_.timings.brightnessFirstCheck,
                       second = context_.timings.brightnessSecondCheck]() -> asio::awaitable<void> {
                          // The second wait starts after the first check, so the default timings
                          // check at about 0.5 and 2.5 seconds.
                          co_await sleepFor(first);
                          check();
                          co_await sleepFor(second);
                          check();
                      });
}

}  // namespace orvo
