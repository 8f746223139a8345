/*
 * Builds a whole host server for a test and drives it from the test's thread. ServerRig wires the
 * in-memory parts together in its constructor, but nothing listens until start() has run; after
 * that, endpoint() gives the address to connect to and welcomed() a tablet with a live session.
 * The server and its stores are reached through onMain() and runOnMain(), which post work to the
 * main executor and wait for it. The wrappers around the stage and the substitute display note
 * selected calls in the shared CallOrder and then forward them. The destructor shuts the server
 * down before the executors go.
 */
#pragma once
// A HostServer on a main executor of its own, listening on 127.0.0.1 on a port the
// system picks, built from in-memory parts with every wait short. Tablets connect with
// the tablet peer harness. The stage, the substitute display and the mute restore also
// write their calls into one ordered list, so tests can check the order across them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/post.hpp>

#include "common/log/log_capture.h"
#include "hostkit/apps/memory_app_catalog.h"
#include "hostkit/audio/memory_host_audio.h"
#include "hostkit/capture/memory_stream_pipeline.h"
#include "hostkit/input/memory_caret_locator.h"
#include "hostkit/input/memory_input_injector.h"
#include "hostkit/server/host_server.h"
#include "hostkit/session/session_harness.h"
#include "hostkit/stage/memory_stage.h"
#include "platform/memory/call_script.h"
#include "platform/memory/memory_advertiser.h"
#include "platform/memory/memory_audio_driver_installer.h"
#include "platform/memory/memory_platform.h"
#include "runtime/executor.h"
#include "support/engine_rig.h"
#include "support/paths.h"
#include "support/tablet_peer.h"

namespace orvo::test {


// Calls of several in-memory parts in the order they happened.
class CallOrder {
public:
    void add(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    // Returns a copy made under the lock, so a test can walk it while the server goes on adding.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::size_t count(const std::string& call) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call));
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// The in-memory stage, with its calls also put in order.
class OrderedStage final : public StageController {
public:
    OrderedStage(std::shared_ptr<MemoryStageController> inner, std::shared_ptr<CallOrder> order)
        : inner_(std::move(inner)), order_(std::move(order)) {}
    // prepare(), keepAwayFromPhysicalDisplays(), clearStage(), layout() and present() pass
    // straight through and leave no entry, so a test cannot look for them in the order.
    asio::awaitable<void> prepare() override { co_await inner_->prepare(); }
    void settleWindows() override {
        order_->add("settleWindows");
        inner_->settleWindows();
    }
    void guardIdle() override {
        order_->add("guardIdle");
        inner_->guardIdle();
    }
    bool keepAwayFromPhysicalDisplays() override { return inner_->keepAwayFromPhysicalDisplays(); }
    // The entry is made when the coroutine starts, before the inner call finishes, so a count of 1
    // means that sending home has begun, not that it is done.
    asio::awaitable<void> sendAllHome() override {
        order_->add("sendAllHome");
        co_await inner_->sendAllHome();
    }
    void clearStage() override { inner_->clearStage(); }
    asio::awaitable<void> remove() override {
        order_->add("stage.remove");
        co_await inner_->remove();
    }
    asio::awaitable<StreamGeometry> layout(Viewport v, Quality q, bool desktop) override {
        co_return co_await inner_->layout(v, q, desktop);
    }
    asio::awaitable<Presentation> present(std::string bundleID, std::optional<std::uint32_t> windowID) override {
        co_return co_await inner_->present(std::move(bundleID), windowID);
    }

private:
    std::shared_ptr<MemoryStageController> inner_;
    std::shared_ptr<CallOrder> order_;
};

// Notes the display's removal alone; update() is forwarded without an entry.
class OrderedStandIn final : public StandInDisplay {
public:
    OrderedStandIn(std::shared_ptr<MemoryStandInDisplay> inner, std::shared_ptr<CallOrder> order)
        : inner_(std::move(inner)), order_(std::move(order)) {}
    asio::awaitable<void> update(bool always) override { co_await inner_->update(always); }
    void remove() override {
        order_->add("standIn.remove");
        inner_->remove();
    }

private:
    std::shared_ptr<MemoryStandInDisplay> inner_;
    std::shared_ptr<CallOrder> order_;
};

// Has no in-memory part behind it: the entry "unmute" is the whole effect, and its place can be
// compared with "stage.remove" and "standIn.remove".
class OrderedLedger final : public AudioRestoreLedger {
public:
    explicit OrderedLedger(std::shared_ptr<CallOrder> order) : order_(std::move(order)) {}
    void unmute() override { order_->add("unmute"); }

private:
    std::shared_ptr<CallOrder> order_;
};

struct ServerOptions {
    bool loopbackOnly = true;
    std::uint16_t port = 0;
    bool alwaysStandIn = false;
    // A test changes single waits here, such as lostConnectionGrace, before it builds the rig,
    // since the server takes them at creation.
    HostServerTimings timings = shortServerTimings();
    // In place of the in-memory advertiser.
    std::shared_ptr<platform::ServiceAdvertiser> advertiser;
};

class ServerRig : public EngineExecutors {
public:
    explicit ServerRig(ServerOptions options = {}) : options_(options) {
        platform.displays->setMonitors({mainMonitor()});
        trustStore = std::make_shared<TrustStore>(dir / "trusted-devices.json", main.executor());
        blockList = std::make_shared<BlockList>(dir / "blocked-devices.json", main.executor());
        HostServerParts parts;
        parts.main = main.executor();
        parts.io = io.executors();
        parts.compute = compute.executor();
        parts.stage = stage;
        parts.standIn = std::make_shared<OrderedStandIn>(standInDisplay, order);
        parts.modeKeeper = modeKeeper;
        parts.audioRestore = std::make_shared<OrderedLedger>(order);
        parts.displays = platform.displays;
        parts.advertiser = options_.advertiser ? options_.advertiser : advertiser;
        // Hosts without a port: with loopbackOnly off, the welcome lists them joined with the
        // listener's port.
        parts.addresses = [] { return std::vector<NetworkAddress>{{"10.0.0.5"}, {"192.168.1.20"}}; };
        parts.hostName = [] { return std::string("Test Host"); };
        // The factories are made from the rig's own members, so a test can script or read what a
        // session does, for example hang its stop through audio->stopScript.
        parts.session = sessionContext(SystemServices::over(platform.bundle()),
                                       HostSession::Components{MemoryStreamPipeline::factoryFor(pipeline),
                                                               MemoryInputInjector::factoryFor(injector),
                                                               MemoryAppCatalog::factoryFor(catalog),
                                                               MemoryHostAudio::factoryFor(audio), caret,
                                                               DriverInstallGate::make(installer, main.executor(), compute.executor())},
                                       shortTimings());
        server = onMain([&] {
            return HostServer::make(std::move(parts), hostIdentity, trustStore, blockList, options_.port,
                                    options_.loopbackOnly, FrameSourceKind::screen, options_.alwaysStandIn,
                                    options_.timings);
        });
        subscription = onMain([this] {
            return std::make_shared<platform::Subscription>(server->observe([this](HostServer::Observed o) {
                std::lock_guard lock(mutex_);
                observed_.push_back(o);
            }));
        });
    }

    ~ServerRig() {
        // A stop that a test left hanging is released first; otherwise shutdown() could wait on it
        // until runOnMain() gives up.
        releaseScriptedCalls(*pipeline, *audio, *memoryStage);
        if (server) {
            runOnMain([s = server]() -> asio::awaitable<void> { co_await s->shutdown(); });
            // Handshakes still under way end first: they run on the I/O pool and report
            // to the main executor, which must both outlive them.
            waitFor([this] { return onMain([this] { return server->unadmittedCount(); }) == 0; });
        }
        // The observer holds this, so it is dropped before the server and while observed_ and
        // mutex_ still exist.
        onMain([this] {
            subscription.reset();
            server.reset();
        });
        drain();
    }

    static platform::Monitor mainMonitor() { return SessionHarness::mainMonitor(); }

    // Runs f on the main executor and hands its result back, or rethrows on the caller's thread
    // what f threw. Don't call it from code already running on the main executor: it would block
    // the very executor that has to run f, and end with "main executor stuck".
    template <typename F>
    auto onMain(F f) -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        std::packaged_task<R()> task(std::move(f));
        auto result = task.get_future();
        asio::post(main.executor(), [&task] { task(); });
        if (result.wait_for(patience) != std::future_status::ready) throw std::runtime_error("main executor stuck");
        return result.get();
    }

    // Runs a coroutine on the main executor to its end; how long it took.
    template <typename F>
    std::chrono::steady_clock::duration runOnMain(F f) {
        // Taken before the post, so the time includes the wait for the main executor to get to the
        // work.
        auto started = std::chrono::steady_clock::now();
        // Shared with the coroutine, so that one finishing after the timeout below still has a
        // promise to set.
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        asio::post(main.executor(), [this, f = std::move(f), done]() mutable {
            // A coroutine lambda's captures live in the lambda object, not in the coroutine's
            // frame, so f is moved into the spawned closure instead of being left on the caller's
            // stack.
            Task<void>::spawn(main.executor(), [f = std::move(f), done]() mutable -> asio::awaitable<void> {
                co_await f();
                done->set_value();
            });
        });
        if (future.wait_for(patience) != std::future_status::ready) throw std::runtime_error("coroutine stuck");
        return std::chrono::steady_clock::now() - started;
    }

    // The listener may come up after server->start() has returned, so its state is polled. A
    // failed ASSERT leaves only this function; the calling test goes on.
    void start() {
        onMain([this] { server->start(); });
        ASSERT_TRUE(waitFor([this] { return listenerState().kind == HostServer::ListenerState::Case::listening; }))
            << "not listening";
    }

    HostServer::ListenerState listenerState() {
        return onMain([this] { return server->listenerState(); });
    }
    std::optional<HostServer::ActiveSession> activeSession() {
        return onMain([this] { return server->activeSession(); });
    }
    // Use it after start(): with port 0 in the options, the real port is known once the server
    // listens. Tablets come in over loopback even when loopbackOnly is false.
    asio::ip::tcp::endpoint endpoint() {
        return {asio::ip::address_v4::loopback(), listenerState().port};
    }

    // Polls `ready` until it holds or the limit passes.
    template <typename P>
    bool waitFor(P ready, std::chrono::milliseconds limit = patience) {
        // The condition is checked before the deadline, so one that already holds passes with a
        // limit of zero, and one that comes true during the last sleep still counts. It runs on
        // the calling thread, which is why predicates fetch server state through onMain().
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!ready()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    void trust(const TabletPeer& tablet, std::string name = "Test Tablet") {
        onMain([&] { trustStore->trust(tablet.publicKey(), name, "Tablet Test Model"); });
    }
    void block(const TabletPeer& tablet, std::string name = "Test Tablet") {
        onMain([&] { blockList->block(tablet.publicKey(), name, "Tablet Test Model"); });
    }

    // A trusted tablet that has connected and been welcomed.
    std::unique_ptr<TabletPeer> welcomed(std::optional<Identity> identity = std::nullopt) {
        // Given an identity, the tablet is the same device on another connection; without one, a
        // new key makes it a new device.
        auto tablet = std::make_unique<TabletPeer>(identity ? *identity : Identity(X25519PrivateKey::generate()));
        trust(*tablet);
        tablet->connect(endpoint());
        tablet->send(Control::hello(TabletPeer::hello()));
        tablet->expect(C::welcome);
        return tablet;
    }

    std::vector<HostServer::Observed> observed() {
        // Notifications posted before now have run: the second hop follows anything a
        // handler that was still running at the first one posted.
        onMain([] {});
        onMain([] {});
        // Locked after the hops: the observer takes the same mutex on the main executor, so
        // holding it across onMain() could stall both.
        std::lock_guard lock(mutex_);
        return observed_;
    }

    LogCapture logs;
    TempDir dir{"server"};
    Identity hostIdentity{X25519PrivateKey::generate()};
    platform::MemoryPlatform platform;
    // Members are initialized in the order written, so order and memoryStage must stand above
    // stage, and log above the parts that take it.
    std::shared_ptr<CallOrder> order = std::make_shared<CallOrder>();
    std::shared_ptr<MemoryStageController> memoryStage = std::make_shared<MemoryStageController>();
    std::shared_ptr<OrderedStage> stage = std::make_shared<OrderedStage>(memoryStage, order);
    std::shared_ptr<MemoryStandInDisplay> standInDisplay = std::make_shared<MemoryStandInDisplay>();
    std::shared_ptr<MemoryDisplayModeKeeper> modeKeeper = std::make_shared<MemoryDisplayModeKeeper>();
    // Stays unused by the server when the options bring an advertiser of their own.
    std::shared_ptr<platform::MemoryAdvertiser> advertiser = std::make_shared<platform::MemoryAdvertiser>();
    // A second list, apart from order: the session's parts write their calls here, such as
    // "audio.stop".
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    std::shared_ptr<MemoryStreamPipeline> pipeline = std::make_shared<MemoryStreamPipeline>(log);
    std::shared_ptr<MemoryInputInjector> injector = std::make_shared<MemoryInputInjector>(log);
    std::shared_ptr<MemoryAppCatalog> catalog = std::make_shared<MemoryAppCatalog>(main.executor(), log);
    std::shared_ptr<MemoryHostAudio> audio = std::make_shared<MemoryHostAudio>(log);
    std::shared_ptr<MemoryCaretLocator> caret = std::make_shared<MemoryCaretLocator>(log);
    std::shared_ptr<MemoryAudioDriverInstaller> installer = std::make_shared<MemoryAudioDriverInstaller>(log);
    std::shared_ptr<TrustStore> trustStore;
    std::shared_ptr<BlockList> blockList;
    std::shared_ptr<HostServer> server;

private:
    ServerOptions options_;
    std::shared_ptr<platform::Subscription> subscription;
    std::mutex mutex_;
    std::vector<HostServer::Observed> observed_;
};

}  // namespace orvo::test
