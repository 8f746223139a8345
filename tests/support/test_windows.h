#pragma once
// Drives the test window program (tests/support/test_window.c): one X client whose
// windows a test opens with given sizes, limits, types and owners, and closes or
// replaces on command.
//
//   TestWindows windows(xvfb);
//   std::uint32_t id = windows.open("main", "size 500x400 min 300x200");
//   windows.open("about", "type dialog transient-for main");
//   windows.replace("main");  // a new window in its place
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "support/spawned_process.h"
#include "support/xvfb_fixture.h"

namespace orvo::test {

class TestWindows {
public:
    explicit TestWindows(const XvfbServer& xvfb);
    ~TestWindows();
    TestWindows(const TestWindows&) = delete;
    TestWindows& operator=(const TestWindows&) = delete;

    pid_t pid() const { return process_->pid(); }
    // The window's id once it is mapped; throws when the program refuses or is silent.
    std::uint32_t open(const std::string& name, const std::string& options = {});
    void close(const std::string& name);
    std::uint32_t replace(const std::string& name);
    void setTitle(const std::string& name, const std::string& title);

private:
    std::string ask(const std::string& command, const std::string& answerPrefix);

    std::filesystem::path fifo_;
    int commands_ = -1;
    std::unique_ptr<SpawnedProcess> process_;
};

}  // namespace orvo::test
