/*
 * Starts programs directly from an argument vector with posix_spawnp, in two ways. One collects
 * stdout and stderr through a single pipe until end of file or a deadline, then reaps the child
 * and reports its exit code. The other puts the child in a session of its own with no input or
 * output and leaves the reaping to a detached thread. In both, stdin is /dev/null, so a program
 * that reads it gets end of file at once.
 */
#include "platform/linux/spawn_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace orvo::platform {
namespace {

constexpr std::size_t outputLimit = 64 * 1024;

// The pointers lead into the strings of `args`, which must stay alive and unchanged until the
// spawn is done; exec needs the closing null.
std::vector<char*> argvOf(std::vector<std::string>& args) {
    std::vector<char*> out;
    for (auto& a : args) out.push_back(a.data());
    out.push_back(nullptr);
    return out;
}

// Uses the shell's convention for signals: a child ended by SIGKILL (9) gives 128 + 9 = 137.
int exitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

ProgramOutcome SpawnRunner::run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    ProgramOutcome outcome;
    if (argv.empty()) return outcome;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return outcome;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The pipe ends are close-on-exec, but the copies dup2 makes are not, so the child keeps just
    // descriptors 1 and 2.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    auto args = argv;
    auto cargv = argvOf(args);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
    // Our write end is closed next; while it stayed open, the read below would never see end of
    // file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (rc != 0) {
        ::close(pipeFds[0]);
        return outcome;
    }
    outcome.started = true;
    auto deadline = std::chrono::steady_clock::now() + limit;
    bool killed = false;
    char buffer[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        pollfd p{pipeFds[0], POLLIN, 0};
        // Waits at most a second at a time; the deadline is checked again on every turn.
        int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Output past the limit is still read but thrown away, since a full pipe would block the
        // child.
        if (outcome.output.size() < outputLimit)
            outcome.output.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), outputLimit - outcome.output.size()));
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // After a kill the code is 137, whatever status the child left.
    outcome.exitCode = killed ? 128 + SIGKILL : exitCodeOf(status);
    return outcome;
}

pid_t SpawnRunner::startDetached(const std::vector<std::string>& argv) {
    if (argv.empty()) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A new session detaches the child from our terminal and process group, so a Ctrl-C there does
    // not reach it.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    auto args = argv;
    auto cargv = argvOf(args);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, cargv[0], &actions, &attributes, cargv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    // It stays our child: reap it whenever it ends so that no zombie is left.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return pid;
}

}  // namespace orvo::platform
