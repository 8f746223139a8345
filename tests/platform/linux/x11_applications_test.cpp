// A real GTK application whose desktop-file id differs from its application id, under a
// window manager with a session bus: started from its entry, its window is that entry's.
#include "platform/linux/x11_applications.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "platform/linux/x11_window_system.h"
#include "support/engine_rig.h"
#include "support/window_manager_fixture.h"
#include "support/paths.h"
#include "support/session_bus_fixture.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;

class X11ApplicationsOnOpenbox : public test::OpenboxSuite {};

// Environment for programs the entries start, put back afterwards.
class ScopedEnvironment {
public:
    void set(const char* name, const std::string& value) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else ::unsetenv(it->first.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(X11ApplicationsOnOpenbox, AGtkApplicationStartedFromItsEntryIsFoundByTheEntrysId) {
    test::SessionBus bus(xvfb().display());
    ScopedEnvironment env;
    env.set("DISPLAY", xvfb().display());
    env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
    env.set("NO_AT_BRIDGE", "1");
    auto x11 = platform::X11Connection::open(xvfb().display());
    ASSERT_TRUE(x11);
    auto system = std::make_shared<platform::X11WindowSystem>(x11);
    platform::XdgLocations l;
    l.dataDirs = {test::testdataDir() / "xdg" / "system"};
    platform::X11Applications apps(system, l);

    const auto started = apps.open("gtk3-widget-factory");
    ASSERT_TRUE(started);
    struct Stop {
        pid_t pid;
        ~Stop() { ::kill(pid, SIGTERM); }
    } stop{*started};
    // Its window names another application id; the entry is found all the same.
    ASSERT_TRUE(test::eventually([&] {
        for (const auto& w : system->windows())
            if (w.pid == *started && w.applicationId == "org.gtk.WidgetFactory") return true;
        return false;
    }, 30s)) << "the widget factory shows no window with its GTK id";
    const auto running = apps.running("gtk3-widget-factory");
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0].pid, *started);
    EXPECT_EQ(running[0].name, "Widget Factory");
    EXPECT_TRUE(apps.running("org.gtk.WidgetFactory").empty());
}

}  // namespace
}  // namespace orvo
