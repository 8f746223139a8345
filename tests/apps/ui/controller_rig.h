/*
 * Builds a host controller around a session harness and lets a test drive it from its own thread.
 * The constructor fills one set of parts from the harness and the options, then creates the
 * controller on the main executor, where the rig's later calls to it also run. start() has to come
 * before endpoint() or welcomedTablet(), because the port is known only once the server listens.
 * The destructor quits a started controller and destroys it on that same executor while the
 * harness is still alive.
 */
#pragma once
// A host controller on a main executor of its own, built from in-memory parts, its data
// folder and autostart folder fresh for the test, listening on loopback.
#include <atomic>
#include <future>

#include "host_controller.h"
#include "hostkit/server/server_rig.h"
#include "ui_support.h"

namespace orvo::test {

// Counts the unmutes: one at start and one at the end of every shutdown.
class CountingLedger final : public AudioRestoreLedger {
public:
    void unmute() override { ++count; }
    // Atomic, so a test can read the count while another thread unmutes.
    std::atomic<int> count{0};
};

struct ControllerRigOptions {
    // Called with the data folder's path before the controller is built, so files a test wants
    // found at startup can be written here. The rig itself only forms the path.
    std::function<void(const std::filesystem::path& dataFolder)> prepare = {};
    // An hour by default, which keeps the periodic refresh out of a test unless it picks a shorter
    // interval.
    SteadyDuration refresh = std::chrono::hours(1);
    HostServer::PairingHandler pairing = {};  // refuses when unset
    std::shared_ptr<HostUpdates> updates = {};  // DevelopmentUpdates when unset
    // Behind both the controller and the tablet's install gate; the harness's when unset.
    std::shared_ptr<AudioDriverInstaller> installer = {};
};

class ControllerRig {
public:
    explicit ControllerRig(ControllerRigOptions options = {}) {
        if (options.prepare) options.prepare(data);
        platform.access->setAccess(true, true);
        installer->setStatus(AudioDriverInstaller::Status::notInstalled);

        // The gate has to be replaced before harness.context() is called below, and it gets the
        // same installer as the controller's parts, so both act on one object.
        if (options.installer)
            harness.driverInstall = DriverInstallGate::make(options.installer, main.executor(), harness.compute.executor(),
                                                            DriverInstallGate::Timings{SteadyDuration(0)});
        HostControllerParts parts;
        auto& s = parts.server;
        s.main = main.executor();
        s.io = harness.io.executors();
        s.compute = harness.compute.executor();
        s.stage = harness.stage;
        s.standIn = std::make_shared<MemoryStandInDisplay>();
        s.modeKeeper = std::make_shared<MemoryDisplayModeKeeper>();
        s.audioRestore = ledger;
        s.displays = platform.displays;
        s.advertiser = std::make_shared<platform::MemoryAdvertiser>();
        // Reads the list at each call, so a later setAddresses() shows up the next time the
        // addresses are asked for.
        s.addresses = [this] { return addresses(); };
        s.hostName = [] { return std::string("Test Host"); };
        s.session = harness.context();
        // Taken from the session context, so that must be assigned first.
        parts.permissions = s.session.system.permissions;
        parts.installer = options.installer ? options.installer : installer;
        parts.updates = options.updates ? options.updates : std::make_shared<DevelopmentUpdates>();
        parts.addresses = s.addresses;
        parts.dataFolder = data;
        parts.loginItem = LoginItem(dir / "autostart", "/opt/orvo/orvo-window-host");
        parts.serverTimings = shortServerTimings();
        parts.timings.refresh = options.refresh;
        HostOptions hostOptions;
        hostOptions.loopbackOnly = true;
        // Port 0 lets the system choose a free port; endpoint() reads the chosen one back from the
        // listener state.
        hostOptions.port = 0;
        HostServer::PairingHandler pairing = options.pairing ? options.pairing : [](PairingRequest) -> asio::awaitable<PairingDecision> {
            co_return PairingDecision::refuse;
        };
        // The lambda captures locals by reference, which works because onMain hands back the
        // result before the constructor goes on. The parts are moved from and must not be used
        // afterwards.
        controller = onMain([&] { return std::make_unique<HostController>(std::move(parts), hostOptions, pairing); });
    }

    // The controller goes first; the harness then stops both executors.
    ~ControllerRig() {
        harness.releaseEverything();
        // A test may have begun the quit itself, and a controller never started has nothing to
        // quit.
        if (started && !controller->isQuitting()) {
            std::promise<void> done;
            onMain([&] { controller->quit([&] { done.set_value(); }); });
            done.get_future().wait_for(std::chrono::seconds(20));
        }
        // Reset here rather than left to member destruction, which would run on the test's thread.
        // It also ends the controller before the mutex and address list that its callback reads.
        onMain([this] { controller.reset(); });
    }

    template <typename F>
    auto onMain(F f) -> std::invoke_result_t<F&> {
        return harness.onMain(std::move(f));
    }

    // Waits up to 20 seconds for the listener, as start() on the controller may return before the
    // port is open.
    void start() {
        started = true;
        onMain([this] { controller->start(); });
        waitFor([this] {
            return onMain([this] { return controller->server().listenerState().kind; }) ==
                   HostServer::ListenerState::Case::listening;
        });
    }
    asio::ip::tcp::endpoint endpoint() {
        return {asio::ip::address_v4::loopback(), onMain([this] { return controller->server().listenerState().port; })};
    }

    // A trusted tablet that has connected and been welcomed.
    std::unique_ptr<TabletPeer> welcomedTablet(std::string name = "Test Tablet") {
        // The key is trusted before connecting, so the hello can lead to a welcome without going
        // through the pairing handler, which refuses by default.
        auto tablet = std::make_unique<TabletPeer>();
        onMain([&] { controller->server().trustStore().trust(tablet->publicKey(), name, "Tablet Test Model"); });
        tablet->connect(endpoint());
        tablet->send(Control::hello(TabletPeer::hello({}, name)));
        tablet->expect(Control::Case::welcome);
        return tablet;
    }
    bool sessionActive() {
        return onMain([this] { return controller->server().activeSession().has_value(); });
    }

    // Polls on the calling thread every 5 ms. The condition is tested before the deadline, so it
    // is checked at least once even with a limit of zero.
    template <typename P>
    static bool waitFor(P ready, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!ready()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    std::vector<NetworkAddress> addresses() {
        std::lock_guard lock(mutex);
        return addressList;
    }
    void setAddresses(std::vector<NetworkAddress> list) {
        std::lock_guard lock(mutex);
        addressList = std::move(list);
    }

    TempDir dir{"controller"};
    std::filesystem::path data = dir / "data";
    // Declared ahead of the references and the installer below, which are initialised from it;
    // moving it after them would bind them to an object not yet constructed.
    SessionHarness harness;  // executors, in-memory platform and session parts
    MainExecutor& main = harness.main;
    platform::MemoryPlatform& platform = harness.platform;
    std::shared_ptr<CallLog> log = harness.log;
    std::shared_ptr<MemoryAudioDriverInstaller> installer = harness.installer;
    std::shared_ptr<CountingLedger> ledger = std::make_shared<CountingLedger>();
    std::unique_ptr<HostController> controller;
    bool started = false;

private:
    // Guards addressList, which the test's thread may replace while the controller's callback
    // copies it.
    std::mutex mutex;
    std::vector<NetworkAddress> addressList{{"192.168.1.20", NetworkAddress::Kind::local}};
};

}  // namespace orvo::test
