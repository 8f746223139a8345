#pragma once
// Child programs that a test starts and stops itself: only the process ids recorded
// here are ever signalled.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvo::test {

struct SpawnOptions {
    // Set (or, with an empty optional, removed) in the child's environment.
    std::map<std::string, std::optional<std::string>> environment;
    // Fed to the child's standard input; /dev/null when absent.
    std::optional<std::string> input;
    // Keep a pipe from the child's standard output (read with readOutput()).
    bool captureOutput = false;
    // Send the child's standard error to /dev/null.
    bool discardErrors = false;
    // With captureOutput: the child's standard error into the same pipe (its log lines).
    bool captureErrors = false;
    // An extra pipe whose write end the child gets as this descriptor number.
    std::optional<int> reportDescriptor;
    // The child's standard input and output are this terminal (a pseudo-terminal's
    // subordinate end, which the caller keeps and closes).
    std::optional<int> terminal;
    // Answers typed as a user would, after the prompt they answer: each text is written to
    // the standard input once the output shows its prompt (after the previous one's);
    // `input` goes first. The output must be captured; the input stays open meanwhile.
    struct Reply {
        std::string after;
        std::string text;
    };
    std::vector<Reply> replies;
};

class SpawnedProcess {
public:
    // Throws std::runtime_error when the program cannot be started.
    SpawnedProcess(const std::vector<std::string>& argv, SpawnOptions options = {});
    SpawnedProcess(SpawnedProcess&& other) noexcept;
    SpawnedProcess& operator=(SpawnedProcess&&) = delete;
    ~SpawnedProcess();

    pid_t pid() const { return pid_; }
    bool running();
    // Exit code (128 + signal when killed); nothing when it did not end in time.
    std::optional<int> wait(std::chrono::milliseconds limit);
    // SIGTERM, then SIGKILL after the grace time; returns the exit code.
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(2));
    // SIGKILL, as a crash ends it; returns the exit code.
    int kill();
    // Everything the child writes to standard output until it closes it, within the limit.
    std::string readOutput(std::chrono::milliseconds limit);
    // One line (without its newline) from the report pipe, within the limit.
    std::optional<std::string> readReportLine(std::chrono::milliseconds limit);

private:
    pid_t pid_ = -1;
    std::optional<int> exitCode_;
    int outputFd_ = -1;
    int reportFd_ = -1;
    std::string reportBuffer_;
    struct OutputTap;
    std::shared_ptr<OutputTap> tap_;  // the output, when a thread reads it to answer prompts
};

struct ProgramResult {
    int exitCode = -1;  // -1 when it did not end in time (it is killed then)
    std::string output;
};

// Runs a program to its end, within the limit.
ProgramResult runProgram(const std::vector<std::string>& argv, SpawnOptions options = {},
                         std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace orvo::test
