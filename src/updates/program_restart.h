#pragma once
// Starts another program in place of this one after the engine has shut down.
#include <filesystem>
#include <string>
#include <vector>

namespace orvo {

// posix_spawn of `program` with `arguments` (argv[1…]) as they are, never through a shell;
// the child keeps this process's environment. False when it could not be started.
bool startProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments);

}  // namespace orvo
