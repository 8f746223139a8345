// The running applications under a real Xvfb with openbox and real X clients.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "hostkit/apps/desktop_app_catalog.h"
#include "platform/linux/x11_applications.h"
#include "platform/linux/x11_window_system.h"
#include "platform/memory/memory_applications.h"
#include "platform/memory/memory_window_system.h"
#include "support/window_manager_fixture.h"
#include "support/paths.h"
#include "support/test_windows.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using test::SpawnedProcess;
using test::TestWindows;

// The longest until() waits. A condition that is met ends the wait within one poll, so only a
// failing test spends the full 20 seconds.
constexpr auto kLimit = 20s;
const AppCatalogTimings kFast{std::chrono::milliseconds(20)};

// Names and ids come from this tree and not from the applications installed on the machine, so
// expectations such as "Terminal" for xterm hold wherever the test runs.
platform::XdgLocations testTree() {
    const auto root = test::testdataDir() / "xdg";
    platform::XdgLocations l;
    l.dataDirs = {root / "home", root / "system", root / "other"};
    return l;
}

// A catalog on the main executor that keeps every list it reports.
class Watched {
public:
    // The main executor must already be running, and this must not be called on it, because onMain
    // blocks until its work is done. Setting onChange and calling start in one piece of work means
    // the first report cannot be missed. mutex_ and reports_ are declared after catalog_, yet they
    // exist before this body runs.
    Watched(MainExecutor& main, WorkerPool& compute, std::shared_ptr<platform::WindowSystem> windows,
            std::shared_ptr<platform::Applications> apps, std::int32_t ownPid)
        : main_(main),
          catalog_(std::make_shared<DesktopAppCatalog>(main.executor(), compute.executor(), std::move(windows),
                                                       std::move(apps), ownPid, kFast)) {
        onMain([this] {
            // The callback holds a bare this, which is why the destructor stops the catalog first.
            // Reports are written under the lock because the test thread reads them at the same
            // time.
            catalog_->onChange = [this](std::vector<AppInfo> apps) {
                std::lock_guard lock(mutex_);
                reports_.push_back(std::move(apps));
            };
            catalog_->start();
        });
    }
    // Stops on the main executor and waits, so the members that onChange uses are still there
    // until the catalog has stopped. The main executor must therefore outlive this object. A test
    // may have stopped the catalog before, in which case stop runs a second time.
    ~Watched() {
        onMain([this] { catalog_->stop(); });
    }

    // Runs work on the main executor and returns once it has finished. The references captured by
    // the posted lambda stay valid only because of that wait. Called from the main executor itself
    // it would wait for ever.
    void onMain(const std::function<void()>& work) {
        std::promise<void> done;
        asio::post(main_.executor(), [&] {
            work();
            done.set_value();
        });
        done.get_future().wait();
    }
    // Gives a copy, so a test can compare it later without holding the lock while new reports
    // arrive.
    std::vector<std::vector<AppInfo>> reports() {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    // Waits for a report for which `ready` holds and gives it.
    std::optional<std::vector<AppInfo>> until(const std::function<bool(const std::vector<AppInfo>&)>& ready) {
        // Looks only at the newest report every 10 ms, so a state that is replaced between two
        // looks goes unseen; ready should describe a state that lasts. It runs with the mutex held
        // and must not call reports() or until() itself.
        const auto end = std::chrono::steady_clock::now() + kLimit;
        while (std::chrono::steady_clock::now() < end) {
            {
                std::lock_guard lock(mutex_);
                if (!reports_.empty() && ready(reports_.back())) return reports_.back();
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }
    DesktopAppCatalog& catalog() { return *catalog_; }

private:
    MainExecutor& main_;
    std::shared_ptr<DesktopAppCatalog> catalog_;
    std::mutex mutex_;
    std::vector<std::vector<AppInfo>> reports_;
};

// The pointer leads into apps and is good only while that vector lives unchanged. An id that is
// not listed gives nullptr.
const AppInfo* find(const std::vector<AppInfo>& apps, const std::string& id) {
    auto it = std::find_if(apps.begin(), apps.end(), [&](const AppInfo& a) { return a.bundleID == id; });
    return it == apps.end() ? nullptr : &*it;
}

// An application that is not listed counts as having no windows, so the result of find can be
// passed straight in. A set is used because the tests that compare ids do not care about stacking
// order.
std::set<std::uint32_t> windowIds(const AppInfo* app) {
    std::set<std::uint32_t> ids;
    if (app)
        for (auto& w : app->windows) ids.insert(w.id);
    return ids;
}

class AppCatalogTest : public test::OpenboxSuite {
protected:
    // Must come before any Watched is made, since its constructor waits for work on this executor.
    void SetUp() override { main.start(); }
    // Runs after the test body, when the local Watched objects are gone; their destructors still
    // need the executor running.
    void TearDown() override {
        main.stop();
        main.join();
    }

    MainExecutor main;
    WorkerPool compute{2};
    // These three are initialised in the order they are declared, and each is built from the one
    // before: the connection, the window system on it, then the applications.
    std::shared_ptr<platform::X11Connection> x11 = platform::X11Connection::open(xvfb().display());
    std::shared_ptr<platform::X11WindowSystem> windows = std::make_shared<platform::X11WindowSystem>(x11);
    std::shared_ptr<platform::X11Applications> apps = std::make_shared<platform::X11Applications>(windows, testTree());
};

TEST_F(AppCatalogTest, ListsOrdinaryWindowsOfOtherApplicationsAndFollowsTheActiveOne) {
    TestWindows helper(xvfb());
    // Only the ids that should be listed are kept. The small, untitled and dock windows are opened
    // to be left out, while the minimized one, the dialog and the one on another desktop still
    // count.
    const auto mainWindow = helper.open("main", "size 400x300 title Main");
    helper.open("small", "size 100x60");
    helper.open("untitled", "untitled");
    helper.open("dock", "type dock size 400x30");
    const auto minimized = helper.open("minimized", "iconic");
    const auto dialog = helper.open("dialog", "type dialog");
    const auto away = helper.open("away", "desktop 2");
    // A process of its own, so that its pid can be given to the catalog as the host's without
    // hiding the helper's windows.
    TestWindows ours(xvfb());
    ours.open("ours", "class orvo-own OrvoOwn");
    TestWindows docked(xvfb());
    docked.open("panel", "type dock class orvo-panel OrvoPanel");

    auto options = xvfb().clientOptions();
    // Keeps GTK programs such as yad from looking for an accessibility bus, which the test display
    // does not provide.
    options.environment["NO_AT_BRIDGE"] = "1";
    options.discardErrors = true;
    SpawnedProcess xterm({"xterm", "-title", "Terminal window"}, options);
    SpawnedProcess yad({"yad", "--text=hello", "--title=Yad window", "--no-buttons", "--width=400", "--height=300"},
                       options);

    Watched watched(main, compute, windows, apps, ours.pid());
    const std::set<std::uint32_t> helperWindows = {mainWindow, minimized, dialog, away};
    // The clients open their windows in their own time, so early reports may hold only some of
    // them. Comparing the whole set also proves that the small, untitled and dock windows are
    // absent.
    auto listed = watched.until([&](const std::vector<AppInfo>& list) {
        return find(list, "terminal") && !find(list, "terminal")->windows.empty() && find(list, "yad") &&
               !find(list, "yad")->windows.empty() && windowIds(find(list, "orvo-test-window")) == helperWindows;
    });
    ASSERT_TRUE(listed) << "xterm, yad and the helper's windows are listed";
    EXPECT_EQ(find(*listed, "terminal")->name, "Terminal") << "named by its desktop entry";
    EXPECT_EQ(find(*listed, "terminal")->windows[0].title, "Terminal window");
    EXPECT_EQ(find(*listed, "yad")->name, "Yad") << "no entry: its class";
    EXPECT_EQ(find(*listed, "yad")->windows[0].title, "Yad window");
    EXPECT_EQ(find(*listed, "orvo-test-window")->name, "Test windows");
    EXPECT_FALSE(find(*listed, "orvo-own")) << "our own process is left out";
    EXPECT_FALSE(find(*listed, "orvo-panel")) << "an application of docks only is not one to watch";
    EXPECT_EQ(listed->size(), 3u);
    // Here the order is Terminal, Test windows, Yad: "Ter" comes before "Tes".
    EXPECT_TRUE(std::is_sorted(listed->begin(), listed->end(),
                               [](const AppInfo& a, const AppInfo& b) { return a.name < b.name; }));

    const auto terminalWindow = find(*listed, "terminal")->windows[0].id;
    windows->activate(terminalWindow);
    auto active = watched.until([](const std::vector<AppInfo>& list) {
        return find(list, "terminal") && find(list, "terminal")->isActive && !find(list, "yad")->isActive &&
               !find(list, "orvo-test-window")->isActive;
    });
    EXPECT_TRUE(active) << "the terminal is active";
    windows->activate(mainWindow);
    active = watched.until([](const std::vector<AppInfo>& list) {
        return find(list, "orvo-test-window") && find(list, "orvo-test-window")->isActive &&
               !find(list, "terminal")->isActive;
    });
    EXPECT_TRUE(active) << "the helper is active";
}

TEST_F(AppCatalogTest, ReportsOnlyChangesAndNothingAfterStop) {
    TestWindows helper(xvfb());
    // No test window belongs to pid 1, so nothing here is left out as the host's own.
    auto first = std::make_unique<Watched>(main, compute, windows, apps, 1);
    const auto one = helper.open("one");
    ASSERT_TRUE(first->until([&](const auto& list) { return windowIds(find(list, "orvo-test-window")).contains(one); }));
    const auto two = helper.open("two");
    ASSERT_TRUE(first->until([&](const auto& list) { return windowIds(find(list, "orvo-test-window")).contains(two); }));
    // Stopping on the main executor and waiting makes the copy taken next the final one.
    first->onMain([&] { first->catalog().stop(); });
    const auto reports = first->reports();
    // Only neighbours are compared: a list may come back later, but the same list must not be
    // reported twice in a row.
    for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_NE(reports[i], reports[i - 1]) << "report " << i;

    // A second, running catalog shows when the new window has been noticed. Without it, silence
    // from the stopped one could just mean that the check came too early.
    Watched control(main, compute, windows, apps, 1);
    const auto three = helper.open("three");
    ASSERT_TRUE(control.until([&](const auto& list) { return windowIds(find(list, "orvo-test-window")).contains(three); }));
    control.onMain([] {});  // whatever the stopped catalog had posted has run
    EXPECT_EQ(first->reports(), reports);
}

TEST(AppCatalog, AnEmptyFirstListIsReported) {
    MainExecutor main;
    main.start();
    WorkerPool compute(1);
    auto windows = std::make_shared<platform::MemoryWindowSystem>();
    auto apps = std::make_shared<platform::MemoryApplications>(windows);
    {
        // Lives in an inner scope because its destructor waits for the main executor, which is
        // stopped right after.
        Watched watched(main, compute, windows, apps, 1);
        // until() needs at least one report, so this passes only if an empty list was really
        // reported, not if nothing was.
        EXPECT_TRUE(watched.until([](const auto& list) { return list.empty(); }));
        EXPECT_EQ(watched.reports().size(), 1u);
    }
    main.stop();
    main.join();
}

}  // namespace
}  // namespace orvo
