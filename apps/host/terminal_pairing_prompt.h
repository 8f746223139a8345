#pragma once
// The pairing prompt of the headless host: the request is shown on standard output and
// one answer line is read from standard input (y allow, n refuse, b block). No answer
// within the time limit, or standard input at its end, refuses. Each prompt reads the
// next line, so a script can answer through a pipe.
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
    // `input` is read on a thread of the prompt's own; `output` is written on the main executor.
    TerminalPairingPrompt(Executor main, int inputFd, std::FILE* output, TerminalPromptTimings timings = {});
    ~TerminalPairingPrompt();

    // The pairing handler: shows the request and returns the answer.
    asio::awaitable<PairingDecision> ask(PairingRequest request);

    struct Reader;

private:
    Executor main_;
    std::FILE* output_;
    TerminalPromptTimings timings_;
    std::shared_ptr<Reader> reader_;
};

// The decision an answer line stands for; anything but allow or block refuses.
PairingDecision decisionFromAnswer(const std::string& line);

// The lines the prompt shows for a request.
std::string promptText(const PairingRequest& request);

}  // namespace orvo
