/*
 * Runs the host engine from the main executor and mirrors its state for the windows. Construction
 * loads the identity, opens the two device stores, makes the server and hooks the updater's quit
 * path; start() then launches the server, the updater and a timer that keeps calling refresh().
 * After construction the mirrored values change through set(), which tells the observers.
 * Callbacks given to the stores, the updater and the driver gate hold a weak pointer to alive_ and
 * touch the controller only while it exists.
 */
#include "host_controller.h"

#include "program_updates.h"

#include <asio/post.hpp>

#include "common/log/log.h"
#include "common/version.h"
#include "hostkit/core/host_paths.h"
#include "hostkit/pairing/block_list.h"
#include "hostkit/pairing/trust_store.h"
#include "protocol/secure/identity.h"
#include "terminal_pairing_prompt.h"

namespace orvo {

namespace {

// The host's lasting key from "identity.key" in the data folder; when it cannot be read
// or saved, a fresh key for this run only, and the reason.
Identity loadIdentity(const std::filesystem::path& folder, std::optional<std::string>& error) {
    try {
        return Identity::loadOrCreate(FileIdentityStore(folder / "identity.key"));
    } catch (const std::exception& e) {
        error = e.what();
        Logger::host().error("Could not load or save the host key ({}); using a new key for this run", e.what());
        // This key is not written to the folder, so the next start tries the file again.
        return Identity(X25519PrivateKey::generate());
    }
}

HostServer::PairingHandler terminalPrompt(const Executor& main) {
    // The returned handler owns the prompt, so one prompt serves the requests for as long as the
    // handler is kept.
    auto prompt = std::make_shared<TerminalPairingPrompt>(main, 0, stdout);
    return [prompt](PairingRequest request) { return prompt->ask(std::move(request)); };
}

}  // namespace

HostControllerParts HostControllerParts::forProgram(const Executor& main, const IoExecutors& io,
                                                   const Executor& compute) {
    // Shared because p.owner keeps it: p.server is only a copy of serverParts, and the platform
    // and the other members would otherwise end with this function.
    auto components = std::make_shared<HostComponents>(HostComponents::make(main, io, compute));
    HostControllerParts p;
    p.server = components->serverParts;
    p.permissions = components->serverParts.session.system.permissions;
    // The installer behind the gate that the tablet's and the user's requests share.
    auto gate = components->serverParts.session.components.driverInstall;
    // Aliasing constructor: the pointer leads to the gate's inner installer but holds a reference
    // to the gate, which therefore lives as long as p.installer. Status is read from the installer
    // directly, while runs go through the gate in runDriverOperation.
    p.installer = std::shared_ptr<AudioDriverInstaller>(gate, &gate->installer());
    p.updates = makeProgramUpdates(main, compute, components->serverParts.session.system.screenLock);
    p.addresses = components->serverParts.addresses;
    p.dataFolder = HostPaths::supportDirectory();
    p.loginItem = LoginItem::forThisProgram();
    p.owner = components;
    p.session = components->session;
    return p;
}

HostController::HostController(MainExecutor& main, IoPool& io, WorkerPool& compute, HostOptions options)
    : HostController(HostControllerParts::forProgram(main.executor(), io.executors(), compute.executor()), options,
                     terminalPrompt(main.executor())) {}

// main_ reads parts_ and not the moved-from parameter. That works because parts_ is declared
// before main_ in the class, and members are initialised in declaration order.
HostController::HostController(HostControllerParts parts, HostOptions options, HostServer::PairingHandler pairing)
    : parts_(std::move(parts)), main_(parts_.server.main) {
    // Plain assignments instead of set(), as nobody can be observing yet.
    permissions_ = parts_.permissions->current();
    addresses_ = parts_.addresses ? parts_.addresses() : std::vector<NetworkAddress>{};
    driverStatus_ = parts_.installer->status();

    Identity identity = loadIdentity(parts_.dataFolder, startupError_);
    auto trustStore = std::make_shared<TrustStore>(parts_.dataFolder / "trusted-devices.json", main_);
    auto blockList = std::make_shared<BlockList>(parts_.dataFolder / "blocked-devices.json", main_);

    // parts_.server is passed without a move because runDriverOperation still needs its driver
    // gate later.
    server_ = HostServer::make(parts_.server, std::move(identity), trustStore, blockList, options.port,
                               options.loopbackOnly,
                               options.testPattern ? FrameSourceKind::testPattern : FrameSourceKind::screen,
                               options.alwaysStandIn, parts_.serverTimings);
    server_->setPairingHandler(std::move(pairing));
    // An update installs only after the program has quit the way it always does; login then
    // starts what the install made current.
    parts_.updates->setQuitPath([this, alive = std::weak_ptr<char>(alive_)](const std::filesystem::path& next,
                                                                             std::function<void()> done) {
        if (!alive.lock()) return;
        // starting() keeps the entry's folder and changes only the program. Storing the new item
        // means a later setOpensAtLogin also writes the new path. An entry the user turned off
        // stays off, since rewriteIfEnabled skips it.
        parts_.loginItem = parts_.loginItem.starting(next);
        parts_.loginItem.rewriteIfEnabled();
        quit(std::move(done));
    });

    // The first call comes at once; each stores its list in a later turn of the main executor.
    std::weak_ptr<char> alive = alive_;
    trustStore->observe([this, alive](const std::vector<TrustedDevice>& list) {
        // asio::post never runs its handler inline, so even the immediate first list is stored
        // only after this callback has returned. The list is copied because the reference may be
        // gone by then, and alive is tested at the moment of use.
        asio::post(main_, [this, alive, list] {
            if (alive.lock()) set(trustedDevices_, list, Observed::trustedDevices);
        });
    });
    blockList->observe([this, alive](const std::vector<BlockedDevice>& list) {
        asio::post(main_, [this, alive, list] {
            if (alive.lock()) set(blockedDevices_, list, Observed::blockedDevices);
        });
    });
}

HostController::~HostController() {
    // Expires the weak pointers first, so that handlers still queued find the controller gone. The
    // timer task is spawned only by start(), hence the test.
    alive_.reset();
    if (started_) timer_.cancel();
}

template <typename T>
void HostController::set(T& field, T value, Observed which) {
    // refresh() passes through here every few seconds, mostly with unchanged values, and this test
    // keeps those quiet. The field is written before the notification, so an observer that reads
    // it back gets the new value.
    if (field == value) return;
    field = std::move(value);
    observers_.notify(which);
}

platform::Subscription HostController::observe(std::function<void(Observed)> handler) {
    return observers_.add(main_, std::move(handler));
}

void HostController::start() {
    if (started_) return;
    started_ = true;
    if (!permissions_.allGranted()) parts_.permissions->request();
    // An entry an older build wrote may start a build folder that is gone by now.
    parts_.loginItem.rewriteIfEnabled();
    server_->start();
    std::weak_ptr<char> alive = alive_;
    // Set before the updater starts, so that it has an answer from the beginning. With the
    // controller gone it answers false without reaching server_.
    parts_.updates->setIsBusy([this, alive] { return alive.lock() && server_->activeSession().has_value(); });
    parts_.updates->start();
    auto tick = [this, alive, interval = parts_.timings.refresh]() -> asio::awaitable<void> {
        // The wait comes first, as the constructor has already read the values: with the default
        // interval the first refresh runs 3 s after start(). The loop ends when sleepFor returns
        // false or the controller is gone.
        while (co_await sleepFor(interval)) {
            if (!alive.lock()) co_return;
            refresh();
        }
    };
    timer_ = Task<void>::spawn(main_, std::move(tick));
}

void HostController::refresh() {
    set(permissions_, parts_.permissions->current(), Observed::permissions);
    set(addresses_, parts_.addresses ? parts_.addresses() : std::vector<NetworkAddress>{}, Observed::addresses);
    set(driverStatus_, parts_.installer->status(), Observed::driverStatus);
    // The start is the time of the refresh that first sees a session, not of the connection
    // itself. With refreshes at 3 s and 6 s, a session opened at 4 s is recorded at 6 s; later
    // refreshes leave that time alone.
    if (!server_->activeSession()) set(sessionStart_, std::optional<Date>{}, Observed::sessionStart);
    else if (!sessionStart_) set(sessionStart_, std::optional<Date>(parts_.now()), Observed::sessionStart);
    // Asked again on each refresh, so an update held back by a session gets another chance soon
    // after it ends.
    parts_.updates->installIfIdle();
}

void HostController::installDriver() { runDriverOperation(true); }
void HostController::uninstallDriver() { runDriverOperation(false); }

// A result without a value and one with empty text both clear driverError_; other text is stored
// and stays until a later run replaces or clears it. The status is read again after either
// outcome, so the windows need not wait for the next refresh.
void HostController::runDriverOperation(bool install) {
    std::weak_ptr<char> alive = alive_;
    // Through the tablet's gate, so that the two never run the installer side by side.
    parts_.server.session.components.driverInstall->runForUser(
        install ? DriverInstallGate::Operation::install : DriverInstallGate::Operation::uninstall,
        [this, alive](std::optional<std::string> result) {
            if (!alive.lock()) return;
            // The empty text is a cancelled administrator prompt: no error.
            set(driverError_, result && !result->empty() ? result : std::nullopt, Observed::driverError);
            set(driverStatus_, parts_.installer->status(), Observed::driverStatus);
        });
}

void HostController::quit(std::function<void()> done) {
    if (quitting_) return;
    // Set before the shutdown is spawned, so a second call made while it is still running is
    // dropped along with its callback.
    quitting_ = true;
    auto body = [this, done = std::move(done)]() -> asio::awaitable<void> {
        // `done` must come after this: an update's install continues from it and needs the server
        // to be down.
        co_await server_->shutdown();
        if (done) done();
    };
    Task<void>::spawn(main_, std::move(body));
}

// For callers that can await. Unlike quit(), it leaves quitting_ alone.
asio::awaitable<void> HostController::shutdown() { co_await server_->shutdown(); }

bool HostController::opensAtLogin() const { return parts_.loginItem.isEnabled(); }

bool HostController::setOpensAtLogin(bool on) { return parts_.loginItem.setEnabled(on); }

}  // namespace orvo
