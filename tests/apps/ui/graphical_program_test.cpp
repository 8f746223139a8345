// The program with its windows on a desktop of Xvfb and openbox, driven by orvo-tablet
// over loopback: the status panel opens as a window (openbox has no tray), a new tablet's
// pairing prompt appears and a click on "允许" after its delay pairs it; with the tablet
// connected the panel says so, and "断开" ends the session.
#include <sstream>
#include <thread>

#include "apps/shared/orvo_logo.h"
#include "openbox_session.h"
#include "support/loopback_ports.h"
#include "ui_support.h"

namespace orvo::test {
namespace {

using namespace std::chrono_literals;

class GraphicalProgram : public ::testing::Test {
protected:
    void SetUp() override {
        dir = freshTempDir("graphical-program");
        shots = binaryDir() / "screenshots";
        std::filesystem::create_directories(shots);
    }
    void TearDown() override {
        if (host && host->running()) host->stop(5s);
        std::filesystem::remove_all(dir);
    }

    std::unique_ptr<SpawnedProcess> spawnHost(std::uint16_t on) {
        SpawnOptions options = desktop.xvfb().clientOptions();
        options.environment["ORVO_HOST_DATA"] = (dir / "host").string();
        options.environment["XDG_CONFIG_HOME"] = (dir / "config").string();
        options.environment["XDG_DATA_HOME"] = (dir / "share").string();
        // A runtime folder as a session's is, private to its owner: Qt makes its own elsewhere otherwise.
        std::filesystem::create_directories(dir / "run");
        std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
        options.environment["XDG_RUNTIME_DIR"] = (dir / "run").string();
        options.environment["QT_QPA_PLATFORM"] = std::nullopt;
        options.environment["WAYLAND_DISPLAY"] = std::nullopt;
        options.discardErrors = true;
        return std::make_unique<SpawnedProcess>(
            std::vector<std::string>{(binaryDir() / "apps/host/orvo-window-host").string(), "--loopback-only",
                                     "--port", std::to_string(on)},
            options);
    }

    void startHost() {
        host = spawnHost(port);
        ASSERT_TRUE(waitUntil([&] { return listening(port); })) << "the host did not start listening";
        ASSERT_TRUE(waitUntil([&] { return panel().has_value(); })) << "no status panel window";
    }

    std::unique_ptr<SpawnedProcess> startTablet(std::vector<std::string> extra, std::string name = "测试 iPad",
                                                std::string key = "tablet.key") {
        std::vector<std::string> argv{(binaryDir() / "tools/orvo-tablet/orvo-tablet").string(), "--port",
                                      std::to_string(port), "--identity", (dir / key).string(), "--name",
                                      std::move(name)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        SpawnOptions options;
        options.captureOutput = true;
        options.discardErrors = true;
        return std::make_unique<SpawnedProcess>(argv, options);
    }

    // The status panel is 340 wide; the pairing prompt 380.
    std::optional<QRect> window(int width) {
        for (auto& [id, frame] : desktop.windows("Orvo Window Host"))
            if (frame.width() == width) return frame;
        return std::nullopt;
    }
    std::optional<QRect> panel() { return window(340); }

    template <typename P>
    static bool waitUntil(P ready, std::chrono::milliseconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!ready()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    QImage shot(const std::string& name) { return desktop.screenshot((shots / (name + ".png")).string()); }

    std::string xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        return desktop.xvfb().run(args, OpenboxSession::quiet()).output;
    }
    std::string focusedWindow() {
        std::string id = xdotool({"getwindowfocus"});
        while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
        return id;
    }
    // The allow button of a prompt: right of the refuse button, above the block button.
    static QPoint allowButton(const QRect& prompt) { return QPoint(prompt.left() + 273, prompt.bottom() - 89); }

    // The first row, from the top of `area`, holding a run of pixels of this colour; the
    // centre of that run.
    static std::optional<QPoint> find(const QImage& image, QRect area, QColor colour, int run = 12) {
        for (int y = area.top(); y <= area.bottom(); ++y) {
            int start = -1;
            for (int x = area.left(); x <= area.right(); ++x) {
                if (near(image.pixelColor(x, y), colour, 3)) {
                    if (start < 0) start = x;
                    if (x - start + 1 >= run) {
                        int end = x;
                        while (end + 1 <= area.right() && near(image.pixelColor(end + 1, y), colour, 3)) ++end;
                        return QPoint((start + end) / 2, y + 6);
                    }
                } else {
                    start = -1;
                }
            }
        }
        return std::nullopt;
    }

    OpenboxSession desktop;
    std::filesystem::path dir, shots;
    std::uint16_t port = freePort();
    std::unique_ptr<SpawnedProcess> host;
};

TEST_F(GraphicalProgram, APromptAllowedAfterItsDelayPairsTheTablet) {
    startHost();
    shot("program-waiting");
    auto tablet = startTablet({"--until", "welcome", "--seconds", "60"});
    std::optional<QRect> prompt;
    ASSERT_TRUE(waitUntil([&] { return (prompt = window(380)).has_value(); })) << "no pairing prompt";
    const auto appeared = std::chrono::steady_clock::now();
    const QImage screen = shot("program-pairing-prompt");
    // Centred on the screen, in front of the panel.
    EXPECT_NEAR(prompt->center().x(), 800, 2);
    EXPECT_NEAR(prompt->center().y(), 500, 40);
    // The allow button sits right of the refuse button in the row above the block button.
    const QPoint allow(prompt->left() + 273, prompt->bottom() - 89);
    std::this_thread::sleep_until(appeared + 1500ms);
    EXPECT_TRUE(near(shot("program-pairing-ready").pixelColor(allow + QPoint(-60, 0)), QColor(0x3D6A72), 10));
    desktop.click(allow);
    const std::string lines = tablet->readOutput(30s);
    EXPECT_NE(lines.find("\"approved\""), std::string::npos) << lines;
    EXPECT_NE(lines.find("\"welcome\""), std::string::npos) << lines;
    EXPECT_TRUE(waitUntil([&] { return !window(380); })) << "the prompt stayed open";
    EXPECT_TRUE(std::filesystem::exists(dir / "host" / "trusted-devices.json"));
    EXPECT_EQ(host->stop(10s), 0);
}

// Someone typing into a terminal as a request comes in: the prompt leaves the keyboard
// with the terminal, and neither the sentence nor its Return allows the device; a click
// on 允许 does.
TEST_F(GraphicalProgram, ATypistsKeysDoNotAllowTheDevice) {
    startHost();
    SpawnOptions clients = desktop.xvfb().clientOptions();
    clients.discardErrors = true;
    SpawnedProcess xterm({"xterm", "-title", "Typist"}, clients);
    std::string terminal;
    ASSERT_TRUE(waitUntil([&] {
        auto found = desktop.windows("Typist");
        if (found.empty()) return false;
        terminal = found[0].first;
        xdotool({"windowactivate", "--sync", terminal});
        return focusedWindow() == terminal;
    })) << "the xterm did not get the keyboard";

    auto tablet = startTablet({"--until", "welcome", "--seconds", "90"});
    std::optional<QRect> prompt;
    ASSERT_TRUE(waitUntil([&] { return (prompt = window(380)).has_value(); })) << "no pairing prompt";
    const auto appeared = std::chrono::steady_clock::now();
    // Typed on past the prompt's delay, then Return.
    xdotool({"type", "--delay", "100", "the quick brown fox jumps over the lazy dog"});
    EXPECT_GT(std::chrono::steady_clock::now() - appeared, 1200ms);
    xdotool({"key", "Return"});
    EXPECT_EQ(focusedWindow(), terminal) << "the prompt took the keyboard";
    xdotool({"keydown", "Return"});  // held: auto-repeat
    std::this_thread::sleep_for(1s);
    xdotool({"keyup", "Return"});
    std::string heard = tablet->readOutput(2s);
    EXPECT_NE(heard.find("awaitingApproval"), std::string::npos) << heard;
    EXPECT_EQ(heard.find("approved"), std::string::npos) << heard;
    ASSERT_TRUE(window(380)) << "the prompt closed";

    // With the keyboard given to the prompt (a click on it), typed keys and Return do not
    // allow either: the prompt says that only a click does now.
    desktop.click(QPoint(prompt->center().x(), prompt->top() + 20));
    ASSERT_TRUE(waitUntil([&] { return focusedWindow() != terminal; })) << "the click did not focus the prompt";
    xdotool({"type", "--delay", "50", "hello"});
    xdotool({"key", "Return"});
    ASSERT_TRUE(waitUntil([&] {
        auto now = window(380);
        return now && now->height() > prompt->height();
    })) << "no note about the keys";
    heard += tablet->readOutput(1500ms);
    EXPECT_EQ(heard.find("approved"), std::string::npos) << heard;
    shot("program-prompt-after-typing");

    prompt = window(380);
    desktop.click(allowButton(*prompt));
    heard += tablet->readOutput(30s);
    EXPECT_NE(heard.find("\"approved\""), std::string::npos) << heard;
    EXPECT_TRUE(waitUntil([&] { return !window(380); })) << "the prompt stayed open";
    EXPECT_EQ(host->stop(10s), 0);
}

// Device names that would push the code off the screen or draw a second one: the prompt
// stays on the screen, its code and buttons where they belong.
TEST_F(GraphicalProgram, APromptWithAHostileNameStaysOnTheScreen) {
    startHost();
    int index = 0;
    for (const auto& [what, name] : hostileNames()) {
        SCOPED_TRACE(what);
        // Each a tablet of its own, blocked in the end: refusals would soon make the host busy.
        auto tablet = startTablet({"--until", "welcome", "--seconds", "60"}, name,
                                  "tablet-" + std::to_string(index) + ".key");
        std::optional<QRect> prompt;
        ASSERT_TRUE(waitUntil([&] { return (prompt = window(380)).has_value(); })) << "no pairing prompt";
        std::this_thread::sleep_for(1500ms);
        const QImage screen = shot("program-prompt-name-" + std::to_string(index++));
        EXPECT_TRUE(QRect(0, 0, 1600, 1000).contains(*prompt))
            << prompt->x() << "," << prompt->y() << " " << prompt->width() << "x" << prompt->height();
        EXPECT_LE(prompt->height(), 460);
        EXPECT_TRUE(near(screen.pixelColor(allowButton(*prompt) + QPoint(-60, 0)), QColor(0x3D6A72), 10))
            << "no 允许 where it belongs";
        // The block button's pale red below it.
        const QColor block = screen.pixelColor(QPoint(prompt->left() + 40, prompt->bottom() - 45));
        EXPECT_GT(block.red(), block.green() + 10) << block.name().toStdString();
        desktop.click(QPoint(prompt->left() + 190, prompt->bottom() - 45));
        const std::string heard = tablet->readOutput(30s);
        EXPECT_NE(heard.find("\"blocked\""), std::string::npos) << heard;
        EXPECT_TRUE(waitUntil([&] { return !window(380); }));
    }
    EXPECT_EQ(host->stop(10s), 0);
}

TEST_F(GraphicalProgram, ThePanelShowsTheSessionAndDisconnectEndsIt) {
    startHost();
    // Paired once through the prompt, the tablet is trusted from then on.
    {
        auto pairing = startTablet({"--until", "welcome", "--seconds", "60"});
        std::optional<QRect> prompt;
        ASSERT_TRUE(waitUntil([&] { return (prompt = window(380)).has_value(); }));
        std::this_thread::sleep_for(1500ms);
        desktop.click(QPoint(prompt->left() + 273, prompt->bottom() - 89));
        ASSERT_NE(pairing->readOutput(30s).find("\"welcome\""), std::string::npos);
    }
    const QRect frame = *panel();
    const QRect header(frame.left() + 200, frame.top(), 140, 50);
    // The pairing tablet's session ends once it has left: then the dot is green again.
    EXPECT_TRUE(waitUntil([&] { return find(shot("panel-waiting"), header, QColor(0x28CD41), 5).has_value(); }))
        << "a green dot while waiting";

    const auto started = std::chrono::steady_clock::now();
    auto tablet = startTablet({"--source", "desktop", "--seconds", "60"});
    // The pill turns to the accent colour at once; the elapsed time follows the next refresh.
    std::optional<QPoint> dot;
    ASSERT_TRUE(waitUntil([&] {
        return (dot = find(shot("panel-in-use"), header, QColor(0x3D6A72), 5)).has_value();
    })) << "the pill did not turn to 使用中";
    std::this_thread::sleep_for(3500ms);
    const QImage inUse = shot("panel-in-use");
    // "断开" is the first accent-soft capsule below the header.
    const auto disconnect = find(inUse, QRect(frame.left() + 200, frame.top() + 50, 140, 80), QColor(0xDCE7E6));
    ASSERT_TRUE(disconnect) << "no 断开 button in the session card";
    desktop.click(*disconnect);
    EXPECT_TRUE(tablet->wait(20s).has_value()) << "the tablet's connection stayed open";
    EXPECT_LT(std::chrono::steady_clock::now() - started, 40s);
    EXPECT_TRUE(waitUntil([&] { return find(shot("panel-after-disconnect"), header, QColor(0x28CD41), 5).has_value(); }))
        << "the pill did not return to 等待连接";
    EXPECT_EQ(host->stop(10s), 0);
}

// Two starts at once on one data folder: the second hands over to the first (which shows its
// panel) and ends without an error; one program and one panel remain.
TEST_F(GraphicalProgram, ASecondStartLeavesOneProgram) {
    const std::uint16_t other = freePort();
    host = spawnHost(port);
    auto second = spawnHost(other);
    std::optional<int> ended;
    SpawnedProcess* running = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        if ((ended = second->wait(0ms))) running = host.get();
        else if ((ended = host->wait(0ms))) running = second.get();
        return ended.has_value();
    })) << "both programs run on one data folder";
    EXPECT_EQ(*ended, 0);
    const std::uint16_t runningPort = running == host.get() ? port : other;
    EXPECT_TRUE(waitUntil([&] { return listening(runningPort); }));
    ASSERT_TRUE(waitUntil([&] { return panel().has_value(); })) << "no status panel window";
    std::size_t panels = 0;
    for (auto& [id, frame] : desktop.windows("Orvo Window Host")) panels += frame.width() == 340;
    EXPECT_EQ(panels, 1u);
    EXPECT_TRUE(running->running());
    EXPECT_EQ(running->stop(10s), 0);
}

}  // namespace
}  // namespace orvo::test
