#pragma once
// The virtual-microphone driver on Linux: a user-level install, no administrator step.
// The carried bundle "OrvoWindowAudio.driver" (its Info.plist, the plug-in and the bridge
// program) is copied beside the host's data, then the bridge, which makes the plug-in's
// devices real PipeWire nodes, is (re)started as a systemd user unit, or from an XDG
// autostart entry where no user manager runs.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio_driver_installer.h"
#include "platform/program_runner.h"

namespace orvo {

class LinuxAudioDriverInstaller final : public AudioDriverInstaller {
public:
    static constexpr const char* bundleName = "OrvoWindowAudio.driver";
    static constexpr const char* unitName = "app.orvowindow.audio-bridge.service";
    static constexpr const char* autostartName = "app.orvowindow.audio-bridge.desktop";

    struct Paths {
        std::optional<std::filesystem::path> carried;  // none: this build carries no driver
        std::filesystem::path installed;
        std::filesystem::path userUnits;      // systemd user units
        std::filesystem::path autostart;      // XDG autostart entries
        std::filesystem::path bridgePidFile;  // the bridge started without a user manager

        // Carried: beside the program, or in its lib/orvo-window-host folder. Installed: in
        // the host's data folder. Units and autostart under $XDG_CONFIG_HOME (~/.config).
        static Paths standard(const std::filesystem::path& dataFolder);
    };

    LinuxAudioDriverInstaller(Paths paths, std::shared_ptr<platform::ProgramRunner> runner);

    Status status() override;
    std::optional<std::string> install() override;
    std::optional<std::string> uninstall() override;

    // The bridge program inside a bundle.
    static std::filesystem::path bridgeOf(const std::filesystem::path& bundle);

private:
    std::optional<std::string> startBridge();
    void stopBridge();
    bool userManagerRuns();

    Paths paths_;
    std::shared_ptr<platform::ProgramRunner> runner_;
};

}  // namespace orvo
