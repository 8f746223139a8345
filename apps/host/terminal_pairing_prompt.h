#pragma once
// The pairing prompt of the headless host: the request is shown on standard output and
// one answer line is read from standard input (y allow, n refuse, b block). No answer
// within the time limit, or standard input at its end, refuses.
//
// Only a line entered after the prompt was shown answers it: whatever the input held
// before (a "y" typed while no device was asking, answers a script wrote ahead) is thrown
// away as the prompt appears, on a terminal by flushing its input, from a pipe or a file
// by reading and dropping what is there. The input is read only while a prompt is open.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "hostkit/server/pairing_request.h"
#include "runtime/executor.h"

namespace orvo {

struct TerminalPromptTimings {
    std::chrono::steady_clock::duration unanswered = std::chrono::seconds(120);
};

class TerminalPairingPrompt {
public:
    // `input` is read and `output` written on a thread of the prompt's own, so that the
    // stale input is gone before the prompt shows.
    TerminalPairingPrompt(Executor main, int inputFd, std::FILE* output, TerminalPromptTimings timings = {});
    ~TerminalPairingPrompt();

    // The pairing handler: shows the request and returns the answer.
    asio::awaitable<PairingDecision> ask(PairingRequest request);

    struct Reader;

private:
    Executor main_;
    TerminalPromptTimings timings_;
    std::shared_ptr<Reader> reader_;
};

// The decision an answer line stands for; anything but allow or block refuses.
PairingDecision decisionFromAnswer(const std::string& line);

// The lines the prompt shows for a request.
std::string promptText(const PairingRequest& request);

}  // namespace orvo
