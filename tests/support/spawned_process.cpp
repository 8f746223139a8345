#include "support/spawned_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace orvo::test {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        bool overridden = false;
        for (const auto& x : extra) overridden |= x.substr(0, x.find('=')) == name;
        if (!overridden) env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

SpawnedProcess::SpawnedProcess(std::vector<std::string> argv, SpawnOptions options) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    if (options.pipeStdin) {
        if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    std::string outputPath = options.output ? options.output->string() : "/dev/null";
    posix_spawn_file_actions_addopen(&actions, 2, outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (options.pipeStdout) {
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    } else {
        posix_spawn_file_actions_adddup2(&actions, 2, 1);
    }
    auto env = mergedEnvironment(options.environment);
    auto envp = pointers(env);
    auto args = pointers(argv);
    int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (in[0] >= 0) ::close(in[0]);
    if (out[1] >= 0) ::close(out[1]);
    stdinFd_ = in[1];
    stdoutFd_ = out[0];
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
}

SpawnedProcess::~SpawnedProcess() {
    if (pid_ > 0 && !status_) stop(SIGKILL, std::chrono::milliseconds(2000));
    if (stdinFd_ >= 0) ::close(stdinFd_);
    if (stdoutFd_ >= 0) ::close(stdoutFd_);
}

bool SpawnedProcess::running() { return !waitExit(std::chrono::milliseconds(0)); }

std::optional<int> SpawnedProcess::waitExit(std::chrono::milliseconds limit) {
    if (status_) return status_;
    auto deadline = Clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            status_ = status;
            return status_;
        }
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int SpawnedProcess::stop(int signal, std::chrono::milliseconds grace) {
    if (status_) return *status_;
    ::kill(pid_, signal);
    if (auto s = waitExit(grace)) return *s;
    ::kill(pid_, SIGKILL);
    return *waitExit(std::chrono::hours(1));
}

void SpawnedProcess::writeStdin(const std::string& text) {
    if (stdinFd_ < 0) return;
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(stdinFd_, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void SpawnedProcess::closeStdin() {
    if (stdinFd_ >= 0) ::close(stdinFd_);
    stdinFd_ = -1;
}

std::optional<std::string> SpawnedProcess::readLine(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    for (;;) {
        if (auto nl = pending_.find('\n'); nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        if (stdoutFd_ < 0) {
            if (pending_.empty()) return std::nullopt;
            return std::exchange(pending_, {});
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{stdoutFd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(stdoutFd_, buf, sizeof buf);
        if (n <= 0) {
            ::close(stdoutFd_);
            stdoutFd_ = -1;
            continue;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

std::string captureOutput(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                          const std::vector<std::string>& environment) {
    SpawnOptions options;
    options.environment = environment;
    options.pipeStdout = true;
    SpawnedProcess process(argv, options);
    std::string all;
    auto deadline = Clock::now() + limit;
    while (auto line = process.readLine(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()))) {
        all += *line + "\n";
    }
    process.stop(SIGTERM, std::chrono::milliseconds(1000));
    return all;
}

}  // namespace orvo::test
