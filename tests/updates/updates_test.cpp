// The updates model against a scripted updater, a manual clock and sleeps the test ends:
// when it asks for checks, what the feed requests carry, and when a held install runs.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <asio/io_context.hpp>

#include "common/log/log_capture.h"
#include "runtime/latch.h"
#include "updates/updates.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Clock = std::chrono::steady_clock;
using Parameters = std::vector<std::pair<std::string, std::string>>;

// Stands in for the real updater: it counts the calls and keeps the settings it is given, so that
// a test can compare them afterwards. Nothing runs in the background, and `inProgress` changes
// only when a test sets it.
class ScriptedUpdater : public UpdaterBackend {
public:
    void setDelegate(UpdaterDelegate* d) override { delegate = d; }
    void setUserAgent(std::string ua) override { userAgent = std::move(ua); }
    void setAutomaticChecks(bool on) override { automaticChecks = on; }
    void setAutomaticDownloads(bool on) override { automaticDownloads = on; }
    void start() override { ++starts; }
    void stop() override { delegate = nullptr; }
    bool sessionInProgress() const override { return inProgress; }
    void checkInBackground() override { ++backgroundChecks; }
    // Answers before it returns, so a test sees the result without polling the context.
    void checkNow(std::function<void(UserCheckResult)> done) override {
        ++userChecks;
        done({UserCheckResult::Kind::upToDate, ""});
    }
    std::string name() const override { return "ScriptedUpdater/2"; }

    UpdaterDelegate* delegate = nullptr;
    std::string userAgent;
    bool automaticChecks = false, automaticDownloads = false, inProgress = false;
    int starts = 0, backgroundChecks = 0, userChecks = 0;
};

// Sleeps that end when the test says so; each one moves the manual clock on by its length.
struct ManualTime {
    Clock::time_point now{};
    std::vector<SteadyDuration> asked;
    std::shared_ptr<Latch> pending;

    std::function<asio::awaitable<bool>(SteadyDuration)> sleeper() {
        return [this](SteadyDuration d) -> asio::awaitable<bool> {
            // Noted before the wait, so `asked` also holds the sleep that is still in progress.
            asked.push_back(d);
            // The local pointer keeps the latch alive while the coroutine waits on it, because
            // passSleep() moves `pending` away before it opens the latch.
            auto latch = pending = std::make_shared<Latch>();
            co_await latch->wait();
            // The clock moves only here, by exactly the length asked for, so the times in the
            // tests are exact and no real time passes.
            now += d;
            co_return true;
        };
    }
};

class UpdatesTest : public ::testing::Test {
protected:
    // The model reads the day, the away flag and the clock through callbacks into the fixture, so
    // a test can change them between sleeps. Without `enabled` the backend stays empty, which is
    // how a build without a feed looks to the model.
    std::shared_ptr<Updates> make(bool enabled = true) {
        Updates::Parts parts;
        parts.main = io.get_executor();
        if (enabled) parts.backend = backend;
        parts.countedDay = [this] { return counted; };
        parts.storeCountedDay = [this](const std::string& day) {
            counted = day;
            ++stores;
        };
        parts.today = [this] { return today; };
        parts.userIsAway = [this] { return away; };
        parts.now = [this] { return time.now; };
        parts.sleep = time.sleeper();
        return Updates::make(std::move(parts));
    }

    // A loop left asleep ends once its sleep does (its Updates is gone by now).
    void TearDown() override {
        // A poll that runs out of work leaves the context stopped, and a stopped context runs no
        // handlers until it is restarted.
        io.restart();
        io.poll();
        if (time.pending) time.pending->open();
        io.restart();
        io.poll();
    }

    // Ends the sleep in progress and lets the loop run to its next one.
    void passSleep() {
        // Brings a loop that has only just been started to its first sleep; without this there
        // would be no latch to open.
        io.poll();
        ASSERT_TRUE(time.pending);
        // Moving the latch out empties `pending`, so a loop that does not sleep again fails the
        // assertion above on the next call.
        auto latch = std::move(time.pending);
        latch->open();
        io.restart();
        io.poll();
    }

    asio::io_context io;
    std::shared_ptr<ScriptedUpdater> backend = std::make_shared<ScriptedUpdater>();
    ManualTime time;
    // Empty until a day has been stored; `stores` tells a repeated store of the same day from
    // none.
    std::optional<std::string> counted;
    int stores = 0;
    std::string today = "2026-12-19";
    bool away = false;
};

TEST_F(UpdatesTest, WithoutAFeedNothingStartsOrChecks) {
    auto updates = make(false);
    EXPECT_FALSE(updates->isEnabled());
    updates->start();
    int results = 0;
    updates->checkNow([&](UserCheckResult) { ++results; });
    io.poll();
    EXPECT_EQ(backend->starts, 0);
    EXPECT_EQ(backend->userAgent, "");
    EXPECT_TRUE(time.asked.empty());
    // Without a backend the callback is dropped rather than called with a failure.
    EXPECT_EQ(results, 0);
}

TEST_F(UpdatesTest, StartsTheUpdaterOnceWithItsUserAgentAndAutomaticChecksAndDownloads) {
    auto updates = make();
    EXPECT_TRUE(updates->isEnabled());
    updates->start();
    updates->start();
    EXPECT_EQ(backend->starts, 1);
    EXPECT_EQ(backend->userAgent, "OrvoWindowHost/" + Updates::version() + " ScriptedUpdater/2");
    EXPECT_TRUE(backend->automaticChecks);
    EXPECT_TRUE(backend->automaticDownloads);
    EXPECT_EQ(backend->delegate, updates.get());
}

TEST_F(UpdatesTest, AsksTwentySecondsAfterStartThenEveryHalfHourAtMostOnceAnHour) {
    auto updates = make();
    updates->start();
    io.poll();
    ASSERT_THAT(time.asked, ElementsAre(20s));
    EXPECT_EQ(backend->backgroundChecks, 0);
    passSleep();  // t = 20 s: first ask
    EXPECT_EQ(backend->backgroundChecks, 1);
    passSleep();  // t = 1,820 s: 1,800 s since the ask
    EXPECT_EQ(backend->backgroundChecks, 1);
    // Exactly one hour is enough for the next ask: the limit is at least 3,600 s, not more than
    // 3,600 s.
    passSleep();  // t = 3,620 s: 3,600 s since the ask
    EXPECT_EQ(backend->backgroundChecks, 2);
    // Four lengths after three passed sleeps: the last one is still in progress.
    EXPECT_THAT(time.asked, ElementsAre(20s, 1800s, 1800s, 1800s));
}

TEST_F(UpdatesTest, ACountedDayOrAnUpdaterAtWorkAsksNothingUntilTheDayTurns) {
    // Today is already counted before the start, so the wake at 20 s neither asks nor names a day
    // for the feed.
    counted = today;
    auto updates = make();
    updates->start();
    passSleep();
    EXPECT_EQ(backend->backgroundChecks, 0);
    EXPECT_TRUE(updates->feedParameters().empty());

    today = "2026-12-20";  // midnight
    // The new day is not counted yet, so only the running session holds back this ask.
    backend->inProgress = true;
    passSleep();
    EXPECT_EQ(backend->backgroundChecks, 0);
    backend->inProgress = false;
    // No ask was made before, so the hourly limit does not apply and the first wake with a free
    // updater asks.
    passSleep();
    EXPECT_EQ(backend->backgroundChecks, 1);
    EXPECT_EQ(updates->feedParameters(), (Parameters{{"day", "2026-12-20"}}));
}

TEST_F(UpdatesTest, EveryFeedRequestCarriesTheDayUntilOneLoads) {
    auto updates = make();
    // The first request fails: it never finishes loading.
    EXPECT_EQ(updates->feedParameters(), (Parameters{{"day", "2026-12-19"}}));
    // Naming the day in a request does not count it; only a finished load does, so a failed
    // request is repeated with the same day.
    EXPECT_FALSE(counted);
    EXPECT_EQ(updates->feedParameters(), (Parameters{{"day", "2026-12-19"}}));
    updates->feedFinishedLoading();
    EXPECT_EQ(counted, "2026-12-19");
    EXPECT_EQ(stores, 1);
    EXPECT_TRUE(updates->feedParameters().empty());
    // A load without a named day stores nothing.
    updates->feedFinishedLoading();
    EXPECT_EQ(stores, 1);
}

TEST_F(UpdatesTest, AHeldInstallWaitsForNoSessionAndAnAwayUserAndRunsOnce) {
    LogCapture log;
    auto updates = make();
    bool busy = true;
    updates->isBusy = [&] { return busy; };
    int changes = 0;
    updates->onChange = [&] { ++changes; };
    int runs = 0;
    // With the user away from the outset, the active session alone is what holds the install here.
    away = true;
    EXPECT_TRUE(updates->readyToInstall("1.2.0", [&] { ++runs; }));
    EXPECT_EQ(updates->waitingVersion(), "1.2.0");
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(runs, 0);  // a session is active

    busy = false;
    away = false;
    // The opposite half: no session, but the user is present. Both conditions have to hold before
    // the install runs.
    updates->installIfIdle();
    EXPECT_EQ(runs, 0);  // the user is at the computer

    away = true;
    updates->installIfIdle();
    // The second call finds nothing held any more, which keeps the install from running twice.
    updates->installIfIdle();
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(log.contains({LogLevel::notice, "updates", "Version 1.2.0 is ready to install"})) << log;
    EXPECT_TRUE(log.contains({LogLevel::notice, "updates", "Installing 1.2.0"})) << log;
}

TEST_F(UpdatesTest, ANewerDownloadReplacesTheHeldOne) {
    auto updates = make();
    // A busy session holds both downloads, so the second arrives while the first still waits.
    updates->isBusy = [] { return true; };
    std::vector<std::string> ran;
    updates->readyToInstall("1.2.0", [&] { ran.push_back("1.2.0"); });
    updates->readyToInstall("1.3.0", [&] { ran.push_back("1.3.0"); });
    EXPECT_EQ(updates->waitingVersion(), "1.3.0");
    updates->isBusy = [] { return false; };
    away = true;
    updates->installIfIdle();
    // The callback of 1.2.0 is dropped together with its version and is not run before or after
    // the newer one.
    EXPECT_THAT(ran, ElementsAre("1.3.0"));
}

TEST_F(UpdatesTest, CheckNowReachesTheUpdaterOnlyOnceStarted) {
    auto updates = make();
    int results = 0;
    updates->checkNow([&](UserCheckResult) { ++results; });
    // The early call is not queued either: after the start there is one check and one result, both
    // from the second call.
    EXPECT_EQ(backend->userChecks, 0);
    updates->start();
    updates->checkNow([&](UserCheckResult) { ++results; });
    EXPECT_EQ(backend->userChecks, 1);
    EXPECT_EQ(results, 1);
}

TEST(UpdatesBuild, VersionAndBuildFallBackToZero) {
    // This build sets a version and no build number.
    EXPECT_FALSE(Updates::version().empty());
    EXPECT_EQ(Updates::build(), "0");
    auto day = Updates::localToday();
    // The form is YYYY-MM-DD, as in "2026-12-19": ten characters with dashes at indexes 4 and 7.
    // The feed's day parameter and the counted day are compared as such text.
    ASSERT_EQ(day.size(), 10u);
    EXPECT_EQ(day[4], '-');
    EXPECT_EQ(day[7], '-');
}

}  // namespace
}  // namespace orvo
