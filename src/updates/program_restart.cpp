/*
 * Spawns a program and, in the replacing case, ends this process whether or not the spawn worked:
 * with 0 after a start, with 1 after the roll-back.
 */
#include "updates/program_restart.h"

#include <spawn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log/log.h"

extern char** environ;

namespace orvo {

bool startProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> args;
    args.push_back(program.string());
    args.insert(args.end(), arguments.begin(), arguments.end());
    // These pointers borrow the strings' own buffers, so args must be complete before the first
    // one is taken: a later push_back could move the strings.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
        // posix_spawn returns the error number itself, so rc, not errno, is what strerror needs.
        Logger::updates().error("Starting {} failed: {}", program.string(), std::strerror(rc));
        return false;
    }
    return true;
}

void replaceProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                    const std::function<void()>& rollBack) {
    if (startProgram(program, arguments)) {
        // _Exit skips destructors, atexit handlers and stdio flushing, so buffered output would be
        // lost without this.
        std::fflush(nullptr);
        std::_Exit(0);
    }
    // The engine is gone: put the build that ran back and end, never go on without it.
    if (rollBack) rollBack();
    Logger::updates().error("The new build did not start; ending");
    std::fflush(nullptr);
    std::_Exit(1);
}

}  // namespace orvo
