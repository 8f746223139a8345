// The in-memory session parts behave as the session tests rely on: scripted calls pass,
// fail, wait at a gate or hang until released, and the catalog reports only changes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "hostkit/apps/memory_app_catalog.h"
#include "hostkit/capture/capture_unavailable.h"
#include "hostkit/capture/memory_stream_pipeline.h"
#include "runtime/executor.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

class MemoryPartsTest : public ::testing::Test {
protected:
    MemoryPartsTest() { main.start(); }
    // Calls still hanging are released while the main executor runs, so their coroutines can
    // finish before it stops.
    ~MemoryPartsTest() override {
        pipeline->configureScript.releaseAll();
        main.stop();
        main.join();
    }

    // The coroutine runs on the main executor while the test keeps the future; what it throws
    // comes out of get().
    std::future<void> configure() {
        return asio::co_spawn(main.executor(), pipeline->configure(CaptureTarget{}, Quality::balanced),
                              asio::use_future);
    }

    MainExecutor main;
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    std::shared_ptr<MemoryStreamPipeline> pipeline = std::make_shared<MemoryStreamPipeline>(log);
};

TEST_F(MemoryPartsTest, ScriptedCallsPassFailWaitAndHang) {
    EXPECT_EQ(configure().wait_for(5s), std::future_status::ready);

    pipeline->configureScript.failNext(std::make_exception_ptr(CaptureUnavailable()));
    auto failing = configure();
    ASSERT_EQ(failing.wait_for(5s), std::future_status::ready);
    EXPECT_THROW(failing.get(), CaptureUnavailable);

    auto gate = pipeline->configureScript.gateNext();
    auto gated = configure();
    // A timeout is the expected result here: the call stays at the gate until open().
    EXPECT_EQ(gated.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(gate->waiting(), 1u);
    gate->open();
    EXPECT_EQ(gated.wait_for(5s), std::future_status::ready);

    pipeline->configureScript.hangNext();
    auto hanging = configure();
    EXPECT_EQ(hanging.wait_for(100ms), std::future_status::timeout);
    pipeline->configureScript.releaseAll();
    EXPECT_EQ(hanging.wait_for(5s), std::future_status::ready);
    // The script is back to passing: releaseAll() did not leave a hang behind.
    EXPECT_EQ(configure().wait_for(5s), std::future_status::ready);
    // Five calls in all: plain, failing, gated, hanging and plain again. The failing one throws
    // without logging "pipeline.configured", which leaves four entries.
    EXPECT_EQ(pipeline->configureScript.calls(), 5u);
    EXPECT_EQ(log->textsStartingWith("pipeline.configured").size(), 4u);
}

TEST_F(MemoryPartsTest, TheCatalogReportsTheFirstRefreshAndThenOnlyChanges) {
    auto catalog = std::make_shared<MemoryAppCatalog>(main.executor(), log);
    std::mutex mutex;
    std::vector<std::size_t> reports;
    catalog->onChange = [&](std::vector<AppInfo> apps) {
        std::lock_guard lock(mutex);
        reports.push_back(apps.size());
    };
    // Waits for an empty coroutine on the main executor, so that reports queued there before it
    // have run.
    auto settle = [&] { asio::co_spawn(main.executor(), []() -> asio::awaitable<void> { co_return; }, asio::use_future).wait(); };
    const AppInfo notes{"com.example.notes", "Notes", true, {}};
    catalog->setApps({notes});  // not started: nothing
    // The list set before start() is reported now, with one app.
    catalog->start();
    settle();
    // The same list again brings no report; the next one, with two apps, does.
    catalog->setApps({notes});
    catalog->setApps({notes, AppInfo{"com.example.mail", "Mail", false, {}}});
    settle();
    catalog->stop();
    // After stop() even a real change is silent: a report would add a 0 to the expected 1 and 2.
    catalog->setApps({});
    settle();
    std::lock_guard lock(mutex);
    EXPECT_THAT(reports, ElementsAre(1u, 2u));
}

}  // namespace
}  // namespace orvo
