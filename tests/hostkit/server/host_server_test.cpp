// The server's lifecycle: start, listener states, upkeep, observable state and shutdown.
#include <gtest/gtest.h>

#include "server_rig.h"

namespace orvo::test {
namespace {

using Observed = HostServer::Observed;

// The ordered calls without the upkeep ticks.
std::vector<std::string> withoutUpkeep(std::vector<std::string> calls) {
    // The upkeep timer adds these two at any moment, which would make comparisons with the last
    // few calls depend on timing.
    std::erase_if(calls, [](const std::string& c) { return c == "settleWindows" || c == "guardIdle"; });
    return calls;
}
using ListenerState = HostServer::ListenerState;

TEST(HostServerLifecycle, ConstructionStartsNothing) {
    ServerRig rig;
    // Nothing signals that no timer runs, so the test waits long enough for several ticks to show
    // up.
    std::this_thread::sleep_for(150ms);  // three upkeep periods
    EXPECT_EQ(rig.listenerState(), ListenerState::stopped());
    EXPECT_TRUE(rig.order->calls().empty());
    EXPECT_EQ(rig.modeKeeper->changes(), 0);
    EXPECT_TRUE(rig.memoryStage->calls().empty());
}

// The second start() must change nothing. A doubled listener, observer or timer would show up as a
// doubled count below.
TEST(HostServerLifecycle, StartTwiceMakesOneListenerObserverAndTimer) {
    ServerRig rig;
    rig.start();
    auto port = rig.listenerState().port;
    rig.onMain([&] { rig.server->start(); });
    EXPECT_EQ(rig.listenerState(), ListenerState::listening(port));
    EXPECT_EQ(rig.modeKeeper->changes(), 1);

    // One screen observer: one change reaches the keeper once.
    rig.platform.displays->setMonitors({ServerRig::mainMonitor(), ServerRig::mainMonitor()});
    // One change comes from start() and one from the new screens. The pause that follows lets a
    // second observer's call arrive, which would make it 3.
    EXPECT_TRUE(rig.waitFor([&] { return rig.modeKeeper->changes() == 2; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rig.modeKeeper->changes(), 2);

    // One timer: about one tick per period, not two.
    auto before = rig.order->count("settleWindows");
    std::this_thread::sleep_for(500ms);
    auto ticks = rig.order->count("settleWindows") - before;
    // At 50 ms a tick, 500 ms give about 10. Two timers would give about 20, well above 12, and
    // the low minimum allows for a slow machine.
    EXPECT_GE(ticks, 4u);
    EXPECT_LE(ticks, 12u);

    // One listening notification for the one listener.
    auto observed = rig.observed();
    EXPECT_EQ(std::count(observed.begin(), observed.end(), Observed::listenerState), 1);
}

TEST(HostServerLifecycle, PortZeroListensOnTheChosenPort) {
    ServerRig rig;
    rig.start();
    auto state = rig.listenerState();
    EXPECT_NE(state.port, 0);
    TabletPeer tablet;
    EXPECT_NO_THROW(tablet.connect(rig.endpoint()));
}

// A taken port does not throw out of start(); it becomes the failed state with the system's
// message for EADDRINUSE.
TEST(HostServerLifecycle, APortInUseFailsAndKeepsNoListener) {
    asio::io_context io;
    asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    ServerOptions options;
    options.port = taken.local_endpoint().port();
    ServerRig rig(options);
    rig.onMain([&] { rig.server->start(); });
    auto state = rig.listenerState();
    EXPECT_EQ(state.kind, ListenerState::Case::failed);
    EXPECT_EQ(state.text, std::error_code(EADDRINUSE, std::system_category()).message());

    // No listener is kept, so a later start tries again.
    taken.close();
    rig.onMain([&] { rig.server->start(); });
    // The same server reaches the listening state on the port that was just released.
    EXPECT_TRUE(rig.waitFor([&] { return rig.listenerState() == ListenerState::listening(options.port); }));
}

TEST(HostServerLifecycle, StartAdvertisesUnlessLoopbackOnly) {
    for (bool loopbackOnly : {false, true}) {
        SCOPED_TRACE(loopbackOnly);
        ServerOptions options;
        options.loopbackOnly = loopbackOnly;
        ServerRig rig(options);
        rig.start();
        auto published = rig.advertiser->published();
        if (loopbackOnly) {
            EXPECT_FALSE(published);
            continue;
        }
        ASSERT_TRUE(published);
        EXPECT_EQ(published->name, "Test Host");
        EXPECT_EQ(published->type, "_orvowindow._tcp");
        EXPECT_EQ(published->port, rig.listenerState().port);
        using Txt = std::vector<std::pair<std::string, std::string>>;
        // The record list holds the fingerprint alone, so a tablet can recognise the host's key
        // before it connects.
        EXPECT_EQ(published->txt, (Txt{{"fp", Identity::compactFingerprint(rig.hostIdentity.publicKey())}}));
    }
}

TEST(HostServerLifecycle, StartRestoresTheMuteAndPreparesTheStage) {
    ServerRig rig;
    rig.start();
    // The stage gets its display some time after start() returns, hence the wait.
    EXPECT_TRUE(rig.waitFor([&] { return rig.memoryStage->hasDisplay(); }));
    EXPECT_EQ(rig.order->count("unmute"), 1u);
    auto standIn = rig.standInDisplay->calls();
    ASSERT_FALSE(standIn.empty());
    // Just the first call is compared, since later ones may follow.
    EXPECT_EQ(standIn.front(), "update(always: false)");
}

TEST(HostServerLifecycle, UpkeepGuardsTheIdleStageOnlyWithoutASession) {
    ServerRig rig;
    rig.start();
    std::this_thread::sleep_for(250ms);
    // 250 ms hold about five ticks, of which two are enough here.
    EXPECT_GE(rig.order->count("guardIdle"), 2u);

    auto tablet = rig.welcomed();
    auto guardsBefore = rig.order->count("guardIdle");
    auto settlesBefore = rig.order->count("settleWindows");
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(rig.order->count("guardIdle") - guardsBefore, 1u);  // a tick already under way
    // The timer goes on during a session: windows are still settled, and only the guarding of the
    // idle stage stops.
    EXPECT_GE(rig.order->count("settleWindows") - settlesBefore, 3u);
}

TEST(HostServerLifecycle, TheSourceIsAppliedAgainWhenTheStageMovesWithTheScreens) {
    for (bool moves : {false, true}) {
        SCOPED_TRACE(moves);
        ServerRig rig;
        // Set before the start, so the screen change below finds the chosen behaviour in place.
        rig.memoryStage->setStageMoves(moves);
        rig.start();
        auto tablet = rig.welcomed();
        tablet->send(Control::setSource(Source::desktop()));
        tablet->expect(C::sourceState);
        // The layouts made for the first setSource are the baseline. Reading them after
        // sourceState makes sure that this work is done.
        const auto layouts = rig.memoryStage->layouts().size();
        auto kept = [&] {
            auto calls = rig.memoryStage->calls();
            return std::count(calls.begin(), calls.end(), "keepAwayFromPhysicalDisplays");
        };
        rig.platform.displays->setMonitors({ServerRig::mainMonitor(), ServerRig::mainMonitor()});
        // This call shows that the screen change has reached the stage; what follows depends on
        // whether the stage moved.
        ASSERT_TRUE(rig.waitFor([&] { return kept() == 1; }));
        if (moves) {
            // The tablet sent no second request, so this state comes from the server applying the
            // source again, with exactly one more layout.
            tablet->expect(C::sourceState);
            EXPECT_EQ(rig.memoryStage->layouts().size(), layouts + 1);
        } else {
            // There is no message to wait for when nothing happens, so a mistaken layout gets time
            // to appear.
            std::this_thread::sleep_for(200ms);
            EXPECT_EQ(rig.memoryStage->layouts().size(), layouts);
        }
    }
}

TEST(HostServerLifecycle, ObserversHearOfChangesOnlyWhenTheValueChanges) {
    ServerRig rig;
    rig.start();
    auto port = rig.listenerState().port;
    // Counts one kind of notification in everything observed since the rig was made.
    auto countOf = [&](Observed which) {
        auto o = rig.observed();
        return std::count(o.begin(), o.end(), which);
    };
    EXPECT_EQ(countOf(Observed::listenerState), 1);

    // A second listening report of the same port changes nothing.
    rig.onMain([&] { rig.server->start(); });
    EXPECT_EQ(countOf(Observed::listenerState), 1);
    EXPECT_EQ(rig.listenerState(), ListenerState::listening(port));

    rig.onMain([&] {
        rig.server->setPairingHandler([](PairingRequest) -> asio::awaitable<PairingDecision> {
            co_return PairingDecision::allow;
        });
    });
    EXPECT_EQ(countOf(Observed::pairingHandler), 1);

    auto tablet = rig.welcomed();
    // Exactly one notification for the new session, even though it may come a little after the
    // welcome.
    EXPECT_TRUE(rig.waitFor([&] { return countOf(Observed::activeSession) == 1; }));
    auto active = rig.activeSession();
    ASSERT_TRUE(active);
    EXPECT_EQ(active->deviceName, "Test Tablet");
    // Compared by its beginning because the tablet's port varies.
    EXPECT_EQ(active->address.rfind("127.0.0.1:", 0), 0u) << active->address;
    // A welcomed tablet has not chosen anything to show yet, so source and title are empty.
    EXPECT_FALSE(active->source);
    EXPECT_FALSE(active->title);
}

TEST(HostServerLifecycle, DisconnectEndsTheSessionAndSendsTheWindowsHome) {
    ServerRig rig;
    rig.start();
    rig.onMain([&] { rig.server->disconnectActiveSession(); });  // no session: nothing
    auto tablet = rig.welcomed();
    rig.onMain([&] { rig.server->disconnectActiveSession(); });
    EXPECT_TRUE(tablet->waitEnded(patience));
    // Exactly one release: the earlier call without a session must not have sent any windows home.
    EXPECT_TRUE(rig.waitFor([&] { return !rig.activeSession() && rig.order->count("sendAllHome") == 1; }));
}

TEST(HostServerLifecycle, ShutdownWithAHangingSessionIsBoundedAndKeepsItsOrder) {
    ServerRig rig;
    rig.start();
    auto tablet = rig.welcomed();
    // The session's end waits for audio and capture stops that never finish.
    rig.audio->stopScript.hangNext();
    rig.pipeline->stopScript.hangNext();
    auto took = rig.runOnMain([s = rig.server]() -> asio::awaitable<void> { co_await s->shutdown(); });
    // The lower bound shows that shutdown did wait for the hanging stops, the upper one that it
    // gave up on them.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 700ms) << "shutdown waited for the session beyond its limit";
    EXPECT_EQ(rig.listenerState(), ListenerState::stopped());

    auto calls = withoutUpkeep(rig.order->calls());
    std::vector<std::string> tail(calls.end() - 3, calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"stage.remove", "standIn.remove", "unmute"}));
}

TEST(HostServerLifecycle, ShutdownLetsAWindowReleaseUnderWayGoFirst) {
    ServerRig rig;
    rig.start();
    auto tablet = rig.welcomed();
    // The session ends in order; its windows are on their way home when shutdown begins.
    rig.memoryStage->gate(MemoryStageController::Operation::sendAllHome).hold();
    tablet->close();
    // The gate is held, so the release has begun but cannot finish when shutdown is called.
    ASSERT_TRUE(rig.waitFor([&] { return rig.order->count("sendAllHome") == 1; }));
    auto took = rig.runOnMain([s = rig.server]() -> asio::awaitable<void> { co_await s->shutdown(); });
    EXPECT_GE(took, 250ms) << "shutdown did not wait for the release under way";
    auto calls = withoutUpkeep(rig.order->calls());
    // Four calls this time: the release comes before the stage is removed, and shutdown does not
    // start a second one in between.
    std::vector<std::string> tail(calls.end() - 4, calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"sendAllHome", "stage.remove", "standIn.remove", "unmute"}));
}

TEST(HostServerLifecycle, ShutdownWithoutASessionDoesNotWait) {
    ServerRig rig;
    rig.start();
    auto took = rig.runOnMain([s = rig.server]() -> asio::awaitable<void> { co_await s->shutdown(); });
    // Below the shortest wait of the two tests above, so an idle server shuts down without using
    // up the limit.
    EXPECT_LT(took, 250ms);
    auto calls = withoutUpkeep(rig.order->calls());
    std::vector<std::string> tail(calls.end() - 3, calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"stage.remove", "standIn.remove", "unmute"}));
}

}  // namespace
}  // namespace orvo::test
