// The caret through the host program: a GTK entry with the focus on the streamed display,
// under openbox with an accessibility bus, and the tablet's requestCaret answered with a
// rectangle inside the streamed area.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "protocol/secure/identity.h"
#include "support/window_manager_fixture.h"
#include "support/paired_host.h"
#include "support/paths.h"
#include "support/session_bus_fixture.h"
#include "support/tablet_peer.h"
#include "support/xvfb_fixture.h"

namespace orvo::test {
namespace {

using namespace std::chrono_literals;
using C = Control::Case;

TEST(HostCaretProgram, AnswersWhereTheFocusedEntrysCaretIs) {
    const TempDir dir("host-caret-program");
    XvfbServer xvfb("1280x800x24");
    WindowManager openbox(xvfb);
    SessionBus bus(xvfb.display());
    auto options = bus.clientOptions();
    options.discardErrors = true;
    SpawnedProcess entry({"yad", "--entry", "--title=caret program", "--width=400"}, options);
    auto activate = bus.clientOptions();
    activate.captureOutput = true;
    runProgram({"xdotool", "search", "--sync", "--onlyvisible", "--name", "caret program", "windowactivate", "--sync"},
               activate, 20s);
    ASSERT_EQ(xvfb.run({"xdotool", "type", "--delay", "20", "hello"}).exitCode, 0);

    PairedHost paired(xvfb, dir, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    TabletPeer tablet(Identity::loadOrCreate(FileIdentityStore(paired.tabletKey)));
    tablet.connect(paired.endpoint());
    tablet.send(Control::hello(TabletPeer::hello({}, "Orvo Tablet")));
    const Welcome welcome = *tablet.expect(C::welcome).get<C::welcome>();
    ASSERT_FALSE(welcome.displays.empty());
    tablet.send(Control::setSource(Source::display(welcome.displays[0].id)));
    tablet.expect(C::sourceState);

    // The entry's accessibility may come up after the host asks: ask until it answers.
    std::optional<NormalizedRect> caret;
    for (auto deadline = std::chrono::steady_clock::now() + 30s; !caret && std::chrono::steady_clock::now() < deadline;) {
        tablet.send(Control::requestCaret());
        caret = *tablet.expect(C::caret, 20s).get<C::caret>();
        if (!caret) std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(caret) << "no caret rectangle";
    // The insertion point after "hello": a line without width.
    EXPECT_EQ(caret->width, 0);
    EXPECT_GT(caret->height, 0);
    EXPECT_GE(caret->x, 0);
    EXPECT_GE(caret->y, 0);
    EXPECT_LE(caret->x + caret->width, 1);
    EXPECT_LE(caret->y + caret->height, 1);
    tablet.close();
    EXPECT_EQ(paired.host().stop(5s), 0);
}

}  // namespace
}  // namespace orvo::test
