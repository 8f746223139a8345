#pragma once
// openbox on a test's Xvfb, with an rc file of its own (four desktops, no animation, no
// focus stealing rules), stopped by its own pid.
#include <filesystem>
#include <memory>
#include <string>

#include "support/paths.h"
#include "support/spawned_process.h"
#include "support/xvfb_fixture.h"

namespace orvo::test {

class OpenboxWindowManager {
public:
    // Starts openbox and waits until it has announced itself; throws when it cannot.
    explicit OpenboxWindowManager(const XvfbServer& xvfb, int desktops = 4);
    ~OpenboxWindowManager();
    OpenboxWindowManager(const OpenboxWindowManager&) = delete;
    OpenboxWindowManager& operator=(const OpenboxWindowManager&) = delete;

    pid_t pid() const { return process_->pid(); }
    // Stops it; its windows go with it, so the root window names no manager then.
    void stop();

private:
    const XvfbServer& xvfb_;
    TempDir dir_;  // its configuration, removed with it
    std::unique_ptr<SpawnedProcess> process_;
};

// A suite with one Xvfb and one openbox shared by its cases.
class OpenboxSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server() = std::make_unique<XvfbServer>();
        server()->setMonitors({{"phys0", 0, 0, 1920, 1080, true}, {"phys1", 1920, 0, 1280, 1024, false}});
        manager() = std::make_unique<OpenboxWindowManager>(*server());
    }
    static void TearDownTestSuite() {
        manager().reset();
        server().reset();
    }
    static XvfbServer& xvfb() { return *server(); }
    static OpenboxWindowManager& openbox() { return *manager(); }

private:
    static std::unique_ptr<XvfbServer>& server() {
        static std::unique_ptr<XvfbServer> instance;
        return instance;
    }
    static std::unique_ptr<OpenboxWindowManager>& manager() {
        static std::unique_ptr<OpenboxWindowManager> instance;
        return instance;
    }
};

}  // namespace orvo::test
