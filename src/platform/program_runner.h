#pragma once
// Runs helper programs (the user's service manager, the audio bridge) from an argument
// vector, never through a shell.
#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

namespace orvo::platform {

struct ProgramOutcome {
    bool started = false;  // false: the program could not be started at all
    int exitCode = -1;     // 128 + signal when it was killed
    std::string output;    // what it wrote to standard output and error, bounded
};

class ProgramRunner {
public:
    virtual ~ProgramRunner() = default;
    // Runs argv[0] (looked up in PATH) to its end, within the limit (killed after it).
    virtual ProgramOutcome run(const std::vector<std::string>& argv,
                               std::chrono::milliseconds limit = std::chrono::seconds(30)) = 0;
    // Starts a program that outlives the call, in a session of its own, with nothing on
    // its standard streams. Its process id, or -1.
    virtual pid_t startDetached(const std::vector<std::string>& argv) = 0;
};

}  // namespace orvo::platform
