#pragma once
// The engine's front object: the listener and its advertisement, admission of every
// connection by its first message, pairing, the stage and displays, and at most one
// session. Confined to the main executor: every member is called there and every task
// it starts runs there.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "hostkit/audio/audio_restore_ledger.h"
#include "hostkit/capture/frame_source_kind.h"
#include "hostkit/pairing/block_list.h"
#include "hostkit/pairing/trust_store.h"
#include "hostkit/server/pairing_request.h"
#include "hostkit/server/probe_responder.h"
#include "hostkit/session/host_session.h"
#include "hostkit/stage/display_mode_keeper.h"
#include "hostkit/stage/stage_controller.h"
#include "hostkit/stage/stand_in_display.h"
#include "hostkit/system/network_address.h"
#include "platform/display_list.h"
#include "platform/service_advertiser.h"
#include "platform/subscription.h"
#include "protocol/secure/identity.h"
#include "protocol/secure/secure_connection.h"
#include "protocol/wire/session_records.h"
#include "protocol/wire/stream_request.h"
#include "runtime/executor.h"
#include "runtime/task.h"

namespace orvo {

class HostListener;

struct HostServerTimings {
    std::chrono::nanoseconds handshake = std::chrono::seconds(10);
    // From the end of the handshake to the first message.
    SteadyDuration firstMessage = std::chrono::seconds(30);
    // Before a refused connection is closed, so the reply gets out.
    SteadyDuration refusalClose = std::chrono::milliseconds(200);
    // Refusals older than this no longer make pairing busy.
    SteadyDuration refusalWindow = std::chrono::seconds(300);
    SteadyDuration upkeep = std::chrono::seconds(1);
    SteadyDuration previousSessionEnd = std::chrono::seconds(5);
    SteadyDuration shutdownSessionEnd = std::chrono::seconds(4);
    SteadyDuration releaseSettle = std::chrono::seconds(3);
    // Windows stay on the stage this long after a lost connection.
    SteadyDuration lostConnectionGrace = std::chrono::seconds(2);
    // After a transient accept failure (out of descriptors, buffers).
    SteadyDuration acceptRetry = std::chrono::milliseconds(100);
    ProbeTimings probe;
};

// The limits of connections not yet admitted (in their handshake or before their first
// message); a new one beyond the count closes the oldest.
inline constexpr std::size_t unadmittedLimit = 32;

// What the server is built from besides its own settings; in-memory parts in tests.
struct HostServerParts {
    Executor main;
    IoExecutors io;    // the I/O pool: accepted connections take its contexts in turn
    Executor compute;  // the compute pool, for CPU-heavy work
    std::shared_ptr<StageController> stage;
    std::shared_ptr<StandInDisplay> standIn;
    std::shared_ptr<DisplayModeKeeper> modeKeeper;
    std::shared_ptr<AudioRestoreLedger> audioRestore;
    std::shared_ptr<platform::DisplayList> displays;  // screen-configuration changes
    std::shared_ptr<platform::ServiceAdvertiser> advertiser;
    std::function<std::vector<NetworkAddress>()> addresses;
    std::function<std::string()> hostName;
    HostSession::Context session;  // what every session runs on and with
};

class HostServer : public std::enable_shared_from_this<HostServer> {
public:
    struct ListenerState {
        enum class Case { listening, failed, stopped };
        Case kind = Case::stopped;
        std::uint16_t port = 0;  // listening
        std::string text;        // failed

        static ListenerState listening(std::uint16_t port) { return {Case::listening, port, {}}; }
        static ListenerState failed(std::string text) { return {Case::failed, 0, std::move(text)}; }
        static ListenerState stopped() { return {}; }
        friend bool operator==(const ListenerState&, const ListenerState&) = default;
    };

    struct ActiveSession {
        std::string deviceName;
        std::string address;
        std::optional<Source> source;
        std::optional<std::string> title;
        friend bool operator==(const ActiveSession&, const ActiveSession&) = default;
    };

    using PairingHandler = std::function<asio::awaitable<PairingDecision>(PairingRequest)>;
    enum class Observed { listenerState, activeSession, pairingHandler };

    static std::shared_ptr<HostServer> make(HostServerParts parts, Identity identity,
                                            std::shared_ptr<TrustStore> trustStore,
                                            std::shared_ptr<BlockList> blockList, std::uint16_t port,
                                            bool loopbackOnly, FrameSourceKind sourceKind, bool alwaysStandIn,
                                            HostServerTimings timings = {});
    ~HostServer();

    void start();
    asio::awaitable<void> shutdown();
    void stop();
    void disconnectActiveSession();

    const ListenerState& listenerState() const { return listenerState_; }
    const std::optional<ActiveSession>& activeSession() const { return activeSession_; }
    std::string hostName() const;
    const PairingHandler& pairingHandler() const { return pairingHandler_; }
    void setPairingHandler(PairingHandler handler);
    const Identity& identity() const { return identity_; }
    TrustStore& trustStore() const { return *trustStore_; }
    BlockList& blockList() const { return *blockList_; }

    // Called on the main executor after each change the status panel shows.
    platform::Subscription observe(std::function<void(Observed)> handler);

    // Connections in their handshake or before their first message.
    std::size_t unadmittedCount() const { return unadmitted_.size(); }

    HostServer(HostServerParts parts, Identity identity, std::shared_ptr<TrustStore> trustStore,
               std::shared_ptr<BlockList> blockList, std::uint16_t port, bool loopbackOnly, FrameSourceKind sourceKind,
               bool alwaysStandIn, HostServerTimings timings);

private:
    struct Unadmitted;

    void setListenerState(ListenerState state);
    void setActiveSession(std::optional<ActiveSession> session);
    void activeSessionEdited();
    void createListener();

    // Admission.
    void accept(asio::ip::tcp::socket socket);
    asio::awaitable<void> admitConnection(std::shared_ptr<Unadmitted> entry, asio::ip::tcp::socket socket);
    asio::awaitable<void> route(std::shared_ptr<SecureConnection> connection, Message first);
    asio::awaitable<void> open(std::shared_ptr<SecureConnection> connection, Hello hello);
    asio::awaitable<bool> pair(std::shared_ptr<SecureConnection> connection, const Hello& hello);
    asio::awaitable<void> refuse(std::shared_ptr<SecureConnection> connection, PairingState state);
    void holdUnadmitted(const std::shared_ptr<Unadmitted>& entry);
    void releaseUnadmitted(const std::shared_ptr<Unadmitted>& entry);

    // Succession.
    asio::awaitable<void> begin(std::shared_ptr<SecureConnection> connection, Hello hello);
    asio::awaitable<void> beginNow(std::shared_ptr<SecureConnection> connection, Hello hello);
    asio::awaitable<void> settleRelease();
    void resume(std::shared_ptr<SecureConnection> connection);
    void sessionChanged(const std::shared_ptr<HostSession>& session);
    void sessionEnded(const std::shared_ptr<HostSession>& session, bool lost);
    std::vector<std::string> welcomeAddresses() const;

    HostServerParts parts_;
    HostServerTimings timings_;
    ListenerState listenerState_;
    std::optional<ActiveSession> activeSession_;
    std::shared_ptr<TrustStore> trustStore_;
    std::shared_ptr<BlockList> blockList_;
    Identity identity_;
    PairingHandler pairingHandler_;
    std::shared_ptr<HostListener> listener_;
    std::shared_ptr<HostSession> session_;
    // Sessions that did not end in time for their successor: closed, but not yet ended;
    // shutdown ends them too.
    std::vector<std::shared_ptr<HostSession>> leftBehind_;
    std::optional<platform::Subscription> screenObserver_;
    Task<void> stageGuard_;
    Task<void> windowsRelease_;
    bool pairingInProgress_ = false;
    std::deque<std::chrono::steady_clock::time_point> recentRejections_;
    std::uint16_t port_;
    bool loopbackOnly_;
    FrameSourceKind sourceKind_;
    bool alwaysStandIn_;

    Task<void> beginTail_;  // the last begin; each waits for the one before it
    std::deque<std::shared_ptr<Unadmitted>> unadmitted_;
    platform::SubscriberList<Observed> observers_;
};

}  // namespace orvo
