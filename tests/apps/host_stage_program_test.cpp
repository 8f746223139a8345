// Application windows on the stage through the host program, under Xvfb and openbox with
// real X clients and desktop entries of a private data folder: orvo-tablet asks for an
// application and sees its window streamed; a tablet moving between sources sends the
// window home, and the end of its session gives back frame, desktop and focus; a window
// with a large minimum size is shown on a stage zoomed out to hold it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/linux/x11_display_list.h"
#include "platform/linux/x11_window_system.h"
#include "platform/virtual_display_identity.h"
#include "protocol/secure/identity.h"
#include "support/engine_rig.h"
#include "support/window_manager_fixture.h"
#include "support/paired_host.h"
#include "support/paths.h"
#include "support/spawned_process.h"
#include "support/stage_program.h"
#include "support/tablet_peer.h"
#include "support/test_windows.h"
#include "support/xvfb_fixture.h"

namespace orvo::test {
namespace {

using namespace std::chrono_literals;
using C = Control::Case;
using platform::PixelRect;

const Viewport kViewport{1180, 820, 2};
const char* const kNotes = "org.orvo.PresentNotes";

bool near(const PixelRect& a, const PixelRect& b) {
    return std::abs(a.x - b.x) <= 4 && std::abs(a.y - b.y) <= 4 && std::abs(a.width - b.width) <= 4 &&
           std::abs(a.height - b.height) <= 4;
}

bool inside(const PixelRect& frame, const platform::Monitor& m) {
    return frame.x >= m.x && frame.y >= m.y && frame.x + frame.width <= m.x + std::int32_t(m.width) &&
           frame.y + frame.height <= m.y + std::int32_t(m.height);
}

std::string show(const PixelRect& r) {
    return std::to_string(r.width) + "x" + std::to_string(r.height) + "+" + std::to_string(r.x) + "+" +
           std::to_string(r.y);
}

// One X display with openbox and one physical monitor, the test's X clients, and the host
// program paired with orvo-tablet, finding applications in tests/data/stage/xdg.
class HostStageProgram : public ::testing::Test {
protected:
    HostStageProgram()
        : xvfb([] {
              auto x = std::make_unique<XvfbServer>();
              x->setMonitors({{"phys0", 0, 0, 1920, 1080, true}});
              return x;
          }()),
          openbox(*xvfb),
          x11(platform::X11Connection::open(xvfb->display())),
          windows(x11),
          monitors(x11) {}
    ~HostStageProgram() override {
        paired.reset();
    }

    void startHost() {
        paired = std::make_unique<PairedHost>(
            *xvfb, dir,
            stageProgramEnvironment(dir));
    }

    std::unique_ptr<TabletPeer> helloTablet() { return greetedTablet(*paired, kViewport); }

    std::optional<platform::Monitor> stage() { return stageMonitor(monitors); }
    // The window's description once `ready` holds for it; throws when it does not in time.
    platform::WindowDescription described(std::uint32_t id,
                                          const std::function<bool(const platform::WindowDescription&)>& ready) {
        std::optional<platform::WindowDescription> d;
        if (!eventually([&] { return (d = windows.describe(id)) && ready(*d); }))
            throw std::runtime_error("the window never got ready: " + where(id));
        return *d;
    }
    std::optional<PixelRect> frame(std::uint32_t id) {
        auto d = windows.describe(id);
        return d ? std::optional(d->frame) : std::nullopt;
    }
    // Waits until the window lies wholly on the stage.
    bool onStage(std::uint32_t id) {
        return eventually([&] {
            auto s = stage();
            auto f = frame(id);
            return s && f && inside(*f, *s);
        });
    }
    // Waits until the window is back where it was, on the desktop it was on.
    bool home(std::uint32_t id, const platform::WindowDescription& before) {
        return eventually([&] {
            auto d = windows.describe(id);
            return d && near(d->frame, before.frame) && d->desktop == before.desktop;
        });
    }
    std::string where(std::uint32_t id) {
        auto d = windows.describe(id);
        auto s = stage();
        return "window " + (d ? show(d->frame) + " desktop " + (d->desktop ? std::to_string(*d->desktop) : "all")
                              : std::string("gone")) +
               ", stage " + (s ? show(PixelRect{s->x, s->y, std::int32_t(s->width), std::int32_t(s->height)}) : "none");
    }
    // Asks for one window of the notes application; its report.
    SourceState present(TabletPeer& tablet, std::uint32_t window) {
        const Source app = Source::app(kNotes, window);
        tablet.send(Control::setSource(app));
        return stateFor(tablet, app);
    }
    // The report for the source asked for last, skipping older ones.
    SourceState stateFor(TabletPeer& tablet, const Source& source) { return sourceStateFor(tablet, source); }

    TempDir dir{"host-stage-program"};
    std::unique_ptr<XvfbServer> xvfb;
    WindowManager openbox;
    std::shared_ptr<platform::X11Connection> x11;
    platform::X11WindowSystem windows;
    platform::X11DisplayList monitors;
    std::unique_ptr<PairedHost> paired;
};

TEST_F(HostStageProgram, OrvoTabletSeesTheApplicationsWindowOnTheStageUntilItLeaves) {
    TestWindows notes(*xvfb);
    const auto id = notes.open("list", "size 500x400 at 100,100 class orvo-notes OrvoNotes title Shopping list");
    const auto before = described(id, [](const auto& d) { return d.viewable; });
    startHost();

    const auto video = dir / "video.h264";
    SpawnOptions options;
    options.captureOutput = true;
    SpawnedProcess tablet({(binaryDir() / "tools/orvo-tablet/orvo-tablet").string(), "--port",
                           std::to_string(paired->port), "--identity", paired->tabletKey.string(), "--source",
                           std::string("app:") + kNotes, "--viewport", "1180x820@2", "--fps", "30", "--save-video",
                           video.string(), "--seconds", "8"},
                          options);
    EXPECT_TRUE(onStage(id)) << where(id);
    const std::string output = tablet.readOutput(40s);
    ASSERT_EQ(tablet.wait(10s), 0) << output;
    // The tablet left: the window is back.
    EXPECT_TRUE(home(id, before)) << where(id);

    std::optional<nlohmann::json> state;
    std::size_t frames = 0;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.contains("sourceState") && j["sourceState"]["_0"].contains("title")) state = j["sourceState"]["_0"];
        frames += j.contains("video");
    }
    ASSERT_TRUE(state) << output;
    EXPECT_EQ((*state)["title"], "Shopping list");
    EXPECT_FALSE(state->contains("note")) << *state;
    // The stream is the stage's window area at the tablet's size, in the tablet's shape.
    EXPECT_EQ((*state)["contentWidth"], kViewport.width) << *state;
    EXPECT_EQ((*state)["contentHeight"], kViewport.height) << *state;
    EXPECT_GT(frames, 0u) << output;
    const ProgramResult decoded = runProgram(
        {"ffmpeg", "-v", "error", "-i", video.string(), "-f", "null", "-"}, {}, 60s);
    EXPECT_EQ(decoded.exitCode, 0) << decoded.output;
    EXPECT_EQ(paired->host().stop(5s), 0);
}

TEST_F(HostStageProgram, ChangingSourceAndEndingTheSessionGiveBackFrameDesktopAndFocus) {
    TestWindows notes(*xvfb), editor(*xvfb);
    const auto away = notes.open("Away", "size 500x400 at 700,300 desktop 2 class orvo-notes OrvoNotes");
    const auto front = editor.open("Editor", "size 600x500 at 200,200 class orvo-editor OrvoEditor");
    const auto before = described(away, [](const auto& d) { return d.desktop == 2u; });
    windows.activate(front);
    ASSERT_TRUE(eventually([&] { return windows.activeWindow() == front; }));
    startHost();
    auto tablet = helloTablet();

    auto state = present(*tablet, away);
    EXPECT_EQ(state.title, "Away");
    EXPECT_FALSE(state.note);
    EXPECT_TRUE(onStage(away)) << where(away);
    EXPECT_EQ(windows.currentDesktop(), 0u) << "the user's desktop stays";

    // Off the stage, the window goes straight to its own desktop, which stays hidden.
    tablet->send(Control::setSource(Source::desktop()));
    state = stateFor(*tablet, Source::desktop());
    EXPECT_FALSE(state.title);
    EXPECT_TRUE(home(away, before)) << where(away);
    EXPECT_FALSE(windows.describe(away)->hidden);
    EXPECT_EQ(windows.currentDesktop(), 0u);

    EXPECT_EQ(present(*tablet, away).title, "Away");
    ASSERT_TRUE(onStage(away)) << where(away);
    EXPECT_TRUE(eventually([&] { return windows.activeWindow() == away; }));

    tablet->close();
    EXPECT_TRUE(eventually([&] {
        auto active = windows.activeWindow();
        auto d = active ? windows.describe(*active) : std::nullopt;
        return d && d->pid == editor.pid();
    })) << "focus did not go back to the editor";
    EXPECT_TRUE(home(away, before)) << where(away);
    EXPECT_FALSE(windows.describe(away)->hidden);
    EXPECT_EQ(windows.currentDesktop(), 0u);
    EXPECT_EQ(paired->host().stop(5s), 0);
}

TEST_F(HostStageProgram, AWindowLargerThanTheTabletIsShownOnAZoomedOutStage) {
    TestWindows notes(*xvfb);
    const auto big = notes.open("Big", "size 900x700 at 100,50 min 1600x1000 class orvo-notes OrvoNotes");
    const auto small = notes.open("Small", "size 400x300 at 300,200 class orvo-notes OrvoNotes");
    const auto bigBefore = described(big, [](const auto& d) { return d.viewable && d.frame.width >= 1600; });
    startHost();
    auto tablet = helloTablet();

    auto state = present(*tablet, big);
    EXPECT_EQ(state.title, "Big");
    EXPECT_FALSE(state.note);
    // Zoomed out until the window's minimum fits, in the tablet's shape.
    EXPECT_GE(state.contentWidth, 1600);
    EXPECT_NEAR(state.contentWidth / state.contentHeight, kViewport.width / kViewport.height, 0.05);
    EXPECT_TRUE(onStage(big)) << where(big);

    // Another window: the big one goes home and the stage is the tablet's size again.
    state = present(*tablet, small);
    EXPECT_EQ(state.title, "Small");
    EXPECT_EQ(state.contentWidth, kViewport.width);
    EXPECT_EQ(state.contentHeight, kViewport.height);
    EXPECT_TRUE(onStage(small)) << where(small);
    EXPECT_TRUE(home(big, bigBefore)) << where(big);
    tablet->close();
    EXPECT_EQ(paired->host().stop(5s), 0);
}

}  // namespace
}  // namespace orvo::test
