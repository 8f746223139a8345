#pragma once
// Writing command lines into files that other programs parse: a desktop entry's Exec
// key and a systemd unit's ExecStart, so that any path (quotes, blanks, $, backticks,
// newlines, %) arrives as the one argument it is.
#include <string>
#include <vector>

namespace orvo::platform {

// The value of a desktop entry's Exec key (already escaped for the key file) that runs
// `argv` as it is.
std::string desktopEntryExec(const std::vector<std::string>& argv);

// The value of a systemd unit's ExecStart= that runs `argv` as it is.
std::string systemdExec(const std::vector<std::string>& argv);

}  // namespace orvo::platform
