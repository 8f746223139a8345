#pragma once
// What the windows read and do, on the Qt thread. The engine posts a snapshot of the host
// controller after each change it observes; the windows read only the snapshot and ask
// for actions, which are posted to the engine. No engine object is touched here.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>

#include "host_controller.h"

namespace orvo::ui {

struct HostSnapshot {
    HostPermissions permissions;
    std::vector<NetworkAddress> addresses;
    std::vector<TrustedDevice> trustedDevices;
    std::vector<BlockedDevice> blockedDevices;
    std::optional<std::string> startupError;
    AudioDriverInstaller::Status driverStatus = AudioDriverInstaller::Status::unavailable;
    std::optional<std::string> driverError;
    std::optional<Date> sessionStart;
    HostServer::ListenerState listenerState;
    std::optional<HostServer::ActiveSession> activeSession;
    std::string hostName;
    std::string fingerprint;  // of the host's own key
    std::optional<std::string> waitingVersion;
    bool updatesEnabled = false;
    std::string updatesOff = "开发版本不检查更新。";  // why, while updates are off
    std::string version = "0";
    std::string build = "0";
    platform::DisplaySession session = platform::DisplaySession::x11;

    // Main executor: the controller's state now.
    static HostSnapshot of(HostController& controller);
};

class HostModel {
public:
    virtual ~HostModel() = default;

    const HostSnapshot& snapshot() const { return snapshot_; }
    // `handler` runs after each new snapshot while `context` exists.
    void subscribe(QObject* context, std::function<void()> handler);

    virtual void refresh() = 0;
    virtual void disconnectActiveSession() = 0;
    virtual void installDriver() = 0;
    virtual void uninstallDriver() = 0;
    virtual void removeTrusted(Bytes publicKey) = 0;
    virtual void removeBlocked(Bytes publicKey) = 0;
    virtual void openPermissionSettings(Permissions::Field permission) = 0;
    virtual void checkForUpdates() = 0;
    virtual void quit() = 0;
    // Read afresh at every call.
    virtual bool opensAtLogin() = 0;
    virtual bool setOpensAtLogin(bool on) = 0;

protected:
    void publish(HostSnapshot snapshot);

private:
    struct Subscriber {
        QPointer<QObject> context;
        std::function<void()> handler;
    };
    HostSnapshot snapshot_;
    std::vector<Subscriber> subscribers_;
};

// Runs work on the Qt thread from any thread until closed; work after close is dropped.
class UiPoster {
public:
    explicit UiPoster(QObject* context) : context_(context) {}
    // False when closed: the work is dropped.
    bool post(std::function<void()> work);
    // Qt thread, before the context goes.
    void close();

private:
    std::mutex mutex_;
    QObject* context_;
};

// The model over a host controller that lives on the engine's main executor.
class EngineHostModel final : public HostModel {
public:
    // Qt thread, with `main` running on its own thread: waits there for the first
    // snapshot's subscriptions. `controller` is only ever touched on `main`. `quitDone`
    // runs on the Qt thread once the engine has shut down.
    EngineHostModel(Executor main, HostController* controller, std::shared_ptr<UiPoster> poster,
                    std::function<void()> quitDone);
    ~EngineHostModel() override;

    void refresh() override;
    void disconnectActiveSession() override;
    void installDriver() override;
    void uninstallDriver() override;
    void removeTrusted(Bytes publicKey) override;
    void removeBlocked(Bytes publicKey) override;
    void openPermissionSettings(Permissions::Field permission) override;
    void checkForUpdates() override;
    void quit() override;
    bool opensAtLogin() override;
    bool setOpensAtLogin(bool on) override;

    // Main executor: ends the engine-side observers (before the controller goes).
    void detach();
    // Qt thread: runs `work` on the main executor.
    void onEngine(std::function<void(HostController&)> work);

private:
    void sendSnapshot();  // main executor

    Executor main_;
    HostController* controller_;
    LoginItem loginItem_;
    std::function<void()> quitDone_;
    std::shared_ptr<UiPoster> poster_;
    std::vector<platform::Subscription> subscriptions_;  // main executor
    std::shared_ptr<char> alive_ = std::make_shared<char>();  // snapshots posted to a model gone are dropped
};

class PairingPanelController;

// The server's pairing handler over the prompt on the Qt thread. The answer comes back
// once; a prompt that can no longer be shown refuses.
HostServer::PairingHandler pairingHandlerOn(std::shared_ptr<UiPoster> poster, PairingPanelController* prompt);

}  // namespace orvo::ui
