#pragma once
// The name this computer shows to tablets: the pretty host name that hostnamed keeps
// (PRETTY_HOSTNAME in /etc/machine-info), else the host name, else "Mac".
#include <filesystem>
#include <optional>
#include <string>

namespace orvo {

// Read afresh at every call.
std::string currentHostName();

// The same rule over a given machine-info file and host name, for tests.
std::string hostNameFrom(const std::filesystem::path& machineInfo, const std::optional<std::string>& hostName);

// The PRETTY_HOSTNAME value of a machine-info text (shell-style assignments), if set.
std::optional<std::string> prettyHostName(const std::string& machineInfoText);

}  // namespace orvo
