// The caret of the focused element: the lookup's rules over scripted elements, and the
// real thing over AT-SPI with GTK windows under Xvfb and openbox.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "hostkit/input/accessibility_caret_locator.h"
#include "platform/linux/atspi_tree.h"
#include "support/window_manager_fixture.h"
#include "support/session_bus_fixture.h"
#include "support/spawned_process.h"
#include "support/test_child.h"
#include "support/xvfb_fixture.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using platform::TextRange;

// Answers from its public fields and notes each range it was asked for, so a test can check the
// questions and their order as well as the result. The list is mutable because boundsForRange is
// const.
class ScriptedElement : public platform::FocusedElement {
public:
    std::optional<TextRange> selection;
    // Keyed by location and length together: {5, 0} and {5, 1} are different questions, and a
    // range without an entry has no bounds.
    std::map<std::pair<std::int64_t, std::int64_t>, Rect> bounds;
    std::optional<Rect> ownFrame;
    mutable std::vector<TextRange> asked;

    std::optional<TextRange> selectedRange() const override { return selection; }
    std::optional<Rect> boundsForRange(TextRange r) const override {
        // Noted before the lookup, so that questions without an answer are listed too.
        asked.push_back(r);
        auto it = bounds.find({r.location, r.length});
        if (it == bounds.end()) return std::nullopt;
        return it->second;
    }
    std::optional<Rect> frame() const override { return ownFrame; }
};

// The locator asks for the selection's bounds first, then for one neighbouring character, and last
// for the element's frame. Bounds or frames without height are refused, and a frame may be at most
// 120 high. Each case gives the expected rectangle and the exact questions that lead to it.
TEST(CaretLocate, SelectionThenThePreviousCharacterThenALineHighFrame) {
    struct Case {
        const char* name;
        ScriptedElement element;
        std::optional<Rect> caret;
        std::vector<TextRange> asked;
    };
    auto field = [](std::optional<TextRange> selection, std::map<std::pair<std::int64_t, std::int64_t>, Rect> bounds,
                    std::optional<Rect> frame) {
        ScriptedElement e;
        e.selection = selection;
        e.bounds = std::move(bounds);
        e.ownFrame = frame;
        return e;
    };
    std::vector<Case> cases;
    cases.push_back({"the caret's own bounds", field(TextRange{5, 0}, {{{5, 0}, Rect::make(50, 10, 0, 17)}}, std::nullopt),
                     Rect::make(50, 10, 0, 17), {{5, 0}}});
    // The caret at 5 has bounds of height 0, so the character before it is asked for as {4, 1}.
    // Its whole box is the answer, not just its right edge.
    cases.push_back({"flat bounds ask for the character before",
                     field(TextRange{5, 0}, {{{5, 0}, Rect::make(50, 10, 0, 0)}, {{4, 1}, Rect::make(42, 10, 8, 17)}},
                           std::nullopt),
                     Rect::make(42, 10, 8, 17), {{5, 0}, {4, 1}}});
    // At location 0 there is no character before, so the fallback takes the one after, {0, 1}.
    // Asking for {-1, 1} would fail the comparison of questions.
    cases.push_back({"at the start the first character", field(TextRange{0, 0}, {{{0, 1}, Rect::make(2, 3, 7, 17)}}, std::nullopt),
                     Rect::make(2, 3, 7, 17), {{0, 0}, {0, 1}}});
    cases.push_back({"a selection's bounds", field(TextRange{2, 3}, {{{2, 3}, Rect::make(20, 10, 24, 17)}}, std::nullopt),
                     Rect::make(20, 10, 24, 17), {{2, 3}}});
    // {3, -2} is asked as {3, 0}: the location stays and only the length is raised to zero.
    cases.push_back({"a negative length counts as none",
                     field(TextRange{3, -2}, {{{3, 0}, Rect::make(30, 10, 0, 17)}}, std::nullopt),
                     Rect::make(30, 10, 0, 17), {{3, 0}}});
    // Without a selection no range is asked for at all, and the frame is used directly.
    cases.push_back({"no usable text: a button's frame", field(std::nullopt, {}, Rect::make(10, 10, 80, 24)),
                     Rect::make(10, 10, 80, 24), {}});
    // Both text questions stay unanswered here, and only then does the frame count.
    cases.push_back({"text without bounds: the field's frame", field(TextRange{0, 0}, {}, Rect::make(10, 10, 180, 34)),
                     Rect::make(10, 10, 180, 34), {{0, 0}, {0, 1}}});
    // The limit of 120 is inclusive. The next case, 800 high, is over it: a box that tall would
    // say nothing about where the caret is.
    cases.push_back({"a frame 120 high still counts", field(std::nullopt, {}, Rect::make(0, 0, 100, 120)),
                     Rect::make(0, 0, 100, 120), {}});
    cases.push_back({"a tall element gives nothing", field(std::nullopt, {}, Rect::make(0, 0, 400, 800)), std::nullopt, {}});
    cases.push_back({"a flat frame gives nothing", field(std::nullopt, {}, Rect::make(0, 0, 400, 0)), std::nullopt, {}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AccessibilityCaretLocator::locate(c.element), c.caret);
        EXPECT_EQ(c.element.asked, c.asked);
    }
}

// Answers with a scripted element, or none, or too late.
class ScriptedTree : public platform::AccessibilityTree {
public:
    std::optional<ScriptedElement> element;
    std::optional<Rect> withFocusedElement(std::function<std::optional<Rect>(const platform::FocusedElement*)> body,
                                           std::chrono::milliseconds) override {
        // Calls the body at once on the caller's thread and takes no notice of the timeout. A null
        // pointer tells the body that nothing has the focus.
        return body(element ? &*element : nullptr);
    }
};

TEST(CaretLocator, AnswersInGlobalPointsFromTheMainDisplaysOrigin) {
    auto tree = std::make_shared<ScriptedTree>();
    // The main display's origin is taken away from the element's position: x becomes 2000 - 1920 =
    // 80, while y stays 100 - 0 = 100. The size is unchanged.
    AccessibilityCaretLocator locator(tree, [] { return Point{1920, 0}; });
    // With no focused element the tree passes null, and the locator must answer nothing instead of
    // reading through it.
    EXPECT_FALSE(locator.caretRect());
    ScriptedElement e;
    e.ownFrame = Rect::make(2000, 100, 80, 24);
    tree->element = e;
    EXPECT_EQ(locator.caretRect(), Rect::make(80, 100, 80, 24));
}

// One process talks to one accessibility bus: the suite sets it up before the first call.
class AtspiCaret : public test::XvfbSuite {
protected:
    // The order matters: the bus needs the X display, and both variables must be in this process's
    // environment before the tree is made, since the accessibility library finds its bus through
    // them.
    static void SetUpTestSuite() {
        test::XvfbSuite::SetUpTestSuite();
        bus() = std::make_unique<test::SessionBus>(xvfb().display());
        setenv("DISPLAY", xvfb().display().c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", bus()->address().c_str(), 1);
        windowManager() = std::make_unique<test::WindowManager>(xvfb());
        tree() = std::make_shared<platform::AtspiTree>();
    }
    // Takes things down in the reverse order: the tree lets go of the bus before the bus ends, and
    // the X server goes last.
    static void TearDownTestSuite() {
        tree().reset();
        windowManager().reset();
        bus().reset();
        test::XvfbSuite::TearDownTestSuite();
    }
    // A static inside a function, returned by reference, lets the static set-up and the tests
    // share one object, and the teardown can empty it at a set moment instead of at program exit.
    static std::unique_ptr<test::SessionBus>& bus() {
        static std::unique_ptr<test::SessionBus> b;
        return b;
    }
    static std::unique_ptr<test::WindowManager>& windowManager() {
        static std::unique_ptr<test::WindowManager> p;
        return p;
    }
    static std::shared_ptr<platform::AtspiTree>& tree() {
        static std::shared_ptr<platform::AtspiTree> t;
        return t;
    }

    // Starts a yad dialog with the common title and returns once it is the active window. The
    // caller keeps the returned process for as long as the window is needed.
    std::unique_ptr<test::SpawnedProcess> open(std::vector<std::string> yadArguments) {
        std::vector<std::string> argv{"yad", "--title=caret test", "--width=400"};
        argv.insert(argv.end(), yadArguments.begin(), yadArguments.end());
        auto options = bus()->clientOptions();
        options.discardErrors = true;
        auto window = std::make_unique<test::SpawnedProcess>(argv, options);
        // The window manager may not hand the new window the focus on its own while an
        // earlier one goes away: ask for it.
        auto activate = options;
        activate.captureOutput = true;
        // The first --sync waits until a visible window with this title exists, the second until
        // it is active. Without them the lookups could meet whatever had the focus before.
        test::runProgram({"xdotool", "search", "--sync", "--onlyvisible", "--name", "caret test", "windowactivate", "--sync"},
                         activate, 20s);
        return window;
    }

    // Waits until the focused element satisfies `ready`, then answers `read` on it.
    std::optional<Rect> whenFocused(std::function<bool(const platform::FocusedElement&)> ready,
                                    std::function<std::optional<Rect>(const platform::FocusedElement&)> read) {
        // Each lookup may take 2 s and the whole wait 20 s, with a pause of 100 ms between
        // attempts so that the application can get on with its work.
        for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
            // Tells a missing element apart from a read that answered nothing: the second ends the
            // wait and is passed on, while the first leads to another attempt.
            bool found = false;
            auto rect = tree()->withFocusedElement(
                [&](const platform::FocusedElement* e) -> std::optional<Rect> {
                    if (!e || !ready(*e)) return std::nullopt;
                    found = true;
                    // Runs in the same lookup as ready, so both look at the same element and the
                    // focus cannot move between them.
                    return read(*e);
                },
                2s);
            if (found) return rect;
            std::this_thread::sleep_for(100ms);
        }
        // Marks the test as failed without ending it, so a caller that ignores the result, as the
        // tall list does, still fails.
        ADD_FAILURE() << "no focused element as expected";
        return std::nullopt;
    }

    // Built anew for each test, after the suite's set-up has filled tree(). The origin is 0,0, so
    // its answers can be compared directly with the element's own frames.
    AccessibilityCaretLocator locator{tree(), [] { return Point{}; }};
};

TEST_F(AtspiCaret, AfterTypingTheCaretSitsAtTheRightEdgeOfTheLastCharacter) {
    auto window = open({"--entry"});
    auto isText = [](const platform::FocusedElement& e) { return e.selectedRange().has_value(); };
    // The field must have the focus before anything is typed, otherwise the keys would go to
    // another window or be lost.
    ASSERT_TRUE(whenFocused(isText, [](const platform::FocusedElement& e) { return e.frame(); }));
    ASSERT_EQ(xvfb().run({"xdotool", "type", "--delay", "20", "hello"}).exitCode, 0);
    // Five letters leave an empty selection at location 5. Waiting for exactly that makes sure the
    // last letter has arrived before its bounds, {4, 1}, are read.
    auto typed = [](const platform::FocusedElement& e) { return e.selectedRange() == TextRange{5, 0}; };
    auto lastCharacter = whenFocused(typed, [](const platform::FocusedElement& e) { return e.boundsForRange({4, 1}); });
    ASSERT_TRUE(lastCharacter);
    auto caret = locator.caretRect();
    ASSERT_TRUE(caret);
    EXPECT_GT(caret->height(), 0);
    // A width of 0 shows that the caret's own bounds were used: falling back to the last letter
    // would give that letter's full width.
    EXPECT_EQ(caret->width(), 0);
    EXPECT_NEAR(caret->minX(), lastCharacter->maxX(), 1);
    EXPECT_NEAR(caret->minY(), lastCharacter->minY(), 1);
}

TEST_F(AtspiCaret, AnEmptyFieldGivesItsCaretOrItsFrame) {
    auto window = open({"--entry"});
    // An empty selection at 0 is what a fresh, empty field reports; a button has no selection at
    // all.
    auto isText = [](const platform::FocusedElement& e) { return e.selectedRange() == TextRange{0, 0}; };
    auto frame = whenFocused(isText, [](const platform::FocusedElement& e) { return e.frame(); });
    ASSERT_TRUE(frame);
    auto caret = locator.caretRect();
    ASSERT_TRUE(caret);
    EXPECT_GT(caret->height(), 0);
    // Holds for both possible answers, since a field's frame is accepted only up to this height.
    EXPECT_LE(caret->height(), 120);
    // Inside the field, wherever the toolkit puts an empty caret.
    EXPECT_GE(caret->minX(), frame->minX() - 1);
    EXPECT_LE(caret->maxX(), frame->maxX() + 1);
}

TEST_F(AtspiCaret, AFocusedButtonGivesItsFrameAndATallListNothing) {
    {
        // The braces close this window before the next one opens. Both carry the same title, and
        // open() finds its window by that title.
        auto window = open({"--text=Press", "--button=Go:0"});
        auto isButton = [](const platform::FocusedElement& e) {
            auto f = e.frame();
            // The same bounds the locator applies to a frame, so the wait ends only on an element
            // whose frame it should accept.
            return !e.selectedRange() && f && f->height() > 0 && f->height() <= 120;
        };
        auto frame = whenFocused(isButton, [](const platform::FocusedElement& e) { return e.frame(); });
        ASSERT_TRUE(frame);
        EXPECT_EQ(locator.caretRect(), frame);
    }
    {
        auto window = open({"--list", "--height=700", "--column=Name", "a", "b", "c"});
        auto isTall = [](const platform::FocusedElement& e) {
            auto f = e.frame();
            // Just the opposite: a frame above the limit and no selection, which leaves the
            // locator nothing to answer with.
            return !e.selectedRange() && f && f->height() > 120;
        };
        whenFocused(isTall, [](const platform::FocusedElement& e) { return e.frame(); });
        EXPECT_FALSE(locator.caretRect());
    }
}

// Applications that do not answer (stopped), continued again when the test ends.
class Stopped {
public:
    // SIGSTOP cannot be caught or ignored. The processes keep their bus connections open, so
    // requests to them are left waiting instead of failing at once.
    explicit Stopped(std::vector<pid_t> pids) : pids_(std::move(pids)) {
        for (auto pid : pids_) ::kill(pid, SIGSTOP);
    }
    ~Stopped() {
        for (auto pid : pids_) ::kill(pid, SIGCONT);
    }
    // A copy would continue the processes when it went away, while the original still counted on
    // them being stopped.
    Stopped(const Stopped&) = delete;
    Stopped& operator=(const Stopped&) = delete;

private:
    std::vector<pid_t> pids_;
};

// Several silent applications make one lookup last far longer than the 20 ms its impatient callers
// wait.
constexpr int kHungApplications = 6;

TEST_F(AtspiCaret, AHungApplicationHoldsOneLookupAtATimeAndShutdownDoesNotWaitForIt) {
    std::vector<std::unique_ptr<test::SpawnedProcess>> windows;
    std::vector<pid_t> pids;
    for (int i = 0; i < kHungApplications; ++i) {
        auto options = bus()->clientOptions();
        options.discardErrors = true;
        windows.push_back(std::make_unique<test::SpawnedProcess>(
            std::vector<std::string>{"yad", "--title=hung " + std::to_string(i), "--entry"}, options));
        pids.push_back(windows.back()->pid());
    }
    // Shown, they are on the accessibility bus as well.
    for (auto pid : pids) {
        auto options = bus()->clientOptions();
        options.captureOutput = true;
        // Waits for each window by its process id, so that none is stopped before it has come up.
        ASSERT_EQ(test::runProgram({"xdotool", "search", "--sync", "--onlyvisible", "--pid", std::to_string(pid)},
                                   options, 20s)
                      .exitCode,
                  0);
    }
    // A fresh process of its own, so that it has a tree of its own on the same bus.
    Stopped stopped(pids);
    auto result = test::runTestInChild("DISABLED_AtspiHungChild.OneLookupAtATimeAndAShutdownThatDoesNotWait", {});
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    // Google Test also ends with 0 when a filter matches no test, so the exit code alone would not
    // show that the child test ran.
    EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;
}

// The DISABLED_ prefix keeps this out of normal runs, because it needs the stopped applications
// that the test above prepares on the bus.
TEST(DISABLED_AtspiHungChild, OneLookupAtATimeAndAShutdownThatDoesNotWait) {
    auto tree = std::make_unique<platform::AtspiTree>();
    // Atomic, so that the count is right whichever thread the tree runs the body on.
    std::atomic<int> ran = 0;
    auto count = [&](const platform::FocusedElement*) -> std::optional<Rect> {
        ++ran;
        return std::nullopt;
    };
    // Asked for far more often than a lookup past the hung applications takes; each
    // caller gives up soon.
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(tree->withFocusedElement(count, 20ms));
    // A caller that waits has its turn after the one lookup that was running, and only
    // its body runs: a body never outlives the wait of the caller that gave it.
    const auto asked = std::chrono::steady_clock::now();
    // The wait covers what is left of the running lookup and then a whole one of its own; 120 s is
    // only the upper bound. The time taken is the yardstick for the shutdown below.
    tree->withFocusedElement(count, 120s);
    const auto lookups = std::chrono::steady_clock::now() - asked;
    // One call in total: the twenty callers that gave up after 20 ms must not have had their
    // bodies run later.
    EXPECT_EQ(ran.load(), 1);

    // Ended during a lookup: it does not wait for the rest of it.
    const int before = ran;
    // Leaves a lookup under way, since 20 ms is too short to get past the stopped applications.
    EXPECT_FALSE(tree->withFocusedElement(count, 20ms));
    const auto ending = std::chrono::steady_clock::now();
    tree.reset();
    const auto shutdown = std::chrono::steady_clock::now() - ending;
    // The body of the caller that gave up must not run during the shutdown either, as what it
    // refers to could be gone by then.
    EXPECT_EQ(ran.load(), before);
    // The caller above waited for the rest of one lookup and a whole one; a shutdown
    // that waited for its lookup would take one whole.
    EXPECT_LT(shutdown * 2, lookups) << std::chrono::duration<double>(shutdown).count() << " s against "
                                     << std::chrono::duration<double>(lookups).count() << " s";
}

// Takes away the ways to a bus: both addresses, the display and, with a folder that does not
// exist, the default socket in the runtime folder. A child process is used so that this process
// keeps its environment.
TEST(AtspiWithoutBus, AnswersNothingWithinASecond) {
    auto result = test::runTestInChild("DISABLED_AtspiWithoutBusChild.LooksUpOnce",
                                       {{{"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                         {"AT_SPI_BUS_ADDRESS", std::nullopt},
                                         {"DISPLAY", std::nullopt},
                                         {"XDG_RUNTIME_DIR", "/nonexistent"}},
                                        {}});
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;
}

TEST(DISABLED_AtspiWithoutBusChild, LooksUpOnce) {
    AccessibilityCaretLocator locator(std::make_shared<platform::AtspiTree>(), [] { return Point{}; });
    // Started after the tree is built, so only the lookup has to fit into the second.
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(locator.caretRect());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

}  // namespace
}  // namespace orvo
