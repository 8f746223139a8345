// The host controller over in-memory parts: the host key at first and at a broken start,
// notifications only on change, the session start, the driver results, the autostart
// entry, quitting once, and the tray icon following the session as soon as it changes.
#include <fstream>

#include <QPushButton>

#include "common/log/log_capture.h"
#include "controller_rig.h"
#include "support/held_driver_installer.h"
#include "program_updates.h"
#include "updates/build_settings.h"
#include "ui/host_front_end.h"

namespace orvo::test {
namespace {

using namespace std::chrono_literals;
using Observed = HostController::Observed;

// Reads the bytes unchanged. A file that cannot be opened gives an empty string instead of an
// error, so a search in the result fails in the test's own expectation.
std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(HostControllerStart, FirstStartMakesTheHostKey) {
    ControllerRig rig;
    // The key file is there before rig.start(): building the rig is enough to make it.
    EXPECT_EQ(std::filesystem::file_size(rig.data / "identity.key"), 32u);
    EXPECT_FALSE(rig.onMain([&] { return rig.controller->startupError(); }));
    rig.start();
    EXPECT_TRUE(rig.onMain([&] { return rig.controller->trustedDevices().empty() && rig.controller->blockedDevices().empty(); }));
    EXPECT_EQ(rig.platform.access->accessRequests(), 0) << "both permissions granted: no prompt";
}

TEST(HostControllerStart, ABrokenKeyFileRunsWithAFreshKeyAndSaysWhy) {
    const std::string broken = "not a private key";
    // The hook makes the data folder itself, since it has to place the file before the controller
    // looks for a key. The temporary stream closes at the end of its statement, so the bytes are
    // on disk when the hook returns.
    ControllerRig rig({.prepare = [&](const std::filesystem::path& data) {
        std::filesystem::create_directories(data);
        std::ofstream(data / "identity.key") << broken;
    }});
    auto error = rig.onMain([&] { return rig.controller->startupError(); });
    // An ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(error);
    EXPECT_FALSE(error->empty());
    EXPECT_EQ(contents(rig.data / "identity.key"), broken) << "the file is left as it was";
    rig.start();
    // A key that cannot be read must not keep the host from serving: after start it listens as
    // usual.
    EXPECT_EQ(rig.onMain([&] { return rig.controller->server().listenerState().kind; }),
              HostServer::ListenerState::Case::listening);
}

TEST(HostControllerStart, AMissingPermissionIsAskedForOnceAtStart) {
    ControllerRig rig;
    rig.platform.access->setAccess(true, false);
    // The refresh before start lets the controller see the missing permission. The one after start
    // still finds it missing, and the count of 1 shows that it does not ask again.
    rig.onMain([&] { rig.controller->refresh(); });
    rig.start();
    rig.onMain([&] { rig.controller->refresh(); });
    EXPECT_EQ(rig.platform.access->accessRequests(), 1);
}

class HostControllerState : public ::testing::Test {
protected:
    // Two empty round trips through the main executor let a notification that is already posted,
    // and one posted in its turn, land before the copy is made. The copy is taken under the mutex
    // that the observer holds while it appends.
    std::vector<Observed> seen() {
        rig.onMain([] {});
        rig.onMain([] {});
        std::lock_guard lock(mutex);
        return observed;
    }
    void SetUp() override {
        // Subscribing happens on the main executor, like the other calls on the controller. The
        // shared_ptr lets the subscription leave the lambda and be dropped later in TearDown.
        subscription = rig.onMain([this] {
            return std::make_shared<platform::Subscription>(rig.controller->observe([this](Observed o) {
                std::lock_guard lock(mutex);
                observed.push_back(o);
            }));
        });
        // The store observers' first calls have landed.
        seen();
        // Locked only after seen() has returned: seen() takes the same mutex, which is not
        // recursive, so holding it across that call would deadlock.
        std::lock_guard lock(mutex);
        observed.clear();
    }
    // Ends the subscription on the main executor while the mutex and the vector its callback
    // writes to still exist.
    void TearDown() override {
        rig.onMain([this] { subscription.reset(); });
    }

    // Declared first and so destroyed last: observed and mutex are gone before the rig is, which
    // is why the observer has to be removed in TearDown and not left to the destructors.
    ControllerRig rig;
    std::shared_ptr<platform::Subscription> subscription;
    std::mutex mutex;
    std::vector<Observed> observed;
};

TEST_F(HostControllerState, RefreshNotifiesOnlyWhatChanged) {
    rig.onMain([&] { rig.controller->refresh(); });
    rig.onMain([&] { rig.controller->refresh(); });
    EXPECT_EQ(seen(), std::vector<Observed>{}) << "unchanged values notify nobody";

    // Three values change before a single refresh, so that one call has to report all of them; the
    // second refresh finds them as they were and must add nothing.
    rig.setAddresses({{"192.168.1.20", NetworkAddress::Kind::local}, {"100.64.1.2", NetworkAddress::Kind::tailscale}});
    rig.platform.access->setAccess(false, true);
    rig.installer->setStatus(AudioDriverInstaller::Status::installed);
    rig.onMain([&] { rig.controller->refresh(); });
    rig.onMain([&] { rig.controller->refresh(); });
    // The comparison fixes the order too: permissions come first although the test changed the
    // addresses first.
    EXPECT_EQ(seen(), (std::vector<Observed>{Observed::permissions, Observed::addresses, Observed::driverStatus}));
    EXPECT_EQ(rig.onMain([&] { return rig.controller->addresses().size(); }), 2u);
}

TEST_F(HostControllerState, SessionStartIsSetByTheFirstRefreshThatSeesASession) {
    rig.start();
    // Only reads the value. A refresh is a separate call, so the test can tell what a session
    // alone does from what a refresh does.
    auto start = [&] { return rig.onMain([&] { return rig.controller->sessionStart(); }); };
    auto refresh = [&] { rig.onMain([&] { rig.controller->refresh(); }); };

    refresh();
    EXPECT_FALSE(start()) << "no session";

    auto first = rig.welcomedTablet("First");
    ASSERT_TRUE(rig.sessionActive());
    EXPECT_FALSE(start()) << "set by a refresh only";
    refresh();
    // Kept to compare with later reads: the start must stay this very value, not merely stay set.
    const auto began = start();
    ASSERT_TRUE(began);

    refresh();
    EXPECT_EQ(start(), began) << "a later refresh keeps it";

    // Another tablet takes over between two refreshes: the earlier start stays.
    auto second = rig.welcomedTablet("Second");
    // Waits for the device name, because a session was already active with the first tablet and
    // sessionActive() could not show the takeover.
    ASSERT_TRUE(ControllerRig::waitFor([&] {
        return rig.onMain([&] {
            auto s = rig.controller->server().activeSession();
            return s && s->deviceName == "Second";
        });
    }));
    refresh();
    EXPECT_EQ(start(), began);

    second->close();
    ASSERT_TRUE(ControllerRig::waitFor([&] { return !rig.sessionActive(); }));
    refresh();
    EXPECT_FALSE(start()) << "cleared by the first refresh without a session";
    const auto notes = seen();
    // Two notes in all: one when the start is set and one when it is cleared. The refreshes in
    // between, the one after the takeover included, add none. Other kinds of notes are not
    // counted, as the sessions may cause them.
    EXPECT_EQ(std::count(notes.begin(), notes.end(), Observed::sessionStart), 2);
}

TEST_F(HostControllerState, DriverResultsBecomeTheDriverError) {
    // One call and its outcome. In result, nullopt is a success, the empty text a cancel and other
    // text a failure; error is what the controller must then show, so a cancel shows none.
    struct Step {
        const char* name;
        bool install;
        std::optional<std::string> result;
        AudioDriverInstaller::Status after;
        std::optional<std::string> error;
    };
    const Step steps[] = {
        {"cancelled: the empty text", true, std::string(), AudioDriverInstaller::Status::notInstalled, std::nullopt},
        {"a failure", true, std::string("helper exited with 1"), AudioDriverInstaller::Status::notInstalled,
         std::string("helper exited with 1")},
        {"then a success", true, std::nullopt, AudioDriverInstaller::Status::installed, std::nullopt},
        {"removal failed", false, std::string("busy"), AudioDriverInstaller::Status::installed, std::string("busy")},
        {"removed", false, std::nullopt, AudioDriverInstaller::Status::notInstalled, std::nullopt},
    };
    // The steps share one controller and build on each other: "helper exited with 1" from the
    // second step is still the error when the third begins, so the success has to clear it. The
    // removal does the same with "busy".
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        // The result and the later status are set before the call, so they are in place whenever
        // the installer gets to run.
        rig.installer->setInstallResult(s.result);
        rig.installer->setStatus(s.after);
        // The log keeps the calls of earlier steps, so the test waits for one more than before.
        // The second install, for example, starts from 1 and waits for 2.
        const auto before = rig.log->textsStartingWith(s.install ? "installer.install" : "installer.uninstall").size();
        rig.onMain([&] { s.install ? rig.controller->installDriver() : rig.controller->uninstallDriver(); });
        // Waiting for the call itself matters in the first step: no error is expected there, and
        // that may hold before the installer has run.
        ASSERT_TRUE(ControllerRig::waitFor(
            [&] { return rig.log->textsStartingWith(s.install ? "installer.install" : "installer.uninstall").size() == before + 1; }));
        // Polled, because the call is logged before its result has reached the controller.
        ASSERT_TRUE(ControllerRig::waitFor([&] {
            return rig.onMain([&] {
                return rig.controller->driverError() == s.error && rig.controller->driverStatus() == s.after;
            });
        }));
    }
}

// The user's install while the tablet's runs, and the tablet's while the user's runs: one
// after the other, and each succeeds.
TEST(HostControllerDriver, UserAndTabletInstallsRunOneAfterTheOther) {
    for (bool userFirst : {false, true}) {
        SCOPED_TRACE(userFirst ? "the user's first" : "the tablet's first");
        // A new capture in each round, made before the rig, so a waiting line from the first order
        // cannot satisfy the wait in the second.
        LogCapture logs;
        auto held = std::make_shared<HeldDriverInstaller>();
        ControllerRig rig({.installer = held});
        auto gate = rig.harness.driverInstall;
        // Both are std::function so that the conditional below can pick one: two capturing lambdas
        // have unrelated types and could not be its two branches.
        std::function<void()> user = [&] { rig.onMain([&] { rig.controller->installDriver(); }); };
        std::function<void()> tablet = [&] { rig.onMain([&] { gate->installForTablet(); }); };
        (userFirst ? user : tablet)();
        // The first install must be inside the installer before the second is asked for, or the
        // two might not overlap at all.
        ASSERT_TRUE(ControllerRig::waitFor([&] { return held->installs() == 1; }));
        (userFirst ? tablet : user)();
        // The second either waits at the gate or reached the installer beside the first.
        ASSERT_TRUE(ControllerRig::waitFor([&] {
            // Two installs here mean that the gate let both in. Ending the wait on that as well
            // lets mostAtOnce() report it below, instead of a timeout that says less.
            if (held->installs() == 2) return true;
            for (const auto& line : logs.lines())
                if (line.text.find("waits for the one that runs") != std::string::npos) return true;
            return false;
        }));
        // Ends the held install with a success. The single call has to do for both installs, as
        // the test then waits for the gate to be idle without releasing again.
        held->release(std::nullopt);
        ASSERT_TRUE(ControllerRig::waitFor([&] { return !gate->busy(); }));
        EXPECT_EQ(held->mostAtOnce(), 1);
        // The gate can be idle before the new status has reached the controller, so the status is
        // polled too.
        ASSERT_TRUE(ControllerRig::waitFor([&] {
            return rig.onMain([&] { return rig.controller->driverStatus() == AudioDriverInstaller::Status::installed; });
        }));
        EXPECT_FALSE(rig.onMain([&] { return rig.controller->driverError(); }));
        for (const auto& line : logs.lines()) EXPECT_NE(line.level, LogLevel::error) << line;
    }
}

TEST(LoginItemEntry, IsWrittenReadAndRemoved) {
    const TempDir dir("autostart");
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    // The folder is worked out from the environment at the time of the call, so the variable has
    // to be set first.
    EXPECT_EQ(LoginItem::defaultFolder(), dir / "config" / "autostart");
    // The space in the folder name is what makes the quotes in the Exec line necessary.
    LoginItem item(LoginItem::defaultFolder(), "/opt/Orvo Window/orvo-window-host");
    EXPECT_FALSE(item.isEnabled());
    ASSERT_TRUE(item.setEnabled(true));
    EXPECT_TRUE(item.isEnabled());
    EXPECT_EQ(item.entryPath(), dir / "config" / "autostart" / "orvo-window-host.desktop");
    EXPECT_NE(contents(item.entryPath()).find("Exec=\"/opt/Orvo Window/orvo-window-host\"\n"), std::string::npos)
        << contents(item.entryPath());

    // Read afresh: a desktop that hides the entry turns it off.
    std::ofstream(item.entryPath(), std::ios::app) << "Hidden=true\n";
    EXPECT_FALSE(item.isEnabled());
    // Switching on again has to undo the hidden state, so it is not enough to find that the file
    // already exists.
    ASSERT_TRUE(item.setEnabled(true));
    EXPECT_TRUE(item.isEnabled());

    ASSERT_TRUE(item.setEnabled(false));
    EXPECT_FALSE(item.isEnabled());
    EXPECT_FALSE(std::filesystem::exists(item.entryPath()));
    ::unsetenv("XDG_CONFIG_HOME");
}

TEST(LoginItemEntry, QuotesTheProgramPathForExec) {
    // Two layers of escaping add up. Quoting puts a backslash before a quote, a dollar sign or a
    // backslash, and the key file then doubles each backslash. One backslash in the path thus
    // becomes two and then four, while a quote or a dollar sign ends up with two in front. A
    // percent sign is doubled and needs no quotes by itself.
    struct Case {
        const char* path;
        const char* exec;  // as the key file holds it
    };
    const Case cases[] = {
        {"/usr/bin/orvo-window-host", "/usr/bin/orvo-window-host"},
        {"/opt/a b/host", "\"/opt/a b/host\""},
        {"/opt/say \"hi\"/host", "\"/opt/say \\\\\"hi\\\\\"/host\""},
        {"/opt/$HOME/host", "\"/opt/\\\\$HOME/host\""},
        {"/opt/back\\slash/host", "\"/opt/back\\\\\\\\slash/host\""},
        {"/opt/100%/host", "/opt/100%%/host"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Only the text is built, so nothing has to exist at either path.
        const std::string text = LoginItem("/tmp/unused", c.path).entryText();
        // The line breaks on both sides make this match the whole line, so a value with something
        // extra at its end does not pass.
        EXPECT_NE(text.find(std::string("\nExec=") + c.exec + "\n"), std::string::npos) << text;
    }
}

// What `current` of the install root starts: a build folder's program goes through it.
TEST(LoginItemEntry, ABuildOfTheInstallRootStartsThroughCurrent) {
    const std::filesystem::path root = "/home/u/.local/opt/orvo-window-host";
    const std::filesystem::path current = root / "current/bin/orvo-window-host";
    // Only a folder with a plain number directly under the root, followed by bin and the program,
    // is replaced: 5 and 12 go to current. The names x5 and .staging-5-1234, the lib folder and a
    // path outside the root stay as they are. The paths alone decide; none of them is created
    // here.
    struct Case {
        std::filesystem::path self, started;
    };
    const Case cases[] = {
        {root / "5/bin/orvo-window-host", current},
        {root / "12/bin/orvo-window-host", current},
        {current, current},
        {"/usr/bin/orvo-window-host", "/usr/bin/orvo-window-host"},
        {root / "5/lib/orvo-window-host", root / "5/lib/orvo-window-host"},
        {root / ".staging-5-1234/bin/orvo-window-host", root / ".staging-5-1234/bin/orvo-window-host"},
        {root / "x5/bin/orvo-window-host", root / "x5/bin/orvo-window-host"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.self.string());
        EXPECT_EQ(LoginItem::startedProgram(c.self, root), c.started);
    }
}

// Why a build does not update, as the settings window says it.
TEST(ProgramUpdatesOff, SaysWhy) {
    // The order of the checks shows in the cases. Build numbers 0 and 12a come with the same key
    // that the last case reports as invalid, yet the text names the number, so the number is
    // judged before the key.
    struct Case {
        const char* name;
        BuildSettings build;
        const char* text;
    };
    const Case cases[] = {
        {"no feed", {"1.0", "12", "", "a2V5"}, "开发版本不检查更新。"},
        {"no key", {"1.0", "12", "https://h/feed.json", ""}, "开发版本不检查更新。"},
        {"no build number", {"1.0", "", "https://h/feed.json", "a2V5"}, "这个版本没有构建编号，不检查更新。"},
        {"build number 0", {"1.0", "0", "https://h/feed.json", "a2V5"}, "这个版本没有构建编号，不检查更新。"},
        {"not a number", {"1.0", "12a", "https://h/feed.json", "a2V5"}, "这个版本没有构建编号，不检查更新。"},
        {"a key that is no key", {"1.0", "12", "https://h/feed.json", "a2V5"}, "这个版本的更新密钥无效，不检查更新。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(updatesOffText(c.build), c.text);
    }
}

// Records the quit path that an install runs.
class InstallingUpdates final : public HostUpdates {
public:
    std::optional<std::string> waitingVersion() const override { return std::nullopt; }
    bool isEnabled() const override { return true; }
    void setIsBusy(std::function<bool()>) override {}
    void start() override {}
    void installIfIdle() override {}
    void checkNow(std::function<void(std::string)>) override {}
    // Keeps the callback that the controller hands over, so the test can call it as an install
    // would. The setters around it drop what they are given.
    void setQuitPath(QuitPath quit) override { quitPath = std::move(quit); }
    void onChange(std::function<void()>) override {}
    std::string version() const override { return "1.0"; }
    std::string build() const override { return "5"; }
    QuitPath quitPath;
};

// An enabled entry written by an older build is rewritten at start, and an install points it
// at the program the install made current; a disabled one stays off.
TEST(HostControllerLoginItem, AnEnabledEntryFollowsStartAndInstalls) {
    auto updates = std::make_shared<InstallingUpdates>();
    ControllerRig rig({.updates = updates});
    const auto entry = rig.controller->loginItem().entryPath();
    std::filesystem::create_directories(entry.parent_path());
    // Makes the entry by hand, with the path of build 4. This LoginItem only supplies the text;
    // the controller's own item finds the file at start.
    std::ofstream(entry) << LoginItem(entry.parent_path(), rig.dir / "opt/4/bin/orvo-window-host").entryText();
    rig.start();
    EXPECT_NE(contents(entry).find("\nExec=/opt/orvo/orvo-window-host\n"), std::string::npos) << contents(entry);

    const auto next = rig.dir / "opt/current/bin/orvo-window-host";
    std::atomic<bool> done{false};
    // Calling an empty std::function would throw, so the test stops here if the controller set no
    // quit path.
    ASSERT_TRUE(updates->quitPath);
    rig.onMain([&] { updates->quitPath(next, [&] { done = true; }); });
    // The quit finishes later than the call returns, and the entry is read only once its callback
    // has run.
    ASSERT_TRUE(ControllerRig::waitFor([&] { return done.load(); }));
    EXPECT_NE(contents(entry).find("\nExec=" + next.string() + "\n"), std::string::npos) << contents(entry);
    EXPECT_TRUE(rig.onMain([&] { return rig.controller->opensAtLogin(); }));

    // Off stays off.
    auto off = std::make_shared<InstallingUpdates>();
    ControllerRig second({.updates = off});
    second.start();
    std::atomic<bool> ended{false};
    second.onMain([&] { off->quitPath(next, [&] { ended = true; }); });
    ASSERT_TRUE(ControllerRig::waitFor([&] { return ended.load(); }));
    // Neither the start nor the install may create an entry that was not there: following the
    // program is not the same as switching on.
    EXPECT_FALSE(std::filesystem::exists(second.controller->loginItem().entryPath()));
}

TEST(HostControllerQuit, TwoQuickQuitsShutDownOnce) {
    ControllerRig rig;
    rig.start();
    // The start has brought the count to 1, so the 2 expected at the end leaves room for just one
    // more, made by the shutdown.
    EXPECT_EQ(rig.ledger->count.load(), 1);
    std::atomic<int> done{0};
    // Both calls are made inside one task on the main executor, so the second arrives before that
    // executor can run anything the first has posted to it.
    rig.onMain([&] {
        rig.controller->quit([&] { ++done; });
        rig.controller->quit([&] { ++done; });
    });
    ASSERT_TRUE(ControllerRig::waitFor([&] { return done.load() == 1; }));
    // A quit after the shutdown is finished has no effect either, and its callback is not run:
    // done stays at 1 after three calls.
    rig.onMain([&] { rig.controller->quit([&] { ++done; }); });
    // An empty round trip, so that a callback posted by the third quit would be counted before the
    // check.
    rig.onMain([] {});
    EXPECT_EQ(done.load(), 1);
    EXPECT_EQ(rig.ledger->count.load(), 2) << "one shutdown";
    EXPECT_EQ(rig.onMain([&] { return rig.controller->server().listenerState().kind; }),
              HostServer::ListenerState::Case::stopped);
}

TEST(HostFrontEndIcon, FollowsTheSessionNotTheTimer) {
    qtApp();
    ControllerRig rig;  // its refresh timer does not tick during the test
    rig.start();
    QObject context;
    auto poster = std::make_shared<ui::UiPoster>(&context);
    ui::EngineHostModel model(rig.main.executor(), rig.controller.get(), poster, [] {});
    // Both front ends use the same model. Each round closes its tablet and waits for the plain
    // icon, so the next one starts without a session.
    for (bool tray : {false, true}) {
        SCOPED_TRACE(tray ? "tray" : "panel window");
        ui::HostFrontEnd frontEnd(model, tray);
        EXPECT_EQ(frontEnd.tray() != nullptr, tray);
        EXPECT_EQ(frontEnd.panel()->isVisible(), !tray) << "without a tray the panel opens as a window";
        EXPECT_EQ(frontEnd.iconName(), "macwindow");
        auto tablet = rig.welcomedTablet();
        // processUntil runs Qt's event loop while it waits. The change reaches the front end
        // through the poster on this thread, so a wait that only slept would not see it.
        EXPECT_TRUE(processUntil([&] { return frontEnd.iconName() == "macwindow.badge.plus"; }));
        if (tray) {
            EXPECT_FALSE(frontEnd.tray()->icon().isNull());
        }
        tablet->close();
        EXPECT_TRUE(processUntil([&] { return frontEnd.iconName() == "macwindow"; }));
    }
    // Closed before the model is detached and while context, which the poster refers to, still
    // exists. The model is then detached on the main executor, before the rig and its controller
    // go.
    poster->close();
    rig.onMain([&] { model.detach(); });
}

}  // namespace
}  // namespace orvo::test
