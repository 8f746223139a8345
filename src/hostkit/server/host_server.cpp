/*
 * Takes a tablet's connection from the accepted socket to a running session. The path is accept,
 * admitConnection (handshake and first message), route (choice by that message), open (version,
 * trust, block list, pairing), then begin and beginNow, which end the earlier session before
 * making the new one. session_ holds the live session, leftBehind_ the ones that overran their
 * time to end, and windowsRelease_ the task that sends windows home after a session; shutdown and
 * the next beginNow both settle that task first. State can change at each co_await, so the code
 * checks it again after waits. Callbacks and long-lived tasks hold the server weakly, so it must
 * be owned by a shared_ptr.
 */
#include "hostkit/server/host_server.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "hostkit/server/host_listener.h"
#include "hostkit/server/host_name.h"
#include "common/log/log.h"
#include "common/text_escape.h"
#include "common/utf8.h"
#include "protocol/secure/pairing.h"
#include "protocol/wire/control.h"
#include "protocol/wire/orvo_wire.h"

namespace orvo {

using asio::ip::tcp;

// A connection in its handshake or before its first message.
struct HostServer::Unadmitted {
    Task<void> task;                                // the handshake and the wait for the first message
    std::shared_ptr<SecureConnection> connection;  // once the handshake is done
    // Set once by close() and read by admitConnection after each of its waits, so an entry that
    // gave way goes no further even when its handshake or message succeeded meanwhile.
    bool closed = false;

    // What there is to end depends on how far the admission got: before the handshake is done
    // there is no connection yet, so the task itself is cancelled; afterwards the connection is
    // closed, which the task sees as the end of its wait. Repeated calls do nothing.
    void close() {
        if (closed) return;
        closed = true;
        if (connection)
            connection->close();
        else if (task.valid())
            task.cancel();  // ends the handshake; its socket is closed
    }
};

std::shared_ptr<HostServer> HostServer::make(HostServerParts parts, Identity identity,
                                             std::shared_ptr<TrustStore> trustStore,
                                             std::shared_ptr<BlockList> blockList, std::uint16_t port,
                                             bool loopbackOnly, FrameSourceKind sourceKind, bool alwaysStandIn,
                                             HostServerTimings timings) {
    return std::make_shared<HostServer>(std::move(parts), std::move(identity), std::move(trustStore),
                                        std::move(blockList), port, loopbackOnly, sourceKind, alwaysStandIn, timings);
}

// Until setPairingHandler is called, the pairing handler refuses each request, so a host without a
// prompt pairs with nobody. Nothing here may call weak_from_this: the shared owner does not exist
// until make returns from make_shared.
HostServer::HostServer(HostServerParts parts, Identity identity, std::shared_ptr<TrustStore> trustStore,
                       std::shared_ptr<BlockList> blockList, std::uint16_t port, bool loopbackOnly,
                       FrameSourceKind sourceKind, bool alwaysStandIn, HostServerTimings timings)
    : parts_(std::move(parts)), timings_(timings), trustStore_(std::move(trustStore)),
      blockList_(std::move(blockList)), identity_(std::move(identity)),
      pairingHandler_([](PairingRequest) -> asio::awaitable<PairingDecision> { co_return PairingDecision::refuse; }),
      port_(port), loopbackOnly_(loopbackOnly), sourceKind_(sourceKind), alwaysStandIn_(alwaysStandIn) {
    // These two functions may be left empty by the caller; they are filled in here because
    // hostName() and welcomeAddresses() call them without a check.
    if (!parts_.hostName) parts_.hostName = currentHostName;
    if (!parts_.addresses) parts_.addresses = [] { return NetworkAddress::current(); };
}

HostServer::~HostServer() {
    if (listener_) listener_->cancel();
    for (auto& entry : unadmitted_) entry->close();
}

// ---------------------------------------------------------------------------
// Observable state

platform::Subscription HostServer::observe(std::function<void(Observed)> handler) {
    return observers_.add(parts_.main, std::move(handler));
}

void HostServer::setListenerState(ListenerState state) {
    // An unchanged state is not reported again. After stop(), for instance, the state is already
    // stopped when the listener's own cancelled event arrives, and observers hear of it once.
    if (state == listenerState_) return;
    listenerState_ = std::move(state);
    observers_.notify(Observed::listenerState);
}

void HostServer::setActiveSession(std::optional<ActiveSession> session) {
    // Compares whole values, so it notifies on a real change. Code that edits the fields of
    // activeSession_ in place bypasses this and must call activeSessionEdited itself.
    if (session == activeSession_) return;
    activeSession_ = std::move(session);
    observers_.notify(Observed::activeSession);
}

void HostServer::activeSessionEdited() { observers_.notify(Observed::activeSession); }

void HostServer::setPairingHandler(PairingHandler handler) {
    pairingHandler_ = std::move(handler);
    observers_.notify(Observed::pairingHandler);
}

std::string HostServer::hostName() const { return parts_.hostName(); }

// ---------------------------------------------------------------------------
// Lifecycle

void HostServer::start() {
    // listener_ marks a started server. It stays empty when listening fails, so start can be
    // called again after a failure; the screen observer and the upkeep loop have guards of their
    // own and are not set up twice by that.
    if (listener_) return;
    std::weak_ptr<HostServer> weak = weak_from_this();

    parts_.modeKeeper->displaysChanged();
    Task<void>::spawn(parts_.main, [weak]() -> asio::awaitable<void> {
        auto self = weak.lock();
        if (!self) co_return;
        co_await self->parts_.standIn->update(self->alwaysStandIn_);
        co_await self->parts_.stage->prepare();
    });

    if (parts_.displays && !screenObserver_) {
        screenObserver_ = parts_.displays->onChange(parts_.main, [weak] {
            auto self = weak.lock();
            if (!self) return;
            self->parts_.modeKeeper->displaysChanged();
            Task<void>::spawn(self->parts_.main, [weak]() -> asio::awaitable<void> {
                auto self = weak.lock();
                if (!self) co_return;
                co_await self->parts_.standIn->update(self->alwaysStandIn_);
                auto again = weak.lock();
                if (!again) co_return;
                // What the session streams from the stage is now elsewhere.
                if (again->parts_.stage->keepAwayFromPhysicalDisplays() && again->session_)
                    again->session_->stageMoved();
            });
        });
    }

    if (!stageGuard_.valid()) {
        stageGuard_ = Task<void>::spawn(parts_.main, [weak, every = timings_.upkeep]() -> asio::awaitable<void> {
            // The server is locked anew for each round and let go before the next sleep, so this
            // loop does not keep it alive. It ends when the sleep reports false or when the server
            // is gone.
            while (co_await sleepFor(every)) {
                auto self = weak.lock();
                if (!self) co_return;
                self->parts_.stage->settleWindows();
                // The idle guard is left out while a session exists; settling the windows goes on
                // in both cases.
                if (!self->session_) self->parts_.stage->guardIdle();
            }
        });
    }

    parts_.audioRestore->unmute();
    createListener();
}

void HostServer::createListener() {
    std::weak_ptr<HostServer> weak = weak_from_this();
    std::shared_ptr<HostListener> listener;
    try {
        // Binding happens inside create, so a port in use shows up here as an exception, before
        // listener_ is set. The server then stays up in the failed state without a listener.
        listener = HostListener::create(parts_.main, parts_.io, port_, loopbackOnly_, SecureConnection::parameters(),
                                        timings_.acceptRetry);
    } catch (const std::system_error& e) {
        Logger::host().error("Could not listen on port {}: {}", port_, e.code().message());
        setListenerState(ListenerState::failed(e.code().message()));
        return;
    }
    listener_ = listener;
    // The server owns the listener and the listener keeps these callbacks, so they capture the
    // server weakly; a strong pointer would make a cycle and neither would be destroyed.
    HostListenerEvents events;
    events.ready = [weak](std::uint16_t port) {
        if (auto self = weak.lock()) self->setListenerState(ListenerState::listening(port));
    };
    events.failed = [weak](std::string text) {
        if (auto self = weak.lock()) self->setListenerState(ListenerState::failed(std::move(text)));
    };
    events.cancelled = [weak] {
        if (auto self = weak.lock()) self->setListenerState(ListenerState::stopped());
    };
    events.accepted = [weak](tcp::socket socket) {
        if (auto self = weak.lock()) self->accept(std::move(socket));
    };
    listener->start(std::move(events));

    // The advertised port is the listener's, not port_: when port_ is 0 the system has chosen the
    // real one. A loopback listener cannot be reached from other machines and is not advertised.
    if (!loopbackOnly_ && parts_.advertiser) {
        parts_.advertiser->publish({hostName(), std::string(OrvoWire::bonjourType), listener->port(),
                                    {{std::string(OrvoWire::bonjourFingerprintKey),
                                      Identity::compactFingerprint(identity_.publicKey())}}});
    }
}

asio::awaitable<void> HostServer::shutdown() {
    auto self = shared_from_this();
    if (listener_) {
        // Withdrawing the advertisement is tied to having a listener, so a shutdown after stop()
        // does not withdraw it twice.
        listener_->cancel();
        listener_.reset();
        if (!loopbackOnly_ && parts_.advertiser) parts_.advertiser->withdraw();
    }
    setListenerState(ListenerState::stopped());
    // Connections not yet admitted would only be admitted into a host that is going away.
    for (auto pending = std::exchange(unadmitted_, {}); auto& entry : pending) entry->close();
    if (stageGuard_.valid()) {
        stageGuard_.cancel();
        stageGuard_ = {};
    }
    // A copy, because sessionEnded erases from leftBehind_ while this coroutine waits.
    std::vector<std::shared_ptr<HostSession>> sessions = leftBehind_;
    if (session_) sessions.push_back(session_);
    if (!sessions.empty()) {
        auto ending = [sessions]() -> asio::awaitable<void> {
            // All are closed before the first is awaited, so they wind down side by side under one
            // shared limit: two sessions that need 3 s each are done after about 3 s, within the
            // default 4 s, where one after the other would take 6 s.
            for (const auto& session : sessions) session->close();
            for (const auto& session : sessions) co_await session->ended();
        };
        auto waiting = waitAtMost(timings_.shutdownSessionEnd, std::move(ending));
        co_await std::move(waiting);
    }
    // Lets a release begun by the sessions just ended come to rest, so that it does not work on
    // the stage while that is being removed.
    co_await settleRelease();
    co_await parts_.stage->remove();
    parts_.standIn->remove();
    parts_.audioRestore->unmute();
}

// The immediate counterpart of shutdown: it closes the listener and sessions but waits for nothing
// and leaves the stage in place. The active session is cleared later, when its onEnd reaches
// sessionEnded.
void HostServer::stop() {
    if (listener_) {
        listener_->cancel();
        listener_.reset();
        if (!loopbackOnly_ && parts_.advertiser) parts_.advertiser->withdraw();
    }
    if (session_) session_->close();
    for (const auto& session : leftBehind_) session->close();
    setListenerState(ListenerState::stopped());
}

void HostServer::disconnectActiveSession() {
    if (session_) session_->close();
}

// ---------------------------------------------------------------------------
// Admission

void HostServer::holdUnadmitted(const std::shared_ptr<Unadmitted>& entry) {
    // A peer cannot hold more than a bounded number of connections that are not yet
    // admitted: the oldest gives way. A real tablet sends its first message at once.
    while (unadmitted_.size() >= unadmittedLimit) {
        // Taken out of the queue before it is closed. With the limit of 32, the 33rd connection
        // closes the one at the front, which has waited longest.
        auto oldest = unadmitted_.front();
        unadmitted_.pop_front();
        oldest->close();
    }
    unadmitted_.push_back(entry);
}

// Does nothing when the entry is already gone, as it is after giving way in holdUnadmitted or
// being taken out by shutdown.
void HostServer::releaseUnadmitted(const std::shared_ptr<Unadmitted>& entry) { std::erase(unadmitted_, entry); }

void HostServer::accept(tcp::socket socket) {
    auto entry = std::make_shared<Unadmitted>();
    // Counted before its task exists, so the handshake too falls under the limit.
    holdUnadmitted(entry);
    std::weak_ptr<HostServer> weak = weak_from_this();
    // A socket can be moved but not copied; behind a shared_ptr the lambda that captures it stays
    // copyable. The task moves the socket out when it runs.
    auto shared = std::make_shared<tcp::socket>(std::move(socket));
    entry->task = Task<void>::spawn(parts_.main, [weak, entry, shared]() -> asio::awaitable<void> {
        auto self = weak.lock();
        if (!self) co_return;
        auto admitting = self->admitConnection(entry, std::move(*shared));
        co_await std::move(admitting);
    });
}

asio::awaitable<void> HostServer::admitConnection(std::shared_ptr<Unadmitted> entry, tcp::socket socket) {
    std::shared_ptr<SecureConnection> connection;
    try {
        auto handshake = SecureConnection::accept(std::move(socket), identity_, timings_.handshake);
        connection = co_await std::move(handshake);
    } catch (const std::exception& e) {
        releaseUnadmitted(entry);
        // A handshake that failed because the entry was closed on purpose is not logged as a
        // failure.
        if (!entry->closed) Logger::host().notice("Handshake failed: {}", e.what());
        co_return;
    }
    if (entry->closed) {  // gave way to newer connections during the handshake
        connection->close();
        co_return;
    }
    entry->connection = connection;

    // The first message must come within its limit.
    asio::steady_timer limit(parts_.main);
    limit.expires_after(timings_.firstMessage);
    // The timer holds the connection weakly and so does not prolong its life. Expiry closes the
    // connection, which ends the wait for a message below; cancelling the timer arrives here as an
    // error and closes nothing.
    limit.async_wait([weak = std::weak_ptr<SecureConnection>(connection)](std::error_code ec) {
        if (ec) return;
        if (auto c = weak.lock()) c->close();
    });
    std::optional<Message> first;
    try {
        first = co_await connection->messages().next();
    } catch (...) {
        first.reset();
    }
    limit.cancel();
    // Released before routing, so a connection waiting at the pairing prompt no longer counts
    // toward the limit and cannot be pushed out by newer ones.
    releaseUnadmitted(entry);
    if (!first || entry->closed) {
        connection->close();
        co_return;
    }
    auto routing = route(std::move(connection), std::move(*first));
    co_await std::move(routing);
}

// Hello is the one message an unknown device may open with, as it can lead to pairing. Ping and
// resume need a key that is already trusted, and anything else, including a first message that is
// not a control message, closes the connection without a reply.
asio::awaitable<void> HostServer::route(std::shared_ptr<SecureConnection> connection, Message first) {
    const Control* control = first.control();
    if (!control) {
        connection->close();
        co_return;
    }
    if (const Hello* hello = control->get<Control::Case::hello>()) {
        auto opening = open(std::move(connection), *hello);
        co_await std::move(opening);
    } else if (const auto* ping = control->get<Control::Case::ping>()) {
        if (trustStore_->isTrusted(connection->remoteKey()))
            ProbeResponder::serve(std::move(connection), ping->id, ping->clientTime, parts_.io.next(), timings_.probe);
        else
            connection->close();
    } else if (control->kind() == Control::Case::resume) {
        if (trustStore_->isTrusted(connection->remoteKey()))
            resume(std::move(connection));
        else
            connection->close();
    } else {
        connection->close();
    }
}

asio::awaitable<void> HostServer::open(std::shared_ptr<SecureConnection> connection, Hello hello) {
    auto self = shared_from_this();
    // The names travel on into the device lists, the prompt and the logs: keep them short.
    constexpr std::size_t deviceTextLimit = 256;
    hello.deviceName = std::string(firstCharacters(hello.deviceName, deviceTextLimit));
    hello.deviceModel = std::string(firstCharacters(hello.deviceModel, deviceTextLimit));
    // Checked before trust and pairing, so a tablet with another protocol version learns the
    // host's version and leaves no trace in the trust store or block list. The pause gives the
    // reply time to go out before the close.
    if (hello.protocolVersion != OrvoWire::protocolVersion) {
        connection->send(Message(Control::incompatible(OrvoWire::protocolVersion)));
        co_await sleepFor(timings_.refusalClose);
        connection->close();
        co_return;
    }
    const Bytes& key = connection->remoteKey();
    // Trust is looked up before the block list, so a key found in both is let in.
    if (trustStore_->isTrusted(key)) {
        trustStore_->markSeen(key, hello.deviceName);
        auto beginning = begin(std::move(connection), std::move(hello));
        co_await std::move(beginning);
        co_return;
    }
    if (blockList_->isBlocked(key)) {
        blockList_->noteRefused(key, hello.deviceName);
        // A tablet that does not announce the blocked feature is told rejected instead, an answer
        // it knows.
        auto refusing = refuse(std::move(connection), hello.supports(OrvoWire::Feature::blocked)
                                                          ? PairingState::blocked
                                                          : PairingState::rejected);
        co_await std::move(refusing);
        co_return;
    }
    // The connection is passed as a copy because begin still needs it after approval. The hello
    // goes by reference and stays valid, since it lives in this coroutine's frame until pair is
    // done.
    auto pairing = pair(connection, hello);
    if (!co_await std::move(pairing)) co_return;
    auto beginning = begin(std::move(connection), std::move(hello));
    co_await std::move(beginning);
}

asio::awaitable<bool> HostServer::pair(std::shared_ptr<SecureConnection> connection, const Hello& hello) {
    auto self = shared_from_this();
    const auto now = std::chrono::steady_clock::now();
    // Times are appended in order, so dropping old ones from the front is enough. With the default
    // window of 300 s and refusals at 0, 100 and 200 s, a request at 250 s finds three and gets
    // busy; at 301 s the first has lapsed, two remain and the prompt opens.
    while (!recentRejections_.empty() && recentRejections_.front() < now - timings_.refusalWindow)
        recentRejections_.pop_front();
    if (pairingInProgress_ || recentRejections_.size() > 2) {
        auto refusing = refuse(std::move(connection), PairingState::busy);
        co_await std::move(refusing);
        co_return false;
    }
    // Set before the first wait of this path, so a second hello handled during the prompt sees it
    // and is answered busy.
    pairingInProgress_ = true;
    connection->send(Message(Control::pairing(PairingState::awaitingApproval)));

    // The code comes from this connection's handshake and the fingerprint from its key; the device
    // name and model are merely what the tablet says of itself.
    PairingRequest request{randomUuid(), hello.deviceName, hello.deviceModel,
                           Pairing::code(connection->handshakeHash()), Identity::fingerprint(connection->remoteKey())};
    PairingDecision decision = PairingDecision::refuse;
    try {
        // A copy, because setPairingHandler may replace the member while the prompt is open, and
        // the running coroutine may still use what its callable captured.
        auto handler = pairingHandler_;
        auto asking = handler(std::move(request));
        decision = co_await std::move(asking);
    } catch (const std::exception& e) {
        Logger::host().error("The pairing prompt failed: {}", e.what());
        // A prompt that throws counts as a refusal, and so also toward the limit that makes
        // pairing busy.
        decision = PairingDecision::refuse;
    }

    const Bytes& key = connection->remoteKey();
    if (decision == PairingDecision::allow) {
        trustStore_->trust(key, hello.deviceName, hello.deviceModel);
        connection->send(Message(Control::pairing(PairingState::approved)));
        pairingInProgress_ = false;
        // A tablet that left while the prompt was open keeps its trust, but no session
        // is begun for it: that would end the one that is connected for nothing.
        if (connection->messages().ended()) {
            connection->close();
            co_return false;
        }
        co_return true;
    }
    PairingState answer = PairingState::rejected;
    if (decision == PairingDecision::refuse) {
        // Just plain refusals are counted here. A blocked key needs no count: its next hello is
        // turned away by the block list before it gets to pair.
        recentRejections_.push_back(std::chrono::steady_clock::now());
    } else {
        blockList_->block(key, hello.deviceName, hello.deviceModel);
        if (hello.supports(OrvoWire::Feature::blocked)) answer = PairingState::blocked;
    }
    auto refusing = refuse(std::move(connection), answer);
    co_await std::move(refusing);
    // Cleared after the refusal has gone out and the connection is closed, so another device
    // asking during that short pause is still told busy.
    pairingInProgress_ = false;
    co_return false;
}

asio::awaitable<void> HostServer::refuse(std::shared_ptr<SecureConnection> connection, PairingState state) {
    connection->send(Message(Control::pairing(state)));
    co_await sleepFor(timings_.refusalClose);
    connection->close();
}

// ---------------------------------------------------------------------------
// Succession

asio::awaitable<void> HostServer::begin(std::shared_ptr<SecureConnection> connection, Hello hello) {
    // One begin at a time: two hellos admitted together must not both find no session
    // after their waits and leave two live sessions.
    auto self = shared_from_this();
    // Together with beginTail_ this forms a chain: with A running, B joins A and C joins B.
    // Reading the old tail and storing the new one happen without a wait in between, so no two
    // begins can follow the same predecessor.
    Task<void> previous = beginTail_;
    Task<void> mine = Task<void>::spawn(
        parts_.main, [self, previous, connection, hello]() mutable -> asio::awaitable<void> {
            if (previous.valid()) {
                // An earlier begin that failed must not stop the ones queued behind it, so its
                // exception is dropped here; its own caller still gets it from its join.
                try {
                    co_await previous.join();
                } catch (...) {
                }
            }
            auto beginning = self->beginNow(std::move(connection), std::move(hello));
            co_await std::move(beginning);
        });
    beginTail_ = mine;
    co_await mine.join();
}

asio::awaitable<void> HostServer::beginNow(std::shared_ptr<SecureConnection> connection, Hello hello) {
    auto self = shared_from_this();
    // session_ is cleared by sessionEnded, which may run during the wait, so it is read again on
    // each pass instead of being assumed empty.
    while (auto current = session_) {
        // Closed, the session refuses resumes, so it cannot move onto another connection
        // of its device while it drains what it has already received.
        auto ending = [current]() -> asio::awaitable<void> {
            current->close();
            co_await current->ended();
        };
        auto waiting = waitAtMost(timings_.previousSessionEnd, std::move(ending));
        const bool inTime = co_await std::move(waiting);
        if (!inTime && session_ == current) {
            Logger::host().error("The previous session did not end in time; starting the new one");
            current->close();
            // Kept here so that shutdown can still end it. Once session_ is reset, a late end of
            // this session finds another one in its place and sessionEnded leaves the successor
            // alone.
            leftBehind_.push_back(current);
            session_.reset();
            setActiveSession(std::nullopt);
            co_await parts_.stage->sendAllHome();
        }
    }
    // Stops a pending release first: after a lost connection the windows may still be in their
    // grace period, and the new session then takes them over on the stage.
    co_await settleRelease();
    co_await parts_.standIn->update(alwaysStandIn_);

    auto session = HostSession::make(connection, hello, parts_.stage, sourceKind_, parts_.session);
    session_ = session;
    std::weak_ptr<HostServer> weakServer = weak_from_this();
    // The callbacks are stored in the session itself, so a strong pointer to it would keep it
    // alive forever.
    std::weak_ptr<HostSession> weakSession = session;
    session->onChange = [weakServer, weakSession] {
        auto server = weakServer.lock();
        auto s = weakSession.lock();
        if (server && s) server->sessionChanged(s);
    };
    session->onEnd = [weakServer, weakSession](bool lost) {
        auto server = weakServer.lock();
        auto s = weakSession.lock();
        if (server && s) server->sessionEnded(s, lost);
    };
    // session_ and activeSession_ are both set before start, because sessionChanged ignores
    // reports that arrive while either does not match.
    setActiveSession(ActiveSession{hello.deviceName, connection->remoteDescription(), std::nullopt, std::nullopt});
    session->start(hostName(), welcomeAddresses());
    Logger::host().notice("Session started for {} from {}", escapedText(hello.deviceName), connection->remoteDescription());
}

// Builds address:port texts for the tablet. The list is empty for a loopback listener, as none of
// the network addresses would reach it.
std::vector<std::string> HostServer::welcomeAddresses() const {
    std::vector<std::string> out;
    if (loopbackOnly_) return out;
    // The port the listener has: the one asked for, or the one the system chose for 0.
    const std::uint16_t port = listener_ ? listener_->port() : port_;
    for (const auto& a : parts_.addresses()) out.push_back(a.address + ":" + std::to_string(port));
    return out;
}

void HostServer::sessionChanged(const std::shared_ptr<HostSession>& session) {
    if (session != session_ || !activeSession_) return;
    activeSession_->source = session->source();
    activeSessionEdited();
    activeSession_->title = session->title();
    activeSessionEdited();
}

void HostServer::sessionEnded(const std::shared_ptr<HostSession>& session, bool lost) {
    // Runs for a session left behind as well as for the current one; the former is just forgotten
    // here, since its windows were already sent home when it was replaced.
    std::erase(leftBehind_, session);
    if (session != session_) return;
    session_.reset();
    setActiveSession(std::nullopt);
    std::weak_ptr<HostServer> weak = weak_from_this();
    windowsRelease_ = Task<void>::spawn(parts_.main, [weak, lost, grace = timings_.lostConnectionGrace,
                                                      stage = parts_.stage,
                                                      main = parts_.main]() -> asio::awaitable<void> {
        // After a lost connection the windows wait out the grace period. If settleRelease cancels
        // the task during it, sleepFor gives false and they stay on the stage; a session that
        // ended normally sends them home at once.
        if (lost && !co_await sleepFor(grace)) co_return;  // a new session keeps the windows
        // Its own task, so a cancellation from here on does not stop the windows' way home.
        auto home = Task<void>::spawn(main, [stage]() -> asio::awaitable<void> { co_await stage->sendAllHome(); });
        co_await home.join();
    });
}

asio::awaitable<void> HostServer::settleRelease() {
    if (!windowsRelease_.valid()) co_return;
    // Emptied before the wait, so another caller arriving meanwhile finds nothing to settle. The
    // cancel has two outcomes: during the grace period the windows stay, while a move home already
    // under way runs on in its own task.
    Task<void> release = std::exchange(windowsRelease_, {});
    release.cancel();
    auto joining = [release]() -> asio::awaitable<void> { co_await release.join(); };
    auto waiting = waitAtMost(timings_.releaseSettle, std::move(joining));
    co_await std::move(waiting);
}

void HostServer::resume(std::shared_ptr<SecureConnection> connection) {
    // A resume joins the running session under three conditions: there is one, it is not ending,
    // and the new connection has the same device key. Otherwise the connection is closed.
    if (session_ && !session_->isEnding() && session_->deviceKey() == connection->remoteKey()) {
        session_->resume(connection);
        if (activeSession_) {
            // The same tablet may come back from another address, so the shown one is edited in
            // place while source and title stay as they are.
            activeSession_->address = connection->remoteDescription();
            activeSessionEdited();
        }
        return;
    }
    connection->close();
}

}  // namespace orvo
