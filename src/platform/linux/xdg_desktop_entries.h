#pragma once
// XDG desktop entries: found in $XDG_DATA_HOME/applications, then each
// $XDG_DATA_DIRS/*/applications (the first folder wins an id; subfolders give "-"-joined
// ids), read with GLib's key-file parser.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvo::platform {

struct DesktopEntry {
    std::string id;  // without ".desktop"
    std::string name;
    std::string icon;               // a name or an absolute path; may be empty
    std::vector<std::string> exec;  // argument vector, field codes removed
    std::string startupWMClass;
    bool shown = false;  // an application, neither NoDisplay nor Hidden
};

struct XdgLocations {
    // Data folders in precedence order ($XDG_DATA_HOME first).
    std::vector<std::filesystem::path> dataDirs;
    // For localized names; empty: the process's locale.
    std::string locale;
    // The icon theme looked in before hicolor; empty: none.
    std::string iconTheme;

    // From the environment, as the XDG base directory rules say.
    static XdgLocations fromEnvironment();
};

// Every entry by id (hidden ones too: they still mask the same id in later folders).
std::map<std::string, DesktopEntry> scanDesktopEntries(const XdgLocations& locations);

// Splits an Exec value into arguments and removes its field codes; empty when it cannot
// be parsed.
std::vector<std::string> execArguments(const std::string& exec);

// The icon file for an Icon value: an absolute path, else the theme, then hicolor (128 px
// or more, or scalable), then pixmaps.
std::optional<std::filesystem::path> findIcon(const XdgLocations& locations, const std::string& icon);

// The picture fitted into size x size, centred on transparent, as PNG (PNG, SVG, XPM...).
std::optional<std::vector<std::uint8_t>> renderIcon(const std::filesystem::path& file, int size);

}  // namespace orvo::platform
