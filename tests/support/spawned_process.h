#pragma once
// A child process that a test starts and stops again (only the one it started).
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvo::test {

struct SpawnOptions {
    std::vector<std::string> environment;  // extra NAME=VALUE entries over the test's own
    std::optional<std::filesystem::path> output;  // stdout and stderr go here (else /dev/null)
    bool pipeStdin = false;
    bool pipeStdout = false;  // stdout comes back through readLine(); stderr still goes to `output`
};

class SpawnedProcess {
public:
    SpawnedProcess(std::vector<std::string> argv, SpawnOptions options = {});
    ~SpawnedProcess();
    SpawnedProcess(const SpawnedProcess&) = delete;
    SpawnedProcess& operator=(const SpawnedProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // Sends the signal and waits for the exit; SIGKILL after `grace`. Returns the wait status.
    int stop(int signal = 15, std::chrono::milliseconds grace = std::chrono::seconds(5));
    // Waits up to `limit` for the process to end by itself; its wait status, or nothing.
    std::optional<int> waitExit(std::chrono::milliseconds limit);

    void writeStdin(const std::string& text);
    void closeStdin();
    // One line of standard output without its line feed; nothing at the end or after `limit`.
    std::optional<std::string> readLine(std::chrono::milliseconds limit);

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    int stdinFd_ = -1;
    int stdoutFd_ = -1;
    std::string pending_;
};

// Runs a command to its end and returns its standard output.
std::string captureOutput(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                          const std::vector<std::string>& environment = {});

}  // namespace orvo::test
