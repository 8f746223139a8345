// The injector's translation, read off a recording sink: where positions land, wheel clicks
// and their remainder, keys with the modifiers they need, text as keysyms, media keys,
// releasing and bringing the pointer home.
#include "hostkit/input/input_injector_desktop.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "common/log/log_capture.h"
#include "hostkit/input/key_map.h"
#include "platform/memory/memory_input_sink.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

// Feeds events to an injector whose sink writes each call as a line of text into log_, and
// compares those lines. The injector works on a serial queue in the background, so the helpers
// wait for the queue before they read the log.
class InputInjectorTest : public ::testing::Test {
protected:
    static InputInjectorSettings settings() {
        // Small round values keep the sums in the tests easy: 20 pixels make one wheel click, and
        // one scroll gives at most 10 clicks. The 20 ms delay keeps the wait for the keymap short.
        InputInjectorSettings s;
        s.pixelsPerClick = 20;
        s.maxClicksPerEvent = 10;
        s.keymapRestoreDelay = 20ms;
        return s;
    }

    // What the sink received for these events, after everything queued before has run.
    Texts replay(const std::vector<InputEvent>& events) {
        // Work left over from earlier calls has to finish before the log is cleared, or its lines
        // would show up in this result.
        settle();
        log_->clear();
        for (const InputEvent& e : events) injector_->handle(e);
        settle();
        return log_->texts();
    }
    // A text goes on through the queue piece by piece: drained until a pass adds nothing.
    void settle() {
        // One pass of the queue may type a piece and post the next one behind the marker, so a
        // single drain is not enough. The loop ends when a whole pass has added no line.
        std::size_t seen;
        do {
            seen = log_->texts().size();
            drain();
        } while (log_->texts().size() != seen);
    }
    void drain() {
        std::promise<void> done;
        // The queue runs its work in order, so once this marker has run, everything posted before
        // it has run too.
        asio::post(queue_, [&] { done.set_value(); });
        ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    }
    // The same steps as replay, for calls that are not events, such as releaseAll or
    // returnPointer.
    Texts after(const std::function<void()>& act) {
        settle();
        log_->clear();
        act();
        settle();
        return log_->texts();
    }

    // Declared first and so destroyed last: the queue runs on this pool's threads, and the
    // injector and the sink go before it.
    WorkerPool pool_{2};
    std::shared_ptr<CallLog> log_ = std::make_shared<CallLog>();
    std::shared_ptr<platform::MemoryInputSink> sink_ = std::make_shared<platform::MemoryInputSink>(log_);
    SerialQueue queue_ = makeSerialQueue(pool_.executor());
    std::shared_ptr<DesktopInputInjector> injector_ =
        std::make_shared<DesktopInputInjector>(queue_, sink_, settings());
};

// A position is a fraction of the area, held between 0 and 1, and the result stays half a point
// inside the right and bottom edges so that it still belongs to the area.
TEST_F(InputInjectorTest, MapsPositionsIntoTheAreaClampedAndHalfAPointInsideTheFarEdges) {
    struct Case {
        Rect area;
        double x, y;
        std::string expected;
    };
    const Rect area = Rect::make(100, 200, 800, 600);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // In the area at 100,200 with size 800x600, position 1,1 would be 900,800 and is held at
    // 899.5,799.5, while 0.5,0.25 gives 100 + 400 and 200 + 150. NaN counts as 0. An empty area
    // has its far edge at 0 - 0.5, hence -0.5.
    const Case cases[] = {
        {area, 1, 1, "sink.move 899.5,799.5"},
        {area, 0, 0, "sink.move 100,200"},
        {area, 0.5, 0.25, "sink.move 500,350"},
        {area, -0.3, 1.7, "sink.move 100,799.5"},
        {area, nan, 0.5, "sink.move 100,500"},
        {Rect::make(-1280, 0, 1280, 1024), 0, 0.5, "sink.move -1280,512"},
        // An empty area maps every point to its corner, by the same rule.
        {Rect::make(0, 0, 0, 0), 0.7, 0.2, "sink.move -0.5,-0.5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.area) + " " + std::to_string(c.x) + "," + std::to_string(c.y));
        injector_->setArea(c.area);
        EXPECT_EQ(replay({InputEvent::pointerMove(c.x, c.y)}), Texts{c.expected});
    }
}

TEST_F(InputInjectorTest, PressesButtonsWhereThePointerGoes) {
    injector_->setArea(Rect::make(0, 0, 100, 100));
    // Each button event moves the pointer first and then presses or releases, so it makes two
    // calls to the sink. Left, middle and right are the X buttons 1, 2 and 3.
    EXPECT_EQ(replay({InputEvent::pointerButton(PointerButton::left, true, 0.1, 0.2),
                      InputEvent::pointerMove(0.5, 0.5),
                      InputEvent::pointerButton(PointerButton::left, false, 0.6, 0.6),
                      InputEvent::pointerButton(PointerButton::middle, true, 0, 0),
                      InputEvent::pointerButton(PointerButton::right, true, 0, 0)}),
              (Texts{"sink.move 10,20", "sink.button 1 down", "sink.move 50,50", "sink.move 60,60", "sink.button 1 up",
                     "sink.move 0,0", "sink.button 2 down", "sink.move 0,0", "sink.button 3 down"}));
}

TEST_F(InputInjectorTest, DropsWhatHasNowhereToLandUntilAnAreaIsSet) {
    // Without an area a position has no meaning, and a press at a wrong place would do harm, so
    // these events are dropped and not kept for later.
    EXPECT_EQ(replay({InputEvent::pointerMove(0.5, 0.5), InputEvent::pointerButton(PointerButton::left, true, 0.5, 0.5),
                      InputEvent::scroll(0, 100, ScrollPhase::changed, ScrollPhase::none, 0.5, 0.5)}),
              Texts{});
    // A release still goes out, where the pointer is.
    EXPECT_EQ(replay({InputEvent::pointerButton(PointerButton::right, false, 0.5, 0.5)}), Texts{"sink.button 3 up"});
    // Keys and text need no area.
    EXPECT_EQ(replay({InputEvent::key(4, true, {})}), Texts{"sink.key 30 down"});
    // From here on positions land again, and none of the dropped events comes back: only the new
    // move is in the log.
    injector_->setArea(Rect::make(0, 0, 10, 10));
    EXPECT_EQ(replay({InputEvent::pointerMove(1, 1)}), Texts{"sink.move 9.5,9.5"});
}

// Scrolled pixels add up separately for each axis, and each full 20 becomes one wheel click while
// the rest waits for the next event. Since the rest carries over, the order of the checks below
// matters.
TEST_F(InputInjectorTest, TurnsScrolledPixelsIntoWheelClicksKeepingTheRest) {
    injector_->setArea(Rect::make(0, 0, 100, 100));
    const auto scroll = [](double dx, double dy, ScrollPhase phase = ScrollPhase::changed,
                           ScrollPhase momentum = ScrollPhase::none) {
        return InputEvent::scroll(dx, dy, phase, momentum, 0, 0);
    };
    // X has no wheel events in its core protocol and uses buttons instead: 4 and 5 for up and
    // down, 6 and 7 for left and right. A click is a press followed by a release.
    const Texts up = {"sink.button 4 down", "sink.button 4 up"};
    const Texts down = {"sink.button 5 down", "sink.button 5 up"};
    const Texts left = {"sink.button 6 down", "sink.button 6 up"};
    const Texts right = {"sink.button 7 down", "sink.button 7 up"};
    // Checks the move that comes before each scroll and takes it off, so that only the clicks are
    // compared.
    const auto clicks = [this](InputEvent e) {
        Texts t = replay({std::move(e)});
        EXPECT_EQ(t.at(0), "sink.move 0,0");  // the pointer is where the scroll is
        return Texts(t.begin() + 1, t.end());
    };
    // 8 + 8 + 8 pixels: one click on the third, 4 left over.
    EXPECT_EQ(clicks(scroll(0, 8)), Texts{});
    EXPECT_EQ(clicks(scroll(0, 8)), Texts{});
    EXPECT_EQ(clicks(scroll(0, 8)), up);
    EXPECT_EQ(clicks(scroll(0, 16)), up);  // 4 + 16
    // The rest is 0 after the line before. -40 gives two clicks down; -30 gives one click right
    // and leaves -10. The vertical clicks go out before the horizontal ones.
    EXPECT_EQ(clicks(scroll(-30, -40)), (Texts{down[0], down[1], down[0], down[1], right[0], right[1]}));
    // -10 + 50 = 40, which is two clicks left and no rest. Without the kept -10 the rest would be
    // 10.
    EXPECT_EQ(clicks(scroll(50, 0)), (Texts{left[0], left[1], left[0], left[1]}));  // -10 + 50

    // The end of a gesture or of its momentum posts its whole clicks and forgets the rest.
    for (auto [phase, momentum] : {std::pair{ScrollPhase::ended, ScrollPhase::none},
                                   std::pair{ScrollPhase::cancelled, ScrollPhase::none},
                                   std::pair{ScrollPhase::none, ScrollPhase::ended}}) {
        SCOPED_TRACE(static_cast<int>(phase) * 10 + static_cast<int>(momentum));
        // 15 pixels are short of one click and wait as the rest.
        EXPECT_EQ(clicks(scroll(0, 15)), Texts{});
        // 15 + 10 = 25 makes one click, and the 5 left over are forgotten because the gesture or
        // its momentum has ended.
        EXPECT_EQ(clicks(scroll(0, 10, phase, momentum)), up);  // 25
        // Had the 5 been kept, 5 + 15 = 20 would click here.
        EXPECT_EQ(clicks(scroll(0, 15)), Texts{});               // not 20
        // 15 - 15 = 0 gives no click and ends the gesture, so the next round starts without a
        // rest.
        EXPECT_EQ(clicks(scroll(0, -15, phase, momentum)), Texts{});
    }
}

TEST_F(InputInjectorTest, CapsTheClicksOfOneScrollAndSaturatesEndlessDeltas) {
    injector_->setArea(Rect::make(0, 0, 100, 100));
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double dy;
        int clicks;  // > 0 up, < 0 down
    };
    // The cases share one injector, so order matters. 1e9 + 5 is far more than ten clicks, and the
    // clicks beyond the cap must be dropped: if they were kept, the 5 that follows would give
    // more. Infinite values are capped in the same way, NaN adds nothing, and 19 is one pixel
    // short of a click.
    const Case cases[] = {{1e9 + 5, 10}, {5, 0}, {-1e300, -10}, {inf, 10}, {-inf, -10},
                          {std::numeric_limits<double>::quiet_NaN(), 0}, {19, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dy);
        // The pointer still moves to the scroll's position when no click comes of it.
        Texts expected = {"sink.move 0,0"};
        for (int i = 0; i < std::abs(c.clicks); ++i) {
            expected.push_back(c.clicks > 0 ? "sink.button 4 down" : "sink.button 5 down");
            expected.push_back(c.clicks > 0 ? "sink.button 4 up" : "sink.button 5 up");
        }
        EXPECT_EQ(replay({InputEvent::scroll(0, c.dy, ScrollPhase::changed, ScrollPhase::none, 0, 0)}), expected);
    }
}

// Every usage against the kernel's own key names; every other usage has no key.
TEST(KeyMapTest, GivesEachUsageItsLinuxKeyAndNothingToTheRest) {
    // Two usages may share a key: 49 and 50 both give KEY_BACKSLASH, so the table cannot be turned
    // round without losing one.
    const std::map<std::uint16_t, std::uint16_t> expected = {
        {4, KEY_A},    {5, KEY_B},      {6, KEY_C},        {7, KEY_D},          {8, KEY_E},         {9, KEY_F},
        {10, KEY_G},   {11, KEY_H},     {12, KEY_I},       {13, KEY_J},         {14, KEY_K},        {15, KEY_L},
        {16, KEY_M},   {17, KEY_N},     {18, KEY_O},       {19, KEY_P},         {20, KEY_Q},        {21, KEY_R},
        {22, KEY_S},   {23, KEY_T},     {24, KEY_U},       {25, KEY_V},         {26, KEY_W},        {27, KEY_X},
        {28, KEY_Y},   {29, KEY_Z},     {30, KEY_1},       {31, KEY_2},         {32, KEY_3},        {33, KEY_4},
        {34, KEY_5},   {35, KEY_6},     {36, KEY_7},       {37, KEY_8},         {38, KEY_9},        {39, KEY_0},
        {40, KEY_ENTER}, {41, KEY_ESC}, {42, KEY_BACKSPACE}, {43, KEY_TAB},      {44, KEY_SPACE},    {45, KEY_MINUS},
        {46, KEY_EQUAL}, {47, KEY_LEFTBRACE}, {48, KEY_RIGHTBRACE}, {49, KEY_BACKSLASH}, {50, KEY_BACKSLASH},
        {51, KEY_SEMICOLON}, {52, KEY_APOSTROPHE}, {53, KEY_GRAVE}, {54, KEY_COMMA}, {55, KEY_DOT}, {56, KEY_SLASH},
        {57, KEY_CAPSLOCK}, {58, KEY_F1}, {59, KEY_F2},    {60, KEY_F3},        {61, KEY_F4},       {62, KEY_F5},
        {63, KEY_F6},  {64, KEY_F7},    {65, KEY_F8},      {66, KEY_F9},        {67, KEY_F10},      {68, KEY_F11},
        {69, KEY_F12}, {73, KEY_INSERT}, {74, KEY_HOME},   {75, KEY_PAGEUP},    {76, KEY_DELETE},   {77, KEY_END},
        {78, KEY_PAGEDOWN}, {79, KEY_RIGHT}, {80, KEY_LEFT}, {81, KEY_DOWN},    {82, KEY_UP},       {83, KEY_NUMLOCK},
        {84, KEY_KPSLASH}, {85, KEY_KPASTERISK}, {86, KEY_KPMINUS}, {87, KEY_KPPLUS}, {88, KEY_KPENTER},
        {89, KEY_KP1}, {90, KEY_KP2},   {91, KEY_KP3},     {92, KEY_KP4},       {93, KEY_KP5},      {94, KEY_KP6},
        {95, KEY_KP7}, {96, KEY_KP8},   {97, KEY_KP9},     {98, KEY_KP0},       {99, KEY_KPDOT},    {100, KEY_102ND},
        {103, KEY_KPEQUAL}, {104, KEY_F13}, {105, KEY_F14}, {106, KEY_F15},     {107, KEY_F16},     {108, KEY_F17},
        {109, KEY_F18}, {110, KEY_F19}, {111, KEY_F20},    {127, KEY_MUTE},     {128, KEY_VOLUMEUP}, {129, KEY_VOLUMEDOWN},
        {135, KEY_RO}, {137, KEY_YEN},  {144, KEY_HANGEUL}, {145, KEY_HANJA},   {224, KEY_LEFTCTRL}, {225, KEY_LEFTSHIFT},
        {226, KEY_LEFTALT}, {227, KEY_LEFTMETA}, {228, KEY_RIGHTCTRL}, {229, KEY_RIGHTSHIFT}, {230, KEY_RIGHTALT},
        {231, KEY_RIGHTMETA},
    };
    // A std::map silently keeps only the first of two equal keys, so the count catches a usage
    // entered twice by mistake.
    EXPECT_EQ(expected.size(), 118u);
    // The counter is wider than a usage on purpose: 16 bits would wrap from 0xFFFF to 0, and the
    // loop would never end.
    for (std::uint32_t usage = 0; usage <= 0xFFFF; ++usage) {
        const auto found = expected.find(static_cast<std::uint16_t>(usage));
        const std::optional<std::uint16_t> got = KeyMap::code(static_cast<std::uint16_t>(usage));
        // An empty optional is unequal to any code, so this catches a usage that lost its key as
        // well as one that has the wrong key or should have none.
        if (found == expected.end() ? got.has_value() : got != found->second) ADD_FAILURE() << "usage " << usage;
    }
}

// A press brings the modifiers it names: those not yet held go down before the key and come up
// right after it, in reverse order. The key itself stays down until its own release.
TEST_F(InputInjectorTest, PressesTheModifiersAKeyNeedsAroundIt) {
    struct Case {
        std::string name;
        std::vector<InputEvent> events;
        Texts expected;
    };
    // The order is fixed by the injector and not by the caller: shift is named first, yet control
    // (29) goes down before shift (42). When the right shift (54) is held already, B needs no left
    // shift, so only 48 is sent.
    const Case cases[] = {
        {"plain", {InputEvent::key(4, true, {}), InputEvent::key(4, false, {})}, {"sink.key 30 down", "sink.key 30 up"}},
        {"control and shift, in their order",
         {InputEvent::key(4, true, {KeyModifiers::shift, KeyModifiers::control})},
         {"sink.key 29 down", "sink.key 42 down", "sink.key 30 down", "sink.key 42 up", "sink.key 29 up"}},
        {"option is Alt, command is Super",
         {InputEvent::key(40, true, {KeyModifiers::command, KeyModifiers::option})},
         {"sink.key 56 down", "sink.key 125 down", "sink.key 28 down", "sink.key 125 up", "sink.key 56 up"}},
        {"a release needs no modifiers", {InputEvent::key(4, false, KeyModifiers::control)}, {"sink.key 30 up"}},
        {"a modifier held already is not pressed again",
         {InputEvent::key(229, true, KeyModifiers::shift), InputEvent::key(5, true, KeyModifiers::shift),
          InputEvent::key(229, false, {})},
         {"sink.key 54 down", "sink.key 48 down", "sink.key 54 up"}},
        {"caps lock and function press nothing", {InputEvent::key(79, true, KeyModifiers(48))}, {"sink.key 106 down"}},
        {"the caps lock key is a key", {InputEvent::key(57, true, {}), InputEvent::key(57, false, {})},
         {"sink.key 58 down", "sink.key 58 up"}},
        {"usages without a key", {InputEvent::key(70, true, {}), InputEvent::key(112, true, {}),
                                  InputEvent::key(0, true, {}), InputEvent::key(232, true, {})}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(replay(c.events), c.expected);
        // Several cases leave a key down. Letting it go here keeps it out of the next case, and
        // replay clears the lines this makes before it records.
        injector_->releaseAll();
    }
}

TEST_F(InputInjectorTest, ReplaysTheDictationShortcutWithItsOwnModifierKeys) {
    // The modifiers appear as key events of their own around the space key (57), not as flags on
    // it. Each is therefore pressed once, and they are let go in reverse order.
    const KeyShortcut shortcut{44, {KeyModifiers::control, KeyModifiers::command}};
    EXPECT_EQ(replay(shortcut.events()), (Texts{"sink.key 29 down", "sink.key 125 down", "sink.key 57 down",
                                                "sink.key 57 up", "sink.key 125 up", "sink.key 29 up"}));
}

TEST_F(InputInjectorTest, TypesTextAsKeysyms) {
    struct Case {
        std::string text;
        Texts expected;
    };
    // A carriage return and line feed pair is one Return, 0xff0d, and either of them alone is one
    // as well, so "\r\r\n" gives two. Characters up to U+00FF keep their code, and from U+0100 on
    // 0x1000000 is added: U+6F22 becomes 0x1006f22.
    const Case cases[] = {
        {"a\r\nb", {"sink.type 0x61 0xff0d 0x62"}},
        {"a\rb\n", {"sink.type 0x61 0xff0d 0x62 0xff0d"}},
        {"\r\r\n", {"sink.type 0xff0d 0xff0d"}},
        {"é漢😀", {"sink.type 0xe9 0x1006f22 0x101f600"}},
        {"A ~\u00a0\u00ff\u0100", {"sink.type 0x41 0x20 0x7e 0xa0 0xff 0x1000100"}},
        {"\b\t\x1b\x7f", {"sink.type 0xff08 0xff09 0xff1b 0xffff"}},
        // Other control characters and broken UTF-8 are dropped.
        {"x\x01\x1f\u0085\xff\xc3(\xed\xa0\x80\xf0\x9f\x98y", {"sink.type 0x78 0x28 0x79"}},
        {"\x01", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // When nothing typeable is left, the sink is not called at all, not even with an empty
        // list.
        EXPECT_EQ(replay({InputEvent::text(c.text)}), c.expected);
    }
}

// A long text reaches the sink in several calls, so that other work on the queue gets a turn in
// between. Together the pieces must give each character once.
TEST_F(InputInjectorTest, TypesALongTextInPieces) {
    const Texts typed = replay({InputEvent::text(std::string(600, 'q'))});
    ASSERT_EQ(typed.size(), 3u);
    std::string all;
    for (const std::string& t : typed) all += t.substr(std::string("sink.type").size());
    // Cutting off the call's name leaves a space and a value for each character, so the pieces can
    // simply be joined and compared with one long string.
    std::string expected;
    for (int i = 0; i < 600; ++i) expected += " 0x71";
    EXPECT_EQ(all, expected);
}

// One text types its first maxTextCharacters characters (whatever their length in UTF-8)
// and says what it dropped.
TEST_F(InputInjectorTest, CutsALongTextAndSaysSo) {
    // Taken from the default settings, which the fixture's settings leave alone, so the test
    // follows the limit if it changes.
    const std::size_t limit = InputInjectorSettings{}.maxTextCharacters;
    const auto repeat = [](const std::string& c, std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += c;
        return s;
    };
    struct Case {
        std::string name;
        std::string text;
        std::size_t typed;
        bool cut;
    };
    // The same character limit holds for one, three and four bytes each; a limit in bytes would
    // cut the CJK text at a third. In the last case the letters fill all but one place, so one of
    // the two CJK characters is typed and the other dropped.
    const Case cases[] = {
        {"letters at the limit", repeat("q", limit), limit, false},
        {"one letter more", repeat("q", limit + 1), limit, true},
        {"20,000 letters", repeat("q", 20000), limit, true},
        {"three-byte characters at the limit", repeat("漢", limit), limit, false},
        {"5,000 three-byte characters", repeat("漢", 5000), limit, true},
        {"four-byte characters", repeat("😀", limit + 7), limit, true},
        {"letters then CJK across the limit", repeat("q", limit - 1) + "漢字", limit, true},
    };
    InputInjectorSettings s = settings();
    auto injector = std::make_shared<DesktopInputInjector>(queue_, sink_, s);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so that a message from the case before cannot count for
        // this one.
        LogCapture log;
        settle();
        log_->clear();
        injector->handle(InputEvent::text(c.text));
        settle();
        // Each value in the sink's line has one space before it and the name has none, so the
        // number of spaces is the number of characters typed.
        std::size_t keysyms = 0;
        for (const std::string& t : log_->texts())
            if (t.starts_with("sink.type")) keysyms += std::count(t.begin(), t.end(), ' ');
        EXPECT_EQ(keysyms, c.typed);
        bool said = false;
        for (const LogLine& line : log.lines())
            said = said || line.text.find("was cut to its first " + std::to_string(limit)) != std::string::npos;
        // Checked both ways: a text that fits exactly must not be reported as cut.
        EXPECT_EQ(said, c.cut);
    }
}

// Holds the queue while it lives, so that everything posted meanwhile is queued before any
// of it runs.
class HeldQueue {
public:
    explicit HeldQueue(SerialQueue& queue) {
        // The lambda owns its share of the future, so it may still be waking up after this object
        // is gone. A shared future is used because it can be copied along with the handler.
        asio::post(queue, [future = released_.get_future().share()] { future.wait(); });
    }
    // Lets the queue go on. What was posted in the meantime then runs in the order it was posted.
    ~HeldQueue() { released_.set_value(); }

private:
    std::promise<void> released_;
};

// A sink short of spare keys types part of a text and asks for the rest later: the rest
// comes through the queue, the events behind it wait their turn (up to a bound), and
// releasing ends the text where it stands.
TEST_F(InputInjectorTest, TypesATextOnAsTheSinkAllowsAndStopsWhenReleased) {
    const std::string text(100, 'q');
    const auto typeCalls = [](const Texts& t) {
        return std::count_if(t.begin(), t.end(), [](const std::string& s) { return s.starts_with("sink.type"); });
    };
    // Without a wait the rest can follow on the queue at once; with 5 ms it has to come back by a
    // timer. The result must be the same.
    for (const auto wait : {0ms, 5ms}) {
        SCOPED_TRACE(wait.count());
        // The sink takes at most 19 characters in one call, so 100 characters need five full calls
        // and a sixth for the last 5.
        sink_->setTypeLimit(19, wait);
        // Order: the key goes out after the whole text, in six calls of the sink.
        settle();
        log_->clear();
        for (InputEvent e : {InputEvent::text(text), InputEvent::key(5, true, {}), InputEvent::key(5, false, {})})
            injector_->handle(std::move(e));
        // Waits for the last expected line, because settle would stop too early: during the 5 ms a
        // pass of the queue adds nothing although the text is not finished.
        ASSERT_TRUE(log_->waitFor("sink.key 48 up", 10s));
        const Texts t = log_->texts();
        EXPECT_EQ(typeCalls(t), 6);
        // Six pieces, then the key's press and release. The last two lines being the key proves
        // that it did not slip in between the pieces.
        ASSERT_EQ(t.size(), 8u);
        EXPECT_EQ((Texts{t[6], t[7]}), (Texts{"sink.key 48 down", "sink.key 48 up"}));
    }

    // Released during the text: one piece typed, the held key let go, nothing more.
    sink_->setTypeLimit(19, 0ms);
    const Texts released = after([&] {
        // Everything is queued before the text begins, so releaseAll comes right after its first
        // piece on every run. The hold ends with the lambda, before after() waits for the queue.
        const HeldQueue held(queue_);
        injector_->handle(InputEvent::key(4, true, {}));
        injector_->handle(InputEvent::text(std::string(4000, 'q')));
        injector_->handle(InputEvent::key(6, true, {}));
        injector_->releaseAll();
    });
    ASSERT_EQ(released.size(), 3u);
    EXPECT_EQ(released[0], "sink.key 30 down");
    // Only the first piece of the 4000 letters went out.
    EXPECT_EQ(std::count(released[1].begin(), released[1].end(), ' '), 19);
    // The key held before the text (30) is let go. The one pressed behind the text was still
    // waiting and is dropped, so it appears neither down nor up.
    EXPECT_EQ(released[2], "sink.key 30 up");

    // At most maxWaitingEvents wait behind a text; the rest is dropped.
    InputInjectorSettings s = settings();
    s.maxWaitingEvents = 3;
    auto bounded = std::make_shared<DesktopInputInjector>(queue_, sink_, s);
    // One character per call turns "abcd" into four pieces, which keeps the text unfinished while
    // the keys arrive.
    sink_->setTypeLimit(1, 0ms);
    const Texts waited = after([&] {
        const HeldQueue held(queue_);
        bounded->handle(InputEvent::text("abcd"));
        // Five presses against a bound of three: usages 4, 5 and 6 wait and go out as 30, 48 and
        // 46, while 7 and 8 find no place.
        for (std::uint16_t usage : {4, 5, 6, 7, 8}) bounded->handle(InputEvent::key(usage, true, {}));
    });
    EXPECT_EQ(waited, (Texts{"sink.type 0x61", "sink.type 0x62", "sink.type 0x63", "sink.type 0x64", "sink.key 30 down",
                             "sink.key 48 down", "sink.key 46 down"}));
    // This injector keeps its own record of held keys, so it has to release them itself; the
    // fixture's injector knows nothing of them.
    bounded->releaseAll();
    settle();
}

// Media keys go through the sink's typing call with one keysym and not through a key code, so
// there is no separate release to follow.
TEST_F(InputInjectorTest, PressesEachMediaKeyAsItsKeysym) {
    const std::pair<MediaKey, std::string> cases[] = {
        {MediaKey::playPause, "0x1008ff14"},    {MediaKey::next, "0x1008ff17"},       {MediaKey::previous, "0x1008ff16"},
        {MediaKey::volumeUp, "0x1008ff13"},     {MediaKey::volumeDown, "0x1008ff11"}, {MediaKey::mute, "0x1008ff12"},
        {MediaKey::brightnessUp, "0x1008ff02"}, {MediaKey::brightnessDown, "0x1008ff03"},
    };
    for (const auto& [key, keysym] : cases) {
        SCOPED_TRACE(keysym);
        EXPECT_EQ(replay({InputEvent::media(key)}), Texts{"sink.type " + keysym});
    }
}

TEST_F(InputInjectorTest, EmptiesRemappedKeysOnceTheTypingHasPaused) {
    // Makes the sink say that typing took a spare key, which is what gives the injector a reason
    // to restore the keymap later.
    sink_->setTypeUsesSpare(true);
    injector_->handle(InputEvent::text("漢"));
    injector_->handle(InputEvent::media(MediaKey::mute));
    // The restore comes from a timer and not from the queue, so draining alone would not wait for
    // it.
    ASSERT_TRUE(log_->waitFor("sink.restoreKeymap", 10s));
    drain();
    // One restore for two typings: the second begins before the pause is over and puts it off.
    // Restoring between them could change the keymap while its key is still being read.
    EXPECT_EQ(log_->texts(), (Texts{"sink.type 0x1006f22", "sink.type 0x1008ff12", "sink.restoreKeymap"}));
}

TEST_F(InputInjectorTest, ReleasesEveryButtonAndKeyStillHeld) {
    injector_->setArea(Rect::make(0, 0, 100, 100));
    // Leaves two buttons, left shift (42), A (30) and caps lock (58) down. The A needs no shift of
    // its own, since shift is already held, and the up arrow is released again, so it must not be
    // in the list below.
    replay({InputEvent::pointerButton(PointerButton::left, true, 0.5, 0.5),
            InputEvent::pointerButton(PointerButton::right, true, 0.2, 0.2), InputEvent::key(225, true, {}),
            InputEvent::key(4, true, KeyModifiers::shift), InputEvent::key(57, true, {}),
            InputEvent::key(82, true, {}), InputEvent::key(82, false, {})});
    // Buttons where the pointer is, then the keys, the modifiers last.
    EXPECT_EQ(after([&] { injector_->releaseAll(); }),
              (Texts{"sink.button 1 up", "sink.button 3 up", "sink.key 30 up", "sink.key 58 up", "sink.key 42 up"}));
    // The first call has cleared the record of what is held, so a second one sends nothing.
    EXPECT_EQ(after([&] { injector_->releaseAll(); }), Texts{});
}

TEST_F(InputInjectorTest, BringsThePointerHomeOnlyFromOffThePhysicalDisplays) {
    // The second display lies to the left of the first, so negative positions can be on a display
    // too.
    const std::vector<Rect> physical = {Rect::make(0, 0, 1280, 800), Rect::make(-1024, 0, 1024, 768)};
    const Rect home = Rect::make(0, 0, 1280, 800);
    struct Case {
        std::optional<platform::DesktopPoint> at;
        Texts expected;
    };
    // A display's far edge is outside it: x = 1280 is past the first display, which ends just
    // before it. The pointer then goes to the centre of home, 1280 / 2 and 800 / 2. On any display
    // it stays where it is.
    const Case cases[] = {
        {platform::DesktopPoint{100, 100}, {"sink.pointerPosition"}},
        {platform::DesktopPoint{-1000, 700}, {"sink.pointerPosition"}},
        {platform::DesktopPoint{1280, 10}, {"sink.pointerPosition", "sink.move 640,400"}},
        {platform::DesktopPoint{3000, 900}, {"sink.pointerPosition", "sink.move 640,400"}},
        {std::nullopt, {"sink.pointerPosition"}},  // read as the main display's corner
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at ? std::to_string(c.at->x) : "unknown");
        sink_->setPointerPosition(c.at);
        // The position is read from the sink for each call, since the pointer may have been moved
        // by something other than the injector.
        EXPECT_EQ(after([&] { injector_->returnPointer(physical, home); }), c.expected);
    }
}

TEST_F(InputInjectorTest, RunsQueuedWorkAfterItsOwnerLetsItGo) {
    injector_->setArea(Rect::make(0, 0, 10, 10));
    std::promise<void> release;
    // Keeps the queue busy so that the move and the release are still waiting when the fixture
    // lets go of the injector.
    asio::post(queue_, [f = release.get_future().share()] { f.wait(); });
    injector_->handle(InputEvent::pointerMove(0, 0));
    injector_->releaseAll();
    std::weak_ptr<DesktopInputInjector> weak = injector_;
    injector_.reset();
    // The queued work holds the injector itself; without that it would run on an object that no
    // longer exists.
    EXPECT_FALSE(weak.expired());
    release.set_value();
    drain();
    // Nothing was held, so releaseAll adds no line, and the move made before the owner left is
    // still carried out.
    EXPECT_EQ(log_->texts(), Texts{"sink.move 0,0"});
    // Once the queued work is done nothing holds the injector any more: it must not keep itself
    // alive.
    EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace orvo
