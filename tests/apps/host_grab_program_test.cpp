// The host program ends on SIGTERM while another X client holds the server grabbed: its
// round trips on the shared connection give up instead of waiting for the grab's end.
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

TEST(HostGrabProgram, EndsASessionWhileAnotherClientHoldsTheServer) {
    const TempDir dir("host-grab-program");
    XvfbServer xvfb("1280x800x24");
    PairedHost paired(xvfb, dir, {{"XDG_DATA_HOME", (dir / "no-data").string()}, {"XDG_DATA_DIRS", (dir / "no-data").string()}});

    TabletPeer tablet(Identity::loadOrCreate(FileIdentityStore(paired.tabletKey)));
    tablet.connect(paired.endpoint());
    tablet.send(Control::hello(TabletPeer::hello({}, "Orvo Tablet")));
    const Welcome welcome = *tablet.expect(C::welcome).get<C::welcome>();
    ASSERT_FALSE(welcome.displays.empty());
    tablet.send(Control::setSource(Source::display(welcome.displays[0].id)));
    const SourceState state = *tablet.expect(C::sourceState).get<C::sourceState>();
    EXPECT_NE(state.note, SourceNote::captureFailed);

    // The grab ends with this client, also when the test fails.
    X11ColourWindow other(xvfb.display(), 0, 0, 16, 16);
    other.grabServer();
    const auto code = paired.host().stop(15s);
    other.ungrabServer();
    EXPECT_EQ(code, 0) << "the host did not end within 15 s of SIGTERM while the server was grabbed";
}

}  // namespace
}  // namespace orvo::test
