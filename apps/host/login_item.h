#pragma once
// Opening at login: an XDG autostart entry, "orvo-window-host.desktop" in
// $XDG_CONFIG_HOME/autostart (default ~/.config/autostart). Read back from the file on
// every call; nothing is cached.
#include <filesystem>
#include <string>
#include <string_view>

namespace orvo {

class LoginItem {
public:
    // `folder` holds the entry; `program` is what the entry starts.
    LoginItem(std::filesystem::path folder, std::filesystem::path program);
    // $XDG_CONFIG_HOME/autostart (looked up now) and this process's own executable.
    static LoginItem forThisProgram();

    // True when our entry exists and is not hidden or disabled.
    bool isEnabled() const;
    // Writes or removes the entry; false when that failed.
    bool setEnabled(bool enabled) const;

    const std::filesystem::path& entryPath() const { return entry_; }
    const std::filesystem::path& program() const { return program_; }
    // The entry's text for the program.
    std::string entryText() const;

    // One argument quoted for an Exec key of the Desktop Entry format.
    static std::string quoteExecArgument(std::string_view argument);
    static std::filesystem::path defaultFolder();

private:
    std::filesystem::path entry_;
    std::filesystem::path program_;
};

}  // namespace orvo
