#pragma once
// HostSession: everything that lives for one connected tablet. It owns its connection slot,
// stream pipeline, input injector, application catalog, audio, clipboard bridge and
// display-wake inhibition, and borrows the server's stage. All of its state lives on the
// main executor; only its read loop and two short background tasks (installed apps, caret)
// run beside it, and they touch nothing but the slot and the components' own entry points.
//
// Use by the server, on the main executor:
//
//   auto session = HostSession::make(connection, hello, stage, sourceKind, context);
//   session->onChange = [...] { ...session->source(), session->title()... };
//   session->onEnd = [...](bool lost) { ... };
//   session->start(hostName, addresses);          // sends welcome, starts the read loop
//
//   if (!session->isEnding() && session->deviceKey() == next->remoteKey())
//       session->resume(next);                   // the same tablet on a new connection
//
//   session->close();                             // the way to end a session from outside
//   co_await session->readTask().join();          // the read loop and the whole end, onEnd included
//   co_await session->ended();                    // or: once onEnd has been called
//
// A session ends only through its read loop, when the stream of its current connection
// ends and no successor connection exists. The test for a successor and the decision to end
// happen in one step on the main executor: from then on isEnding() is true, so a resume
// admitted before that step is followed and one after it is refused, never both. A session
// the server has closed follows no successor and refuses every resume.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/bytes.h"
#include "hostkit/apps/app_catalog.h"
#include "hostkit/audio/driver_install_gate.h"
#include "hostkit/audio/host_audio.h"
#include "hostkit/capture/frame_source_kind.h"
#include "hostkit/capture/stream_pipeline.h"
#include "hostkit/input/caret_locator.h"
#include "hostkit/input/input_injector.h"
#include "hostkit/stage/stage_controller.h"
#include "hostkit/stage/stream_geometry.h"
#include "hostkit/system/clipboard_bridge.h"
#include "hostkit/system/system_services.h"
#include "protocol/secure/connection_slot.h"
#include "protocol/secure/secure_connection.h"
#include "protocol/wire/control.h"
#include "protocol/wire/message.h"
#include "protocol/wire/session_records.h"
#include "runtime/executor.h"
#include "runtime/latch.h"
#include "runtime/task.h"

namespace orvo {

class HostSession : public std::enable_shared_from_this<HostSession> {
public:
    // The host's sound is dropped while this much waits to be sent: a tablet that stops
    // reading must not grow the queue, and late sound is no use. Above what a video stream
    // paced by its own budget keeps queued, so that a busy stream does not starve the sound.
    static constexpr std::int64_t soundQueuedLimit = 1024 * 1024;

    // Every wait of a session, with the system's values.
    struct Timings {
        SteadyDuration watchdogInterval = std::chrono::seconds(1);
        SteadyDuration quietLimit = std::chrono::seconds(5);           // silence that closes the connection
        SteadyDuration handoverClose = std::chrono::seconds(3);        // old connection after a resume
        SteadyDuration screenChangeDelay = std::chrono::milliseconds(500);
        SteadyDuration dictationRelease = std::chrono::milliseconds(500);  // shortcut replay -> releaseAll
        SteadyDuration audioStopLimit = std::chrono::seconds(3);
        SteadyDuration captureStopLimit = std::chrono::seconds(3);
        SteadyDuration lockTimerInterval = std::chrono::seconds(20);
        SteadyDuration brightnessFirstCheck = std::chrono::milliseconds(500);   // after a lock
        SteadyDuration brightnessSecondCheck = std::chrono::seconds(2);         // after the first check
        ClipboardTimings clipboard;
    };

    // The session's components: the factories make one of each per session.
    struct Components {
        StreamPipeline::Factory makePipeline;
        InputInjector::Factory makeInjector;
        AppCatalog::Factory makeCatalog;
        HostAudio::Factory makeAudio;
        std::shared_ptr<CaretLocator> caretLocator;
        std::shared_ptr<DriverInstallGate> driverInstall;
    };

    // What a session runs on and with; the server hands the same one to every session.
    struct Context {
        Executor main;        // the engine's main executor
        Executor background;  // an I/O context: the read loop and short background tasks
        SystemServices system;
        Components components;
        Timings timings;
        Executor compute;  // the compute pool, for CPU-heavy work of the components
    };

    // `connection` is the admitted connection whose first message was `hello`. Makes the
    // components; sends and observes nothing yet. Main executor.
    static std::shared_ptr<HostSession> make(std::shared_ptr<SecureConnection> connection, const Hello& hello,
                                             std::shared_ptr<StageController> stage, FrameSourceKind sourceKind,
                                             Context context);
    ~HostSession();
    HostSession(const HostSession&) = delete;
    HostSession& operator=(const HostSession&) = delete;

    // Set by the server before start. onChange: after each apply that reached the stage or
    // the pipeline, and after a resume. onEnd: last step of the end; `lost` is true when the
    // last read ended with an error.
    std::function<void()> onChange;
    std::function<void(bool lost)> onEnd;

    // Once, right after make: sends welcome (with `addresses`, each "address:port", empty in
    // loopback mode), then starts the observers, the components, the read loop and the
    // watchdog.
    void start(const std::string& hostName, const std::vector<std::string>& addresses);

    // Moves the session onto `next`, a new connection of the same tablet: `next` gets
    // resumed, the old connection handover and is closed 3 seconds later. A session that
    // is ending refuses: `next` is closed without a reply.
    void resume(std::shared_ptr<SecureConnection> next);

    // Ends the session from outside: from now on it refuses resumes and follows no
    // successor, and every connection it holds (the current one and those it handed over)
    // is closed; the read loop then ends it. Safe to repeat. Main executor.
    void close();

    // True once the end has begun or close() was called.
    bool isEnding() const { return isEnding_ || closed_; }

    // The stage moved with the windows on it: the source is applied again.
    void stageMoved() { enqueueApply(); }
    const Bytes& deviceKey() const { return deviceKey_; }
    const std::string& deviceName() const { return deviceName_; }
    const std::optional<Source>& source() const { return source_; }
    const std::optional<std::string>& title() const { return title_; }
    ConnectionSlot& slot() const { return *slot_; }
    // The read loop: it completes after the end has run, onEnd included. Valid from start on.
    Task<void> readTask() const { return readTask_; }
    // Completes once onEnd has been called (at once when it has); any executor.
    asio::awaitable<void> ended() const;

private:
    HostSession(std::shared_ptr<SecureConnection> connection, const Hello& hello,
                std::shared_ptr<StageController> stage, FrameSourceKind sourceKind, Context context);

    // Read loop, watchdog and end (host_session.cpp).
    static asio::awaitable<void> readLoop(std::shared_ptr<HostSession> self);
    asio::awaitable<void> route(const Message& message);
    static asio::awaitable<void> watchdog(std::shared_ptr<ConnectionSlot> slot, Timings timings);
    asio::awaitable<void> end(bool lost);
    void screenLocked();
    void screenUnlocked();
    void microphoneUse(bool inUse);
    void screensChanged();

    // Control messages (host_session_control.cpp).
    void handle(const Control& control);
    void installMicrophone();
    void answerCaret();
    void keepChosenBrightness(float value);

    // Source requests and apply (host_session_apply.cpp).
    void enqueueApply();
    asio::awaitable<void> apply();
    asio::awaitable<void> applyApp(const Source::App& app, std::optional<SourceNote> defaultNote);
    asio::awaitable<void> applyDesktop(std::optional<SourceNote> defaultNote);
    asio::awaitable<void> applyDisplay(std::uint32_t id, std::optional<SourceNote> defaultNote);
    asio::awaitable<void> applyLockScreen();
    asio::awaitable<void> applyTestPattern();
    asio::awaitable<void> use(StreamGeometry geometry);
    StreamGeometry displayGeometry(const ScreenInfo& screen) const;
    void startLockTimer();
    void stopLockTimer();
    void sendState(std::optional<SourceNote> note);
    void streamFailed();
    void changed();

    const Context context_;
    const std::shared_ptr<ConnectionSlot> slot_;
    const Bytes deviceKey_;
    const std::string deviceName_;
    std::optional<Source> source_;
    std::optional<std::string> title_;
    std::optional<Source> applyingSource_;
    const std::shared_ptr<StageController> stage_;
    Viewport viewport_;
    Quality quality_;
    std::optional<StreamGeometry> geometry_;
    std::shared_ptr<StreamPipeline> pipeline_;
    std::shared_ptr<InputInjector> injector_;
    std::shared_ptr<AppCatalog> catalog_;
    std::shared_ptr<ClipboardBridge> clipboard_;
    std::unique_ptr<DisplayWakeAssertion> wake_;
    Task<void> applyChain_;
    Task<void> readTask_;
    Task<void> watchdog_;
    bool isEnding_ = false;
    bool closed_ = false;
    // Connections handed over to a successor and not yet closed.
    std::vector<std::weak_ptr<SecureConnection>> handedOver_;
    const FrameSourceKind sourceKind_;
    platform::Subscription lockObserver_;  // lock and unlock
    platform::Subscription screenObserver_;
    std::vector<DisplayInfo> sentDisplays_;
    Task<void> lockTimer_;
    bool lockCaptureRunning_ = false;
    std::shared_ptr<HostAudio> audio_;
    const AudioSettings initialAudio_;
    const bool brightnessEnabled_;
    std::optional<float> chosenBrightness_;
    std::optional<Source> minimumSource_;
    std::optional<KeyShortcut> dictation_;
    bool dictationRecorded_ = false;
    const std::shared_ptr<Latch> ended_ = std::make_shared<Latch>();
    // Set by start(), read on the main executor by the pipeline's failure callback.
    const std::shared_ptr<std::weak_ptr<HostSession>> weakSelf_ = std::make_shared<std::weak_ptr<HostSession>>();
    // The pipeline reported a failure since the last configure: reports say captureFailed.
    bool streamFailed_ = false;
    bool applyInProgress_ = false;
};

}  // namespace orvo
