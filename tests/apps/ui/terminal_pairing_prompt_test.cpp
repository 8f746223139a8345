// The terminal's pairing prompt over pipes: only a line written after the prompt shows
// answers it, also after an unanswered prompt; the end of the input refuses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "runtime/executor.h"
#include "terminal_pairing_prompt.h"

namespace orvo::test {
namespace {

using namespace std::chrono_literals;

class TerminalPrompt : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
        shown = ::fdopen(output[1], "w");
        ASSERT_TRUE(shown);
        main.start();
        prompt = std::make_unique<TerminalPairingPrompt>(main.executor(), input[0], shown,
                                                         TerminalPromptTimings{std::chrono::milliseconds(300)});
    }
    void TearDown() override {
        prompt.reset();
        main.stop();
        if (input[1] >= 0) ::close(input[1]);
        ::close(input[0]);
        std::fclose(shown);
        ::close(output[0]);
    }

    std::future<PairingDecision> ask() {
        PairingRequest request{"id", "Anna 的 iPad", "iPad14,1", "123 456", "0a1b"};
        return asio::co_spawn(main.executor(), prompt->ask(request), asio::use_future);
    }
    // Until the prompt's last line has been written.
    bool promptShown() {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (text.find("y 允许 / n 拒绝") == std::string::npos) {
            pollfd p{output[0], POLLIN, 0};
            if (std::chrono::steady_clock::now() > deadline) return false;
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[1024];
            const ssize_t n = ::read(output[0], buffer, sizeof buffer);
            if (n <= 0) return false;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        text.clear();
        return true;
    }
    void type(const std::string& line) { ASSERT_EQ(::write(input[1], line.data(), line.size()), ssize_t(line.size())); }

    int input[2] = {-1, -1}, output[2] = {-1, -1};
    std::FILE* shown = nullptr;
    std::string text;
    MainExecutor main;
    std::unique_ptr<TerminalPairingPrompt> prompt;
};

TEST_F(TerminalPrompt, OnlyALineWrittenAfterThePromptAnswersIt) {
    type("y\n");  // before any request
    auto first = ask();
    ASSERT_TRUE(promptShown());
    EXPECT_EQ(first.wait_for(100ms), std::future_status::timeout) << "the early line answered";
    type("n\n");
    EXPECT_EQ(first.get(), PairingDecision::refuse);

    // Unanswered, the prompt refuses; what is written before the next one shows is dropped.
    auto second = ask();
    ASSERT_TRUE(promptShown());
    EXPECT_EQ(second.get(), PairingDecision::refuse);
    type("y\ny\n");
    auto third = ask();
    ASSERT_TRUE(promptShown());
    EXPECT_EQ(third.wait_for(100ms), std::future_status::timeout) << "a line from before answered";
    type("b\n");
    EXPECT_EQ(third.get(), PairingDecision::block);

    // A line split over two writes still answers.
    auto fourth = ask();
    ASSERT_TRUE(promptShown());
    type("y");
    type("es\n");
    EXPECT_EQ(fourth.get(), PairingDecision::allow);

    // At the end of the input every prompt refuses.
    ::close(std::exchange(input[1], -1));
    EXPECT_EQ(ask().get(), PairingDecision::refuse);
    EXPECT_EQ(ask().get(), PairingDecision::refuse);
}

}  // namespace
}  // namespace orvo::test
