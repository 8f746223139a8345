// Admission by the first message, pairing through a test handler, and the bounds on
// connections that are not admitted yet.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>

#include "server_rig.h"

namespace orvo::test {
namespace {

using Clock = std::chrono::steady_clock;

// How a connection ends after its reply: at once, or after the refusal's pause (300 ms here).
enum class Close { atOnce, afterPause, stays };

// One row of the table below. An empty reply means that the host must close without a word. The
// message is built by a function, so it is made when its row runs, and refusalsAfter is looked at
// only for rows with blocked set.
struct FirstMessageCase {
    std::string name;
    bool trusted = false;
    bool blocked = false;
    std::function<Message()> first;
    std::optional<Control::Case> reply;
    std::optional<PairingState> pairing;  // when the reply is pairing
    Close close = Close::atOnce;
    std::int64_t refusalsAfter = 0;  // of a blocked device
};

Message helloWith(std::int64_t version, std::vector<OrvoWire::Feature> features) {
    Hello h = TabletPeer::hello(std::move(features));
    h.protocolVersion = version;
    return Message(Control::hello(h));
}

// The rows fix the order of the host's checks. The version comes first: a blocked device with
// version 1 is told incompatible and its refusal is not counted. Trust comes before the block
// list: a device on both is welcomed and its count stays 0. From an untrusted device only a hello
// gets an answer, and even a trusted one is dropped without a reply for a first message that
// cannot open a session.
TEST(Admission, TheFirstMessageDecides) {
    using F = OrvoWire::Feature;
    const std::vector<FirstMessageCase> cases = {
        {"trusted hello", true, false, [] { return helloWith(2, {}); }, C::welcome, {}, Close::stays},
        {"trusted and blocked hello", true, true, [] { return helloWith(2, {F::blocked}); }, C::welcome, {},
         Close::stays, 0},
        {"blocked hello with the feature", false, true, [] { return helloWith(2, {F::blocked}); }, C::pairing,
         PairingState::blocked, Close::afterPause, 1},
        {"blocked hello without it", false, true, [] { return helloWith(2, {}); }, C::pairing, PairingState::rejected,
         Close::afterPause, 1},
        {"blocked hello of version 1", false, true, [] { return helloWith(1, {F::blocked}); }, C::incompatible, {},
         Close::afterPause, 0},
        {"trusted hello of version 1", true, false, [] { return helloWith(1, {}); }, C::incompatible, {},
         Close::afterPause},
        {"new hello of version 3", false, false, [] { return helloWith(3, {}); }, C::incompatible, {},
         Close::afterPause},
        {"new hello (default handler)", false, false, [] { return helloWith(2, {}); }, C::pairing,
         PairingState::awaitingApproval, Close::afterPause},
        {"trusted ping", true, false, [] { return Message(Control::ping(3, 4)); }, C::pong, {}, Close::stays},
        {"untrusted ping", false, false, [] { return Message(Control::ping(3, 4)); }, {}, {}, Close::atOnce},
        {"untrusted resume", false, false, [] { return Message(Control::resume()); }, {}, {}, Close::atOnce},
        {"trusted resume without a session", true, false, [] { return Message(Control::resume()); }, {}, {},
         Close::atOnce},
        {"another control message", true, false, [] { return Message(Control::requestKeyframe()); }, {}, {},
         Close::atOnce},
        {"filler", true, false, [] { return Message(Message::Filler{Bytes(10, 0)}); }, {}, {}, Close::atOnce},
    };
    // One server runs all the rows, so each row has to take its device off the lists again and
    // wait for its session to end.
    ServerRig rig;
    rig.start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TabletPeer tablet;
        if (c.trusted) rig.trust(tablet);
        if (c.blocked) rig.block(tablet);
        tablet.connect(rig.endpoint());
        // Taken before the send, so the measured time covers the host's whole pause. The bound of
        // 250 ms sits below the 300 ms pause and divides the two ways of closing.
        auto sent = Clock::now();
        tablet.send(c.first());
        if (c.reply) {
            auto reply = tablet.expect(*c.reply);
            if (c.pairing) {
                EXPECT_EQ(*reply.get<C::pairing>(), *c.pairing);
            }
            if (*c.reply == C::incompatible) {
                // The host names its own version, 2, whether the tablet offered 1 or 3.
                EXPECT_EQ(reply.get<C::incompatible>()->hostProtocolVersion, 2);
            }
            if (*c.reply == C::pong) {
                EXPECT_EQ(reply.get<C::pong>()->id, 3u);
            }
        }
        switch (c.close) {
        case Close::stays:
            EXPECT_FALSE(tablet.waitEnded(200ms));
            break;
        case Close::afterPause:
            EXPECT_TRUE(tablet.waitEnded(patience));
            EXPECT_GE(Clock::now() - sent, 250ms);
            break;
        case Close::atOnce:
            EXPECT_TRUE(tablet.waitEnded(patience));
            EXPECT_LT(Clock::now() - sent, 250ms);
            EXPECT_TRUE(tablet.received().empty());
            break;
        }
        if (c.blocked) {
            auto blocked = rig.onMain([&] { return rig.blockList->all(); });
            ASSERT_EQ(blocked.size(), 1u);
            EXPECT_EQ(blocked[0].refusals, c.refusalsAfter);
            // The size check above expects exactly one entry, so the device must be gone before
            // the next blocked row.
            rig.onMain([&] { rig.blockList->remove(tablet.publicKey()); });
        }
        if (c.trusted) rig.onMain([&] { rig.trustStore->remove(tablet.publicKey()); });
        tablet.close();
        // Let the session of a welcomed tablet end before the next case.
        rig.waitFor([&] { return !rig.activeSession(); });
    }
}

TEST(Admission, ATrustedHelloMarksTheDeviceSeenUnderItsNewName) {
    ServerRig rig;
    rig.start();
    TabletPeer tablet;
    rig.trust(tablet, "Old Name");
    // This is the lastSeen set when the device was trusted. The check at the end allows equality,
    // since both times may fall on the same reading of the clock.
    auto pairedAt = rig.onMain([&] { return rig.trustStore->all().at(0).lastSeen; });
    tablet.connect(rig.endpoint());
    tablet.send(Control::hello(TabletPeer::hello({}, "New Name")));
    tablet.expect(C::welcome);
    auto device = rig.onMain([&] { return rig.trustStore->all().at(0); });
    EXPECT_EQ(device.name, "New Name");
    EXPECT_GE(device.lastSeen, pairedAt);
}

// The device's name in the log lines of its session: control and bidi characters escaped.
TEST(Admission, TheDevicesNameIsEscapedInTheLog) {
    ServerRig rig;
    rig.start();
    TabletPeer tablet;
    rig.trust(tablet);
    tablet.connect(rig.endpoint());
    tablet.send(Control::hello(TabletPeer::hello({}, "\x1b[8m999 999\x1b[0m\n\xe2\x80\xae<b>x</b>")));
    tablet.expect(C::welcome);
    tablet.close();
    const std::string escaped = "\\u001b[8m999 999\\u001b[0m\\u000a\\u202e<b>x</b>";
    EXPECT_TRUE(eventually([&] { return rig.logs.contains({LogLevel::notice, "host", "Session for " + escaped + " ended"}); }))
        << rig.logs;
    // The client's port is not known beforehand, so this line is matched only up to the colon in
    // front of it.
    bool started = false;
    for (const auto& line : rig.logs.lines())
        started |= line.text.starts_with("Session started for " + escaped + " from 127.0.0.1:");
    EXPECT_TRUE(started) << rig.logs;
}

// A pairing handler the test answers, one request at a time.
class TestPrompt {
public:
    explicit TestPrompt(Executor main) : main_(std::move(main)) {}

    // Returns a coroutine that records the request and then sleeps until answer() wakes it. The
    // decision travels through a shared optional, which the coroutine and the stored callback both
    // own, so either may go away first. After the wait the coroutine uses only its own locals.
    HostServer::PairingHandler handler() {
        return [this](PairingRequest request) -> asio::awaitable<PairingDecision> {
            auto answer = std::make_shared<std::optional<PairingDecision>>();
            // Set to the end of time, so the timer never fires by itself and serves only as
            // something to wait on and cancel.
            auto timer = std::make_shared<asio::steady_timer>(main_, asio::steady_timer::time_point::max());
            {
                // The lock ends with this block, before the coroutine suspends; held across the
                // wait, it would block answer() and requests().
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
                pending_ = [answer, timer](PairingDecision d) {
                    *answer = d;
                    // Comes after the decision is stored, since the woken coroutine reads it
                    // straight away.
                    timer->cancel();
                };
            }
            std::error_code ignored;
            // A cancelled wait ends with an error. It is redirected into a variable because it is
            // the normal way to wake up here and must not throw.
            co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            // A wait that ends without a decision counts as a refusal.
            co_return answer->value_or(PairingDecision::refuse);
        };
    }

    // Answers the open prompt (from the test's thread).
    void answer(PairingDecision decision) {
        std::function<void(PairingDecision)> pending;
        {
            std::lock_guard lock(mutex_);
            // Taking the callback out under the lock means that one prompt is answered once; a
            // second answer finds nothing and fails the check below.
            pending = std::exchange(pending_, nullptr);
        }
        ASSERT_TRUE(pending) << "no prompt is open";
        // A timer must not be touched from two threads at once, so the cancel runs on the executor
        // the timer was made with.
        asio::post(main_, [pending, decision] { pending(decision); });
    }

    std::vector<PairingRequest> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    Executor main_;
    std::mutex mutex_;
    std::vector<PairingRequest> requests_;
    std::function<void(PairingDecision)> pending_;
};

class Pairing : public ::testing::Test {
protected:
    void SetUp() override {
        rig.start();
        rig.onMain([&] { rig.server->setPairingHandler(prompt.handler()); });
    }

    // A new tablet that sent hello and is awaiting approval.
    std::unique_ptr<TabletPeer> asking(std::vector<OrvoWire::Feature> features = {OrvoWire::Feature::blocked}) {
        auto tablet = std::make_unique<TabletPeer>();
        tablet->connect(rig.endpoint());
        tablet->send(Control::hello(TabletPeer::hello(std::move(features))));
        EXPECT_EQ(*tablet->expect(C::pairing).get<C::pairing>(), PairingState::awaitingApproval);
        return tablet;
    }

    // Reads the next pairing message. asking() has already taken the awaitingApproval one, so this
    // is the decision, and the prompt has to be answered first.
    PairingState outcome(TabletPeer& tablet) { return *tablet.expect(C::pairing).get<C::pairing>(); }

    // Declared before prompt, whose initializer takes the executor from it.
    ServerRig rig;
    TestPrompt prompt{rig.main.executor()};
};

TEST_F(Pairing, AllowTrustsTheDeviceOnFileAndWelcomesIt) {
    auto tablet = asking();
    // The tablet can hear awaitingApproval before the handler has recorded the request, so the
    // list is polled rather than read at once.
    ASSERT_TRUE(rig.waitFor([&] { return prompt.requests().size() == 1; }));
    auto request = prompt.requests()[0];
    EXPECT_EQ(request.deviceName, "Test Tablet");
    EXPECT_EQ(request.deviceModel, "Tablet Test Model");
    // Both ends work out the code from their side of the connection, and it is of use to a person
    // only if the two agree.
    EXPECT_EQ(request.code, tablet->connection()->pairingCode());
    EXPECT_EQ(request.fingerprint, Identity::fingerprint(tablet->publicKey()));
    EXPECT_EQ(request.id.size(), 36u);

    prompt.answer(PairingDecision::allow);
    EXPECT_EQ(outcome(*tablet), PairingState::approved);
    tablet->expect(C::welcome);
    // On file: a store read afresh from the folder knows the device.
    TrustStore reread(rig.dir / "trusted-devices.json", rig.main.executor());
    EXPECT_TRUE(reread.isTrusted(tablet->publicKey()));
}

// A hello's name and model are kept to their first 256 characters, whole characters.
TEST_F(Pairing, TheNameAndModelAreBoundedWhenTheHelloIsRead) {
    std::string name, model, bounded;
    for (int i = 0; i < 10000; ++i) name += "王";
    for (int i = 0; i < 256; ++i) bounded += "王";
    // One character takes three bytes, so the leading one-byte M shifts all the others. A limit
    // counted in bytes, such as 768, would fit the name exactly but cut a character of the model
    // in two.
    model = "M" + name;
    auto tablet = std::make_unique<TabletPeer>();
    tablet->connect(rig.endpoint());
    Hello hello = TabletPeer::hello({}, name);
    hello.deviceModel = model;
    tablet->send(Control::hello(hello));
    EXPECT_EQ(*tablet->expect(C::pairing).get<C::pairing>(), PairingState::awaitingApproval);
    ASSERT_TRUE(rig.waitFor([&] { return prompt.requests().size() == 1; }));
    EXPECT_EQ(prompt.requests()[0].deviceName, bounded);
    // The M counts as one of the 256 characters, so 255 of the others remain: 768 - 3 = 765 bytes.
    EXPECT_EQ(prompt.requests()[0].deviceModel, "M" + bounded.substr(0, bounded.size() - 3));
    prompt.answer(PairingDecision::allow);
    EXPECT_EQ(outcome(*tablet), PairingState::approved);
    auto device = rig.onMain([&] { return rig.trustStore->all().at(0); });
    EXPECT_EQ(device.name, bounded);
}

TEST_F(Pairing, ThreeRefusalsMakeEveryDeviceBusyForTheWindow) {
    for (int i = 0; i < 3; ++i) {
        auto tablet = asking();
        ASSERT_TRUE(rig.waitFor([&, n = i + 1] { return prompt.requests().size() == std::size_t(n); }));
        prompt.answer(PairingDecision::refuse);
        EXPECT_EQ(outcome(*tablet), PairingState::rejected);
        // Lets each attempt end before the next device asks; while one is still open, the next
        // would be told busy for that reason instead.
        EXPECT_TRUE(tablet->waitEnded(patience));
    }
    // Read after the third refusal, so the host's window has already begun and is over by started
    // + 2 s at the latest. The sleep below adds 100 ms to that.
    auto started = Clock::now();
    for (int i = 0; i < 2; ++i) {
        TabletPeer other;
        other.connect(rig.endpoint());
        other.send(Control::hello(TabletPeer::hello()));
        EXPECT_EQ(*other.expect(C::pairing).get<C::pairing>(), PairingState::busy);
        EXPECT_TRUE(other.waitEnded(patience));
    }
    // Both busy devices were turned away without the handler being asked.
    EXPECT_EQ(prompt.requests().size(), 3u);
    // Busy answers are not refusals: once the window (2 s here) has passed, asking works again.
    std::this_thread::sleep_until(started + 2100ms);
    auto later = asking();
    EXPECT_TRUE(rig.waitFor([&] { return prompt.requests().size() == 4; }));
    // Leaves no prompt open when the fixture is torn down.
    prompt.answer(PairingDecision::refuse);
}

TEST_F(Pairing, ASecondDeviceWhileThePromptIsOpenIsBusy) {
    auto first = asking();
    ASSERT_TRUE(rig.waitFor([&] { return prompt.requests().size() == 1; }));
    TabletPeer second;
    second.connect(rig.endpoint());
    second.send(Control::hello(TabletPeer::hello()));
    EXPECT_EQ(*second.expect(C::pairing).get<C::pairing>(), PairingState::busy);
    EXPECT_TRUE(second.waitEnded(patience));
    // The second device neither replaces the first nor waits in line behind it; the open prompt
    // still belongs to the first and can be allowed.
    EXPECT_FALSE(first->ended());
    prompt.answer(PairingDecision::allow);
    EXPECT_EQ(outcome(*first), PairingState::approved);
    first->expect(C::welcome);
}

TEST_F(Pairing, BlockPutsTheDeviceOnTheBlockList) {
    using F = OrvoWire::Feature;
    std::size_t asked = 0;
    // The tablet learns that it is blocked only if its hello listed that feature. Otherwise it is
    // told rejected, yet it goes on the block list all the same.
    for (auto [features, expected] : {std::pair{std::vector<F>{F::blocked}, PairingState::blocked},
                                      std::pair{std::vector<F>{}, PairingState::rejected}}) {
        auto tablet = asking(features);
        ++asked;
        ASSERT_TRUE(rig.waitFor([&] { return prompt.requests().size() == asked; }));
        prompt.answer(PairingDecision::block);
        EXPECT_EQ(outcome(*tablet), expected);
        EXPECT_TRUE(tablet->waitEnded(patience));
        EXPECT_TRUE(rig.onMain([&] { return rig.blockList->isBlocked(tablet->publicKey()); }));
        auto entry = rig.onMain([&] { return rig.blockList->all().back(); });
        // The decision to block is not itself a refusal; the count starts with the device's next
        // attempt.
        EXPECT_EQ(entry.refusals, 0);
    }
    // Blocks are not refusals: a third device is still asked about.
    auto third = asking();
    EXPECT_TRUE(rig.waitFor([&] { return prompt.requests().size() == 3; }));
    prompt.answer(PairingDecision::refuse);
}

TEST_F(Pairing, AllowAfterTheTabletLeftTrustsItButLeavesTheLiveSessionAlone) {
    auto live = rig.welcomed();
    auto leaving = asking();
    ASSERT_TRUE(rig.waitFor([&] { return prompt.requests().size() == 1; }));
    leaving->close();
    std::this_thread::sleep_for(100ms);  // the host has seen the end
    prompt.answer(PairingDecision::allow);
    EXPECT_TRUE(rig.waitFor([&] { return rig.onMain([&] { return rig.trustStore->isTrusted(leaving->publicKey()); }); }));
    // Time for a wrongly started session to push out the live one or to send it a second welcome,
    // which the two checks below would show.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(live->ended());
    EXPECT_EQ(live->count(C::welcome), 1u);
}

// A plain TCP connection to the server that sends nothing.
int silentSocket(const asio::ip::tcp::endpoint& endpoint) {
    // The caller owns the returned descriptor and must close it; -1 means that the connection
    // failed. Only the port of the endpoint is used, as the address is fixed to 127.0.0.1.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(endpoint.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the host has closed the connection (its end or a reset has arrived).
bool closedByHost(int fd) {
    char b;
    // Does not wait. A result of 0 is the host's orderly end, while EAGAIN only says that nothing
    // has arrived yet, so the connection is open. Other errors, such as a reset, count as closed.
    ssize_t n = ::recv(fd, &b, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

TEST(AdmissionBounds, SilentConnectionsBeyondTheLimitCloseTheOldest) {
    ServerOptions options;
    // Far longer than the test takes, so a connection can be closed only for exceeding the limit
    // and not for being slow.
    options.timings.handshake = 10s;
    ServerRig rig(options);
    rig.start();
    std::vector<int> sockets;
    for (int i = 0; i < 40; ++i) {
        int fd = silentSocket(rig.endpoint());
        ASSERT_GE(fd, 0);
        sockets.push_back(fd);
        std::this_thread::sleep_for(3ms);  // keep the order of arrival
    }
    auto closedOnes = [&] {
        std::vector<int> out;
        for (int i = 0; i < 40; ++i)
            if (closedByHost(sockets[i])) out.push_back(i);
        return out;
    };
    EXPECT_TRUE(rig.waitFor([&] { return closedOnes().size() >= 8; }));
    // Gives any further closings time to show. Of 40 connections 32 may wait, so exactly the first
    // eight, 0 to 7, must be gone.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(closedOnes(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(rig.onMain([&] { return rig.server->unadmittedCount(); }), 32u);
    for (int fd : sockets) ::close(fd);
}

TEST(AdmissionBounds, ASilentConnectionAfterItsHandshakeIsClosedAtTheFirstMessageLimit) {
    ServerRig rig;  // first-message limit 2 s
    rig.start();
    TabletPeer silent;
    // Before the connection: the host's limit runs from its end of the handshake, which a
    // loaded machine may report to this thread late.
    const auto connected = Clock::now();
    silent.connect(rig.endpoint());
    // Still open after 1.5 s, which shows that the limit is not applied early; the lower bound of
    // 1.9 s below leaves 100 ms of slack.
    EXPECT_FALSE(silent.waitEnded(1500ms));
    EXPECT_TRUE(silent.waitEnded(patience));
    EXPECT_GE(Clock::now() - connected, 1900ms);
    EXPECT_TRUE(silent.received().empty());
}

TEST(AdmissionBounds, AHandshakeBeyondItsLimitIsLoggedOnce) {
    ServerOptions options;
    options.timings.handshake = 300ms;
    ServerRig rig(options);
    rig.start();
    int fd = silentSocket(rig.endpoint());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(rig.waitFor([&] {
        auto lines = rig.logs.lines();
        return std::any_of(lines.begin(), lines.end(),
                           [](const LogLine& l) { return l.text.rfind("Handshake failed: ", 0) == 0; });
    }));
    // Room for a second line to turn up. The search above accepts the line at any level, while the
    // count below demands exactly one, at notice.
    std::this_thread::sleep_for(200ms);
    auto lines = rig.logs.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const LogLine& l) {
                                return l.level == LogLevel::notice && l.text.rfind("Handshake failed: ", 0) == 0;
                            }),
              1);
    ::close(fd);
}

}  // namespace
}  // namespace orvo::test
