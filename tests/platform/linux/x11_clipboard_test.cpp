// The CLIPBOARD selection as other X clients see it.
#include "platform/linux/x11_clipboard.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/xvfb_fixture.h"

namespace orvo::platform {
namespace {

class X11ClipboardTest : public test::XvfbSuite {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so the tests can use the clipboard
    // without checking the connection.
    void SetUp() override {
        connection_ = X11Connection::open(xvfb().display());
        ASSERT_TRUE(connection_);
        clipboard_ = std::make_unique<X11Clipboard>(connection_);
    }
    // xclip is a separate X client, so the text travels through the real selection protocol. This
    // thread waits for its output meanwhile, so the clipboard has to answer the request without
    // help from the test.
    test::ProgramResult paste(const std::string& target) {
        return xvfb().run({"xclip", "-selection", "clipboard", "-o", "-t", target});
    }

    std::shared_ptr<X11Connection> connection_;
    std::unique_ptr<X11Clipboard> clipboard_;
};

TEST_F(X11ClipboardTest, ServesItsTextInEachOfferedForm) {
    const auto before = clipboard_->changeCount();
    clipboard_->writeText("Grüße 漢字");
    EXPECT_EQ(paste("UTF8_STRING").output, "Grüße 漢字");
    // STRING is Latin-1: ü becomes FC, ß becomes DF, and each of the two Chinese characters
    // becomes one question mark. The literal is split because the e would otherwise be read as
    // another hex digit of the escape.
    EXPECT_EQ(paste("STRING").output, "Gr\xFC\xDF" "e ??");
    auto targets = paste("TARGETS").output;
    EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;
    EXPECT_NE(targets.find("STRING"), std::string::npos) << targets;
    EXPECT_NE(paste("image/png").exitCode, 0);
    // Taking the clipboard ourselves is not a change from another program.
    EXPECT_EQ(clipboard_->changeCount(), before);
    // While we own the clipboard, readText gives nothing rather than our own text.
    EXPECT_EQ(clipboard_->readText(), std::nullopt);
}

TEST_F(X11ClipboardTest, ReadsNothingWhenNobodyOwnsTheClipboard) {
    // A fresh server: our earlier owner is gone with its connection.
    test::XvfbServer empty("320x240x24");
    auto connection = X11Connection::open(empty.display());
    ASSERT_TRUE(connection);
    X11Clipboard clipboard(connection);
    EXPECT_EQ(clipboard.readText(), std::nullopt);
}

TEST(X11ClipboardWithoutDisplay, ReportsNothing) {
    X11Clipboard clipboard(nullptr);
    EXPECT_EQ(clipboard.changeCount(), 0);
    EXPECT_EQ(clipboard.readText(), std::nullopt);
    // Without a display the text is dropped and the result is 0, the same as the change count.
    EXPECT_EQ(clipboard.writeText("dropped"), 0);
}

}  // namespace
}  // namespace orvo::platform
