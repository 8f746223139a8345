// What a session does with each control message the tablet sends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "hostkit/stage/stage_failure.h"
#include "platform/linux/x11_clipboard.h"
#include "session_harness.h"
#include "support/xvfb_fixture.h"

namespace orvo::test {
namespace {

using ::testing::ElementsAre;

// Compared as a whole: level, category and text must all match for a message to count as ignored.
const LogLine ignoredLine{LogLevel::debug, "host", "Ignoring unexpected control message"};

// A session that already streams the desktop, for tests that send single control messages. It is a
// plain class rather than a gtest fixture, so a test can choose whether the tablet offers
// brightness and can build several in one loop.
class ControlTest {
public:
    explicit ControlTest(bool brightness) {
        // The fakes are filled before the session begins, so it finds the device, icons,
        // applications and caret from its start.
        h.platform.backlight->setDevice(true, 0.5f);
        h.catalog->setIcon("com.example.known", {0x89, 'P', 'N', 'G'});
        h.catalog->setInstalledApps({InstalledApp{"com.example.a", "A"}, InstalledApp{"com.example.b", "B"}});
        h.caret->setCaret(Rect::make(960, 540, 2, 20));  // on display 1, where the table streams when it asks
        std::vector<OrvoWire::Feature> features;
        // The tablet's hello carries the feature list, so the choice holds for the whole session.
        if (brightness) features.push_back(OrvoWire::Feature::brightness);
        session = h.begin(tablet, TabletPeer::hello(features));
        tablet.expect(C::welcome);
        tablet.send(Control::setSource(Source::desktop()));
        // Reading the welcome and the first state here leaves the tablet's queue clear, so later
        // reads see only answers to the test's own messages.
        tablet.expect(C::sourceState);
    }

    // Sends `message`, then a request that answers nothing but marks in the call log when
    // everything before it was handled.
    void sendAndSettle(const Control& message) {
        // Static, so each call gets a new name. A repeated one would match the entry of an earlier
        // round, and the wait would return before the message was handled.
        static int round = 0;
        const std::string sentinel = "sentinel-" + std::to_string(++round);
        tablet.send(message);
        // No icon is registered under this name, so the lookup shows up in the log but sends the
        // tablet nothing that could disturb a later read.
        tablet.send(Control::requestIcon(sentinel));
        // An exception ends the calling test, whereas a failed ASSERT would only return from this
        // helper and let the test go on.
        if (!h.log->waitFor("catalog.iconPNG " + sentinel, patience)) throw std::runtime_error("not handled");
    }

    SessionHarness h;
    TabletPeer tablet;
    std::shared_ptr<HostSession> session;
};

// One row of the table: a message, whether the session ignores it, and a check that runs after it
// was handled.
struct ControlCase {
    Control message;
    // Ignored with the debug line (for the brightness pair: only without the feature).
    bool ignored = false;
    // Gets the brightness flag because the same message has different results with and without the
    // feature.
    std::function<void(ControlTest&, bool brightness)> effect;
};

// Builds the rows in an order that matters, since all of them run against one session and each
// finds what the earlier ones left. The viewport row still sees the desktop, and the caret row
// relies on display 1 having been chosen further up.
std::vector<ControlCase> everyControl() {
    auto none = [](ControlTest&, bool) {};
    // Captures the lambda above by reference, which is fine only while this function runs; each
    // row stores its own copy of it.
    auto ignored = [&](Control c) { return ControlCase{std::move(c), true, none}; };
    const KeyShortcut shortcut = json::decode<KeyShortcut>(R"({"usage":4,"modifiers":8})");
    return {
        ignored(Control::hello(TabletPeer::hello())),
        ignored(Control::pairing(PairingState::busy)),
        ignored(Control::welcome(Welcome("Other", 2, {}, {}, std::nullopt, {}))),
        ignored(Control::incompatible(3)),
        {Control::ping(9, 99), false,
         [](ControlTest& t, bool) {
             auto pong = t.tablet.expect(C::pong);
             // The pong must carry back both values of the ping unchanged, the id 9 and the time
             // 99.
             EXPECT_EQ(pong.get<C::pong>()->id, 9u);
             EXPECT_EQ(pong.get<C::pong>()->clientTime, 99u);
         }},
        ignored(Control::pong(1, 2, 3)),
        {Control::setViewport(Viewport{1024, 768, 2}), false,
         [](ControlTest& t, bool) { EXPECT_EQ(t.tablet.expect(C::sourceState).get<C::sourceState>()->source, Source::desktop()); }},
        {Control::setSource(Source::display(1)), false,
         [](ControlTest& t, bool) {
             EXPECT_EQ(t.tablet.expect(C::sourceState).get<C::sourceState>()->source, Source::display(1));
         }},
        ignored(Control::sourceState(SourceState(Source::desktop(), 1, 1, 1, 1, std::nullopt))),
        {Control::setQuality(Quality{100, 45, 0.1, VideoCodec::hevc, true}), false,
         [](ControlTest& t, bool) {
             // A new quality is applied like a new source. Reading the state first makes sure the
             // configure checked next has run.
             t.tablet.expect(C::sourceState);
             // 100 comes down to 80, 45 to 30, and 0.1 goes up to 0.25; the codec and the flag
             // pass through as sent.
             EXPECT_EQ(t.h.pipeline->configured().back().second, (Quality{80, 30, 0.25, VideoCodec::hevc, true}));
         }},
        {Control::requestKeyframe(), false,
         [](ControlTest& t, bool) { EXPECT_TRUE(t.h.log->contains("pipeline.requestKeyFrame")); }},
        {Control::frameAck(FrameAck{42, 7}), false,
         [](ControlTest& t, bool) { EXPECT_TRUE(t.h.log->contains("pipeline.acknowledge 42")); }},
        ignored(Control::hostStats(HostStats{})),
        ignored(Control::permissions(HostPermissions{true, true})),
        ignored(Control::apps({})),
        ignored(Control::displays({})),
        {Control::requestIcon("com.example.known"), false,
         [](ControlTest& t, bool) {
             auto icon = t.tablet.expect(C::icon);
             EXPECT_EQ(icon.get<C::icon>()->bundleID, "com.example.known");
             EXPECT_EQ(icon.get<C::icon>()->png, (Bytes{0x89, 'P', 'N', 'G'}));
         }},
        ignored(Control::icon("com.example.known", {1})),
        {Control::requestInstalledApps(), false,
         [](ControlTest& t, bool) {
             auto apps = t.tablet.expect(C::installedApps);
             EXPECT_THAT(*apps.get<C::installedApps>(),
                         ElementsAre(InstalledApp{"com.example.a", "A"}, InstalledApp{"com.example.b", "B"}));
         }},
        ignored(Control::installedApps({})),
        {Control::clipboard("from the tablet"), false,
         [](ControlTest& t, bool) { EXPECT_EQ(t.h.platform.clipboard->contents(), "from the tablet"); }},
        {Control::setAudio(AudioSettings{true, true, true}), false,
         [](ControlTest& t, bool) {
             // The log holds the settings as JSON, so the expected entry is encoded the same way.
             EXPECT_TRUE(t.h.log->contains("audio.update " + json::encode(AudioSettings{true, true, true})));
         }},
        ignored(Control::audioState(AudioState{})),
        {Control::installMicrophone(), false,
         // The install runs on the compute pool.
         [](ControlTest& t, bool) { EXPECT_TRUE(eventually([&] { return t.h.log->contains("installer.install"); })); }},
        {Control::dictation(shortcut), false,
         [](ControlTest& t, bool) {
             // No message ends the dictation. The session concludes it from the microphone being
             // taken into use and then let go, so both reports are needed, in this order.
             t.h.audio->reportMicrophoneUse(true);
             t.h.audio->reportMicrophoneUse(false);
             t.tablet.expect(C::dictationEnded);
         }},
        ignored(Control::dictationEnded()),
        {Control::requestCaret(), false,
         [](ControlTest& t, bool) {
             auto caret = t.tablet.expect(C::caret);
             // ASSERT, because the lines below dereference the inner optional.
             ASSERT_TRUE(caret.get<C::caret>()->has_value());
             // The caret at 960, 540 on a display of 1920 by 1080 lies at 0.5 in both directions.
             EXPECT_DOUBLE_EQ((*caret.get<C::caret>())->x, 0.5);
             EXPECT_DOUBLE_EQ((*caret.get<C::caret>())->y, 0.5);
         }},
        ignored(Control::caret()),
        {Control::requestBrightness(), true,
         [](ControlTest& t, bool on) {
             if (on) {
                 // 0.5 is the level the constructor gave the device; the row that sets another
                 // level comes later in the table.
                 EXPECT_EQ(*t.tablet.expect(C::brightness).get<C::brightness>(), std::optional(0.5f));
             } else {
                 // Without the feature the request gets no answer at all, not an empty one.
                 EXPECT_TRUE(t.tablet.quietAbout(C::brightness, std::chrono::milliseconds(100)));
             }
         }},
        ignored(Control::brightness(0.7f)),
        {Control::setBrightness(0.25f), true,
         [](ControlTest& t, bool on) {
             if (on) {
                 // Exactly one level: the brightness message in the row before, with 0.7, must not
                 // have reached the backlight.
                 EXPECT_THAT(t.h.platform.backlight->levelsSet(), ElementsAre(0.25f));
             } else {
                 EXPECT_TRUE(t.h.platform.backlight->levelsSet().empty());
             }
         }},
        ignored(Control::resume()),
        ignored(Control::resumed()),
        ignored(Control::handover()),
        ignored(Control::speedTest(100)),
        ignored(Control::speedTestDone()),
    };
}

TEST(HostSessionControlTest, EveryControlMessageHasItsEffect) {
    auto cases = everyControl();
    // Collects the kinds the table contains. A message kind added to Control without a row here
    // makes the count fall short and stops the test.
    std::set<C> covered;
    for (const auto& c : cases) covered.insert(c.message.kind());
    ASSERT_EQ(covered.size(), Control::caseCount);

    for (bool brightness : {true, false}) {
        // A new session for each setting, since the feature is fixed by the hello.
        ControlTest t(brightness);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.message.name()) + (brightness ? " (brightness offered)" : ""));
            // Without this, the debug line of an earlier row would make the current message look
            // ignored.
            t.h.logs.clear();
            t.sendAndSettle(c.message);
            // The rows marked as ignored stay so in both sessions, except for the two brightness
            // messages, which are handled once the feature is offered.
            const bool ignored = c.ignored && !(brightness && (c.message.kind() == C::requestBrightness ||
                                                                c.message.kind() == C::setBrightness));
            EXPECT_EQ(t.h.logs.contains(ignoredLine), ignored);
            // Runs after the log check, because some effects trigger further work in the session.
            c.effect(t, brightness);
        }
        // Nothing of it ended the session.
        EXPECT_TRUE(t.h.ends().empty());
        EXPECT_FALSE(t.tablet.ended());
    }
}

TEST(HostSessionControlTest, OnlyAChangedViewportQueuesAnApply) {
    ControlTest t(false);
    const Viewport same = TabletPeer::hello().viewport;
    // The hello already announced this viewport, so sending it again changes nothing and must not
    // start an apply.
    t.sendAndSettle(Control::setViewport(same));
    EXPECT_TRUE(t.tablet.quietAbout(C::sourceState, std::chrono::milliseconds(200)));
    // Each one is built from the original viewport and so also differs from the one sent just
    // before it, which is what the session compares with.
    for (Viewport changed : {Viewport{same.width + 1, same.height, same.scale},
                             Viewport{same.width, same.height + 1, same.scale},
                             Viewport{same.width + 1, same.height + 1, same.scale + 1}}) {
        auto layouts = t.h.stage->layouts().size();
        t.tablet.send(Control::setViewport(changed));
        t.tablet.expect(C::sourceState);
        // Exactly one layout per change, so a viewport that differs in width, height and scale at
        // once is still applied once.
        EXPECT_EQ(t.h.stage->layouts().size(), layouts + 1);
        EXPECT_EQ(t.h.stage->layouts().back().viewport, changed);
    }
    // The source already shown is applied all the same.
    auto layouts = t.h.stage->layouts().size();
    t.tablet.send(Control::setSource(Source::desktop()));
    t.tablet.expect(C::sourceState);
    EXPECT_EQ(t.h.stage->layouts().size(), layouts + 1);
}

TEST(HostSessionControlTest, QualityIsClampedBeforeThePipelineSeesIt) {
    struct Case {
        std::int64_t asked, streamed;
    };
    ControlTest t(false);
    // 45 lies halfway between 30 and 60 and goes to 30; 90 lies halfway between 60 and 120 and
    // goes to 60. 1000 and -5 end at the outer steps, 120 and 30.
    for (Case c : {Case{45, 30}, Case{1000, 120}, Case{90, 60}, Case{-5, 30}}) {
        SCOPED_TRACE(c.asked);
        Quality q = Quality::balanced;
        q.framesPerSecond = c.asked;
        t.tablet.send(Control::setQuality(q));
        t.tablet.expect(C::sourceState);
        EXPECT_EQ(t.h.pipeline->configured().back().second.framesPerSecond, c.streamed);
        // The stage has to get the same clamped rate as the pipeline, not the one the tablet asked
        // for.
        EXPECT_EQ(t.h.stage->layouts().back().quality.framesPerSecond, c.streamed);
    }
}

TEST(HostSessionControlTest, AnUnknownIconGetsNoAnswer) {
    ControlTest t(false);
    t.sendAndSettle(Control::requestIcon("com.example.nobody"));
    // The tablet is not told that the icon is missing. The sentinels used in these tests count on
    // this silence.
    EXPECT_TRUE(t.tablet.quietAbout(C::icon, std::chrono::milliseconds(200)));
}

TEST(HostSessionControlTest, TheCaretIsAnsweredInFractionsOfWhatIsStreamed) {
    struct Case {
        const char* name;
        std::optional<Rect> area;  // the stage's layout; nothing: no source applied yet
        std::optional<Rect> caret;
        std::optional<NormalizedRect> expected;
        // Whether the session looks for the caret at all; it does not while nothing is streamed.
        bool locatorAsked;
    };
    // In the last row the caret starts 10 left of the area: -10 / 1000 = -0.01, 790 / 800 =
    // 0.9875, 20 / 1000 = 0.02 and 20 / 800 = 0.025.
    const Case cases[] = {
        {"nothing streamed", std::nullopt, Rect::make(10, 10, 2, 20), std::nullopt, false},
        {"area without size", Rect::make(8192, 0, 0, 820), Rect::make(8192, 10, 2, 20), std::nullopt, true},
        {"caret elsewhere", Rect::make(8192, 0, 1180, 820), Rect::make(10, 10, 2, 20), std::nullopt, true},
        {"no caret found", Rect::make(8192, 0, 1180, 820), std::nullopt, std::nullopt, true},
        {"partly outside", Rect::make(8192, 0, 1000, 800), Rect::make(8192 - 10, 790, 20, 20),
         NormalizedRect{-0.01, 0.9875, 0.02, 0.025}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new harness for each row, since the first one needs a session without a source and the
        // log must not hold an earlier row's lookup.
        SessionHarness h;
        TabletPeer tablet;
        h.caret->setCaret(c.caret);
        // The same size is given twice, once at the origin and once at its place on the desktop.
        // The fractions are measured from the second, as the caret is in desktop coordinates too.
        if (c.area) h.stage->setLayoutResult(StreamGeometry{1, Rect{{0, 0}, c.area->size}, *c.area, 2000, 1600});
        h.begin(tablet);
        tablet.expect(C::welcome);
        if (c.area) {
            tablet.send(Control::setSource(Source::desktop()));
            tablet.expect(C::sourceState);
        }
        tablet.send(Control::requestCaret());
        // A caret message comes back in every row; when there is no position to give, its content
        // is empty.
        auto answer = *tablet.expect(C::caret).get<C::caret>();
        ASSERT_EQ(answer.has_value(), c.expected.has_value());
        if (answer) {
            EXPECT_DOUBLE_EQ(answer->x, c.expected->x);
            EXPECT_DOUBLE_EQ(answer->y, c.expected->y);
            EXPECT_DOUBLE_EQ(answer->width, c.expected->width);
            EXPECT_DOUBLE_EQ(answer->height, c.expected->height);
        }
        EXPECT_EQ(h.log->contains("caret.caretRect"), c.locatorAsked);
    }
}

TEST(HostSessionControlTest, BrightnessIsClampedWhenSetAndKeptAfterALock) {
    ControlTest t(true);
    auto& backlight = *t.h.platform.backlight;
    t.sendAndSettle(Control::setBrightness(1.5f));
    t.sendAndSettle(Control::setBrightness(-0.2f));
    // The backlight gets values within 0 to 1: 1.5 arrives as 1 and -0.2 as 0.
    EXPECT_THAT(backlight.levelsSet(), ElementsAre(1.0f, 0.0f));

    // The chosen value is kept unclamped: 1.5 against a display at 1.0 differs.
    t.sendAndSettle(Control::setBrightness(1.5f));
    backlight.setDevice(true, 0.3f);  // the system dims the display
    // Locking starts the two checks that compare the display with the chosen value.
    t.h.platform.sessionLock->setLocked(true);
    // The second check is timed from the first, so the last one falls after the sum of both
    // delays.
    const auto keeperDone = t.h.timings().brightnessFirstCheck + t.h.timings().brightnessSecondCheck;
    std::this_thread::sleep_for(keeperDone + std::chrono::milliseconds(200));
    // Re-set at both checks: the display cannot reach 1.5, so it stays apart from the choice.
    EXPECT_THAT(backlight.levelsSet(), ElementsAre(1.0f, 0.0f, 1.0f, 1.0f, 1.0f));

    struct Case {
        const char* name;
        float chosen, shown;
        bool unlockAtOnce;
        bool resets;
    };
    // A difference of 0.005 is left alone, one of 0.2 is corrected. In the last row the difference
    // is the same 0.2, but the unlock comes before the first check.
    for (Case c : {Case{"close enough", 0.6f, 0.605f, false, false},
                   Case{"apart", 0.6f, 0.4f, false, true},
                   Case{"unlocked again", 0.6f, 0.4f, true, false}}) {
        SCOPED_TRACE(c.name);
        // The round before may have left the session locked, and locking it again would then be no
        // change.
        t.h.platform.sessionLock->setLocked(false);
        t.sendAndSettle(Control::setBrightness(c.chosen));
        backlight.setDevice(true, c.shown);
        // Counted after the tablet's own setting was written, so that only what the checks write
        // can raise the number.
        const auto before = backlight.levelsSet().size();
        t.h.platform.sessionLock->setLocked(true);
        // Has to call off the checks that were just scheduled.
        if (c.unlockAtOnce) t.h.platform.sessionLock->setLocked(false);
        // Two of the rows expect that nothing is written, which can only be seen by waiting until
        // both checks are past.
        std::this_thread::sleep_for(keeperDone + std::chrono::milliseconds(200));
        const auto after = backlight.levelsSet();
        EXPECT_EQ(after.size() > before, c.resets);
        if (c.resets) {
            EXPECT_EQ(after.back(), c.chosen);
        }
    }
}

TEST(HostSessionControlTest, TheDriverIsInstalledOnlyWhenNotInstalled) {
    using Status = AudioDriverInstaller::Status;
    // A row gives the state the driver is found in, what an install would answer, and whether one
    // runs and logs an error. Only the installed state skips it; a state that cannot be told is
    // treated like a missing driver.
    struct Case {
        const char* name;
        Status status;
        std::optional<std::string> result;
        bool installs;
        std::optional<std::string> logged;
    };
    const Case cases[] = {
        {"installed", Status::installed, std::nullopt, false, std::nullopt},
        {"outdated", Status::outdated, std::nullopt, true, std::nullopt},
        {"missing", Status::notInstalled, std::nullopt, true, std::nullopt},
        {"cannot tell", Status::unavailable, std::nullopt, true, std::nullopt},
        {"cancelled by the user", Status::notInstalled, "", true, std::nullopt},
        {"failed", Status::outdated, "the copy failed", true, "Microphone install failed: the copy failed"},
    };
    ControlTest t(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All rows share one session, so the entries of the row before have to go first.
        t.h.log->clear();
        t.h.logs.clear();
        t.h.installer->setStatus(c.status);
        t.h.installer->setInstallResult(c.result);
        t.sendAndSettle(Control::installMicrophone());
        // The message counts as handled before the install is finished. Waiting here also keeps
        // the next row from changing the status under a running install.
        ASSERT_TRUE(eventually([&] { return !t.h.driverInstall->busy(); }));
        EXPECT_EQ(t.h.log->contains("installer.install"), c.installs);
        if (c.logged) {
            EXPECT_TRUE(t.h.logs.contains({LogLevel::error, "host", *c.logged})) << t.h.logs;
        } else {
            EXPECT_FALSE(t.h.logs.contains({LogLevel::error, "host", "Microphone install failed: "}));
        }
    }
}

// The tablet's text on the real X11 clipboard, with an X client reading it back.
TEST(HostSessionClipboardTest, TheTabletsTextIsWrittenUpToTheLimitAndNotSentBack) {
    XvfbServer xvfb("640x480x24");
    auto connection = platform::X11Connection::open(xvfb.display());
    ASSERT_TRUE(connection);
    SessionHarness h;
    // Set before the session begins, so that it works with the X11 clipboard from the start.
    h.clipboardOverride = std::make_shared<platform::X11Clipboard>(connection);
    TabletPeer tablet;
    h.begin(tablet);
    tablet.expect(C::welcome);

    // Counted in UTF-16 units: each emoji is two.
    std::string atLimit;
    // 499,999 emoji make 999,998 units, and the two letters added after them bring the text to
    // exactly 1,000,000. In UTF-8 that is 1,999,998 bytes, so a limit counted in bytes would fail
    // here.
    for (int i = 0; i < 499'999; ++i) atLimit += "\xF0\x9F\x98\x80";
    atLimit += "ab";
    tablet.send(Control::clipboard(atLimit));
    // One unit over the limit. The clipboard must still hold the text before it when it is read
    // back.
    tablet.send(Control::clipboard(atLimit + "c"));
    tablet.send(Control::requestIcon("sentinel"));
    // Both texts have to be handled before the clipboard is read, or the check could run ahead of
    // the second one.
    ASSERT_TRUE(h.log->waitFor("catalog.iconPNG sentinel", patience));
    auto pasted = xvfb.run({"xclip", "-selection", "clipboard", "-o", "-t", "UTF8_STRING"});
    EXPECT_EQ(pasted.exitCode, 0);
    // Compared inside EXPECT_TRUE, so a failure prints a size and not two texts of about 2 MB.
    EXPECT_TRUE(pasted.output == atLimit) << "pasted " << pasted.output.size() << " bytes";
    // Ten polls are enough for the session to see its own write; it must not take it for something
    // newly copied and return it to the tablet.
    EXPECT_TRUE(tablet.quietAbout(C::clipboard, 10 * h.timings().clipboard.pollInterval));

    // Text another client copies reaches the tablet.
    auto otherClient = platform::X11Connection::open(xvfb.display());
    // Uses a connection of its own, so the X server sees the text coming from a different client
    // than the session's.
    platform::X11Clipboard other(otherClient);
    other.writeText("copied elsewhere");
    EXPECT_EQ(tablet.expect(C::clipboard).get<C::clipboard>()->text, "copied elsewhere");
}

}  // namespace
}  // namespace orvo::test
