#pragma once
// Builds the engine in its order and keeps what the windows show: the host identity, the
// two device stores, the server with its options and pairing handler, and the mirrored
// permission, address, device, driver and session state. Lives on the main executor;
// every member is called there. A write to an observed field notifies only when the
// value changed.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host_components.h"
#include "host_updates.h"
#include "hostkit/pairing/stored_list.h"
#include "hostkit/server/host_server.h"
#include "hostkit/system/network_address.h"
#include "hostkit/system/permissions.h"
#include "login_item.h"
#include "platform/audio_driver_installer.h"
#include "platform/subscription.h"
#include "runtime/executor.h"
#include "runtime/task.h"

namespace orvo {

struct HostOptions {
    std::uint16_t port = OrvoWire::defaultPort;
    bool loopbackOnly = false;
    bool testPattern = false;
    bool alwaysStandIn = false;
    bool headless = false;
};

struct HostControllerTimings {
    SteadyDuration refresh = std::chrono::seconds(3);
};

// What the controller is built from; the program's Linux parts or in-memory ones.
struct HostControllerParts {
    HostServerParts server;
    std::shared_ptr<Permissions> permissions;
    std::shared_ptr<AudioDriverInstaller> installer;
    std::shared_ptr<HostUpdates> updates;
    std::function<std::vector<NetworkAddress>()> addresses;
    std::filesystem::path dataFolder;
    LoginItem loginItem{LoginItem::defaultFolder(), "orvo-window-host"};
    DateSource now = systemDate;
    HostServerTimings serverTimings;
    HostControllerTimings timings;
    std::shared_ptr<void> owner;  // keeps what the parts were made from alive
    platform::DisplaySession session = platform::DisplaySession::x11;  // what there is to show

    // The program's: the Linux platform, the data folder, this program's autostart entry.
    static HostControllerParts forProgram(const Executor& main, const IoExecutors& io, const Executor& compute);
};

class HostController {
public:
    enum class Observed {
        permissions,
        addresses,
        trustedDevices,
        blockedDevices,
        startupError,
        driverStatus,
        driverError,
        sessionStart,
    };

    // The headless program's controller: the program's parts, the terminal prompt.
    HostController(MainExecutor& main, IoPool& io, WorkerPool& compute, HostOptions options);
    HostController(HostControllerParts parts, HostOptions options, HostServer::PairingHandler pairing);
    ~HostController();
    HostController(const HostController&) = delete;
    HostController& operator=(const HostController&) = delete;

    // Server, updater and the refresh timer; once.
    void start();
    // Re-reads permissions, addresses, driver status and the session start.
    void refresh();
    // Runs the installer off the main executor; the result is stored back on it.
    void installDriver();
    void uninstallDriver();
    // Shuts the server down once, then calls `done`; later calls do nothing.
    void quit(std::function<void()> done);
    bool isQuitting() const { return quitting_; }
    asio::awaitable<void> shutdown();

    bool opensAtLogin() const;
    // False when the entry could not be changed.
    bool setOpensAtLogin(bool on);
    const LoginItem& loginItem() const { return parts_.loginItem; }

    HostServer& server() { return *server_; }
    HostUpdates& updates() { return *parts_.updates; }
    Permissions& permissionsService() { return *parts_.permissions; }

    const HostPermissions& permissions() const { return permissions_; }
    const std::vector<NetworkAddress>& addresses() const { return addresses_; }
    const std::vector<TrustedDevice>& trustedDevices() const { return trustedDevices_; }
    const std::vector<BlockedDevice>& blockedDevices() const { return blockedDevices_; }
    // Why the host identity could not be loaded or saved; nothing when all went well.
    const std::optional<std::string>& startupError() const { return startupError_; }
    AudioDriverInstaller::Status driverStatus() const { return driverStatus_; }
    const std::optional<std::string>& driverError() const { return driverError_; }
    const std::optional<Date>& sessionStart() const { return sessionStart_; }
    platform::DisplaySession displaySession() const { return parts_.session; }

    // Called on the main executor after each change of an observed field.
    platform::Subscription observe(std::function<void(Observed)> handler);

private:
    template <typename T>
    void set(T& field, T value, Observed which);
    void runDriverOperation(bool install);

    HostControllerParts parts_;
    Executor main_;
    std::shared_ptr<HostServer> server_;
    HostPermissions permissions_;
    std::vector<NetworkAddress> addresses_;
    std::vector<TrustedDevice> trustedDevices_;
    std::vector<BlockedDevice> blockedDevices_;
    std::optional<std::string> startupError_;
    AudioDriverInstaller::Status driverStatus_ = AudioDriverInstaller::Status::unavailable;
    std::optional<std::string> driverError_;
    std::optional<Date> sessionStart_;
    Task<void> timer_;
    bool started_ = false;
    bool quitting_ = false;
    platform::SubscriberList<Observed> observers_;
    std::shared_ptr<char> alive_ = std::make_shared<char>();  // weak holds of callbacks
};

}  // namespace orvo
