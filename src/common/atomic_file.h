#pragma once
// Files the host owns (identity key, device lists, defaults) are replaced atomically and
// durably, and a file that exists but cannot be read is set aside instead of overwritten.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/bytes.h"

namespace orvo {

// Creates `dir` and any missing parents, each new folder 0700. Existing folders are left as
// they are. Throws std::system_error naming the folder.
void createPrivateDirectories(const std::filesystem::path& dir);

// Replaces `path` with `contents` so that a reader (or a crash) finds the old file or the new
// one whole: missing folders are created (0700), the text goes to a temporary file 0600 in
// the same folder, is synced, renamed over `path`, and the folder is synced. Throws
// std::system_error whose what() names the step and path; no temporary file is left behind.
void writeFileAtomically(const std::filesystem::path& path, std::string_view contents);
void writeFileAtomically(const std::filesystem::path& path, ByteView contents);

// The whole of a file the host wrote; nothing when there is none. Throws std::runtime_error
// ("cannot be read") when it is there but cannot be read.
std::optional<std::string> readFileIfPresent(const std::filesystem::path& path);

// Renames `path` to "<path>.unreadable-<UTC time, e.g. 20250102T030405Z>" (with "-2", "-3"...
// when that name is taken; never over another file). Returns the new path, or nothing when
// the file could not be moved (errno tells why).
std::optional<std::filesystem::path> setAsideUnreadable(
    const std::filesystem::path& path,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace orvo
