#pragma once
// A private Xvfb for one test suite, with "physical" monitors defined through RandR.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/spawned_process.h"

namespace orvo::test {

struct TestMonitor {
    std::string name;
    int x = 0, y = 0, width = 0, height = 0;
    bool primary = false;
};

class XvfbServer {
public:
    // Starts Xvfb on a free display; throws when it cannot.
    explicit XvfbServer(const std::string& screen = "8192x6144x24");
    ~XvfbServer();

    const std::string& display() const { return display_; }
    // The environment entry that points X clients at this server.
    SpawnOptions clientOptions() const;
    // Runs an X client (xrandr, xclip, ...) against this server to its end.
    ProgramResult run(const std::vector<std::string>& argv, SpawnOptions options = {}) const;

    // Replaces every monitor with these; the first takes over the screen's output, so
    // that no automatic monitor remains beside them.
    void setMonitors(const std::vector<TestMonitor>& monitors);
    void addMonitor(const TestMonitor& monitor, const std::string& output = "none");
    void deleteMonitor(const std::string& name);

private:
    std::unique_ptr<SpawnedProcess> server_;
    std::string display_;
    std::vector<std::string> monitorNames_;
};

// A test suite that shares one Xvfb among its cases.
class XvfbSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server() = std::make_unique<XvfbServer>(); }
    static void TearDownTestSuite() { server().reset(); }
    static XvfbServer& xvfb() { return *server(); }

private:
    static std::unique_ptr<XvfbServer>& server() {
        static std::unique_ptr<XvfbServer> instance;
        return instance;
    }
};

}  // namespace orvo::test
