// The clipboard bridge against a real X server and a real second client (xclip).
#include "hostkit/system/clipboard_bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <list>

#include "hostkit/system/main_executor_support.h"
#include "platform/linux/x11_clipboard.h"
#include "platform/memory/memory_platform.h"
#include "support/xvfb_fixture.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;

// Follows text both ways between the bridge and other clipboard users. An outside copy raises the
// change count, a poll notices it and reads the text, and the callback adds it to the received
// list; write goes the other way and is checked by pasting with a separate client. The bridge is
// made, used and destroyed on the main executor, while the tests act from their own thread. With
// the X server, the tests wait on counts of polls and reads; the in-memory case sleeps for several
// polls instead.
constexpr auto kPoll = 20ms;

// Forwards to the real clipboard and tells the test how many polls and reads there were.
class ObservedClipboard : public platform::Clipboard {
public:
    explicit ObservedClipboard(std::shared_ptr<platform::Clipboard> inner) : inner_(std::move(inner)) {}
    std::int64_t changeCount() override {
        // Counted before the inner call, so the number tells how many polls have begun, not how
        // many have ended. The fixture's copy asks through here too and raises it as well.
        ++polls;  // each poll asks first
        return inner_->changeCount();
    }
    std::optional<std::string> readText() override {
        auto text = inner_->readText();
        // Counted only after the inner read has returned, so a higher number means that the text
        // has been fetched.
        ++reads;
        return text;
    }
    std::int64_t writeText(std::string text) override { return inner_->writeText(std::move(text)); }
    // Atomic because the executor's thread raises the counters while the test thread reads them.
    std::atomic<int> polls{0};
    std::atomic<int> reads{0};

private:
    std::shared_ptr<platform::Clipboard> inner_;
};

class ClipboardBridgeTest : public test::XvfbSuite {
protected:

    void SetUp() override {
        main_.start();
        connection_ = platform::X11Connection::open(xvfb().display());
        ASSERT_TRUE(connection_);
        x11Clipboard_ = std::make_shared<platform::X11Clipboard>(connection_);
        clipboard_ = std::make_shared<ObservedClipboard>(x11Clipboard_);
    }

    void TearDown() override {
        // The bridge is stopped and released on its own executor, and this has to come before
        // main_.stop(), while the executor still runs tasks. It is null when a test ended before
        // making one.
        if (bridge_) test::onMain(main_, [&] { bridge_->stop(); bridge_.reset(); });
        main_.stop();
        main_.join();
        copiers_.clear();
    }

    void makeBridge() {
        test::onMain(main_, [&] {
            // Made and started in one task, so nothing else on the executor comes between the two.
            bridge_ = std::make_shared<ClipboardBridge>(main_.executor(), clipboard_,
                                                        [this](std::string text) { sent_.add(std::move(text)); },
                                                        ClipboardTimings{kPoll});
            bridge_->start();
        });
    }

    // Another client copies the text; it keeps serving until the clipboard is taken.
    void copy(const std::string& text) {
        // Taken before the client starts. Taken afterwards, it could already include the change,
        // and the wait below would never end well.
        const auto before = clipboard_->changeCount();
        auto options = xvfb().clientOptions();
        options.input = text;
        options.discardErrors = true;
        // With -quiet xclip stays in the foreground, so the process kept in the list is the one
        // that serves the text.
        copiers_.emplace_back(std::vector<std::string>{"xclip", "-selection", "clipboard", "-i", "-quiet"},
                              std::move(options));
        ASSERT_TRUE(test::eventually([&] { return clipboard_->changeCount() != before; }));
    }

    // Copies the text and waits until the bridge has read it after the change.
    void copyAndWaitForRead(const std::string& text) {
        // Noted before the copy, because the bridge may read the text before copy returns.
        const int reads = clipboard_->reads;
        copy(text);
        ASSERT_TRUE(test::eventually([&] { return clipboard_->reads > reads; }));
    }

    std::string paste() {
        auto result = xvfb().run({"xclip", "-selection", "clipboard", "-o"});
        EXPECT_EQ(result.exitCode, 0);
        return result.output;
    }

    void write(const std::string& text) {
        test::onMain(main_, [&] { bridge_->write(text); });
    }

    // Lets a few polls pass and the one under way end: what was read is sent or dropped by then.
    void settle() {
        // Polls are counted at their start: from 10 the wait ends at 13, when polls that began
        // before the last have had their turn. The empty task then goes through the executor
        // behind the work already queued there.
        const int from = clipboard_->polls;
        ASSERT_TRUE(test::eventually([&] { return clipboard_->polls >= from + 3; }));
        test::onMain(main_, [] {});
    }

    MainExecutor main_;
    std::shared_ptr<platform::X11Connection> connection_;
    std::shared_ptr<platform::X11Clipboard> x11Clipboard_;
    std::shared_ptr<ObservedClipboard> clipboard_;
    std::shared_ptr<ClipboardBridge> bridge_;
    test::Received<std::string> sent_;
    std::list<test::SpawnedProcess> copiers_;
};

TEST_F(ClipboardBridgeTest, CopiedTextIsSentOnceAndAgainWhenCopiedAgain) {
    makeBridge();
    copyAndWaitForRead("hello from the desktop");
    settle();
    EXPECT_EQ(sent_.values(), std::vector<std::string>{"hello from the desktop"});

    // The text is the same as before, so only the change count can tell the bridge that it was
    // copied again.
    copyAndWaitForRead("hello from the desktop");
    settle();
    EXPECT_EQ(sent_.values(), (std::vector<std::string>{"hello from the desktop", "hello from the desktop"}));
}

TEST_F(ClipboardBridgeTest, TabletTextIsReadableByOthersAndNotSentBack) {
    makeBridge();
    write("from the tablet ✓");
    EXPECT_EQ(paste(), "from the tablet ✓");
    // Gives the bridge several polls in which it could mistake its own write for a copy made on
    // the desktop.
    settle();
    EXPECT_EQ(sent_.size(), 0u);

    // The desktop's next copy is sent as usual.
    copyAndWaitForRead("desktop again");
    settle();
    EXPECT_EQ(sent_.values(), std::vector<std::string>{"desktop again"});
}

TEST_F(ClipboardBridgeTest, TextPresentAtConstructionIsNotSent) {
    // Copied before the bridge exists, so the change count it starts from already includes this
    // text.
    copy("already there");
    makeBridge();
    settle();
    EXPECT_EQ(sent_.size(), 0u);
    copyAndWaitForRead("copied later");
    settle();
    EXPECT_EQ(sent_.values(), std::vector<std::string>{"copied later"});
}

TEST_F(ClipboardBridgeTest, LengthLimitCountsUtf16UnitsBothWays) {
    const std::string emoji = "\xF0\x9F\x98\x80";  // outside the basic plane: two units
    // An emoji is two UTF-16 units, so this text has exactly maxLength units and the next one
    // maxLength + 1. Other ways of counting would fail here: in UTF-8 bytes the first is already
    // too long, and in code points the second would still fit.
    const std::string atLimit = std::string(ClipboardBridge::maxLength - 2, 'a') + emoji;
    const std::string overLimit = std::string(ClipboardBridge::maxLength - 1, 'a') + emoji;
    makeBridge();

    // Each copy is waited for until it is read, so the long text is really seen and dropped, not
    // just replaced before a poll.
    copyAndWaitForRead(overLimit);
    copyAndWaitForRead(atLimit);
    settle();
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_.values()[0], atLimit);

    write(overLimit);
    EXPECT_EQ(paste(), atLimit);  // unchanged: the tablet's text was too long
    write(atLimit);
    EXPECT_EQ(paste(), atLimit);
    // The previous paste could not tell the tablet's text from the desktop's, as both were the
    // same. With another text in between, the last paste proves that write took effect.
    copyAndWaitForRead("short");
    write(atLimit);
    EXPECT_EQ(paste(), atLimit);
}

TEST_F(ClipboardBridgeTest, TwoMegabyteTextCrossesBothWays) {
    // Each piece is 8 characters of 3 bytes, 24 bytes in all, so the loop stops after 87382 pieces
    // at 2097168 bytes.
    std::string large;
    while (large.size() < 2 * 1024 * 1024) large += "漢字かな交じり文";
    makeBridge();

    copyAndWaitForRead(large);
    // A counted read only means that the text has arrived; sending follows it, so that is awaited
    // separately.
    ASSERT_TRUE(test::eventually([&] { return sent_.size() == 1; }));
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of text.
    EXPECT_TRUE(sent_.values()[0] == large);

    // One character more than the copied text, which the first client may still hold, so a
    // matching paste can only come from the bridge.
    const std::string back = large + "!";
    write(back);
    EXPECT_TRUE(paste() == back);
}

// The bridge's own rules, over the in-memory clipboard.
TEST(ClipboardBridgeRules, OnlyNonEmptyTextIsSent) {
    MainExecutor main;
    main.start();
    auto clipboard = std::make_shared<platform::MemoryClipboard>();
    test::Received<std::string> sent;
    auto bridge = test::onMain(main, [&] {
        auto b = std::make_shared<ClipboardBridge>(main.executor(), clipboard,
                                                   [&](std::string text) { sent.add(std::move(text)); },
                                                   ClipboardTimings{kPoll});
        b->start();
        return b;
    });
    clipboard->copyFromOtherProgram(std::nullopt);  // an image: noted, not sent
    // Four poll intervals, 80 ms, let each copy be noticed by itself. Without the pause the next
    // copy could replace it before any poll, and the rule would go untested.
    std::this_thread::sleep_for(kPoll * 4);
    clipboard->copyFromOtherProgram("");
    std::this_thread::sleep_for(kPoll * 4);
    clipboard->copyFromOtherProgram("text");
    ASSERT_TRUE(test::eventually([&] { return sent.size() == 1; }));
    EXPECT_EQ(sent.values(), std::vector<std::string>{"text"});

    // After stop nothing more is sent.
    test::onMain(main, [&] { bridge->stop(); });
    clipboard->copyFromOtherProgram("late");
    // Nothing can be waited for when nothing should happen, so the test allows the time in which a
    // running bridge would have polled.
    std::this_thread::sleep_for(kPoll * 4);
    EXPECT_EQ(sent.size(), 1u);
    test::onMain(main, [&] { bridge.reset(); });
}

}  // namespace
}  // namespace orvo
