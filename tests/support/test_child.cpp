/*
 * Starts this program again with a gtest filter and gathers its output through two pipes. The
 * constructor prepares the arguments and environment, forks and executes; wait() drains both pipes
 * to their end, then reaps the child and clears pid_. With pid_ cleared, kill() and the destructor
 * do nothing, so a recycled process id is not signalled.
 */
#include "support/test_child.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orvo::test {

namespace {

std::string selfPath() {
    char buf[PATH_MAX];
    // readlink() adds no terminator, so the string is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) throw std::runtime_error("cannot find this test program");
    return std::string(buf, static_cast<size_t>(n));
}

// Copies the inherited entries not named in the options, then adds those with a value. With A=1,
// B=1 and C=1 inherited, removing A and setting B to 2 gives C=1, B=2.
std::vector<std::string> mergedEnvironment(const ChildOptions& options) {
    std::vector<std::string> result;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto name = entry.substr(0, entry.find('='));
        bool overridden = false;
        for (const auto& [key, value] : options.env) overridden = overridden || key == name;
        if (!overridden) result.push_back(std::move(entry));
    }
    for (const auto& [key, value] : options.env)
        if (value) result.push_back(key + "=" + *value);
    return result;
}

}  // namespace

TestChild::TestChild(const std::string& test, ChildOptions options) {
    std::string exe = selfPath();
    std::string filter = "--gtest_filter=" + test;
    std::vector<std::string> envStrings = mergedEnvironment(options);
    std::vector<char*> argv = {exe.data(), filter.data(), const_cast<char*>("--gtest_also_run_disabled_tests"), nullptr};
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);

    int out[2], err[2];
    // Close-on-exec removes the original pipe ends from the new program; the dup2() copies on its
    // standard descriptors stay open.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        // Runs after the redirection, so what it writes is captured as well.
        if (options.beforeExec) options.beforeExec();
        ::execve(exe.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
}

TestChild::~TestChild() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait();
    }
}

void TestChild::kill(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);
}

TestChild::Result TestChild::wait() {
    Result result;
    // Both pipes are polled together, since a child blocked on one full pipe would never close the
    // other.
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // poll() ignores negative descriptors, so the finished pipe drops out while the
                // other is still read.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    out_ = err_ = -1;
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

TestChild::Result runTestInChild(const std::string& test, ChildOptions options) {
    TestChild child(test, std::move(options));
    return child.wait();
}

}  // namespace orvo::test
