// The host program as a user runs it: started headless in a data folder of its own, a
// tablet pairs with orvo-tablet through the terminal prompt, comes back without a prompt,
// and SIGTERM ends the program cleanly.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "support/loopback_ports.h"
#include "support/paths.h"
#include "support/spawned_process.h"

namespace orvo::test {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

std::filesystem::path hostProgram() { return binaryDir() / "apps/host/orvo-window-host"; }
std::filesystem::path tabletProgram() { return binaryDir() / "tools/orvo-tablet/orvo-tablet"; }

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
        if (l.contains("pairingCode")) continue;
        std::string name = l.begin().key();
        if (name == "pairing") name += " " + l["pairing"]["_0"].get<std::string>();
        out.push_back(name);
    }
    return out;
}

class HostProgram : public ::testing::Test {
protected:

    // The host with `answers` as its standard input.
    std::unique_ptr<SpawnedProcess> startHost(std::string answers) {
        SpawnOptions options;
        options.environment["ORVO_HOST_DATA"] = (dir / "host").string();
        options.input = std::move(answers);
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
    EXPECT_EQ(messages(probe).end()[-2], "speedTestDone");

    EXPECT_EQ(host->stop(5s), 0) << "SIGTERM did not end the host cleanly";
    std::string shown = host->readOutput(5s);
    EXPECT_NE(shown.find("允许「Orvo Tablet」控制这台 Mac？"), std::string::npos) << shown;
    EXPECT_NE(shown.find("请确认 iPad 上显示的配对码与下面相同。"), std::string::npos);
    EXPECT_NE(shown.find(code), std::string::npos);
    EXPECT_NE(shown.find("设备指纹 " + first[0]["fingerprint"].get<std::string>()), std::string::npos);
    // The device is on file in the host's data folder, the key beside it.
    EXPECT_TRUE(std::filesystem::exists(dir / "host" / "trusted-devices.json"));
    EXPECT_EQ(std::filesystem::file_size(dir / "host" / "identity.key"), 32u);
    EXPECT_EQ(std::filesystem::status(dir / "tablet.key").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// A name with escape sequences that would hide the code and show another, a line break, a
// right-to-left override and markup: the prompt shows it escaped, the code line intact.
TEST_F(HostProgram, TheDevicesNameCannotHideOrFakeTheCode) {
    auto host = startHost("n\n");
    const std::string name = "\x1b[8m\x1b[2J 999 999\nline\xe2\x80\xae<b>x</b>\x1b[0m";
    auto lines = runTablet({"--name", name});
    ASSERT_FALSE(lines.empty());
    const std::string code = lines[0]["pairingCode"];
    EXPECT_EQ(host->stop(5s), 0);
    const std::string shown = host->readOutput(5s);
    EXPECT_NE(shown.find("允许「\\u001b[8m\\u001b[2J 999 999\\u000aline\\u202e<b>x</b>\\u001b[0m」控制这台 Mac？\n"),
              std::string::npos)
        << shown;
    EXPECT_EQ(shown.find('\x1b'), std::string::npos);
    EXPECT_EQ(shown.find("\xe2\x80\xae"), std::string::npos);
    EXPECT_NE(shown.find("\n    " + code + "\n"), std::string::npos) << shown;
}

TEST_F(HostProgram, OtherAnswersAndTheEndOfInputRefuse) {
    struct Case {
        const char* answers;
        const char* outcome;
    };
    for (const Case& c : {Case{"n\n", "pairing rejected"}, Case{"b\n", "pairing blocked"}, Case{"", "pairing rejected"},
                          Case{"maybe\n", "pairing rejected"}}) {
        SCOPED_TRACE(c.answers);
        std::filesystem::remove_all(dir / "host");
        auto host = startHost(c.answers);
        EXPECT_EQ(messages(runTablet()), (std::vector<std::string>{"pairing awaitingApproval", c.outcome}));
        EXPECT_EQ(host->stop(5s), 0);
    }
}

TEST_F(HostProgram, SigintEndsTheHostToo) {
    SpawnOptions options;
    options.environment["ORVO_HOST_DATA"] = (dir / "host").string();
    SpawnedProcess host({hostProgram().string(), "--headless", "--loopback-only", "--port", std::to_string(port)},
                        options);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!listening(port) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ::kill(host.pid(), SIGINT);
    EXPECT_EQ(host.wait(5s), 0);
}

TEST_F(HostProgram, RefusesUnknownOptions) {
    auto result = runProgram({hostProgram().string(), "--frobnicate"}, {}, 10s);
    EXPECT_EQ(result.exitCode, 2);
}

}  // namespace
}  // namespace orvo::test
