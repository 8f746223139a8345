// A stream that fails outside configure (no encoder could be made, the system stopped the
// capture) is not reported to the tablet as a success.
#include <gtest/gtest.h>

#include "session_harness.h"

namespace orvo::test {
namespace {

class StreamFailureTest : public ::testing::Test {
protected:
    void SetUp() override {
        session = h.begin(tablet);
        tablet.expect(C::welcome);
    }
    SourceState nextState() { return *tablet.expect(C::sourceState).get<C::sourceState>(); }
    void fail(const char* why) { h.pipeline->callbacks().failure(std::make_exception_ptr(std::runtime_error(why))); }

    SessionHarness h;
    TabletPeer tablet;
    std::shared_ptr<HostSession> session;
};

TEST_F(StreamFailureTest, AnEncoderThatCannotBeMadeDuringTheApplyReportsCaptureFailed) {
    auto gate = h.pipeline->configureScript.gateNext();
    tablet.send(Control::setSource(Source::desktop()));
    ASSERT_TRUE(eventually([&] { return h.pipeline->configured().size() == 1; }));
    fail("no encoder");  // as the pipeline does inside configure, which then returns normally
    gate->open();
    SourceState state = nextState();
    EXPECT_EQ(state.source, Source::desktop());
    EXPECT_EQ(state.note, SourceNote::captureFailed);
    EXPECT_TRUE(tablet.quietAbout(C::sourceState, 200ms)) << "a later report said all was well";
    EXPECT_TRUE(h.logs.contains({LogLevel::error, "host", "Stream failed: no encoder"})) << h.logs;

    // The next configure that goes through is a success again.
    tablet.send(Control::setQuality(Quality::sharp));
    EXPECT_EQ(nextState().note, std::nullopt);
}

TEST_F(StreamFailureTest, CaptureStoppedBySystemReportsCaptureFailedForTheCurrentSource) {
    tablet.send(Control::setSource(Source::desktop()));
    EXPECT_EQ(nextState().note, std::nullopt);
    fail("capture stopped");
    SourceState state = nextState();
    EXPECT_EQ(state.source, Source::desktop());
    EXPECT_EQ(state.note, SourceNote::captureFailed);
}

}  // namespace
}  // namespace orvo::test
