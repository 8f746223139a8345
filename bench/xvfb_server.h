/*
 * Starts Xvfb as a child process and learns its display from a pipe: with -displayfd the server
 * picks a free number and writes it down descriptor 3. The constructor blocks until that line has
 * arrived, and the destructor ends the child it started.
 */
#pragma once
// An Xvfb of a benchmark's own on a free display, stopped (only it) when the object goes.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <string>

extern char** environ;

namespace orvo::bench {

class XvfbServer {
public:
    // `screen` as Xvfb takes it ("1280x800x24").
    explicit XvfbServer(const std::string& screen) {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(), "-noreset", "-nolisten", "tcp",
                              nullptr};
        if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ) != 0)
            throw std::runtime_error("cannot start Xvfb");
        posix_spawn_file_actions_destroy(&actions);
        // The parent must drop its write end, or read would never report end of file if Xvfb exits
        // early.
        close(fds[1]);
        char buffer[32] = {};
        std::string number;
        // A read may return part of the line, so pieces are joined up to the newline: "9" and then
        // "9\n" give ":99".
        while (number.find('\n') == std::string::npos) {
            const ssize_t n = read(fds[0], buffer, sizeof buffer);
            if (n <= 0) throw std::runtime_error("Xvfb did not report its display");
            number.append(buffer, static_cast<std::size_t>(n));
        }
        close(fds[0]);
        display_ = ":" + number.substr(0, number.find('\n'));
    }
    ~XvfbServer() {
        kill(pid_, SIGTERM);
        // Reaps the child, so no zombie stays behind.
        waitpid(pid_, nullptr, 0);
    }
    // A copy would signal and wait for the same process twice.
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace orvo::bench
