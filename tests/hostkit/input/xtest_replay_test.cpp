// The injector with the XTEST sink on a real X server, seen by real X clients: a window of
// our own that records what arrives, and a GTK entry.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <future>
#include <thread>

#include "hostkit/input/input_injector_desktop.h"
#include "hostkit/system/display_directory.h"
#include "platform/linux/x11_display_list.h"
#include "platform/linux/xtest_input_sink.h"
#include "support/spawned_process.h"
#include "support/x11_input_probe.h"
#include "support/xvfb_fixture.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using test::X11InputProbe;

// Drives DesktopInputInjector through the real XTEST sink and checks the outcome from the client
// side of an X server. The fixture's tests share one server, with a fresh connection, sink, probe
// window and injector for each test; events go in through the injector's serial queue and come
// back as what the probe recorded. Two steps of waiting are needed: draining the queue shows that
// the injector has run, and polling the probe shows that the server has acted. The last test uses
// a server of its own, with a window manager and a GTK entry in place of the probe as receiver.
constexpr std::uint32_t XK_a = 0x61, XK_A = 0x41, XK_Shift_L = 0xffe1, XK_Control_L = 0xffe3, XK_Alt_L = 0xffe9,
                        XK_Super_L = 0xffeb, XF86AudioPlay = 0x1008ff14;
// Applied to the recorded state before comparing, so that bits outside this set, such as pressed
// buttons or Num Lock on Mod2, don't matter. Lock is kept in, so a caps lock left on by an earlier
// test would show up as a mismatch.
constexpr std::uint16_t shownMasks =
    XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4 | XCB_MOD_MASK_LOCK;

// Root coordinates of the main monitor's corner: global points are counted from there.
constexpr int mainX = 1920, mainY = 0;

// The server outlives each test here, so keys, buttons and caps lock left on would carry over into
// the next one.
class XTestReplayTest : public test::XvfbSuite {
protected:
    static void SetUpTestSuite() {
        XvfbSuite::SetUpTestSuite();
        // The main monitor lies to the right of the other one, so the global origin differs from
        // the root origin and mixing the two up shows. The probe at root (2000, 100) is at global
        // (80, 100), and the left monitor has negative global x.
        xvfb().setMonitors({{"phys1", 0, 0, 1920, 1080, false}, {"phys0", mainX, mainY, 1280, 1024, true}});
    }

    void SetUp() override {
        x11_ = platform::X11Connection::open(xvfb().display());
        ASSERT_TRUE(x11_);
        displays_ = std::make_shared<platform::X11DisplayList>(x11_);
        sink_ = std::make_shared<platform::XTestInputSink>(x11_, displays_);
        probe_ = std::make_unique<X11InputProbe>(xvfb().display(), probeX, probeY, probeWidth, probeHeight);
        // Key events go to the window with the focus; without this the probe would record no
        // presses.
        probe_->focus();
        injector_ = std::make_shared<DesktopInputInjector>(queue_, sink_);
        // The probe window, in global points.
        injector_->setArea(Rect::make(probeX - mainX, probeY - mainY, probeWidth, probeHeight));
    }
    void TearDown() override {
        // Lets go of whatever the test left pressed, and waits for that to run while the injector
        // and its queue still exist.
        injector_->releaseAll();
        drain();
    }
    // Posts a marker behind the work already queued; as the queue runs in order, the marker's turn
    // means that work is done. It says nothing about what the probe has received, so checks on the
    // probe still have to wait.
    void drain() {
        std::promise<void> done;
        asio::post(queue_, [&] { done.set_value(); });
        ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    }
    void replay(const std::vector<InputEvent>& events) {
        for (const InputEvent& e : events) injector_->handle(e);
        drain();
    }

    // The server takes our events in its own time beside the probe's requests.
    bool pointerReaches(int x, int y) {
        const bool reached = probe_->waitUntil([&](X11InputProbe& p) { return p.pointer() == std::pair(x, y); });
        if (!reached) ADD_FAILURE() << "the pointer is at " << probe_->pointer().first << "," << probe_->pointer().second;
        return reached;
    }

    static constexpr int probeX = 2000, probeY = 100, probeWidth = 400, probeHeight = 300;
    // Declaration order matters from here on: the queue is built from the pool, and destruction
    // runs backwards, so the injector goes before the sink, queue and pool it uses.
    WorkerPool pool_{2};
    SerialQueue queue_ = makeSerialQueue(pool_.executor());
    std::shared_ptr<platform::X11Connection> x11_;
    std::shared_ptr<platform::X11DisplayList> displays_;
    std::shared_ptr<platform::XTestInputSink> sink_;
    std::unique_ptr<X11InputProbe> probe_;
    std::shared_ptr<DesktopInputInjector> injector_;
};

TEST_F(XTestReplayTest, KeysArriveAsTheKeymapNamesThemWithTheirModifiers) {
    struct Case {
        std::string name;
        std::vector<InputEvent> events;
        std::vector<std::pair<std::uint32_t, std::uint16_t>> presses;  // keysym, modifiers held
    };
    // Key numbers are USB HID usages: 4 is the A key, 225 the left shift. X reports the modifiers
    // as they were just before the event, so a modifier's own press shows 0. In the control,
    // option and command cases no modifier key is sent, yet its press is expected first; with
    // shift already held, no second shift press may appear.
    const Case cases[] = {
        {"usage 4", {InputEvent::key(4, true, {}), InputEvent::key(4, false, {})}, {{XK_a, 0}}},
        {"with shift held",
         {InputEvent::key(225, true, {}), InputEvent::key(4, true, KeyModifiers::shift),
          InputEvent::key(4, false, KeyModifiers::shift), InputEvent::key(225, false, {})},
         {{XK_Shift_L, 0}, {XK_A, XCB_MOD_MASK_SHIFT}}},
        {"control in the modifiers",
         {InputEvent::key(4, true, KeyModifiers::control), InputEvent::key(4, false, KeyModifiers::control)},
         {{XK_Control_L, 0}, {XK_a, XCB_MOD_MASK_CONTROL}}},
        {"option", {InputEvent::key(4, true, KeyModifiers::option)}, {{XK_Alt_L, 0}, {XK_a, XCB_MOD_MASK_1}}},
        {"command", {InputEvent::key(4, true, KeyModifiers::command)}, {{XK_Super_L, 0}, {XK_a, XCB_MOD_MASK_4}}},
        {"media key", {InputEvent::media(MediaKey::playPause)}, {{XF86AudioPlay, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        probe_->clear();
        replay(c.events);
        ASSERT_TRUE(probe_->waitUntil([&](const X11InputProbe& p) { return p.presses().size() >= c.presses.size(); }));
        std::vector<std::pair<std::uint32_t, std::uint16_t>> got;
        for (const auto& k : probe_->presses()) got.emplace_back(k.keysym, k.state & shownMasks);
        EXPECT_EQ(got, c.presses);
        // The option and command cases send no release, so without this the A key would still be
        // down when the next case presses it.
        injector_->releaseAll();
        drain();
    }
}

TEST_F(XTestReplayTest, PositionsLandInTheAreaUpToItsLastPixel) {
    // Positions are fractions of the area, and 1 means the last pixel, not one past it: 2000 + 400
    // - 1 = 2399. A value beyond 1 is clamped, so y = 2 gives 399. Each target differs from the
    // one before, so a move that did nothing can't pass.
    const std::pair<std::pair<double, double>, std::pair<int, int>> cases[] = {
        {{1, 1}, {probeX + probeWidth - 1, probeY + probeHeight - 1}},
        {{0, 0}, {probeX, probeY}},
        {{0.5, 2}, {probeX + probeWidth / 2, probeY + probeHeight - 1}},
    };
    for (const auto& [at, root] : cases) {
        SCOPED_TRACE(std::to_string(at.first) + "," + std::to_string(at.second));
        replay({InputEvent::pointerMove(at.first, at.second)});
        EXPECT_TRUE(pointerReaches(root.first, root.second));
    }
}

TEST_F(XTestReplayTest, ScrollsByWheelButtons) {
    struct Case {
        double dx, dy;
        std::uint8_t button;
    };
    // Two clicks each, at 20 pixels a click.
    for (const Case& c : {Case{0, 40, 4}, Case{0, -40, 5}, Case{40, 0, 6}, Case{-40, 0, 7}}) {
        SCOPED_TRACE(int(c.button));
        probe_->clear();
        replay({InputEvent::scroll(c.dx, c.dy, ScrollPhase::changed, ScrollPhase::none, 0.5, 0.5)});
        // Two clicks give four button events, a press and a release each.
        ASSERT_TRUE(probe_->waitUntil([](const X11InputProbe& p) { return p.buttons().size() >= 4; }));
        for (const auto& b : probe_->buttons()) {
            EXPECT_EQ(b.button, c.button);
            // The scroll carries its own position, 0.5 of the area each way, so the pointer must
            // be at root (2200, 250) before the first click.
            EXPECT_EQ(std::pair(int(b.rootX), int(b.rootY)), std::pair(probeX + probeWidth / 2, probeY + probeHeight / 2));
        }
    }
}

TEST_F(XTestReplayTest, ReleasingAllLeavesNothingDown) {
    replay({InputEvent::pointerButton(PointerButton::left, true, 0.5, 0.5), InputEvent::key(225, true, {}),
            InputEvent::key(4, true, KeyModifiers::shift), InputEvent::key(82, true, {}),
            InputEvent::key(57, true, {})});
    // Waits until everything is down first; otherwise the check after the release could pass
    // before any press had arrived. The shift modifier on key 4 adds no key to the four, as left
    // shift is already held.
    EXPECT_TRUE(probe_->waitUntil([](X11InputProbe& p) {
        return p.keysDown().size() == 4 && (p.pointerMask() & XCB_BUTTON_MASK_1) != 0;
    }));
    injector_->releaseAll();
    EXPECT_TRUE(probe_->waitUntil([](X11InputProbe& p) {
        // The lock bit is left out on purpose, since caps lock stays on after its key is released.
        return p.keysDown().empty() && (p.pointerMask() & (int(XCB_BUTTON_MASK_1) | int(XCB_MOD_MASK_SHIFT))) == 0;
    }));
    // On failure this prints the keycodes still down, which the wait above can't tell.
    EXPECT_EQ(probe_->keysDown(), std::vector<std::uint8_t>{});
    // Caps lock stays as the press left it; put it back.
    replay({InputEvent::key(57, true, {}), InputEvent::key(57, false, {})});
}

TEST_F(XTestReplayTest, BringsThePointerHomeOnlyFromOffThePhysicalDisplays) {
    const DisplayDirectory directory(displays_);
    std::vector<Rect> physical;
    for (const ScreenInfo& s : directory.screens()) physical.push_back(s.bounds);
    ASSERT_EQ(physical.size(), 2u);
    const Rect home = directory.mainScreen().value().bounds;
    // On the left monitor it stays; beyond both (where a stage would be) it goes home.
    probe_->warpPointer(100, 900);
    injector_->returnPointer(physical, home);
    drain();
    // Root (100, 900) is on the left monitor. There is no movement to wait for, so the position is
    // read once the queue has drained.
    EXPECT_EQ(probe_->pointer(), std::pair(100, 900));
    probe_->warpPointer(5000, 3000);
    injector_->returnPointer(physical, home);
    // The centre of the main monitor: 1920 + 1280 / 2 and 0 + 1024 / 2.
    EXPECT_TRUE(pointerReaches(mainX + 640, mainY + 512));
}

// A long text of characters without keys waits for spare keys between its batches without
// holding the sink: another session's key lands meanwhile. Once released, nothing more of
// the text is typed.
TEST_F(XTestReplayTest, ALongTextLetsAnotherSessionsKeyThroughAndStopsWhenReleased) {
    const std::vector<xcb_keysym_t> before = probe_->keymap();
    std::string text;
    // Builds 200 distinct characters as three-byte UTF-8; the first, 0x4e00, becomes e4 b8 80.
    for (char32_t c = 0x4e00; c < 0x4e00 + 200; ++c) {
        text += static_cast<char>(0xe0 | (c >> 12));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        text += static_cast<char>(0x80 | (c & 0x3f));
    }
    // X names a character without a keysym of its own as 0x1000000 plus its code point, so 0x4e00
    // arrives as 0x1004e00.
    const auto isTextKey = [](const X11InputProbe::Key& k) { return k.keysym >= 0x1004e00 && k.keysym < 0x1004e00 + 200; };
    // Counts the text presses recorded ahead of the first press of the given keysym; empty while
    // that key has not arrived, which is what the waits below poll for.
    const auto typedBefore = [&](std::uint32_t keysym) {
        std::size_t count = 0;
        for (const auto& k : probe_->presses()) {
            if (k.keysym == keysym) return std::optional(count);
            if (isTextKey(k)) ++count;
        }
        return std::optional<std::size_t>();
    };
    // The second injector has its own queue and shares just the sink, so only the sink could make
    // its key wait for the text.
    SerialQueue otherQueue = makeSerialQueue(pool_.executor());
    auto other = std::make_shared<DesktopInputInjector>(otherQueue, sink_);
    probe_->clear();
    injector_->handle(InputEvent::text(text));
    const auto anyTyped = [&](const X11InputProbe& p) {
        const auto presses = p.presses();
        return std::any_of(presses.begin(), presses.end(), isTextKey);
    };
    // The other key must be sent while the text is under way, so wait for its first character.
    ASSERT_TRUE(probe_->waitUntil(anyTyped, 20s));
    other->handle(InputEvent::key(4, true, {}));
    other->handle(InputEvent::key(4, false, {}));
    ASSERT_TRUE(probe_->waitUntil([&](X11InputProbe&) { return typedBefore(XK_a).has_value(); }, 20s));
    EXPECT_LT(*typedBefore(XK_a), 200u) << "the other session's key waited for the whole text";

    // The drain ensures that the release has run before the other session sends its B key. That
    // key then marks the point in the record after which no text press may follow.
    injector_->releaseAll();
    drain();
    constexpr std::uint32_t XK_b = 0x62;
    other->handle(InputEvent::key(5, true, {}));
    other->handle(InputEvent::key(5, false, {}));
    ASSERT_TRUE(probe_->waitUntil([&](X11InputProbe&) { return typedBefore(XK_b).has_value(); }, 20s));
    // The spare keys are emptied once the typing has paused; had it gone on, they would not be.
    EXPECT_TRUE(probe_->waitUntil([&](X11InputProbe& p) { return p.keymap() == before; }, 20s));
    const auto presses = probe_->presses();
    const auto marker = std::find_if(presses.begin(), presses.end(), [&](const auto& k) { return k.keysym == XK_b; });
    EXPECT_EQ(std::count_if(marker, presses.end(), isTextKey), 0) << "typing went on after the release";
    EXPECT_LT(std::count_if(presses.begin(), presses.end(), isTextKey), 200) << "the whole text was typed";
}

// A GTK entry under a window manager takes the text, characters without a key of their
// own included, with shift held and caps lock on; the keymap is as it was afterwards.
TEST(XTestReplayGtk, TypesIntoAGtkEntryAndLeavesTheKeymapAsItWas) {
    test::XvfbServer xvfb("1280x800x24");
    auto x11 = platform::X11Connection::open(xvfb.display());
    ASSERT_TRUE(x11);
    auto sink = std::make_shared<platform::XTestInputSink>(x11, std::make_shared<platform::X11DisplayList>(x11));
    // Serves here to read the keymap; the entry receives the typing.
    X11InputProbe probe(xvfb.display(), 0, 0, 1, 1);
    const std::vector<xcb_keysym_t> before = probe.keymap();

    test::SpawnOptions options = xvfb.clientOptions();
    options.discardErrors = true;
    // Polls until the property names a window. An id of 0x0 means there is none yet, so it is
    // refused along with a missing property.
    const auto waitForRootWindowProperty = [&](const std::string& name) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (true) {
            const std::string value = xvfb.run({"xprop", "-root", name}).output;
            if (value.find("# 0x") != std::string::npos && value.find("# 0x0\n") == std::string::npos) return true;
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << value;
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
    };
    // The entry is mapped once the window manager runs, so that it is managed and focused.
    test::SpawnedProcess openbox({"openbox", "--sm-disable"}, options);
    ASSERT_TRUE(waitForRootWindowProperty("_NET_SUPPORTING_WM_CHECK"));
    options.environment["NO_AT_BRIDGE"] = "1";
    options.captureOutput = true;
    test::SpawnedProcess entry({"yad", "--entry", "--title=input"}, options);
    ASSERT_TRUE(waitForRootWindowProperty("_NET_ACTIVE_WINDOW"));

    WorkerPool pool(2);
    auto injector = std::make_shared<DesktopInputInjector>(makeSerialQueue(pool.executor()), sink);
    // Caps lock is switched on and shift held around the first text, yet "ab" must come out in
    // lower case.
    injector->handle(InputEvent::key(57, true, {}));
    injector->handle(InputEvent::key(57, false, {}));
    injector->handle(InputEvent::key(225, true, {}));
    injector->handle(InputEvent::text("é漢😀ab"));
    injector->handle(InputEvent::key(225, false, {}));
    // More characters without a key than there are spare keys.
    const std::string many = "一二三四五六七八九十百千万上下左右中大小山川日月火水木金土天";
    // The newline presses Enter, which makes the entry print its text and exit; the read below
    // depends on it.
    injector->handle(InputEvent::text(many + "\n"));
    EXPECT_EQ(entry.readOutput(20s), "é漢😀ab" + many + "\n");
    EXPECT_EQ(entry.wait(10s), 0);
    EXPECT_TRUE(probe.waitUntil([&](X11InputProbe& p) { return p.keymap() == before; }, 10s));
    injector->handle(InputEvent::key(57, true, {}));
    injector->handle(InputEvent::key(57, false, {}));
}

}  // namespace
}  // namespace orvo
