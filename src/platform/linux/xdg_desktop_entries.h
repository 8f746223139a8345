#pragma once
// XDG desktop entries: found in $XDG_DATA_HOME/applications, then each
// $XDG_DATA_DIRS/*/applications (the first folder wins an id; subfolders give "-"-joined
// ids), read with GLib's key-file parser; icons from the icon theme with its parents, as the
// desktop entry and icon theme rules say.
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
    // An application, neither NoDisplay nor Hidden, shown in the current desktop
    // (OnlyShowIn / NotShowIn) and with its TryExec program present.
    bool shown = false;
};

struct XdgLocations {
    // Data folders in precedence order ($XDG_DATA_HOME first).
    std::vector<std::filesystem::path> dataDirs;
    // For localized names; empty: the process's locale.
    std::string locale;
    // The icon theme looked in (then the themes it inherits, then hicolor); empty: hicolor.
    std::string iconTheme;
    // XDG_CURRENT_DESKTOP's names, which OnlyShowIn and NotShowIn are read against.
    std::vector<std::string> currentDesktops;

    // From the environment, as the XDG base directory rules say; the icon theme from GTK's
    // settings file, else GNOME's settings, else GTK's default.
    static XdgLocations fromEnvironment();
};

// Every entry by id (hidden ones too: they still mask the same id in later folders).
std::map<std::string, DesktopEntry> scanDesktopEntries(const XdgLocations& locations);

// Splits an Exec value into arguments and removes its field codes; empty when it cannot
// be parsed.
std::vector<std::string> execArguments(const std::string& exec);

// The icon file for an Icon value: an absolute path, else the first theme of the chain (the
// theme, what it inherits, hicolor) that has it in a folder its index.theme lists — of its
// sizes the nearest at or above `size`, else the largest —, else the pixmaps folders.
std::optional<std::filesystem::path> findIcon(const XdgLocations& locations, const std::string& icon, int size = 128);

// The picture fitted into size x size, centred on transparent, as PNG (PNG, SVG, XPM...).
std::optional<std::vector<std::uint8_t>> renderIcon(const std::filesystem::path& file, int size);

}  // namespace orvo::platform
