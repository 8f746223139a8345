#pragma once
// Runs this test program again in a child process with only one test (usually a
// DISABLED_ one that the parent steers through the environment), and collects what the
// child wrote. For checks that need a fresh process: once-per-process settings, crashes,
// namespaces.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace orvo::test {

struct ChildOptions {
    // Variables to set (a value) or to remove (nothing), on top of this process's environment.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    // Runs in the child after fork, before exec. Only plain system calls belong here; on
    // failure it should call _exit with a code the test recognises.
    std::function<void()> beforeExec;
};

class TestChild {
public:
    struct Result {
        int exitCode = -1;  // -1 when ended by a signal
        int signal = 0;
        std::string out;
        std::string err;
    };

    // `test` is the full gtest name, e.g. "DISABLED_TraceChild.Writes".
    explicit TestChild(const std::string& test, ChildOptions options = {});
    ~TestChild();  // kills and reaps a child still running
    TestChild(const TestChild&) = delete;
    TestChild& operator=(const TestChild&) = delete;

    pid_t pid() const { return pid_; }
    void kill(int signal);
    // Reads the child's output to its end and reaps it.
    Result wait();

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
};

// Runs `test` in a child and waits for it.
TestChild::Result runTestInChild(const std::string& test, ChildOptions options = {});

}  // namespace orvo::test
