/*
 * Starts child programs with posix_spawnp and collects their output, report lines and exit status
 * under time limits. The constructor builds the environment, pipes and descriptor moves, then
 * hands the input to a detached thread, or to one that also reads the output and answers prompts.
 * Those threads share nothing with the object but the tap, so they may outlive it. Every way of
 * ending a child goes through wait, which reaps it and remembers the code.
 */
#include "support/spawned_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace orvo::test {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero because poll takes a negative timeout as "wait forever". With the deadline
// passed, poll then looks once and returns.
int remainingMillis(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Pipe ends live above the descriptors a child is given, so dup2 never meets itself.
void makePipe(int fds[2]) {
    int raw[2];
    if (::pipe2(raw, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    for (int i = 0; i < 2; ++i) {
        // F_DUPFD_CLOEXEC picks the lowest free descriptor from 10 up, so the guarantee above
        // covers target numbers below 10, the report descriptor's included. Close-on-exec keeps
        // these ends out of other children; the copy made by dup2 in the child does not carry the
        // flag.
        fds[i] = ::fcntl(raw[i], F_DUPFD_CLOEXEC, 10);
        ::close(raw[i]);
    }
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A pipe may take only part of the data: if 4096 of 10000 bytes go in, the next write starts at
// offset 4096. Any error but EINTR ends the writing silently, as when the child has closed its
// input. Callers ignore SIGPIPE first, since otherwise that case would end the whole test process.
void writeAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

// The child's output as a thread reads it, answering prompts on the way.
struct SpawnedProcess::OutputTap {
    std::mutex mutex;
    std::condition_variable changed;
    std::string data;  // not yet taken by readOutput
    bool closed = false;
};

SpawnedProcess::SpawnedProcess(const std::vector<std::string>& argv, SpawnOptions options) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        // Split at the first '=' only, so "A=b=c" gives the key "A" and the value "b=c".
        auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (auto& [key, value] : options.environment) {
        if (value) env[key] = *value;
        else env.erase(key);
    }
    // All strings are in place before pointers to them are taken, as a growing vector would move
    // them and leave envp dangling.
    std::vector<std::string> envStrings;
    for (auto& [key, value] : env) envStrings.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);

    int inputPipe[2] = {-1, -1}, outputPipe[2] = {-1, -1}, reportPipe[2] = {-1, -1};
    // Answering needs both pipes: the output to find prompts in, and an input that exists even
    // when the caller gave no text for it.
    const bool answering = !options.replies.empty();
    if (answering) {
        options.captureOutput = true;
        if (!options.input) options.input = "";
    }
    if (options.input) makePipe(inputPipe);
    if (options.captureOutput) makePipe(outputPipe);
    if (options.reportDescriptor) makePipe(reportPipe);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The terminal takes precedence over the input pipe here, while for standard output the
    // capture pipe takes precedence over the terminal.
    if (options.terminal) posix_spawn_file_actions_adddup2(&actions, *options.terminal, 0);
    else if (options.input) posix_spawn_file_actions_adddup2(&actions, inputPipe[0], 0);
    else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (options.captureOutput) posix_spawn_file_actions_adddup2(&actions, outputPipe[1], 1);
    else if (options.terminal) posix_spawn_file_actions_adddup2(&actions, *options.terminal, 1);
    if (options.captureOutput && options.captureErrors) posix_spawn_file_actions_adddup2(&actions, outputPipe[1], 2);
    // File actions run in the order added, so with both captureErrors and discardErrors set,
    // /dev/null wins.
    if (options.discardErrors) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (options.reportDescriptor) posix_spawn_file_actions_adddup2(&actions, reportPipe[1], *options.reportDescriptor);
    // Each child leads a process group of its own, so a terminal's signals pass it by.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    int rc = ::posix_spawnp(&pid_, argp[0], &actions, &attributes, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The child's ends must be closed here: while this process held a write end of its own,
    // reading the output or report pipe would never reach its end.
    for (int fd : {inputPipe[0], outputPipe[1], reportPipe[1]})
        if (fd >= 0) ::close(fd);
    // posix_spawnp returns its error number instead of setting errno, hence strerror(rc).
    if (rc != 0) {
        for (int fd : {inputPipe[1], outputPipe[0], reportPipe[0]})
            if (fd >= 0) ::close(fd);
        pid_ = -1;
        throw std::runtime_error("cannot start " + argv.front() + ": " + std::strerror(rc));
    }
    outputFd_ = outputPipe[0];
    reportFd_ = reportPipe[0];
    if (answering) {
        // One thread reads the output, keeps it for readOutput and answers each prompt
        // as it appears; the input closes when the output does.
        tap_ = std::make_shared<OutputTap>();
        // The thread takes over the output descriptor, leaving -1 in the object, so neither the
        // destructor nor readOutput touches it. It holds its own reference to the tap, which
        // therefore lives as long as either side needs it.
        std::thread([tap = tap_, in = inputPipe[1], out = std::exchange(outputFd_, -1),
                     first = std::move(*options.input), replies = std::move(options.replies)] {
            ::signal(SIGPIPE, SIG_IGN);
            writeAll(in, first);
            std::string seen;
            std::size_t from = 0, next = 0;
            char buffer[4096];
            for (;;) {
                ssize_t n = ::read(out, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                seen.append(buffer, static_cast<std::size_t>(n));
                {
                    std::lock_guard lock(tap->mutex);
                    tap->data.append(buffer, static_cast<std::size_t>(n));
                }
                tap->changed.notify_all();
                // The search runs over all the output so far, so a prompt split between two reads
                // is still found. Each match moves `from` past itself: with two replies that both
                // wait for "Code: ", the first matches at 0 and sets `from` to 6, and the second
                // waits for another "Code: ".
                while (next < replies.size()) {
                    const auto at = seen.find(replies[next].after, from);
                    if (at == std::string::npos) break;
                    from = at + replies[next].after.size();
                    writeAll(in, replies[next++].text);
                }
            }
            ::close(in);
            ::close(out);
            {
                std::lock_guard lock(tap->mutex);
                tap->closed = true;
            }
            tap->changed.notify_all();
        }).detach();
    } else if (options.input) {
        // Feed the input from a thread so that a child reading slowly cannot block us.
        std::thread([fd = inputPipe[1], data = std::move(*options.input)] {
            ::signal(SIGPIPE, SIG_IGN);
            writeAll(fd, data);
            ::close(fd);
        }).detach();
    }
}

// The source is left with pid -1 and no descriptors, so its destructor neither stops the child nor
// closes what now belongs here.
SpawnedProcess::SpawnedProcess(SpawnedProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      exitCode_(other.exitCode_),
      outputFd_(std::exchange(other.outputFd_, -1)),
      reportFd_(std::exchange(other.reportFd_, -1)),
      reportBuffer_(std::move(other.reportBuffer_)),
      tap_(std::move(other.tap_)) {}

SpawnedProcess::~SpawnedProcess() {
    // The pid test keeps a moved-from object away from stop: kill with pid -1 would signal every
    // process this one may signal.
    if (pid_ > 0 && !exitCode_) stop();
    closeFd(outputFd_);
    closeFd(reportFd_);
}

bool SpawnedProcess::running() { return pid_ > 0 && !wait(std::chrono::milliseconds(0)); }

// Polls every 2 ms. The child is checked before the deadline, so a limit of zero still makes one
// check, which running, stop and kill rely on.
std::optional<int> SpawnedProcess::wait(std::chrono::milliseconds limit) {
    // Once reaped, the pid may be given to another process, so from here on the stored code
    // answers and the pid is left alone.
    if (exitCode_) return exitCode_;
    if (pid_ <= 0) return std::nullopt;
    const auto deadline = Clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // A child that calls exit(3) gives 3; one ended by SIGKILL, signal 9, gives 137.
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exitCode_;
        }
        if (r < 0 && errno != EINTR) {
            // There is no child left to wait for; storing -1 makes later calls return at once
            // instead of signalling that pid.
            exitCode_ = -1;
            return exitCode_;
        }
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

int SpawnedProcess::stop(std::chrono::milliseconds grace) {
    // A child that has already ended is reaped here and gets no signal. One that has not been
    // reaped keeps its pid, so the signals below cannot reach a stranger.
    if (auto code = wait(std::chrono::milliseconds(0))) return *code;
    ::kill(pid_, SIGTERM);
    if (auto code = wait(grace)) return *code;
    ::kill(pid_, SIGKILL);
    return wait(std::chrono::seconds(10)).value_or(-1);
}

int SpawnedProcess::kill() {
    if (auto code = wait(std::chrono::milliseconds(0))) return *code;
    ::kill(pid_, SIGKILL);
    return wait(std::chrono::seconds(10)).value_or(-1);
}

std::string SpawnedProcess::readOutput(std::chrono::milliseconds limit) {
    std::string out;
    const auto deadline = Clock::now() + limit;
    if (tap_) {
        std::unique_lock lock(tap_->mutex);
        // Waits for the end of the output, not for the first data. On a timeout it returns what
        // has arrived, and a later call returns only what came after that.
        tap_->changed.wait_until(lock, deadline, [&] { return tap_->closed; });
        return std::exchange(tap_->data, {});
    }
    char buffer[65536];
    while (outputFd_ >= 0) {
        pollfd p{outputFd_, POLLIN, 0};
        int r = ::poll(&p, 1, remainingMillis(deadline));
        if (r < 0 && errno == EINTR) continue;
        // On a timeout the pipe stays open, so a later call can go on reading; only the end of the
        // output or a read error closes it.
        if (r <= 0) break;
        ssize_t n = ::read(outputFd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            closeFd(outputFd_);
            break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// Bytes after the newline stay in reportBuffer_ for the next call: from "ready\nport" this returns
// "ready" and keeps "port". A last line without a newline is not returned.
std::optional<std::string> SpawnedProcess::readReportLine(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    char buffer[256];
    for (;;) {
        if (auto nl = reportBuffer_.find('\n'); nl != std::string::npos) {
            std::string line = reportBuffer_.substr(0, nl);
            reportBuffer_.erase(0, nl + 1);
            return line;
        }
        if (reportFd_ < 0) return std::nullopt;
        pollfd p{reportFd_, POLLIN, 0};
        int r = ::poll(&p, 1, remainingMillis(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        ssize_t n = ::read(reportFd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            closeFd(reportFd_);
            // Back to the top, where the closed descriptor ends the loop with nothing.
            continue;
        }
        reportBuffer_.append(buffer, static_cast<std::size_t>(n));
    }
}

ProgramResult runProgram(const std::vector<std::string>& argv, SpawnOptions options, std::chrono::milliseconds limit) {
    options.captureOutput = true;
    SpawnedProcess process(argv, std::move(options));
    const auto start = Clock::now();
    ProgramResult result;
    // The output is drained before the wait, because a child blocked on a full pipe would never
    // exit. Both steps share the limit: if reading takes 5 of 20 seconds, 15 remain for the exit.
    result.output = process.readOutput(limit);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - (Clock::now() - start));
    auto code = process.wait(std::max(left, std::chrono::milliseconds(0)));
    if (!code) process.stop(std::chrono::milliseconds(200));
    // A child that had to be stopped reports -1, whatever code stop obtained.
    result.exitCode = code.value_or(-1);
    return result;
}

}  // namespace orvo::test
