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
    // $XDG_CONFIG_HOME/autostart (looked up now) and this process's own executable, through
    // `current` when it is a build of the install root.
    static LoginItem forThisProgram();
    // What a login should start for the program at `self`: <root>/current/bin/<name> for
    // <root>/<build>/bin/<name>, else `self`; a build folder goes away after two updates.
    static std::filesystem::path startedProgram(const std::filesystem::path& self, const std::filesystem::path& installRoot);

    // True when our entry exists and is not hidden or disabled.
    bool isEnabled() const;
    // Writes or removes the entry; false when that failed.
    bool setEnabled(bool enabled) const;
    // Writes the entry anew for `program` when it is enabled; false when that failed.
    bool rewriteIfEnabled() const;
    LoginItem starting(std::filesystem::path program) const;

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
