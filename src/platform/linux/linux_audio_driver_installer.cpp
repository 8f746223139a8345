#include "platform/linux/linux_audio_driver_installer.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "common/atomic_file.h"
#include "common/log/log.h"
#include "platform/linux/desktop_entry.h"
#include "platform/linux/driver_bundle.h"

namespace orvo {
namespace fs = std::filesystem;

namespace {

constexpr const char* noDriverText = "这个版本的 Orvo Window Host 里没有附带虚拟麦克风。";
constexpr const char* failedText = "安装失败。";

fs::path configHome() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg == '/') return xdg;
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : "/") / ".config";
}

std::optional<fs::path> besideProgram() {
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    auto dir = self.parent_path();
    for (auto candidate : {dir / LinuxAudioDriverInstaller::bundleName,
                           dir.parent_path() / "lib" / "orvo-window-host" / LinuxAudioDriverInstaller::bundleName})
        if (fs::is_directory(candidate, ec)) return candidate;
    return std::nullopt;
}

// A runner's failure as the user's message: what the program said, else the plain text.
std::string failureText(const platform::ProgramOutcome& outcome) {
    std::string text = outcome.output;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (!outcome.started || text.empty()) return failedText;
    return text;
}

// No group or other write bits on anything that will be run.
void tightenModes(const fs::path& root) {
    std::error_code ec;
    auto strip = [](const fs::path& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) ::chmod(p.c_str(), (st.st_mode & 07755) | S_IRUSR | S_IWUSR);
    };
    strip(root);
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        strip(it->path());
}

std::string randomSuffix() {
    std::random_device device;
    return fmt::format("{:08x}", device());
}

}  // namespace

LinuxAudioDriverInstaller::Paths LinuxAudioDriverInstaller::Paths::standard(const fs::path& dataFolder) {
    Paths p;
    p.carried = besideProgram();
    p.installed = dataFolder / bundleName;
    p.userUnits = configHome() / "systemd" / "user";
    p.autostart = configHome() / "autostart";
    p.bridgePidFile = dataFolder / "audio-bridge.pid";
    return p;
}

LinuxAudioDriverInstaller::LinuxAudioDriverInstaller(Paths paths, std::shared_ptr<platform::ProgramRunner> runner)
    : paths_(std::move(paths)), runner_(std::move(runner)) {}

fs::path LinuxAudioDriverInstaller::bridgeOf(const fs::path& bundle) {
    return bundle / "Contents" / "Linux" / "orvo-window-audio-bridge";
}

AudioDriverInstaller::Status LinuxAudioDriverInstaller::status() {
    return driverStatus(bundleVersion(paths_.installed), paths_.carried ? bundleVersion(*paths_.carried) : std::nullopt);
}

std::optional<std::string> LinuxAudioDriverInstaller::install() {
    std::error_code ec;
    if (!paths_.carried || !fs::is_directory(*paths_.carried, ec)) return noDriverText;
    auto parent = paths_.installed.parent_path();
    auto fresh = parent / fmt::format(".{}.new-{}", bundleName, randomSuffix());
    try {
        createPrivateDirectories(parent);
        fs::copy(*paths_.carried, fresh, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        tightenModes(fresh);
        if (fs::exists(fs::symlink_status(paths_.installed, ec))) {
            // Swap the new copy in with one rename, then drop the old one.
            if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, paths_.installed.c_str(), RENAME_EXCHANGE) != 0)
                throw fs::filesystem_error("cannot replace the installed driver", paths_.installed,
                                           std::error_code(errno, std::generic_category()));
            fs::remove_all(fresh);
        } else {
            fs::rename(fresh, paths_.installed);
        }
    } catch (const std::exception& e) {
        fs::remove_all(fresh, ec);
        Logger::host().error("Installing the virtual microphone failed: {}", e.what());
        return failedText;
    }
    return startBridge();
}

std::optional<std::string> LinuxAudioDriverInstaller::uninstall() {
    stopBridge();
    std::error_code ec;
    fs::remove_all(paths_.installed, ec);
    if (ec) {
        Logger::host().error("Removing the virtual microphone failed: {}", ec.message());
        return ec.message();
    }
    return std::nullopt;
}

bool LinuxAudioDriverInstaller::userManagerRuns() {
    // Succeeds exactly when systemctl reaches this user's manager.
    auto outcome = runner_->run({"systemctl", "--user", "show-environment"});
    return outcome.started && outcome.exitCode == 0;
}

std::optional<std::string> LinuxAudioDriverInstaller::startBridge() {
    stopBridge();
    std::vector<std::string> command{bridgeOf(paths_.installed).string()};
    std::error_code ec;
    if (userManagerRuns()) {
        std::string unit = fmt::format(
            "[Unit]\nDescription=Orvo Window virtual microphone\nAfter=pipewire.service\n\n"
            "[Service]\nExecStart={}\nRestart=on-failure\n\n[Install]\nWantedBy=default.target\n",
            platform::systemdExec(command));
        try {
            writeFileAtomically(paths_.userUnits / unitName, unit);
        } catch (const std::exception& e) {
            Logger::host().error("Installing the virtual microphone failed: {}", e.what());
            return failedText;
        }
        for (std::vector<std::string> step : {std::vector<std::string>{"systemctl", "--user", "daemon-reload"},
                                               std::vector<std::string>{"systemctl", "--user", "enable", unitName},
                                               std::vector<std::string>{"systemctl", "--user", "restart", unitName}}) {
            auto outcome = runner_->run(step);
            if (!outcome.started || outcome.exitCode != 0) return failureText(outcome);
        }
        return std::nullopt;
    }
    // No user manager: start it at every login from an autostart entry, and now.
    std::string entry = fmt::format(
        "[Desktop Entry]\nType=Application\nName=Orvo Window virtual microphone\nExec={}\nNoDisplay=true\n"
        "X-GNOME-Autostart-enabled=true\n",
        platform::desktopEntryExec(command));
    try {
        writeFileAtomically(paths_.autostart / autostartName, entry);
    } catch (const std::exception& e) {
        Logger::host().error("Installing the virtual microphone failed: {}", e.what());
        return failedText;
    }
    pid_t pid = runner_->startDetached(command);
    if (pid <= 0) return failedText;
    try {
        writeFileAtomically(paths_.bridgePidFile, std::to_string(pid) + "\n");
    } catch (const std::exception& e) {
        Logger::host().error("Saving {} failed: {}", paths_.bridgePidFile.string(), e.what());
    }
    return std::nullopt;
}

void LinuxAudioDriverInstaller::stopBridge() {
    std::error_code ec;
    if (fs::exists(paths_.userUnits / unitName, ec)) {
        runner_->run({"systemctl", "--user", "disable", "--now", unitName});
        fs::remove(paths_.userUnits / unitName, ec);
        runner_->run({"systemctl", "--user", "daemon-reload"});
    }
    fs::remove(paths_.autostart / autostartName, ec);
    std::ifstream in(paths_.bridgePidFile);
    long pid = 0;
    if (in >> pid && pid > 1) {
        // Only our bridge: the number may have been reused since.
        std::ifstream cmdline(fmt::format("/proc/{}/cmdline", pid));
        std::string first;
        std::getline(cmdline, first, '\0');
        if (fs::path(first).filename() == "orvo-window-audio-bridge") ::kill(static_cast<pid_t>(pid), SIGTERM);
    }
    fs::remove(paths_.bridgePidFile, ec);
}

}  // namespace orvo
