// The tablet's input replayed by the host program on its X display: orvo-tablet pairs, then
// the same tablet (its key from orvo-tablet's key file) chooses a display and types into a
// window there.
#include <gtest/gtest.h>

#include <filesystem>

#include "protocol/secure/identity.h"
#include "support/paired_host.h"
#include "support/paths.h"
#include "support/tablet_peer.h"
#include "support/x11_input_probe.h"
#include "support/xvfb_fixture.h"

namespace orvo::test {
namespace {

using namespace std::chrono_literals;
using C = Control::Case;

// Sends key and text events through a paired session and compares the keysyms that reach an X
// window, then checks that closing the connection releases held keys. Input is sent only after the
// chosen source has been confirmed. The constants are X11 keysyms, which for plain Latin
// characters equal the character code, so 0x61 is a.
constexpr std::uint32_t XK_a = 0x61, XK_H = 0x48, XK_i = 0x69, XK_exclam = 0x21, XK_Return = 0xff0d,
                        XK_Shift_L = 0xffe1;

TEST(HostInputProgram, TypesTheTabletsKeysAndTextIntoAWindow) {
    const TempDir dir("host-input-program");
    XvfbServer xvfb("1280x800x24");
    X11InputProbe window(xvfb.display(), 100, 100, 400, 300);
    window.focus();

    PairedHost paired(xvfb, dir);

    TabletPeer tablet(Identity::loadOrCreate(FileIdentityStore(paired.tabletKey)));
    tablet.connect(paired.endpoint());
    tablet.send(Control::hello(TabletPeer::hello({}, "Orvo Tablet")));
    const Welcome welcome = *tablet.expect(C::welcome).get<C::welcome>();
    ASSERT_FALSE(welcome.displays.empty());
    tablet.send(Control::setSource(Source::display(welcome.displays[0].id)));
    tablet.expect(C::sourceState);

    tablet.send(Message(InputEvent::key(4, true, {})));
    tablet.send(Message(InputEvent::key(4, false, {})));
    tablet.send(Message(InputEvent::text("Hi!\r\n")));
    std::vector<std::uint32_t> typed;
    EXPECT_TRUE(window.waitUntil(
        [&](X11InputProbe& w) {
            typed.clear();
            for (const auto& k : w.presses())
                if (k.keysym != XK_Shift_L) typed.push_back(k.keysym);
            return typed.size() >= 5;
        },
        20s));
    EXPECT_EQ(typed, (std::vector<std::uint32_t>{XK_a, XK_H, XK_i, XK_exclam, XK_Return}));

    // At the session's end nothing stays held.
    tablet.send(Message(InputEvent::key(225, true, {})));
    tablet.send(Message(InputEvent::key(5, true, KeyModifiers::shift)));
    EXPECT_TRUE(window.waitUntil([](X11InputProbe& w) { return w.keysDown().size() == 2; }, 20s));
    tablet.close();
    EXPECT_TRUE(window.waitUntil([](X11InputProbe& w) { return w.keysDown().empty(); }, 20s));
    EXPECT_EQ(paired.host().stop(5s), 0);
}

}  // namespace
}  // namespace orvo::test
