#include "terminal_pairing_prompt.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "common/text_escape.h"

namespace orvo {

// The thread that owns the input: on a new prompt it drops what the input holds, writes
// the prompt and then waits for one line; between prompts it leaves the input alone. It
// waits in poll() beside a wake pipe, never in a read, so a new prompt, the end of a
// prompt or the prompt's end reach it at once.
struct TerminalPairingPrompt::Reader {
    using Deliver = std::function<void(std::optional<std::string>)>;

    int fd;
    std::FILE* output;
    int wake[2] = {-1, -1};
    std::thread thread;

    std::mutex mutex;
    std::optional<std::string> toShow;  // a prompt's text, not yet written
    Deliver deliver;                    // the open prompt's answer, while it waits for one
    bool atEnd = false;
    bool stopping = false;

    Reader(int f, std::FILE* out) : fd(f), output(out) {
        if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) wake[0] = wake[1] = -1;
    }
    ~Reader() {
        for (int w : wake)
            if (w >= 0) ::close(w);
    }

    void poke() {
        const char c = 0;
        if (wake[1] < 0) return;
        while (::write(wake[1], &c, 1) < 0 && errno == EINTR) {
        }
    }

    // Reads what is there without waiting; false at the end of the input.
    bool readAvailable(std::string& into) {
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            const int r = ::poll(&p, 1, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return true;
            if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) return true;
            char buf[4096];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) return false;
            into.append(buf, static_cast<std::size_t>(n));
        }
    }

    // Stale input goes before the prompt is shown.
    bool discardPending() {
        if (::isatty(fd)) ::tcflush(fd, TCIFLUSH);
        std::string dropped;
        return readAvailable(dropped);
    }

    void answer(std::optional<std::string> line) {
        Deliver to;
        {
            std::lock_guard lock(mutex);
            if (!line) atEnd = true;
            to = std::exchange(deliver, nullptr);
        }
        if (to) to(std::move(line));
    }

    void run() {
        std::string pending;  // the start of a line not yet ended
        for (;;) {
            std::optional<std::string> show;
            bool waiting;
            {
                std::lock_guard lock(mutex);
                if (stopping) return;
                show = std::exchange(toShow, std::nullopt);
                waiting = deliver != nullptr && !atEnd;
            }
            if (show) {
                pending.clear();
                const bool open = discardPending();
                std::fputs(show->c_str(), output);
                std::fflush(output);
                if (!open) {
                    answer(std::nullopt);
                    continue;
                }
            }
            pollfd polls[2] = {{wake[0], POLLIN, 0}, {fd, POLLIN, 0}};
            const int r = ::poll(polls, waiting ? 2 : 1, -1);
            if (r < 0 && errno != EINTR) return;
            if (r <= 0) continue;
            if (polls[0].revents) {
                char drain[64];
                while (::read(wake[0], drain, sizeof drain) > 0) {
                }
                continue;
            }
            if (!waiting || !polls[1].revents) continue;
            const bool open = readAvailable(pending);
            if (auto nl = pending.find('\n'); nl != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                answer(std::move(line));
            } else if (!open) {
                // The input ended: an unfinished last line still answers.
                std::optional<std::string> last;
                if (!pending.empty()) last = std::exchange(pending, {});
                answer(std::move(last));
                std::lock_guard lock(mutex);
                atEnd = true;
            }
        }
    }
};

TerminalPairingPrompt::TerminalPairingPrompt(Executor main, int inputFd, std::FILE* output,
                                             TerminalPromptTimings timings)
    : main_(std::move(main)), timings_(timings), reader_(std::make_shared<Reader>(inputFd, output)) {
    reader_->thread = std::thread([r = reader_] { r->run(); });
}

TerminalPairingPrompt::~TerminalPairingPrompt() {
    {
        std::lock_guard lock(reader_->mutex);
        reader_->stopping = true;
        reader_->deliver = nullptr;
    }
    reader_->poke();
    // It leaves its poll at once; should it be stuck writing to a full output, it ends
    // with the process.
    reader_->thread.detach();
}

std::string promptText(const PairingRequest& request) {
    // The name is the device's own text: one short line, it cannot hide or fake the code line.
    return "允许「" + displayText(request.deviceName) + "」控制这台 Mac？\n" +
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
            reader_->toShow = promptText(request);
            reader_->deliver = [race, main = main_](std::optional<std::string> line) {
                asio::post(main, [race, line] {
                    if (race->decision) return;  // answered too late: the line is dropped
                    race->decision = line ? decisionFromAnswer(*line) : PairingDecision::refuse;
                    race->timer.cancel();
                });
            };
        }
    }
    if (atEnd) {
        std::fputs(promptText(request).c_str(), reader_->output);
        std::fflush(reader_->output);
        co_return PairingDecision::refuse;
    }
    reader_->poke();

    std::error_code ec;
    co_await race->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!race->decision) {
        race->decision = PairingDecision::refuse;
        // Unanswered: the reader stops waiting for this prompt's line.
        std::lock_guard lock(reader_->mutex);
        reader_->deliver = nullptr;
    }
    reader_->poke();
    co_return *race->decision;
}

}  // namespace orvo
