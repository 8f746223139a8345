#pragma once
// Where the host keeps its files. Looked up again at every call, so ORVO_HOST_DATA may
// change while the program runs; nothing is created here (writers create the folder).
#include <filesystem>

namespace orvo::HostPaths {

// ORVO_HOST_DATA when set and not empty (relative paths against the current folder, no
// tilde expansion), else $XDG_DATA_HOME/Orvo Window Host, else ~/.local/share/Orvo Window Host.
std::filesystem::path supportDirectory();
std::filesystem::path identity();        // supportDirectory() / "identity.key"
std::filesystem::path trustedDevices();  // supportDirectory() / "trusted-devices.json"
std::filesystem::path blockedDevices();  // supportDirectory() / "blocked-devices.json"

}  // namespace orvo::HostPaths
