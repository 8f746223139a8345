// A session with the host program as a user runs it on an X display: orvo-tablet pairs
// through the terminal prompt, then the same tablet (its key from orvo-tablet's key file)
// asks what the session answers and chooses what to see; SIGTERM ends it, also while
// another X client holds the server grabbed.
#include <gtest/gtest.h>

#include <filesystem>

#include "protocol/secure/identity.h"
#include "support/paired_host.h"
#include "support/paths.h"
#include "support/tablet_peer.h"
#include "support/x11_colour_window.h"
#include "support/xvfb_fixture.h"

namespace orvo::test {
namespace {

using namespace std::chrono_literals;
using C = Control::Case;

// The host program with the paired tablet in a session it has welcomed.
struct Session {
    Session() {
        tablet.connect(paired.endpoint());
        tablet.send(Control::hello(TabletPeer::hello({}, "Orvo Tablet")));
        welcome = *tablet.expect(C::welcome).get<C::welcome>();
    }
    const TempDir dir{"host-session-program"};
    XvfbServer xvfb{"1280x800x24"};
    // No desktop entries: nothing is installed.
    PairedHost paired{xvfb, dir, {{"XDG_DATA_HOME", (dir / "no-data").string()}, {"XDG_DATA_DIRS", (dir / "no-data").string()}}};
    TabletPeer tablet{Identity::loadOrCreate(FileIdentityStore(paired.tabletKey))};
    Welcome welcome;
};

TEST(HostSessionProgram, AnswersThePairedTabletsRequests) {
    Session session;
    auto& [dir, xvfb, paired, tablet, welcome] = session;
    EXPECT_EQ(welcome.addresses, std::optional(std::vector<std::string>{}));
    EXPECT_EQ(welcome.features, std::optional(std::vector<std::string>{}));
    EXPECT_TRUE(welcome.permissions.screenRecording);
    ASSERT_FALSE(welcome.displays.empty());

    tablet.send(Control::clipboard("from the tablet"));
    tablet.send(Control::requestCaret());
    EXPECT_EQ(*tablet.expect(C::caret).get<C::caret>(), std::nullopt);  // nothing streamed yet
    tablet.send(Control::requestInstalledApps());
    EXPECT_TRUE(tablet.expect(C::installedApps).get<C::installedApps>()->empty());
    EXPECT_EQ(xvfb.run({"xclip", "-selection", "clipboard", "-o"}).output, "from the tablet");
    tablet.send(Control::requestIcon("com.example.nobody"));
    tablet.send(Control::setViewport(Viewport{1024, 768, 2}));  // no source yet: nothing to apply
    tablet.send(Control::setSource(Source::desktop()));
    // Without a stage display this host can lay nothing out.
    SourceState state = *tablet.expect(C::sourceState).get<C::sourceState>();
    EXPECT_EQ(state.source, Source::desktop());
    EXPECT_EQ(state.note, SourceNote::captureFailed);
    // A display it captures.
    tablet.send(Control::setSource(Source::display(welcome.displays[0].id)));
    state = *tablet.expect(C::sourceState).get<C::sourceState>();
    EXPECT_EQ(state.source, Source::display(welcome.displays[0].id));
    EXPECT_NE(state.note, SourceNote::captureFailed);
    EXPECT_EQ(state.title, welcome.displays[0].name);
    Quality quality = Quality::balanced;
    quality.framesPerSecond = 45;
    tablet.send(Control::setQuality(quality));
    state = *tablet.expect(C::sourceState).get<C::sourceState>();
    EXPECT_NE(state.note, SourceNote::captureFailed);
    EXPECT_TRUE(tablet.quietAbout(C::sourceState, 200ms));
    EXPECT_TRUE(tablet.quietAbout(C::icon, 0ms));

    tablet.send(Control::ping(5, 55));
    EXPECT_EQ(tablet.expect(C::pong).get<C::pong>()->id, 5u);
    tablet.close();
    EXPECT_EQ(paired.host().stop(5s), 0);
}

TEST(HostSessionProgram, EndsWhileAnotherClientHoldsTheServer) {
    Session session;
    auto& [dir, xvfb, paired, tablet, welcome] = session;
    ASSERT_FALSE(welcome.displays.empty());
    tablet.send(Control::setSource(Source::display(welcome.displays[0].id)));
    EXPECT_NE(tablet.expect(C::sourceState).get<C::sourceState>()->note, SourceNote::captureFailed);

    // The grab ends with this client, also when the test fails.
    X11ColourWindow other(xvfb.display(), 0, 0, 16, 16);
    other.grabServer();
    const int code = paired.host().stop(15s);
    other.ungrabServer();
    EXPECT_EQ(code, 0) << "the host did not end within 15 s of SIGTERM while the server was grabbed";
}

}  // namespace
}  // namespace orvo::test
