// Start, read loop, watchdog, resume and end of a host session, over loopback with a
// tablet peer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "protocol/wire/input_event.h"
#include "session_harness.h"

namespace orvo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Decodes the event from its JSON wire form, where doubled braces are fmt's escape for literal
// ones: move(0.1) parses {"pointerMove":{"x":0.1,"y":0.5}}. Tests encode the same value again to
// build the expected log text, so x is what tells one event from another.
InputEvent move(double x) {
    return json::decode<InputEvent>(fmt::format(R"({{"pointerMove":{{"x":{},"y":0.5}}}})", x));
}

// Packets differ only in their sequence, which is the number the audio log entries are matched on.
AudioPacket microphone(std::uint64_t sequence) {
    AudioPacket p;
    p.channels = 1;
    p.sequence = sequence;
    p.frames = 960;
    p.payload = {1, 2, 3};
    return p;
}

// Matches on a prefix because the rest of such a line varies from run to run, such as a duration
// or an error text. substr clamps to the text's length, so a line shorter than the prefix compares
// unequal and does not throw.
bool hasLineStartingWith(const LogCapture& logs, LogLevel level, std::string_view prefix) {
    auto lines = logs.lines();
    return std::any_of(lines.begin(), lines.end(), [&](const LogLine& l) {
        return l.level == level && l.category == "host" && std::string_view(l.text).substr(0, prefix.size()) == prefix;
    });
}

// Where in the call log the first entry with this text stands; the end when none does.
std::size_t positionOf(const std::vector<std::string>& texts, std::string_view text) {
    // A text that is absent gets texts.size(), which is greater than the index of each entry
    // present. An EXPECT_LT on two positions therefore fails when the earlier text is missing,
    // while the later one has to be waited for or checked separately.
    return static_cast<std::size_t>(std::find(texts.begin(), texts.end(), text) - texts.begin());
}

struct WelcomeCase {
    const char* name;
    bool asked;     // the tablet lists "brightness"
    bool readable;  // a built-in display's brightness can be read
    bool loopback;  // the server announces no addresses
};

// Brightness is announced only when the tablet asked for it and the host can read it, so the four
// combinations are all listed. The fifth case repeats the first with no addresses to announce.
TEST(HostSessionStartTest, WelcomeComesFirstWithFeaturesAndAddresses) {
    const WelcomeCase cases[] = {
        {"asked and readable", true, true, false},   {"asked, not readable", true, false, false},
        {"not asked, readable", false, true, false}, {"neither", false, false, false},
        {"asked and readable, loopback", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionHarness h;
        // An unreadable display is set up with no level at all, not with a level of zero.
        h.platform.backlight->setDevice(c.readable, c.readable ? std::optional(0.4f) : std::nullopt);
        TabletPeer tablet;
        std::vector<OrvoWire::Feature> asked;
        if (c.asked) asked.push_back(OrvoWire::Feature::brightness);
        std::vector<std::string> addresses;
        if (!c.loopback) addresses = {"10.0.0.5:47420", "192.168.1.20:47420"};
        h.begin(tablet, TabletPeer::hello(asked), FrameSourceKind::screen, addresses);

        Control welcome = tablet.expect(C::welcome);
        // Looks at the very first message the tablet received, because finding a welcome somewhere
        // in the stream would not prove that it came before the rest.
        ASSERT_EQ(tablet.received().front().control()->kind(), C::welcome);
        const Welcome& w = *welcome.get<C::welcome>();
        EXPECT_EQ(w.hostName, "Test Host");
        EXPECT_EQ(w.protocolVersion, 2);
        EXPECT_EQ(w.permissions, (HostPermissions{true, true}));
        ASSERT_EQ(w.displays.size(), 1u);
        // Sizes on the wire are in points: the harness monitor is 3840 x 2160 pixels at scale 2,
        // which gives 1920 x 1080.
        EXPECT_EQ(w.displays[0], (DisplayInfo{1, "Main Display", 1920, 1080, 2, true}));
        // With no addresses the field must still be present and hold an empty list; an absent
        // optional would compare unequal. The features below follow the same rule.
        EXPECT_EQ(w.addresses, std::optional(addresses));
        std::vector<std::string> features;
        if (c.asked && c.readable) features.push_back("brightness");
        EXPECT_EQ(w.features, std::optional(features));
    }
}

// Each part the session starts is observed through its own effect: a message to the tablet, an
// entry in the call log or a held sleep reason. Closing the tablet must then undo the sleep hold
// and stop the catalog.
TEST(HostSessionStartTest, StartsCatalogClipboardAudioAndHoldsTheDisplayAwake) {
    SessionHarness h;
    TabletPeer tablet;
    Hello hello = TabletPeer::hello();
    hello.audio = AudioSettings{true, false, true};
    // Set before begin, so that the list is already there when the session starts the catalog.
    h.catalog->setApps({AppInfo{"com.example.notes", "Notes", true, {}}});
    h.begin(tablet, hello);

    auto apps = tablet.expect(C::apps);
    EXPECT_EQ(apps.get<C::apps>()->size(), 1u);
    auto state = tablet.expect(C::audioState);
    EXPECT_EQ(*state.get<C::audioState>(), AudioState{});
    EXPECT_TRUE(h.log->contains("audio.start " + json::encode(AudioSettings{true, false, true})));
    EXPECT_THAT(h.platform.displaySleep->heldReasons(),
                ElementsAre("Orvo Window Host is streaming to Test Tablet"));

    // Copied only after the start, so the message comes from watching the clipboard during the
    // session.
    h.platform.clipboard->copyFromOtherProgram("from the desktop");
    auto clip = tablet.expect(C::clipboard);
    EXPECT_EQ(clip.get<C::clipboard>()->text, "from the desktop");

    tablet.close();
    ASSERT_TRUE(h.waitEnded());
    EXPECT_TRUE(h.platform.displaySleep->heldReasons().empty());
    EXPECT_TRUE(h.log->contains("catalog.stop"));
}

// Runs in two halves. First a stage apply is held to show that a ping is answered meanwhile; then
// interleaved messages for four components show that order is kept within each of them. No order
// between different components is asserted.
TEST(HostSessionReadLoopTest, EachComponentKeepsItsOrderAndPingsAreAnsweredDuringAnApply) {
    SessionHarness h;
    TabletPeer tablet;
    h.begin(tablet);
    tablet.expect(C::welcome);

    // An apply that waits in the stage: control messages behind it wait too, pings do not.
    h.stage->gate(MemoryStageController::Operation::layout).hold();
    tablet.send(Control::setSource(Source::desktop()));
    // Without this wait the ping could be answered before the apply had begun, and the test would
    // prove nothing.
    ASSERT_TRUE(eventually([&] { return h.stage->gate(MemoryStageController::Operation::layout).waiting() == 1; }));
    tablet.send(Control::ping(7, 123456789));
    Control pong = tablet.expect(C::pong);
    EXPECT_EQ(pong.get<C::pong>()->id, 7u);
    EXPECT_EQ(pong.get<C::pong>()->clientTime, 123456789u);
    EXPECT_GT(pong.get<C::pong>()->hostTime, 0u);
    // The apply is still at the gate after the pong has arrived, so the pong cannot have waited
    // for it.
    EXPECT_EQ(h.stage->gate(MemoryStageController::Operation::layout).waiting(), 1u);
    h.stage->gate(MemoryStageController::Operation::layout).release();
    // Waits for the apply's outcome before the log is cleared, so that the second half starts with
    // the stage idle.
    tablet.expect(C::sourceState);

    h.log->clear();
    tablet.send(Message(move(0.1)));
    tablet.send(Control::frameAck(FrameAck{1, 100}));
    tablet.send(Message(microphone(1)));
    tablet.send(Control::requestIcon("first"));
    tablet.send(Message(move(0.2)));
    tablet.send(Control::frameAck(FrameAck{2, 100}));
    tablet.send(Control::setAudio(AudioSettings{false, false, true}));
    tablet.send(Message(microphone(2)));
    tablet.send(Control::requestIcon("second"));
    tablet.send(Message(move(0.3)));
    tablet.send(Control::frameAck(FrameAck{3, 100}));
    tablet.send(Message(microphone(3)));
    // The filler has nothing to do with the four components, and no log entry is expected for it.
    tablet.send(Message(Message::Filler{Bytes(100, 0)}));
    // The last microphone packet and the last control request are handled separately from each
    // other, so each needs its own wait.
    ASSERT_TRUE(h.log->waitFor("audio.receiveMicrophone 3", patience));
    ASSERT_TRUE(h.log->waitFor("catalog.iconPNG second", patience));

    EXPECT_THAT(h.log->textsStartingWith("input.handle"),
                ElementsAre("input.handle " + json::encode(move(0.1)), "input.handle " + json::encode(move(0.2)),
                            "input.handle " + json::encode(move(0.3))));
    EXPECT_THAT(h.log->textsStartingWith("pipeline.acknowledge"),
                ElementsAre("pipeline.acknowledge 1", "pipeline.acknowledge 2", "pipeline.acknowledge 3"));
    EXPECT_THAT(h.log->textsStartingWith("audio.receiveMicrophone"),
                ElementsAre("audio.receiveMicrophone 1", "audio.receiveMicrophone 2", "audio.receiveMicrophone 3"));
    auto texts = h.log->texts();
    // Icon requests and audio settings go to different parts but are both control messages, so
    // they keep the order in which they were sent: first icon, audio update, second icon.
    EXPECT_LT(positionOf(texts, "catalog.iconPNG first"), positionOf(texts, "audio.update " + json::encode(AudioSettings{false, false, true})));
    EXPECT_LT(positionOf(texts, "audio.update " + json::encode(AudioSettings{false, false, true})),
              positionOf(texts, "catalog.iconPNG second"));
}

// The peer sends nothing after its hello. The session must close the connection itself, and it
// reports false to onEnd because a silent client does not count as a lost connection.
TEST(HostSessionWatchdogTest, ASilentTabletIsClosedAndTheSessionEndsNotLost) {
    SessionHarness h(watchdogTimings());
    TabletPeer tablet;
    // Taken before begin, so the measured span also covers connecting and can only be longer than
    // the silence; the lower bound on it stays valid.
    auto started = std::chrono::steady_clock::now();
    h.begin(tablet);
    ASSERT_TRUE(h.waitEnded());
    EXPECT_GE(h.endedAt() - started, h.timings().quietLimit);
    EXPECT_THAT(h.ends(), ElementsAre(false));
    EXPECT_TRUE(hasLineStartingWith(h.logs, LogLevel::notice, "Nothing heard from the client for "));
    EXPECT_TRUE(tablet.waitEnded(patience));
    EXPECT_TRUE(h.logs.contains({LogLevel::notice, "host", "Session for Test Tablet ended"}));
}

// Pings go out four times per quiet limit for three limits, so about twelve in all. Asking for
// more than four pongs leaves room for a slow machine.
TEST(HostSessionWatchdogTest, ATabletThatPingsSurvives) {
    SessionHarness h(watchdogTimings());
    TabletPeer tablet;
    h.begin(tablet);
    const auto until = std::chrono::steady_clock::now() + 3 * h.timings().quietLimit;
    for (std::uint32_t id = 0; std::chrono::steady_clock::now() < until; ++id) {
        tablet.send(Control::ping(id, id));
        std::this_thread::sleep_for(h.timings().quietLimit / 4);
    }
    EXPECT_TRUE(h.ends().empty());
    EXPECT_FALSE(tablet.ended());
    EXPECT_GT(tablet.count(C::pong), 4u);
}

// A reset reaches onEnd as true and logs the reason the connection ended. An orderly close reaches
// it as false and logs no such line.
TEST(HostSessionEndTest, AResetIsALostConnectionAndAFinIsNot) {
    for (bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "reset" : "fin");
        SessionHarness h;
        TabletPeer tablet;
        h.begin(tablet);
        tablet.expect(C::welcome);
        reset ? tablet.reset() : tablet.close();
        ASSERT_TRUE(h.waitEnded());
        EXPECT_THAT(h.ends(), ElementsAre(reset));
        EXPECT_EQ(hasLineStartingWith(h.logs, LogLevel::notice, "Connection ended: "), reset);
    }
}

// Checks the order of the end: the dictation shortcut is replayed, held keys are released after a
// pause, the pointer is returned, then the audio stops and last the pipeline.
TEST(HostSessionEndTest, StopsInOrderWithTheDictationShortcutReleasedLast) {
    SessionHarness h;
    TabletPeer tablet;
    auto session = h.begin(tablet);
    tablet.expect(C::welcome);
    auto shortcut = json::decode<KeyShortcut>(R"({"usage":44,"modifiers":10})");
    tablet.send(Control::dictation(shortcut));
    // Control messages are handled in order, so once this request shows in the log the session has
    // already taken in the shortcut sent before it.
    tablet.send(Control::requestIcon("sentinel"));
    ASSERT_TRUE(h.log->waitFor("catalog.iconPNG sentinel", patience));
    auto readTask = h.onMain([&] { return session->readTask(); });
    // Drops the entries from start and setup, so what is found below belongs to the end alone.
    h.log->clear();
    tablet.close();
    ASSERT_TRUE(h.waitEnded());

    std::vector<std::string> expected;
    for (const InputEvent& e : shortcut.events()) expected.push_back("input.handle " + json::encode(e));
    EXPECT_THAT(h.log->textsStartingWith("input.handle"), ElementsAreArray(expected));
    auto entries = h.log->entries();
    // Finds the first entry with the prefix, or entries.end(). "audio.stop" is also a prefix of
    // "audio.stopped", but the call is logged before its completion and so is found first. All
    // iterators come from one vector, so comparing them compares places in the log.
    auto at = [&](std::string_view prefix) {
        return std::find_if(entries.begin(), entries.end(),
                            [&](const CallLog::Entry& e) { return e.text.starts_with(prefix); });
    };
    auto lastKey = std::find_if(entries.rbegin(), entries.rend(),
                                [](const CallLog::Entry& e) { return e.text.starts_with("input.handle"); });
    // Guards the dereference in the next line, which would be undefined on the end iterator.
    ASSERT_NE(at("input.releaseAll"), entries.end());
    // Measured from the last shortcut event, hence the reverse search: the release must leave at
    // least dictationRelease after it.
    EXPECT_GE(at("input.releaseAll")->at - lastKey->at, h.timings().dictationRelease);
    EXPECT_LT(at("input.releaseAll"), at("input.returnPointer"));
    EXPECT_EQ(at("input.returnPointer")->text, "input.returnPointer [0,0 1920x1080] home [0,0 1920x1080]");
    EXPECT_LT(at("input.returnPointer"), at("audio.stop"));
    EXPECT_LT(at("audio.stopped"), at("pipeline.stop"));
    EXPECT_NE(at("pipeline.stopped"), entries.end());

    // The read task finishes with the end, and so does the ended signal.
    auto joined = asio::co_spawn(h.io.next(), [&]() -> asio::awaitable<void> {
        co_await readTask.join();
        co_await session->ended();
    }, asio::use_future);
    // The wait is bounded, so a read task that never finished would show up as a failed
    // expectation here.
    EXPECT_EQ(joined.wait_for(patience), std::future_status::ready);
}

// A sound stop that never returns may delay the end by its limit but must not keep the pipeline
// from being stopped.
TEST(HostSessionEndTest, AHangingAudioStopCostsItsLimitAndTheCaptureStillStops) {
    SessionHarness h;
    TabletPeer tablet;
    h.begin(tablet);
    tablet.expect(C::welcome);
    // Scripted before the close, because the session may call stop as soon as the connection ends.
    h.audio->stopScript.hangNext();
    tablet.close();
    ASSERT_TRUE(h.waitEnded());
    auto entries = h.log->entries();
    // Compares whole texts, unlike a prefix search, since "audio.stop" must be present while
    // "audio.stopped" must not.
    auto at = [&](std::string_view text) {
        return std::find_if(entries.begin(), entries.end(), [&](const CallLog::Entry& e) { return e.text == text; });
    };
    ASSERT_NE(at("audio.stop"), entries.end());
    ASSERT_NE(at("pipeline.stop"), entries.end());
    EXPECT_EQ(at("audio.stopped"), entries.end());
    EXPECT_GE(at("pipeline.stop")->at - at("audio.stop")->at, h.timings().audioStopLimit);
    // The extra two seconds allow for scheduling delay; the bound shows that the wait ends because
    // of the limit.
    EXPECT_LT(at("pipeline.stop")->at - at("audio.stop")->at, h.timings().audioStopLimit + 2s);
    EXPECT_TRUE(h.logs.contains(
        {LogLevel::error, "host", "Stopping the sound took too long; ending the session anyway"}));
    EXPECT_FALSE(h.logs.contains(
        {LogLevel::error, "host", "Stopping the capture took too long; ending the session anyway"}));
}

// Requests on both connections show the handover order: what the old connection still delivers is
// handled first, then what had queued up on the new one.
TEST(HostSessionResumeTest, TheNewConnectionTakesOverAfterTheOldOneEnds) {
    SessionHarness h;
    h.catalog->setIcon("old", {1});
    h.catalog->setIcon("new1", {2});
    TabletPeer first;
    auto session = h.begin(first);
    first.expect(C::welcome);

    // Uses the first peer's identity, so both connections belong to the same tablet.
    TabletPeer second(first.identity());
    auto next = h.acceptResume(second);
    // Sent before the move: read only once the old connection has ended.
    second.send(Control::requestIcon("new1"));
    second.send(Control::requestIcon("new2"));
    const int changesBefore = h.changes();
    auto movedAt = std::chrono::steady_clock::now();
    // The session is only touched on its main executor, so the call is sent there and waited for.
    h.onMain([&] { session->resume(next); });
    // Sent after the move was requested, yet still read, because the old connection stays open for
    // the handover period.
    first.send(Control::requestIcon("old"));

    second.expect(C::resumed);
    first.expect(C::handover);
    ASSERT_TRUE(first.waitEnded(patience));
    EXPECT_GE(std::chrono::steady_clock::now() - movedAt, h.timings().handoverClose);
    EXPECT_TRUE(h.logs.contains({LogLevel::notice, "host", "Session moved to " + next->remoteDescription()}));
    EXPECT_GT(h.changes(), changesBefore);
    // new2 is the last of the three requests in handling order, so its entry means the other two
    // are in the log as well. It has no icon set and serves only as this marker.
    h.log->waitFor("catalog.iconPNG new2", patience);
    auto texts = h.log->texts();
    EXPECT_LT(positionOf(texts, "catalog.iconPNG old"), positionOf(texts, "catalog.iconPNG new1"));
    EXPECT_LT(positionOf(texts, "catalog.iconPNG new1"), positionOf(texts, "catalog.iconPNG new2"));
    EXPECT_TRUE(h.log->contains("pipeline.resync"));
    // Replies go out on the new connection, the old connection's included.
    EXPECT_EQ(second.expect(C::icon).get<C::icon>()->bundleID, "old");
    EXPECT_EQ(second.expect(C::icon).get<C::icon>()->bundleID, "new1");
    // A move is not an end: onEnd must not have been called although the first connection is
    // closed.
    EXPECT_TRUE(h.ends().empty());
    EXPECT_FALSE(h.onMain([&] { return session->isEnding(); }));
}

// The connection in the middle is not skipped: it gets resumed and then handover like the first,
// and the session stays on the third.
TEST(HostSessionResumeTest, TwoQuickResumesLandOnTheNewest) {
    SessionHarness h;
    h.catalog->setIcon("third", {3});
    TabletPeer first;
    auto session = h.begin(first);
    first.expect(C::welcome);
    TabletPeer second(first.identity()), third(first.identity());
    auto viaSecond = h.acceptResume(second);
    auto viaThird = h.acceptResume(third);
    // Both resumes are made within one task, so the second is requested right behind the first.
    h.onMain([&] {
        session->resume(viaSecond);
        session->resume(viaThird);
    });
    third.expect(C::resumed);
    second.expect(C::resumed);
    second.expect(C::handover);
    first.expect(C::handover);
    ASSERT_TRUE(first.waitEnded(patience));
    ASSERT_TRUE(second.waitEnded(patience));
    third.send(Control::requestIcon("third"));
    EXPECT_EQ(third.expect(C::icon).get<C::icon>()->bundleID, "third");
    EXPECT_TRUE(h.ends().empty());
    // Closing the newest connection ends the session, which shows that it is the one in use.
    third.close();
    ASSERT_TRUE(h.waitEnded());
    EXPECT_THAT(h.ends(), ElementsAre(false));
}

TEST(HostSessionResumeTest, AnEndingSessionRefusesAResume) {
    SessionHarness h;
    TabletPeer first;
    auto session = h.begin(first);
    first.expect(C::welcome);
    h.audio->stopScript.hangNext();  // keeps the session ending for a while
    first.close();
    // The stop call in the log proves the end is under way; a resume before that point could still
    // be accepted.
    ASSERT_TRUE(h.log->waitFor("audio.stop", patience));
    TabletPeer second(first.identity());
    auto next = h.acceptResume(second);
    h.onMain([&] { session->resume(next); });
    // The refused connection is closed and never told that it was resumed.
    EXPECT_TRUE(second.waitEnded(patience));
    EXPECT_EQ(second.count(C::resumed), 0u);
    ASSERT_TRUE(h.waitEnded());
}

// Two identical reports in quick succession give one message, and repeating the same list later
// gives none.
TEST(HostSessionObserversTest, ScreenChangesSendTheChangedListOnce) {
    SessionHarness h;
    TabletPeer tablet;
    h.begin(tablet);
    tablet.expect(C::welcome);
    // Placed at x 3840, directly right of the main monitor, which is 3840 pixels wide.
    auto second = SessionHarness::monitor(2, "Side Display", 3840, 3840, 2160, false);
    h.platform.displays->setMonitors({SessionHarness::mainMonitor(), second});
    h.platform.displays->setMonitors({SessionHarness::mainMonitor(), second});
    Control displays = tablet.expect(C::displays);
    EXPECT_EQ(displays.get<C::displays>()->size(), 2u);
    EXPECT_TRUE(tablet.quietAbout(C::displays, 3 * h.timings().screenChangeDelay));
    h.platform.displays->setMonitors({SessionHarness::mainMonitor(), second});
    EXPECT_TRUE(tablet.quietAbout(C::displays, 3 * h.timings().screenChangeDelay));
}

// The dictation end is sent only for a change from in use to out of use that happens after a
// shortcut arrived, and once per shortcut.
TEST(HostSessionObserversTest, DictationEndsWhenTheMicrophoneGoesOutOfUse) {
    SessionHarness h;
    TabletPeer tablet;
    h.begin(tablet);
    tablet.expect(C::welcome);

    // Without a shortcut reports change nothing.
    h.audio->reportMicrophoneUse(true);
    h.audio->reportMicrophoneUse(false);
    // Lets the reports be taken in before the shortcut is sent; otherwise the earlier use could be
    // counted towards it.
    h.settle();
    tablet.send(Control::dictation(json::decode<KeyShortcut>(R"({"usage":4,"modifiers":0})")));
    tablet.send(Control::requestIcon("sentinel"));
    ASSERT_TRUE(h.log->waitFor("catalog.iconPNG sentinel", patience));
    // No use since the shortcut came: nothing.
    h.audio->reportMicrophoneUse(false);
    h.settle();
    h.audio->reportMicrophoneUse(true);
    h.audio->reportMicrophoneUse(false);
    tablet.expect(C::dictationEnded);
    // A second full cycle of use finds no shortcut left and sends nothing.
    h.audio->reportMicrophoneUse(true);
    h.audio->reportMicrophoneUse(false);
    EXPECT_TRUE(tablet.quietAbout(C::dictationEnded, 300ms));

    // The shortcut is gone: the end replays nothing.
    tablet.close();
    ASSERT_TRUE(h.waitEnded());
    EXPECT_TRUE(h.log->textsStartingWith("input.handle").empty());
}

}  // namespace
}  // namespace orvo::test
