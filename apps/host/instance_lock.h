#pragma once
// One running program per user and data folder: an exclusive flock on "host.lock" in the
// data folder (folder 0700, file 0600), held for the life of the process. The file names
// the holder's process id.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace orvo {

struct InstanceLockResult {
    bool taken = false;
    std::optional<pid_t> holder;  // the process that holds it, when another does and says so
    std::string error;            // why the folder or the lock file could not be made
};

// Takes the lock for this process; only the first call does anything.
InstanceLockResult lockDataFolder(const std::filesystem::path& folder);
// Lets go before a successor build starts, so that it can take the folder.
void releaseDataFolder();

}  // namespace orvo
