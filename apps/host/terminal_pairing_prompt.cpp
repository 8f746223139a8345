#include "terminal_pairing_prompt.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "common/text_escape.h"

namespace orvo {

// Reads one line from the input whenever a prompt asks for one. A line is read only on
// request, so answers that a script wrote ahead wait in the pipe for their prompt.
struct TerminalPairingPrompt::Reader : std::enable_shared_from_this<Reader> {
    int fd;
    std::mutex mutex;
    std::condition_variable wanted;
    bool want = false;
    bool stopping = false;
    bool atEnd = false;
    std::function<void(std::optional<std::string>)> deliver;  // set with `want`
    std::thread thread;

    explicit Reader(int f) : fd(f) {}

    void run() {
        std::string pending;
        for (;;) {
            std::function<void(std::optional<std::string>)> to;
            {
                std::unique_lock lock(mutex);
                wanted.wait(lock, [&] { return want || stopping; });
                if (stopping) return;
            }
            std::optional<std::string> line;
            for (;;) {
                if (auto nl = pending.find('\n'); nl != std::string::npos) {
                    line = pending.substr(0, nl);
                    pending.erase(0, nl + 1);
                    break;
                }
                char buf[256];
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    if (!pending.empty()) line = std::exchange(pending, {});
                    break;
                }
                pending.append(buf, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard lock(mutex);
                if (!line) atEnd = true;
                want = false;
                to = std::exchange(deliver, nullptr);
            }
            if (to) to(line);
            if (!line) return;
        }
    }
};

TerminalPairingPrompt::TerminalPairingPrompt(Executor main, int inputFd, std::FILE* output,
                                             TerminalPromptTimings timings)
    : main_(std::move(main)), output_(output), timings_(timings), reader_(std::make_shared<Reader>(inputFd)) {
    reader_->thread = std::thread([r = reader_] { r->run(); });
}

TerminalPairingPrompt::~TerminalPairingPrompt() {
    {
        std::lock_guard lock(reader_->mutex);
        reader_->stopping = true;
        reader_->deliver = nullptr;
    }
    reader_->wanted.notify_all();
    // A read blocked on the terminal cannot be interrupted portably; the thread ends with
    // the process.
    reader_->thread.detach();
}

std::string promptText(const PairingRequest& request) {
    // The name is the device's own text: escaped, it cannot hide or fake the code line.
    return "允许「" + escapedText(request.deviceName) + "」控制这台 Mac？\n" +
           "请确认 iPad 上显示的配对码与下面相同。\n" +
           "    " + request.code + "\n" +
           "设备指纹 " + request.fingerprint + "\n" +
           "y 允许 / n 拒绝 / b 拒绝，不再接受这台设备的请求\n";
}

PairingDecision decisionFromAnswer(const std::string& line) {
    std::string word;
    for (char c : line)
        if (!std::isspace(static_cast<unsigned char>(c))) word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (word == "y" || word == "yes") return PairingDecision::allow;
    if (word == "b" || word == "block") return PairingDecision::block;
    return PairingDecision::refuse;
}

asio::awaitable<PairingDecision> TerminalPairingPrompt::ask(PairingRequest request) {
    std::fputs(promptText(request).c_str(), output_);
    std::fflush(output_);

    // The answer (or the end of the input) and the time limit race; the first wins.
    struct Race {
        std::optional<PairingDecision> decision;
        asio::steady_timer timer;
        explicit Race(const Executor& ex) : timer(ex) {}
    };
    auto race = std::make_shared<Race>(main_);
    race->timer.expires_after(timings_.unanswered);

    bool atEnd;
    {
        std::lock_guard lock(reader_->mutex);
        atEnd = reader_->atEnd;
        if (!atEnd) {
            reader_->want = true;
            reader_->deliver = [race, main = main_](std::optional<std::string> line) {
                asio::post(main, [race, line] {
                    if (race->decision) return;  // answered too late: the line is dropped
                    race->decision = line ? decisionFromAnswer(*line) : PairingDecision::refuse;
                    race->timer.cancel();
                });
            };
        }
    }
    reader_->wanted.notify_all();
    if (atEnd) co_return PairingDecision::refuse;

    std::error_code ec;
    co_await race->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!race->decision) race->decision = PairingDecision::refuse;
    co_return *race->decision;
}

}  // namespace orvo
