// One session at a time: how a new hello replaces the live session, the windows' grace
// after a lost connection, a session that does not end in time, and resume.
#include <gtest/gtest.h>

#include "server_rig.h"

namespace orvo::test {
namespace {

TEST(Succession, TheSameDeviceAgainEndsTheOldSessionAndSendsTheWindowsHomeAtOnce) {
    ServerRig rig;
    rig.start();
    auto first = rig.welcomed();
    TabletPeer second(first->identity());
    second.connect(rig.endpoint());
    second.send(Control::hello(TabletPeer::hello()));
    second.expect(C::welcome);
    EXPECT_TRUE(first->waitEnded(patience));
    EXPECT_EQ(rig.order->count("sendAllHome"), 1u);
    EXPECT_FALSE(second.ended());
    auto active = rig.activeSession();
    ASSERT_TRUE(active);
    EXPECT_EQ(active->deviceName, "Test Tablet");
}

// Whether the host saw its session's connection fail, not end normally.
bool connectionFailed(const LogCapture& logs) {
    for (const auto& line : logs.lines())
        if (line.text.rfind("Connection ended: ", 0) == 0) return true;
    return false;
}

TEST(Succession, WindowsWaitOutTheGraceAfterALostConnection) {
    // A long grace for the session that comes back in time, so that a loaded machine's
    // reconnect still lands within it; a short one for the session that comes back late.
    for (bool newSessionInTime : {true, false}) {
        SCOPED_TRACE(newSessionInTime);
        ServerOptions options;
        options.timings.lostConnectionGrace = newSessionInTime ? 3s : 300ms;
        // A reset racing the tablet's own close can reach the host as a normal end, which
        // is not the case under test: such a round is run again.
        bool tested = false;
        for (int round = 0; round < 3 && !tested; ++round) {
            ServerRig rig(options);
            rig.start();
            auto first = rig.welcomed();
            first->reset();  // gone from the network: the session ends with an error
            ASSERT_TRUE(rig.waitFor([&] { return !rig.activeSession(); }));
            if (!connectionFailed(rig.logs)) continue;
            if (!newSessionInTime) {
                ASSERT_TRUE(rig.waitFor([&] { return rig.order->count("sendAllHome") == 1u; }));
            }
            TabletPeer again(first->identity());
            again.connect(rig.endpoint());
            again.send(Control::hello(TabletPeer::hello()));
            again.expect(C::welcome);
            std::this_thread::sleep_for(options.timings.lostConnectionGrace + 300ms);
            EXPECT_EQ(rig.order->count("sendAllHome"), newSessionInTime ? 0u : 1u);
            tested = true;
        }
        EXPECT_TRUE(tested) << "the host never saw the connection fail";
    }
}

TEST(Succession, ASessionThatDoesNotEndInTimeIsLeftBehind) {
    ServerRig rig;
    rig.start();
    auto first = rig.welcomed();
    rig.audio->stopScript.hangNext();
    rig.pipeline->stopScript.hangNext();  // its end takes 600 ms, beyond the 300 ms limit

    TabletPeer second;
    rig.trust(second);
    second.connect(rig.endpoint());
    second.send(Control::hello(TabletPeer::hello({}, "Second Tablet")));
    second.expect(C::welcome);
    EXPECT_TRUE(rig.logs.contains(
        {LogLevel::error, "host", "The previous session did not end in time; starting the new one"}))
        << rig.logs;
    EXPECT_EQ(rig.order->count("sendAllHome"), 1u);
    auto active = rig.activeSession();
    ASSERT_TRUE(active);
    EXPECT_EQ(active->deviceName, "Second Tablet");

    // The late session's end changes nothing of the new one's.
    std::this_thread::sleep_for(900ms);
    active = rig.activeSession();
    ASSERT_TRUE(active);
    EXPECT_EQ(active->deviceName, "Second Tablet");
    EXPECT_FALSE(second.ended());
    EXPECT_EQ(rig.order->count("sendAllHome"), 1u);
}

TEST(Succession, TwoHellosAtOnceLeaveOneLiveSession) {
    ServerRig rig;
    rig.start();
    auto live = rig.welcomed();
    std::vector<std::unique_ptr<TabletPeer>> tablets;
    for (int i = 0; i < 2; ++i) {
        tablets.push_back(std::make_unique<TabletPeer>());
        rig.trust(*tablets.back(), "Tablet " + std::to_string(i));
        tablets.back()->connect(rig.endpoint());
    }
    for (auto& t : tablets) t->send(Control::hello(TabletPeer::hello()));
    EXPECT_TRUE(live->waitEnded(patience));
    // Both are admitted in turn; the later one ends the earlier one.
    ASSERT_TRUE(rig.waitFor([&] {
        int open = 0, ended = 0;
        for (auto& t : tablets) (t->ended() ? ended : open) += 1;
        return open == 1 && ended == 1;
    }));
    std::this_thread::sleep_for(300ms);
    int open = 0;
    for (auto& t : tablets) open += t->ended() ? 0 : 1;
    EXPECT_EQ(open, 1);
    EXPECT_TRUE(rig.activeSession());
}

TEST(Succession, ResumeMovesTheSessionAndItsAddress) {
    ServerRig rig;
    rig.start();
    auto first = rig.welcomed();
    auto before = rig.activeSession()->address;
    TabletPeer next(first->identity());
    next.connect(rig.endpoint());
    next.send(Control::resume());
    next.expect(C::resumed);
    first->expect(C::handover);
    ASSERT_TRUE(rig.waitFor([&] { return rig.activeSession() && rig.activeSession()->address != before; }));
    EXPECT_EQ(rig.activeSession()->address.rfind("127.0.0.1:", 0), 0u);
}

TEST(Succession, ResumeIsRefusedWhileTheSessionEnds) {
    ServerRig rig;
    rig.start();
    auto first = rig.welcomed();
    rig.audio->stopScript.hangNext();  // the end lingers at the audio's stop
    first->close();
    ASSERT_TRUE(rig.log->waitFor("audio.stop", patience));
    ASSERT_TRUE(rig.activeSession()) << "the session ended before the resume could arrive";
    TabletPeer late(first->identity());
    late.connect(rig.endpoint());
    late.send(Control::resume());
    EXPECT_TRUE(late.waitEnded(patience));
    EXPECT_EQ(late.count(C::resumed), 0u);
    EXPECT_TRUE(late.received().empty());
}

// A hello and then a resume of one device, while its session still drains messages it has
// received: the old session, closed by the hello, takes no resume, so one session lives on
// afterwards; shutdown ends everything.
TEST(Succession, AResumeWhileAHelloEndsTheSessionLeavesOneLiveSession) {
    ServerRig rig;
    rig.start();
    auto first = rig.welcomed();
    TabletPeer hello(first->identity()), resumer(first->identity());
    // Read one at a time by the old session, each handled on the main executor.
    for (int i = 0; i < 20000; ++i) first->send(Control::requestKeyframe());
    // Each peer connects just before its first message: queueing the flood can take longer
    // on a loaded machine than the host waits for a first message.
    hello.connect(rig.endpoint());
    hello.send(Control::hello(TabletPeer::hello()));
    // The hello has closed the old connection; the old session still drains.
    EXPECT_TRUE(first->waitEnded(patience));
    resumer.connect(rig.endpoint());
    resumer.send(Control::resume());

    auto open = [&] { return int(!hello.ended()) + int(!resumer.ended()); };
    ASSERT_TRUE(rig.waitFor([&] { return open() == 1; })) << rig.logs;
    // Beyond the wait for a previous session and the handover's close.
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(open(), 1) << rig.logs;
    EXPECT_TRUE(rig.activeSession());

    rig.runOnMain([s = rig.server]() -> asio::awaitable<void> { co_await s->shutdown(); });
    EXPECT_TRUE(hello.waitEnded(patience));
    EXPECT_TRUE(resumer.waitEnded(patience));
}

TEST(Succession, ResumeOfAnotherDeviceOrWithoutASessionIsClosed) {
    ServerRig rig;
    rig.start();
    TabletPeer lonely;
    rig.trust(lonely);
    lonely.connect(rig.endpoint());
    lonely.send(Control::resume());
    EXPECT_TRUE(lonely.waitEnded(patience));
    EXPECT_TRUE(lonely.received().empty());

    auto live = rig.welcomed();
    TabletPeer other;
    rig.trust(other);
    other.connect(rig.endpoint());
    other.send(Control::resume());
    EXPECT_TRUE(other.waitEnded(patience));
    EXPECT_TRUE(other.received().empty());
    EXPECT_FALSE(live->ended());
}

TEST(Succession, TheActiveSessionFollowsTheSourceAndEveryChangeNotifies) {
    ServerRig rig;
    rig.start();
    auto tablet = rig.welcomed();
    auto notices = [&] {
        auto o = rig.observed();
        return std::count(o.begin(), o.end(), HostServer::Observed::activeSession);
    };
    auto before = notices();
    tablet->send(Control::setSource(Source::desktop()));
    tablet->expect(C::sourceState);
    ASSERT_TRUE(rig.waitFor([&] { return rig.activeSession() && rig.activeSession()->source == Source::desktop(); }));
    // Source and title are edited in place, each with its own notice.
    EXPECT_EQ(notices() - before, 2);
}

TEST(Succession, TheWelcomeCarriesTheAddressesUnlessLoopbackOnly) {
    for (bool loopbackOnly : {true, false}) {
        SCOPED_TRACE(loopbackOnly);
        ServerOptions options;
        options.loopbackOnly = loopbackOnly;
        ServerRig rig(options);
        rig.start();
        TabletPeer tablet;
        rig.trust(tablet);
        tablet.connect(rig.endpoint());
        tablet.send(Control::hello(TabletPeer::hello()));
        auto welcome = tablet.expect(C::welcome);
        const Welcome* w = welcome.get<C::welcome>();
        ASSERT_TRUE(w);
        EXPECT_EQ(w->hostName, "Test Host");
        // The port the listener has, also when the system chose it.
        std::string port = std::to_string(rig.listenerState().port);
        std::vector<std::string> expected;
        if (!loopbackOnly) expected = {"10.0.0.5:" + port, "192.168.1.20:" + port};
        EXPECT_EQ(w->addresses.value_or(std::vector<std::string>{}), expected);
    }
}

}  // namespace
}  // namespace orvo::test
