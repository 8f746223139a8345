/*
 * Works out where the host keeps its key and device lists, from the environment first and the
 * user's home second. Paths are computed afresh on each call, and nothing is created on disk.
 */
#include "hostkit/core/host_paths.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace orvo::HostPaths {

namespace {

std::filesystem::path homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // A missing entry also returns 0 and leaves found null, so both are tested. The entry's
    // strings live in buffer and are copied into the returned path.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return "/";
}

std::filesystem::path dataHome() {
    // The XDG rules ignore a relative XDG_DATA_HOME.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && xdg[0] == '/') return xdg;
    return homeDirectory() / ".local" / "share";
}

}  // namespace

std::filesystem::path supportDirectory() {
    if (const char* data = std::getenv("ORVO_HOST_DATA"); data && *data) {
        std::error_code ec;
        // A relative value is resolved against the working directory at the time of the call:
        // "data" under /srv becomes /srv/data.
        auto absolute = std::filesystem::absolute(data, ec);
        return ec ? std::filesystem::path(data) : absolute;
    }
    return dataHome() / "Orvo Window Host";
}

std::filesystem::path identity() { return supportDirectory() / "identity.key"; }

std::filesystem::path trustedDevices() { return supportDirectory() / "trusted-devices.json"; }

std::filesystem::path blockedDevices() { return supportDirectory() / "blocked-devices.json"; }

}  // namespace orvo::HostPaths
