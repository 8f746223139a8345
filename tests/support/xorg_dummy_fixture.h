#pragma once
// A private Xorg with the dummy video driver for one test suite: no GPU, 16 outputs
// DUMMY0 to DUMMY15 each with a CRTC of its own, DUMMY0 connected at 1024x768 and the
// others disconnected, and a screen that may grow. Unlike Xvfb it clamps the pointer
// to the enabled CRTCs, as a real server does.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/paths.h"
#include "support/spawned_process.h"

namespace orvo::test {

class XorgDummyServer {
public:
    // Starts Xorg on a free display with a configuration of its own; throws when it cannot.
    XorgDummyServer();
    ~XorgDummyServer();

    const std::string& display() const { return display_; }
    // Runs an X client (xrandr, ...) against this server to its end.
    ProgramResult run(const std::vector<std::string>& argv, SpawnOptions options = {}) const;

private:
    TempDir folder_;
    std::unique_ptr<SpawnedProcess> server_;
    std::string display_;
};

}  // namespace orvo::test
