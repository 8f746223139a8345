/*
 * Declares the runner that starts programs from an argument vector, either waiting for output and
 * exit code or leaving them running.
 */
#pragma once
// ProgramRunner over posix_spawnp.
#include "platform/program_runner.h"

namespace orvo::platform {

class SpawnRunner final : public ProgramRunner {
public:
    ProgramOutcome run(const std::vector<std::string>& argv,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) override;
    pid_t startDetached(const std::vector<std::string>& argv) override;
};

}  // namespace orvo::platform
