// The shared X connection's round trips under another client's server grab, and beside
// its event thread.
#include "platform/linux/x11_connection.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "support/x11_colour_window.h"
#include "support/xvfb_fixture.h"

namespace orvo::platform {
namespace {

using namespace std::chrono_literals;

class X11ConnectionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { xvfb_ = std::make_unique<test::XvfbServer>("640x480x24"); }
    static void TearDownTestSuite() { xvfb_.reset(); }
    static const test::XvfbServer& xvfb() { return *xvfb_; }

    // The result of a probe, or nothing when it has not returned within a generous bound.
    template <typename F>
    static auto within(F probe) -> std::optional<decltype(probe())> {
        auto result = std::async(std::launch::async, probe);
        if (result.wait_for(20s) != std::future_status::ready) {
            result.wait();  // the grab's end (the fixture's) lets it return
            return std::nullopt;
        }
        return result.get();
    }

private:
    static inline std::unique_ptr<test::XvfbServer> xvfb_;
};

TEST_F(X11ConnectionTest, ARoundTripGivesNothingWhileAnotherClientHoldsTheServer) {
    auto x11 = X11Connection::open(xvfb().display(), {.roundTrip = 300ms});
    ASSERT_TRUE(x11);
    const xcb_window_t window = x11->createHelperWindow();
    auto geometry = [&] { return x11->reply(xcb_get_geometry_reply, xcb_get_geometry(x11->raw(), window)) != nullptr; };
    ASSERT_TRUE(geometry());
    {
        test::X11ColourWindow other(xvfb().display(), 0, 0, 16, 16);
        other.grabServer();
        // The first waits out the limit; the next ones, sent after it, give nothing at once.
        EXPECT_EQ(within(geometry), std::optional(false));
        EXPECT_EQ(within([&] { return x11->atomName(XCB_ATOM_WM_NAME); }), std::optional(std::string()));
        EXPECT_EQ(within([&] { return x11->accepted(xcb_map_window_checked(x11->raw(), window)); }),
                  std::optional(false));
        other.ungrabServer();
        // Once it answers the request that stalled, the connection serves again.
        std::optional<bool> answered;
        for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
            answered = within(geometry);
            if (answered != std::optional(false)) break;
        }
        EXPECT_EQ(answered, std::optional(true));
    }
    EXPECT_EQ(x11->atomName(XCB_ATOM_WM_NAME), "WM_NAME");
    EXPECT_FALSE(x11->failed());
}

TEST_F(X11ConnectionTest, RoundTripsLoseNoEventOfTheEventThread) {
    auto x11 = X11Connection::open(xvfb().display());
    ASSERT_TRUE(x11);
    const xcb_window_t window = x11->createHelperWindow();
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::uint32_t> seen;
    auto subscription = x11->subscribe(XCB_CLIENT_MESSAGE, x11->executor(), [&](const X11Event& event) {
        std::lock_guard lock(mutex);
        seen.push_back(event.as<xcb_client_message_event_t>().data.data32[0]);
        arrived.notify_all();
    });

    // Another client sends messages to our window while this one makes round trips.
    constexpr std::uint32_t kMessages = 500;
    std::vector<std::uint32_t> sent;
    auto sender = std::async(std::launch::async, [&, display = xvfb().display()] {
        xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
        for (std::uint32_t i = 0; i < kMessages; ++i) {
            xcb_client_message_event_t message{};
            message.response_type = XCB_CLIENT_MESSAGE;
            message.format = 32;
            message.window = window;
            message.type = XCB_ATOM_STRING;
            message.data.data32[0] = i;
            xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
            if (i % 16 == 0) xcb_flush(c);
        }
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        xcb_disconnect(c);
    });
    for (std::uint32_t i = 0; i < kMessages; ++i) sent.push_back(i);
    while (sender.wait_for(0s) != std::future_status::ready)
        ASSERT_TRUE(x11->reply(xcb_get_input_focus_reply, xcb_get_input_focus(x11->raw())));

    std::unique_lock lock(mutex);
    arrived.wait_for(lock, 20s, [&] { return seen.size() >= kMessages; });
    EXPECT_EQ(seen, sent);
}

}  // namespace
}  // namespace orvo::platform
