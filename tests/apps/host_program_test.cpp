// The host program as a user runs it: started headless in a data folder of its own, a
// tablet pairs with orvo-tablet through the terminal prompt, comes back without a prompt,
// and SIGTERM ends the program cleanly.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "support/host_program.h"
#include "support/loopback_ports.h"
#include "support/paths.h"
#include "support/spawned_process.h"

namespace orvo::test {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// Runs the host and orvo-tablet as separate processes and judges them by printed text, exit codes
// and the files they leave. A host gets its prompt answers as input at the start and is waited for
// until it listens; only then does a tablet run against it. The tablet's JSON lines are reduced to
// message names to compare the course of a pairing. What the host showed on its terminal is read
// after it has been stopped, so that the text is complete.
std::filesystem::path hostProgram() { return binaryDir() / "apps/host/orvo-window-host"; }
std::filesystem::path tabletProgram() { return binaryDir() / "tools/orvo-tablet/orvo-tablet"; }

// Empty lines are skipped. A line that is not JSON throws, which fails the test instead of hiding
// stray output.
std::vector<nlohmann::json> jsonLines(const std::string& text) {
    std::vector<nlohmann::json> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
}

// The names of the control messages among the lines, with the pairing states spelled out.
std::vector<std::string> messages(const std::vector<nlohmann::json>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
        // This line is the tablet's own report of the code, not a control message.
        if (l.contains("pairingCode")) continue;
        // Takes the object's first key as the name. A line whose pairing holds approved under _0
        // becomes "pairing approved".
        std::string name = l.begin().key();
        if (name == "pairing") name += " " + l["pairing"]["_0"].get<std::string>();
        out.push_back(name);
    }
    return out;
}

class HostProgram : public ::testing::Test {
protected:

    // The host answered with `answer` at its first prompt; `early` is in its standard
    // input from the start. Without an answer the input ends after `early`.
    std::unique_ptr<SpawnedProcess> startHost(std::string answer, std::string early = "") {
        SpawnOptions options;
        options.environment["ORVO_HOST_DATA"] = (dir / "host").string();
        options.input = std::move(early);
        if (!answer.empty()) options.replies = {answerAtThePrompt(std::move(answer))};
        options.captureOutput = true;
        auto host = std::make_unique<SpawnedProcess>(
            std::vector<std::string>{hostProgram().string(), "--headless", "--loopback-only", "--port",
                                     std::to_string(port)},
            options);
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!listening(port)) {
            if (!host->running() || std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the host did not start listening";
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        return host;
    }

    // Each call uses the same key file, so a second run is the same device to the host. The exit
    // code is not looked at; callers judge by the lines, since a refused pairing is a result too.
    std::vector<nlohmann::json> runTablet(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{tabletProgram().string(), "--port",       std::to_string(port),
                                      "--identity",            (dir / "tablet.key").string(), "--until",
                                      "welcome",               "--seconds",     "10"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto result = runProgram(argv, {}, 20s);
        return jsonLines(result.output);
    }

    TempDir dir{"host-program"};
    std::uint16_t port = freePort();
};

TEST_F(HostProgram, PairsThroughTheTerminalAndAdmitsTheTabletAgainWithoutAsking) {
    // There is only one answer, so the later runs must get in without a prompt.
    auto host = startHost("y\n");
    auto first = runTablet();
    ASSERT_FALSE(first.empty());
    std::string code = first[0]["pairingCode"];
    EXPECT_EQ(messages(first), (std::vector<std::string>{"pairing awaitingApproval", "pairing approved", "welcome"}));

    auto again = runTablet();
    EXPECT_EQ(messages(again), std::vector<std::string>{"welcome"});

    // Trusted now, the tablet may probe the path as well.
    auto probe = runTablet({"--probe", "--speed-test", "200"});
    ASSERT_FALSE(probe.empty());
    ASSERT_TRUE(probe.back().contains("probe")) << probe.back().dump();
    EXPECT_GT(probe.back()["probe"]["bytes"].get<std::size_t>(), 0u);
    // The probe report is the last name in the list, so the one before it has to be the end of the
    // speed test.
    EXPECT_EQ(messages(probe).end()[-2], "speedTestDone");

    EXPECT_EQ(host->stop(5s), 0) << "SIGTERM did not end the host cleanly";
    std::string shown = host->readOutput(5s);
    EXPECT_NE(shown.find("允许「Orvo Tablet」控制这台 Mac？"), std::string::npos) << shown;
    EXPECT_NE(shown.find("请确认 iPad 上显示的配对码与下面相同。"), std::string::npos);
    EXPECT_NE(shown.find(code), std::string::npos);
    // The host has to show the same fingerprint that the tablet printed, as with the code above.
    EXPECT_NE(shown.find("设备指纹 " + first[0]["fingerprint"].get<std::string>()), std::string::npos);
    // The device is on file in the host's data folder, the key beside it.
    EXPECT_TRUE(std::filesystem::exists(dir / "host" / "trusted-devices.json"));
    EXPECT_EQ(std::filesystem::file_size(dir / "host" / "identity.key"), 32u);
    // The mask keeps just the nine permission bits. What remains must be reading and writing for
    // the owner, with nothing for group or others.
    EXPECT_EQ(std::filesystem::status(dir / "tablet.key").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// A name with escape sequences that would hide the code and show another, a line break, a
// right-to-left override and markup: the prompt shows it as one line without control or
// bidi characters, the code line intact.
TEST_F(HostProgram, TheDevicesNameCannotHideOrFakeTheCode) {
    auto host = startHost("n\n");
    const std::string name = "\x1b[8m\x1b[2J 999 999\nline\xe2\x80\xae<b>x</b>\x1b[0m";
    auto lines = runTablet({"--name", name});
    ASSERT_FALSE(lines.empty());
    const std::string code = lines[0]["pairingCode"];
    EXPECT_EQ(host->stop(5s), 0);
    const std::string shown = host->readOutput(5s);
    EXPECT_NE(shown.find("允许「[8m [2J 999 999 line <b>x</b> [0m」控制这台 Mac？\n"), std::string::npos) << shown;
    EXPECT_EQ(shown.find('\x1b'), std::string::npos);
    EXPECT_EQ(shown.find("\xe2\x80\xae"), std::string::npos);
    EXPECT_NE(shown.find("\n    " + code + "\n"), std::string::npos) << shown;
}

TEST_F(HostProgram, OtherAnswersAndTheEndOfInputRefuse) {
    struct Case {
        const char* answers;
        const char* outcome;
    };
    // An unknown word and input that ends without an answer count as a refusal, just like n, while
    // b gives an outcome of its own.
    for (const Case& c : {Case{"n\n", "pairing rejected"}, Case{"b\n", "pairing blocked"}, Case{"", "pairing rejected"},
                          Case{"maybe\n", "pairing rejected"}}) {
        SCOPED_TRACE(c.answers);
        // The tablet keeps its key over the rounds, so the host's record has to go. Otherwise the
        // block from one round could decide the next before any prompt.
        std::filesystem::remove_all(dir / "host");
        auto host = startHost(c.answers);
        EXPECT_EQ(messages(runTablet()), (std::vector<std::string>{"pairing awaitingApproval", c.outcome}));
        // The host must be gone before the next round, which listens on the same port.
        EXPECT_EQ(host->stop(5s), 0);
    }
}

// Lines that were waiting in the input before the request came are not its answer; the
// line after the prompt is.
TEST_F(HostProgram, OnlyALineAfterThePromptAnswersIt) {
    struct Case {
        const char* early;
        const char* answer;
        const char* outcome;
    };
    for (const Case& c : {Case{"y\n", "n\n", "pairing rejected"}, Case{"y\ny\ny\n", "b\n", "pairing blocked"},
                          Case{"n\n", "y\n", "pairing approved"}}) {
        SCOPED_TRACE(c.early);
        std::filesystem::remove_all(dir / "host");
        auto host = startHost(c.answer, c.early);
        const auto lines = messages(runTablet());
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0], "pairing awaitingApproval");
        EXPECT_EQ(lines[1], c.outcome);
        EXPECT_EQ(host->stop(5s), 0);
    }
}

// On a terminal: a line typed while no prompt was open is thrown away, the prompt waits
// for a line typed after it.
TEST_F(HostProgram, OnATerminalALineTypedBeforeThePromptIsIgnored) {
    int terminal = -1, subordinate = -1;
    ASSERT_EQ(::openpty(&terminal, &subordinate, nullptr, nullptr, nullptr), 0);
    struct Close {
        int& fd;
        ~Close() {
            if (fd >= 0) ::close(fd);
        }
    } closeTerminal{terminal}, closeSubordinate{subordinate};
    SpawnOptions options;
    options.environment["ORVO_HOST_DATA"] = (dir / "host").string();
    options.terminal = subordinate;
    options.discardErrors = true;
    auto host = std::make_unique<SpawnedProcess>(
        std::vector<std::string>{hostProgram().string(), "--headless", "--loopback-only", "--port",
                                 std::to_string(port)},
        options);
    ::close(std::exchange(subordinate, -1));
    const auto listenBy = std::chrono::steady_clock::now() + 20s;
    while (!listening(port)) {
        ASSERT_TRUE(host->running() && std::chrono::steady_clock::now() < listenBy) << "the host did not listen";
        std::this_thread::sleep_for(20ms);
    }
    std::string shown;
    auto showsPrompt = [&](std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // The terminal ends its lines with \r\n.
        const std::string last = pairingPromptEnd.substr(0, pairingPromptEnd.size() - 1);
        while (shown.find(last) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{terminal, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(terminal, buffer, sizeof buffer);
            if (n <= 0) return false;
            shown.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    };
    // Typed before any device asked.
    ASSERT_EQ(::write(terminal, "y\n", 2), 2);

    SpawnOptions tabletOptions;
    tabletOptions.captureOutput = true;
    SpawnedProcess tablet({tabletProgram().string(), "--port", std::to_string(port), "--identity",
                           (dir / "tablet.key").string(), "--until", "welcome", "--seconds", "60"},
                          tabletOptions);
    ASSERT_TRUE(showsPrompt(30s)) << shown;
    // The early line did not answer: the tablet still awaits approval a while later.
    std::string heard = tablet.readOutput(1500ms);
    EXPECT_NE(heard.find("awaitingApproval"), std::string::npos) << heard;
    EXPECT_EQ(heard.find("approved"), std::string::npos) << heard;
    EXPECT_EQ(heard.find("rejected"), std::string::npos) << heard;
    ASSERT_TRUE(tablet.running());

    ASSERT_EQ(::write(terminal, "y\n", 2), 2);
    heard += tablet.readOutput(30s);
    EXPECT_NE(heard.find("\"approved\""), std::string::npos) << heard;
    EXPECT_NE(heard.find("\"welcome\""), std::string::npos) << heard;
    EXPECT_EQ(host->stop(5s), 0);
}

TEST_F(HostProgram, SigintEndsTheHostToo) {
    SpawnOptions options;
    options.environment["ORVO_HOST_DATA"] = (dir / "host").string();
    SpawnedProcess host({hostProgram().string(), "--headless", "--loopback-only", "--port", std::to_string(port)},
                        options);
    // Waits until the host listens, because a signal that arrives before the program handles it
    // would simply kill it.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!listening(port) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ::kill(host.pid(), SIGINT);
    // Zero means that the program caught the signal and ended by itself; death by the signal would
    // not count as a normal exit.
    EXPECT_EQ(host.wait(5s), 0);
}

// Started where there is nothing it can share, the host says so in its log and still
// listens: the tablet gets its answers, only no picture.
TEST_F(HostProgram, SaysAtStartWhatTheSessionLeavesItToShow) {
    const struct {
        const char* what;
        std::optional<std::string> sessionType, waylandDisplay;
        const char* notice;
    } cases[] = {
        {"Wayland without XWayland", "wayland", "wayland-orvo-test",
         "This is a Wayland session: no X display (XWayland) is open, so there is nothing to show or control; "
         "sign in to an X11 session to share the desktop"},
        {"no display at all", std::nullopt, std::nullopt,
         "No X display is open: there is nothing to show or control; start the host in an X11 session to share its "
         "desktop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SpawnOptions options;
        options.environment["ORVO_HOST_DATA"] = (dir / "host").string();
        options.environment["DISPLAY"] = std::nullopt;
        options.environment["XDG_SESSION_TYPE"] = c.sessionType;
        options.environment["WAYLAND_DISPLAY"] = c.waylandDisplay;
        options.captureOutput = true;
        options.captureErrors = true;
        SpawnedProcess host({hostProgram().string(), "--headless", "--loopback-only", "--port", std::to_string(port)},
                            options);
        const std::string stageLine = "Could not make the stage display: there is no X display, so there is nothing to show";
        std::string log;
        auto has = [&](std::string_view text) { return log.find(text) != std::string::npos; };
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while ((!has(c.notice) || !has(stageLine) || !listening(port)) && host.running() &&
               std::chrono::steady_clock::now() < deadline)
            log += host.readOutput(100ms);
        EXPECT_TRUE(has(c.notice)) << log;
        EXPECT_TRUE(has(stageLine)) << log;
        EXPECT_FALSE(has("virtual displays yet")) << log;
        EXPECT_TRUE(listening(port));
        EXPECT_EQ(host.stop(5s), 0);
    }
}

TEST_F(HostProgram, RefusesUnknownOptions) {
    auto result = runProgram({hostProgram().string(), "--frobnicate"}, {}, 10s);
    // A host that ignored the option would go on running into the time limit instead of ending
    // with this code.
    EXPECT_EQ(result.exitCode, 2);
}

// Two starts at once on one data folder: one runs, the other says who holds the folder and
// ends with an error, and the one that runs keeps listening.
TEST_F(HostProgram, ASecondStartOnTheSameDataFolderEndsAndNamesTheHolder) {
    SpawnOptions options;
    options.environment["ORVO_HOST_DATA"] = (dir / "host").string();
    options.discardErrors = true;
    std::uint16_t other = freePort();
    std::vector<std::unique_ptr<SpawnedProcess>> hosts;
    for (std::uint16_t p : {port, other})
        hosts.push_back(std::make_unique<SpawnedProcess>(
            std::vector<std::string>{hostProgram().string(), "--headless", "--loopback-only", "--port", std::to_string(p)},
            options));
    std::optional<int> ended;
    std::size_t loser = 0;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        for (std::size_t i = 0; i < hosts.size() && !ended; ++i)
            if (!hosts[i]->running()) {
                ended = hosts[i]->wait(1s);
                loser = i;
            }
        if (!ended) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(ended) << "both programs run on one data folder";
    EXPECT_NE(*ended, 0);
    auto& winner = hosts[1 - loser];
    const std::uint16_t winnerPort = loser == 0 ? other : port;
    deadline = std::chrono::steady_clock::now() + 20s;
    while (!listening(winnerPort) && winner->running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(listening(winnerPort));

    // A later start says which process holds the folder.
    SpawnOptions quiet;
    quiet.environment["ORVO_HOST_DATA"] = (dir / "host").string();
    auto third = runProgram({"/bin/sh", "-c", "exec \"$0\" --headless --loopback-only --port 0 2>&1",
                             hostProgram().string()},
                            quiet, 20s);
    EXPECT_NE(third.exitCode, 0);
    EXPECT_NE(third.output.find("process " + std::to_string(winner->pid())), std::string::npos) << third.output;
    EXPECT_TRUE(winner->running());
    EXPECT_EQ(winner->stop(5s), 0);
}

}  // namespace
}  // namespace orvo::test
