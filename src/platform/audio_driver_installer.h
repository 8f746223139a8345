#pragma once
// The virtual-microphone driver: whether it is installed, and installing it. Main executor.
#include <optional>
#include <string>

namespace orvo {

class AudioDriverInstaller {
public:
    enum class Status { notInstalled, installed, outdated, unavailable };

    virtual ~AudioDriverInstaller() = default;

    virtual Status status() = 0;
    // Blocks until done: nothing on success, an empty text when the user cancelled,
    // otherwise what went wrong.
    virtual std::optional<std::string> install() = 0;
    // As install, for removing it.
    virtual std::optional<std::string> uninstall() = 0;
};

}  // namespace orvo
