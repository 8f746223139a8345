#pragma once
// Starts another program in place of this one after the engine has shut down.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace orvo {

// posix_spawn of `program` with `arguments` (argv[1…]) as they are, never through a shell;
// the child keeps this process's environment. False when it could not be started.
bool startProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments);

// Starts `program` in place of this process, whose engine has shut down, and ends this
// process; when it cannot start, `rollBack` runs first and the process ends with 1.
[[noreturn]] void replaceProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                 const std::function<void()>& rollBack);

}  // namespace orvo
