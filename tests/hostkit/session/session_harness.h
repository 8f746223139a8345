#pragma once
// A host session over loopback with in-memory parts: the test's listener accepts the
// tablet peer's connection and reads its hello itself (as admission would), then makes
// and starts the session on a main executor of its own. Every wait is short.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <thread>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include "common/log/log_capture.h"
#include "hostkit/apps/memory_app_catalog.h"
#include "hostkit/audio/memory_host_audio.h"
#include "hostkit/capture/memory_stream_pipeline.h"
#include "hostkit/input/memory_caret_locator.h"
#include "hostkit/input/memory_input_injector.h"
#include "hostkit/session/host_session.h"
#include "hostkit/stage/memory_stage.h"
#include "platform/memory/call_script.h"
#include "platform/memory/memory_audio_driver_installer.h"
#include "platform/memory/memory_platform.h"
#include "runtime/executor.h"
#include "support/engine_rig.h"
#include "support/tablet_peer.h"

namespace orvo::test {

using namespace std::chrono_literals;
using C = Control::Case;

class SessionHarness : public EngineExecutors {
public:
    explicit SessionHarness(HostSession::Timings timings = shortTimings()) : timings_(timings) {
        acceptor_.open(asio::ip::tcp::v4());
        acceptor_.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        acceptor_.listen();
        platform.displays->setMonitors({mainMonitor()});
        platform.backlight->setDevice(true, 0.5f);
    }

    ~SessionHarness() {
        releaseEverything();
        if (session_) {
            auto s = session_;
            onMain([s] { s->slot().current()->close(); });
            waitEnded();
        }
        std::error_code ignored;
        acceptor_.close(ignored);
        onMain([this] { session_.reset(); });
        drain();
    }

    // A monitor at scale 2, sized and placed in desktop pixels.
    static platform::Monitor monitor(std::uint32_t id, std::string name, std::int32_t x, std::uint32_t width,
                                     std::uint32_t height, bool primary) {
        platform::Monitor m;
        m.id = id;
        m.name = std::move(name);
        m.x = x;
        m.width = width;
        m.height = height;
        m.scale = 2;
        m.primary = primary;
        return m;
    }
    // 1920 x 1080 points at scale 2, at the origin, the main display.
    static platform::Monitor mainMonitor() { return monitor(1, "Main Display", 0, 3840, 2160, true); }

    // Connects `tablet`, accepts the connection and reads its first message, which must be
    // a hello: `hello` goes on the wire and the one read back makes the session.
    std::shared_ptr<HostSession> begin(TabletPeer& tablet, const Hello& hello = TabletPeer::hello(),
                                       FrameSourceKind kind = FrameSourceKind::screen,
                                       std::vector<std::string> addresses = {"10.0.0.5:47420"}) {
        auto connection = accept(tablet);
        hostConnection_ = connection;
        tablet.send(Control::hello(hello));
        auto first = nextOn(*connection);
        const Hello* read = first && first->control() ? first->control()->get<C::hello>() : nullptr;
        if (!read) throw std::runtime_error("the tablet's first message was not a hello");
        Hello admitted = *read;
        session_ = onMain([&] {
            auto s = HostSession::make(connection, admitted, stage, kind, context());
            s->onChange = [this] { changes_.fetch_add(1); };
            s->onEnd = [this](bool lost) {
                std::lock_guard lock(mutex_);
                ends_.push_back(lost);
                endedAt_ = std::chrono::steady_clock::now();
                changed_.notify_all();
            };
            s->start("Test Host", addresses);
            return s;
        });
        return session_;
    }

    // A second connection of the same tablet, as admission would hand a resume to the
    // session: the first message must be resume.
    std::shared_ptr<SecureConnection> acceptResume(TabletPeer& tablet) {
        auto connection = accept(tablet);
        tablet.send(Control::resume());
        auto first = nextOn(*connection);
        if (!first || !first->control() || first->control()->kind() != C::resume)
            throw std::runtime_error("the first message was not resume");
        return connection;
    }

    std::shared_ptr<SecureConnection> accept(TabletPeer& tablet) {
        auto accepted = asio::co_spawn(
            acceptor_.get_executor(),
            [this]() -> asio::awaitable<std::shared_ptr<SecureConnection>> {
                auto socket = co_await acceptor_.async_accept(io.next(), asio::use_awaitable);
                co_return co_await SecureConnection::accept(std::move(socket), hostIdentity, patience);
            },
            asio::use_future);
        tablet.connect(acceptor_.local_endpoint());
        if (accepted.wait_for(patience) != std::future_status::ready) throw std::runtime_error("accept timed out");
        return accepted.get();
    }

    // Runs `f` on the main executor and returns its result.
    template <typename F>
    auto onMain(F f) -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        std::packaged_task<R()> task(std::move(f));
        auto result = task.get_future();
        asio::post(main.executor(), [&task] { task(); });
        if (result.wait_for(patience) != std::future_status::ready) throw std::runtime_error("main executor stuck");
        return result.get();
    }
    // Lets everything queued on the main executor before now run.
    void settle() {
        onMain([] {});
    }

    // onEnd was called (once more than `already` times), within the limit.
    bool waitEnded(std::chrono::milliseconds limit = patience, std::size_t already = 0) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return ends_.size() > already; });
    }
    std::vector<bool> ends() {
        std::lock_guard lock(mutex_);
        return ends_;
    }
    std::chrono::steady_clock::time_point endedAt() {
        std::lock_guard lock(mutex_);
        return endedAt_;
    }
    int changes() const { return changes_.load(); }

    void releaseEverything() { releaseScriptedCalls(*pipeline, *audio, *stage); }

    HostSession::Context context() {
        auto system = SystemServices::over(platform.bundle());
        if (clipboardOverride) system.clipboard = clipboardOverride;
        return sessionContext(system,
                              HostSession::Components{MemoryStreamPipeline::factoryFor(pipeline),
                                                      MemoryInputInjector::factoryFor(injector),
                                                      MemoryAppCatalog::factoryFor(catalog),
                                                      MemoryHostAudio::factoryFor(audio), caret, driverInstall},
                              timings_);
    }

    std::optional<Message> nextOn(SecureConnection& connection) {
        auto f = asio::co_spawn(connection.executor(), connection.messages().next(), asio::use_future);
        if (f.wait_for(patience) != std::future_status::ready) throw std::runtime_error("no message arrived");
        return f.get();
    }

    const HostSession::Timings& timings() const { return timings_; }
    std::shared_ptr<HostSession> session() const { return session_; }
    // The host's end of the connection the last begin() accepted.
    std::shared_ptr<SecureConnection> hostConnection() const { return hostConnection_; }

    LogCapture logs;
    Identity hostIdentity{X25519PrivateKey::generate()};
    platform::MemoryPlatform platform;
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    std::shared_ptr<MemoryStageController> stage = std::make_shared<MemoryStageController>();
    std::shared_ptr<MemoryStreamPipeline> pipeline = std::make_shared<MemoryStreamPipeline>(log);
    std::shared_ptr<MemoryInputInjector> injector = std::make_shared<MemoryInputInjector>(log);
    std::shared_ptr<MemoryAppCatalog> catalog = std::make_shared<MemoryAppCatalog>(main.executor(), log);
    std::shared_ptr<MemoryHostAudio> audio = std::make_shared<MemoryHostAudio>(log);
    std::shared_ptr<MemoryCaretLocator> caret = std::make_shared<MemoryCaretLocator>(log);
    std::shared_ptr<MemoryAudioDriverInstaller> installer = std::make_shared<MemoryAudioDriverInstaller>(log);
    // No repeat window: each case's request installs.
    std::shared_ptr<DriverInstallGate> driverInstall =
        DriverInstallGate::make(installer, main.executor(), compute.executor(), DriverInstallGate::Timings{SteadyDuration(0)});
    // A real clipboard in place of the in-memory one, when set before begin.
    std::shared_ptr<platform::Clipboard> clipboardOverride;

private:
    HostSession::Timings timings_;
    asio::ip::tcp::acceptor acceptor_{io.next()};
    std::shared_ptr<HostSession> session_;
    std::shared_ptr<SecureConnection> hostConnection_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<bool> ends_;
    std::chrono::steady_clock::time_point endedAt_;
    std::atomic<int> changes_{0};
};

}  // namespace orvo::test
