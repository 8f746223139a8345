/*
 * Moves host state to the Qt thread as whole snapshots and sends the windows' requests back to the
 * engine's executor as posted work. An observed change makes sendSnapshot read the controller on
 * the engine, UiPoster queue the result, and publish store it and run the subscribers. Pairing
 * uses the same poster, with a coroutine waiting for the panel's answer. At shutdown, close the
 * poster first, then run detach on the engine while the controller still lives.
 */
#include "ui/host_model.h"

#include <future>

#include <asio/post.hpp>

#include <QMessageBox>
#include <QMetaObject>

#include "runtime/latch.h"
#include "ui/pairing_panel.h"

namespace orvo::ui {

// Call on the engine's executor, since it reads the controller and its services directly.
HostSnapshot HostSnapshot::of(HostController& c) {
    HostSnapshot s;
    s.permissions = c.permissions();
    s.addresses = c.addresses();
    s.trustedDevices = c.trustedDevices();
    s.blockedDevices = c.blockedDevices();
    s.startupError = c.startupError();
    s.driverStatus = c.driverStatus();
    s.driverError = c.driverError();
    s.sessionStart = c.sessionStart();
    s.listenerState = c.server().listenerState();
    s.activeSession = c.server().activeSession();
    s.hostName = c.server().hostName();
    s.fingerprint = Identity::fingerprint(c.server().identity().publicKey());
    s.waitingVersion = c.updates().waitingVersion();
    s.updatesEnabled = c.updates().isEnabled();
    s.updatesOff = c.updates().offReason();
    s.version = c.updates().version();
    s.build = c.updates().build();
    s.session = c.displaySession();
    return s;
}

void HostModel::subscribe(QObject* context, std::function<void()> handler) {
    subscribers_.push_back({context, std::move(handler)});
}

void HostModel::publish(HostSnapshot snapshot) {
    snapshot_ = std::move(snapshot);
    std::erase_if(subscribers_, [](const Subscriber& s) { return s.context.isNull(); });
    // A handler may subscribe others; run those of now.
    auto now = subscribers_;
    // The context is tested again because an earlier handler may have destroyed it: if the first
    // of three subscribers deletes the second's context, only the first and third run.
    for (auto& s : now)
        if (s.context) s.handler();
}

// The lock is held while the work is queued, so once close() has returned nothing more is queued:
// later work is dropped and the result is false. Even on the Qt thread the work waits for the
// event loop.
bool UiPoster::post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    if (!context_) return false;
    QMetaObject::invokeMethod(context_, std::move(work), Qt::QueuedConnection);
    return true;
}

void UiPoster::close() {
    std::lock_guard lock(mutex_);
    context_ = nullptr;
}

// Blocks until the engine has handed over its login item, so the engine must already be running
// and this must not be called on its thread. Subscribing and the first snapshot follow there
// without being waited for.
EngineHostModel::EngineHostModel(Executor main, HostController* controller, std::shared_ptr<UiPoster> poster,
                                 std::function<void()> quitDone)
    : main_(std::move(main)),
      controller_(controller),
      loginItem_(LoginItem::defaultFolder(), "orvo-window-host"),
      quitDone_(std::move(quitDone)),
      poster_(std::move(poster)) {
    std::promise<LoginItem> item;
    auto future = item.get_future();
    asio::post(main_, [this, &item] {
        item.set_value(controller_->loginItem());
        subscriptions_.push_back(controller_->observe([this](HostController::Observed) { sendSnapshot(); }));
        subscriptions_.push_back(controller_->server().observe([this](HostServer::Observed) { sendSnapshot(); }));
        controller_->updates().onChange([this] { sendSnapshot(); });
        sendSnapshot();
    });
    loginItem_ = future.get();
}

EngineHostModel::~EngineHostModel() = default;

// Run on the engine's executor, before the controller goes: the observers hold a raw pointer to
// this model.
void EngineHostModel::detach() {
    subscriptions_.clear();
    controller_->updates().onChange(nullptr);
}

void EngineHostModel::sendSnapshot() {
    // The weak pointer expires with the model, so a snapshot still queued at that moment is
    // dropped instead of published into a destroyed object.
    std::weak_ptr<char> alive = alive_;
    poster_->post([this, alive, snapshot = HostSnapshot::of(*controller_)]() mutable {
        if (alive.lock()) publish(std::move(snapshot));
    });
}

// Returns before the work has run. The task takes the controller pointer and not the model, so the
// controller must outlive queued work but the model need not.
void EngineHostModel::onEngine(std::function<void(HostController&)> work) {
    asio::post(main_, [c = controller_, work = std::move(work)] { work(*c); });
}

void EngineHostModel::refresh() {
    // Always answered with a snapshot: the host name is read anew even when nothing changed.
    asio::post(main_, [this] {
        controller_->refresh();
        sendSnapshot();
    });
}

void EngineHostModel::disconnectActiveSession() {
    onEngine([](HostController& c) { c.server().disconnectActiveSession(); });
}
void EngineHostModel::installDriver() {
    onEngine([](HostController& c) { c.installDriver(); });
}
void EngineHostModel::uninstallDriver() {
    onEngine([](HostController& c) { c.uninstallDriver(); });
}
void EngineHostModel::removeTrusted(Bytes key) {
    onEngine([key = std::move(key)](HostController& c) { c.server().trustStore().remove(key); });
}
void EngineHostModel::removeBlocked(Bytes key) {
    onEngine([key = std::move(key)](HostController& c) { c.server().blockList().remove(key); });
}
void EngineHostModel::openPermissionSettings(Permissions::Field permission) {
    onEngine([permission](HostController& c) { c.permissionsService().openSettings(permission); });
}
void EngineHostModel::checkForUpdates() {
    onEngine([poster = poster_](HostController& c) {
        c.updates().checkNow([poster](std::string text) {
            poster->post([text] {
                QMessageBox box(QMessageBox::Information, QStringLiteral("检查更新"), QString::fromStdString(text));
                // The version comes from the feed: shown as it is, never as markup.
                box.setTextFormat(Qt::PlainText);
                box.exec();
            });
        });
    });
}

void EngineHostModel::quit() {
    onEngine([poster = poster_, done = quitDone_](HostController& c) {
        c.quit([poster, done] { poster->post(done); });
    });
}

bool EngineHostModel::opensAtLogin() { return loginItem_.isEnabled(); }
bool EngineHostModel::setOpensAtLogin(bool on) { return loginItem_.setEnabled(on); }

}  // namespace orvo::ui

namespace orvo::ui {

HostServer::PairingHandler pairingHandlerOn(std::shared_ptr<UiPoster> poster, PairingPanelController* prompt) {
    return [poster, prompt](PairingRequest request) -> asio::awaitable<PairingDecision> {
        struct Answer {
            Latch latch;
            std::mutex mutex;
            PairingDecision decision = PairingDecision::refuse;
        };
        auto answer = std::make_shared<Answer>();
        {
            // Opens the latch once the last holder is gone: after the answer, or when the
            // prompt was never shown.
            std::shared_ptr<char> opener(new char(0), [answer](char* p) {
                delete p;
                answer->latch.open();
            });
            // Both closures hold opener, and the inner block gives up the coroutine's own
            // reference before the wait; kept past it, the latch would never open. If the poster
            // is closed, the work is destroyed unrun, the last reference goes and the default
            // refuse is returned.
            poster->post([prompt, request = std::move(request), answer, opener] {
                prompt->ask(request, [answer, opener](PairingDecision d) {
                    std::lock_guard lock(answer->mutex);
                    answer->decision = d;
                });
            });
        }
        co_await answer->latch.wait();
        std::lock_guard lock(answer->mutex);
        co_return answer->decision;
    };
}

}  // namespace orvo::ui
