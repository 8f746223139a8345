/*
 * Writes a configuration into a temporary folder, starts Xorg on it and waits for the server to
 * report its display number. That number becomes the DISPLAY value that run() gives to its
 * clients. The folder is declared before the process, so it is destroyed after it and the server's
 * files outlast the server.
 */
#include "support/xorg_dummy_fixture.h"

#include <fstream>
#include <stdexcept>

#include "support/paths.h"

namespace orvo::test {

namespace {

constexpr int kDisplayFd = 3;

// No input devices and no other configuration: only the dummy screen.
constexpr const char* kConfiguration = R"(Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoAddGPU" "false"
  Option "AutoBindGPU" "false"
  Option "DontVTSwitch" "true"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
  EndSubSection
EndSection
)";

}  // namespace

XorgDummyServer::XorgDummyServer() : folder_("xorg-dummy") {
    const auto config = folder_ / "xorg.conf";
    // The temporary stream closes at the end of this statement, so the text is written out before
    // Xorg starts.
    std::ofstream(config) << kConfiguration;
    std::filesystem::create_directories(folder_ / "xorg.conf.d");
    SpawnOptions options;
    options.reportDescriptor = kDisplayFd;
    options.discardErrors = true;
    server_ = std::make_unique<SpawnedProcess>(
        std::vector<std::string>{"/usr/lib/xorg/Xorg", "-displayfd", std::to_string(kDisplayFd), "-config",
                                 config.string(), "-configdir", (folder_ / "xorg.conf.d").string(), "-logfile",
                                 (folder_ / "xorg.log").string(), "-noreset", "-nolisten", "tcp"},
        std::move(options));
    // With -displayfd Xorg picks a free number itself and writes it once it is ready: "1" becomes
    // ":1" below.
    auto number = server_->readReportLine(std::chrono::seconds(30));
    if (!number || number->empty())
        throw std::runtime_error("Xorg did not report its display; see " + (folder_ / "xorg.log").string());
    display_ = ":" + *number;
}

XorgDummyServer::~XorgDummyServer() = default;

ProgramResult XorgDummyServer::run(const std::vector<std::string>& argv, SpawnOptions options) const {
    options.environment["DISPLAY"] = display_;
    return runProgram(argv, std::move(options));
}

}  // namespace orvo::test
