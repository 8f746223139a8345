/*
 * Finds desktop entries and icon files in the XDG data folders and turns an icon file into a
 * square PNG. XdgLocations carries what the lookups depend on: the folder order, the locale, the
 * icon theme and the current desktops. It is filled once from the environment or by the caller,
 * and the scan and the icon search only read it. An entry's icon value goes to findIcon, which
 * walks the theme chain and then the pixmaps folders, and the path found there can go to
 * renderIcon. Nothing is cached, so each scan or search reads the disk again. Failures come back
 * as empty values, and GLib's error details are dropped.
 */
#include "platform/linux/xdg_desktop_entries.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <glib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace orvo::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kGroup = "Desktop Entry";

// An unset variable and an empty one both give "", so callers apply their defaults to both alike.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Empty parts are dropped: "a::b:" gives "a" and "b", and an empty text gives no parts. Comma
// lists from index.theme come through here too, once their commas are turned into colons.
std::vector<std::string> splitColons(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(':', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Takes ownership of a string GLib allocated and frees it. Null gives "", so a missing key reads
// the same as an empty one.
std::string takeString(gchar* value) {
    if (!value) return {};
    std::string result(value);
    g_free(value);
    return result;
}

// A key's value read with one of GLib's typed getters; the fallback when it is missing or
// not of that type.
template <typename T, typename Get>
T keyValue(Get get, GKeyFile* file, const char* group, const char* key, T fallback) {
    // The error must start as null for GLib to set it. It is the only sign of failure, since the
    // getters then return 0 or FALSE, which are also valid values.
    GError* error = nullptr;
    const auto value = get(file, group, key, &error);
    if (error) {
        g_error_free(error);
        return fallback;
    }
    return static_cast<T>(value);
}

bool flag(GKeyFile* file, const char* key) { return keyValue(g_key_file_get_boolean, file, kGroup, key, false); }

// A missing key gives an empty list, which showsIn relies on to tell that an entry has no
// OnlyShowIn.
std::vector<std::string> stringList(GKeyFile* file, const char* key) {
    std::vector<std::string> list;
    gsize length = 0;
    if (gchar** values = g_key_file_get_string_list(file, kGroup, key, &length, nullptr)) {
        for (gsize i = 0; i < length; ++i) list.emplace_back(values[i]);
        g_strfreev(values);
    }
    return list;
}

// The first current desktop that either list names decides; with none, an OnlyShowIn list
// hides the entry.
bool showsIn(GKeyFile* file, const std::vector<std::string>& desktops) {
    // With the desktops "ubuntu" and "GNOME" and NotShowIn=GNOME, "ubuntu" decides nothing and
    // "GNOME" hides the entry. A desktop named in both lists shows it, as OnlyShowIn is asked
    // first.
    const std::vector<std::string> only = stringList(file, "OnlyShowIn"), never = stringList(file, "NotShowIn");
    const auto names = [](const std::vector<std::string>& list, const std::string& d) {
        return std::find(list.begin(), list.end(), d) != list.end();
    };
    for (const std::string& d : desktops) {
        if (names(only, d)) return true;
        if (names(never, d)) return false;
    }
    return only.empty();
}

// TryExec names a program that must be found (a path, or a name on PATH) for the entry to count.
bool tryExecFound(GKeyFile* file) {
    const std::string program = takeString(g_key_file_get_string(file, kGroup, "TryExec", nullptr));
    if (program.empty()) return true;
    return !takeString(g_find_program_in_path(program.c_str())).empty();
}

// Returns nothing only when the file cannot be loaded or lacks the main group. An entry that
// should not be displayed is still returned, with shown false, so that it can mask its id in later
// folders.
std::optional<DesktopEntry> readEntry(const fs::path& file, const std::string& id, const XdgLocations& locations) {
    const std::string& locale = locations.locale;
    GKeyFile* keys = g_key_file_new();
    // Without the flag only the process locale's translations are loaded.
    const auto flags = locale.empty() ? G_KEY_FILE_NONE : G_KEY_FILE_KEEP_TRANSLATIONS;
    const bool loaded = g_key_file_load_from_file(keys, file.c_str(), flags, nullptr);
    if (!loaded || !g_key_file_has_group(keys, kGroup)) {
        g_key_file_free(keys);
        return std::nullopt;
    }
    DesktopEntry entry;
    entry.id = id;
    // A null locale makes GLib choose among the translations by the process's own languages. If no
    // translation matches, the untranslated value is returned.
    const char* lang = locale.empty() ? nullptr : locale.c_str();
    entry.name = takeString(g_key_file_get_locale_string(keys, kGroup, "Name", lang, nullptr));
    entry.icon = takeString(g_key_file_get_locale_string(keys, kGroup, "Icon", lang, nullptr));
    entry.exec = execArguments(takeString(g_key_file_get_string(keys, kGroup, "Exec", nullptr)));
    entry.startupWMClass = takeString(g_key_file_get_string(keys, kGroup, "StartupWMClass", nullptr));
    const std::string type = takeString(g_key_file_get_string(keys, kGroup, "Type", nullptr));
    // The checks stop at the first that fails, and the TryExec search along PATH comes last. They
    // still read from the key file, so it can be freed only after this.
    entry.shown = type == "Application" && !flag(keys, "NoDisplay") && !flag(keys, "Hidden") && !entry.name.empty() &&
                  showsIn(keys, locations.currentDesktops) && tryExecFound(keys);
    g_key_file_free(keys);
    return entry;
}

// Nothing is returned when the file or the key is missing or the name is empty, so that
// fromEnvironment goes on to the next source.
std::optional<std::string> gtkSettingsIconTheme() {
    std::string config = env("XDG_CONFIG_HOME");
    if (config.empty() && !env("HOME").empty()) config = env("HOME") + "/.config";
    if (config.empty()) return std::nullopt;
    GKeyFile* keys = g_key_file_new();
    std::optional<std::string> theme;
    if (g_key_file_load_from_file(keys, (config + "/gtk-3.0/settings.ini").c_str(), G_KEY_FILE_NONE, nullptr)) {
        std::string name = takeString(g_key_file_get_string(keys, "Settings", "gtk-icon-theme-name", nullptr));
        if (!name.empty()) theme = name;
    }
    g_key_file_free(keys);
    return theme;
}

// GNOME keeps the theme in its settings (org.gnome.desktop.interface icon-theme), where the
// schema is installed.
std::optional<std::string> gnomeIconTheme() {
    // The default source belongs to GLib and is not released here, while a schema that was looked
    // up is. The lookup comes first because GSettings aborts the process when asked for a schema
    // that is not installed.
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return std::nullopt;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
    if (!schema) return std::nullopt;
    std::optional<std::string> theme;
    // Reading a key the schema does not have would abort as well, so its presence is checked
    // before the settings object is made.
    if (g_settings_schema_has_key(schema, "icon-theme")) {
        GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
        std::string name = takeString(g_settings_get_string(settings, "icon-theme"));
        if (!name.empty()) theme = name;
        g_object_unref(settings);
    }
    g_settings_schema_unref(schema);
    return theme;
}

// The error_code form does not throw on a file system error: a path that cannot be examined counts
// as no file.
bool isFile(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// A theme or icon name is one plain path element.
bool plainName(const std::string& name) {
    // Names are joined into paths under the data folders, so a slash or a ".." would lead the
    // search out of the theme's folder.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

// The locale stays empty here, which means names follow the process's locale. The user's own data
// folder goes in first, because list order is precedence for entries, themes and icons alike.
XdgLocations XdgLocations::fromEnvironment() {
    XdgLocations l;
    std::string home = env("XDG_DATA_HOME");
    if (home.empty() && !env("HOME").empty()) home = env("HOME") + "/.local/share";
    if (!home.empty()) l.dataDirs.emplace_back(home);
    std::string dirs = env("XDG_DATA_DIRS");
    if (dirs.empty()) dirs = "/usr/local/share:/usr/share";
    for (auto& d : splitColons(dirs)) l.dataDirs.emplace_back(d);
    if (auto theme = gtkSettingsIconTheme())
        l.iconTheme = *theme;
    else if (auto gnome = gnomeIconTheme())
        l.iconTheme = *gnome;
    else
        l.iconTheme = "Adwaita";  // GTK's own default
    l.currentDesktops = splitColons(env("XDG_CURRENT_DESKTOP"));
    return l;
}

std::map<std::string, DesktopEntry> scanDesktopEntries(const XdgLocations& locations) {
    std::map<std::string, DesktopEntry> entries;
    for (const auto& dataDir : locations.dataDirs) {
        const fs::path root = dataDir / "applications";
        std::error_code ec;
        if (!fs::is_directory(root, ec)) continue;
        // Sorted, so that a folder gives the same result however it lists.
        std::vector<fs::path> files;
        // Errors end the walk of this folder without throwing, and the files collected so far are
        // still used. Symbolic links to folders are not entered, since following them is not asked
        // for.
        for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec)) {
            if (it->path().extension() == ".desktop" && it->is_regular_file(ec)) files.push_back(it->path());
        }
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            // The id comes from the path below the root: "kde/org.foo.desktop" becomes
            // "kde-org.foo", as only the last extension is removed. Two files of one folder can
            // share an id, such as "a/b.desktop" and "a-b.desktop"; paths sort element by element,
            // so "a/b.desktop" comes first and wins.
            std::string id = file.lexically_relative(root).replace_extension().string();
            std::replace(id.begin(), id.end(), '/', '-');
            if (entries.contains(id)) continue;  // an earlier folder has it
            // A file that cannot be read as an entry does not claim its id, so a later folder can
            // still supply it.
            if (auto entry = readEntry(file, id, locations)) entries.emplace(id, std::move(*entry));
        }
    }
    return entries;
}

// Shell quoting is undone first, then the field codes are removed from each argument. For example,
// app --url=%u "%f" 100%% gives "app", "--url=" and "100%": the argument that was only a code
// disappears, while one that merely contains a code stays without it.
std::vector<std::string> execArguments(const std::string& exec) {
    if (exec.empty()) return {};
    gint argc = 0;
    gchar** argv = nullptr;
    if (!g_shell_parse_argv(exec.c_str(), &argc, &argv, nullptr)) return {};
    std::vector<std::string> args;
    for (gint i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        std::string out;
        // "%%" is also two characters long but stands for a literal percent sign, so it must not
        // be skipped as a code.
        bool onlyCode = arg.size() == 2 && arg[0] == '%' && arg[1] != '%';
        if (onlyCode) continue;  // %f %U %i %c %k ...: nothing is passed
        for (std::size_t k = 0; k < arg.size(); ++k) {
            if (arg[k] != '%') {
                out += arg[k];
            } else if (k + 1 < arg.size()) {
                if (arg[k + 1] == '%') out += '%';
                // Steps over the character after the percent sign, so that a code's letter is not
                // copied. A lone percent sign at the end of an argument is dropped.
                ++k;
            }
        }
        args.push_back(std::move(out));
    }
    g_strfreev(argv);
    return args;
}

namespace {

// The order matters: of equally distant candidates the first found is kept, so within one folder a
// PNG is preferred to an SVG of the same name.
constexpr const char* kIconExtensions[] = {".png", ".svg", ".xpm"};
// A chain of inherited themes longer than this is taken to be a loop.
constexpr std::size_t kThemeChainLimit = 16;

// One folder of an icon theme, as its index.theme describes it.
struct ThemeFolder {
    std::string path;
    int size = 0, minSize = 0, maxSize = 0, threshold = 2, scale = 1;
    std::string type = "Threshold";

    // How far its icons are from the size: 0 when they serve it, else positive above it and
    // negative below it.
    int distance(int want) const {
        // For a wanted 128, a Scalable folder of 16 to 256 gives 0, and a wanted 512 gives 256 -
        // 512 = -256. A Threshold folder of size 48 with threshold 2 serves 50 but is -16 away
        // from 64. Other types, Fixed among them, match only their exact size.
        if (type == "Scalable") return want < minSize ? minSize - want : want > maxSize ? maxSize - want : 0;
        if (type == "Threshold") return std::abs(size - want) <= threshold ? 0 : size - want;
        return size - want;
    }
};

// Both lists keep the order of index.theme: parents are searched in that order, and the earlier
// folder wins a tie.
struct Theme {
    std::vector<std::string> inherits;
    std::vector<ThemeFolder> folders;
};

int integer(GKeyFile* keys, const char* group, const char* key, int fallback) {
    return keyValue(g_key_file_get_integer, keys, group, key, fallback);
}

// The theme's index.theme in the first data folder that has one.
std::optional<Theme> readTheme(const XdgLocations& locations, const std::string& name) {
    for (const auto& dir : locations.dataDirs) {
        const fs::path index = dir / "icons" / name / "index.theme";
        if (!isFile(index)) continue;
        GKeyFile* keys = g_key_file_new();
        if (!g_key_file_load_from_file(keys, index.c_str(), G_KEY_FILE_NONE, nullptr)) {
            g_key_file_free(keys);
            // An index that cannot be parsed is passed over, and the next data folder's copy of
            // the theme is tried.
            continue;
        }
        Theme theme;
        std::string inherits = takeString(g_key_file_get_string(keys, "Icon Theme", "Inherits", nullptr));
        std::replace(inherits.begin(), inherits.end(), ',', ':');
        theme.inherits = splitColons(inherits);
        std::string folders = takeString(g_key_file_get_string(keys, "Icon Theme", "Directories", nullptr));
        std::replace(folders.begin(), folders.end(), ',', ':');
        for (const std::string& path : splitColons(folders)) {
            // A listed folder without a group of its own has no known size, so it is left out; the
            // same goes for one whose Size is missing or not positive.
            if (!g_key_file_has_group(keys, path.c_str())) continue;
            ThemeFolder f;
            f.path = path;
            f.size = integer(keys, path.c_str(), "Size", 0);
            if (f.size <= 0) continue;
            f.scale = integer(keys, path.c_str(), "Scale", 1);
            f.type = takeString(g_key_file_get_string(keys, path.c_str(), "Type", nullptr));
            if (f.type.empty()) f.type = "Threshold";
            // Without MinSize and MaxSize, a Scalable folder serves just its own Size.
            f.minSize = integer(keys, path.c_str(), "MinSize", f.size);
            f.maxSize = integer(keys, path.c_str(), "MaxSize", f.size);
            f.threshold = integer(keys, path.c_str(), "Threshold", 2);
            // A folder with Scale 2 holds pictures of twice its Size in pixels, so comparing it by
            // Size would mislead; only unscaled folders are kept.
            if (f.scale == 1) theme.folders.push_back(std::move(f));
        }
        g_key_file_free(keys);
        return theme;
    }
    return std::nullopt;
}

// The theme, the themes it inherits depth first, then hicolor; each once.
std::vector<std::pair<std::string, Theme>> themeChain(const XdgLocations& locations) {
    std::vector<std::pair<std::string, Theme>> chain;
    const auto seen = [&](const std::string& name) {
        return std::any_of(chain.begin(), chain.end(), [&](const auto& t) { return t.first == name; });
    };
    std::vector<std::string> pending;
    if (plainName(locations.iconTheme)) pending.push_back(locations.iconTheme);
    while (!pending.empty() && chain.size() < kThemeChainLimit) {
        const std::string name = pending.front();
        pending.erase(pending.begin());
        // hicolor is held back so that it comes last even when a theme inherits it early. The seen
        // check ends loops between themes that inherit each other.
        if (!plainName(name) || name == "hicolor" || seen(name)) continue;
        auto theme = readTheme(locations, name);
        if (!theme) continue;
        // Parents go to the front of the queue, which makes the walk depth first: if A inherits B
        // and C, and B inherits D, the chain is A, B, D, C. They are copied before the theme is
        // moved into the chain.
        pending.insert(pending.begin(), theme->inherits.begin(), theme->inherits.end());
        chain.emplace_back(name, std::move(*theme));
    }
    // Added outside the loop, so hicolor is present even when the limit has cut the chain short.
    if (auto hicolor = readTheme(locations, "hicolor")) chain.emplace_back("hicolor", std::move(*hicolor));
    return chain;
}

}  // namespace

std::optional<fs::path> findIcon(const XdgLocations& locations, const std::string& icon, int size) {
    if (icon.empty()) return std::nullopt;
    // An absolute path is final: if that file is missing, the themes are not searched for it.
    if (fs::path(icon).is_absolute()) return isFile(icon) ? std::optional<fs::path>(icon) : std::nullopt;
    if (!plainName(icon)) return std::nullopt;
    for (const auto& [name, theme] : themeChain(locations)) {
        std::optional<fs::path> best;
        int bestDistance = 0;
        // At or above the size, the nearest; else the largest below it.
        const auto better = [](int d, int than) { return (d >= 0) != (than >= 0) ? d >= 0 : d >= 0 ? d < than : d > than; };
        for (const ThemeFolder& folder : theme.folders)
            for (const auto& dir : locations.dataDirs)
                for (const char* ext : kIconExtensions) {
                    // The extension is appended rather than replaced, because names such as
                    // "org.foo.Bar" contain dots of their own.
                    fs::path candidate = dir / "icons" / name / folder.path / (icon + ext);
                    if (!isFile(candidate)) continue;
                    const int d = folder.distance(size);
                    // For a wanted 128, fixed sizes 48, 64 and 256 are -80, -64 and 128 away: 64
                    // replaces 48, then 256 replaces 64 because it is not below the size. A folder
                    // at distance 0 would replace them all, and a tie keeps the earlier candidate.
                    if (!best || better(d, bestDistance)) {
                        best = std::move(candidate);
                        bestDistance = d;
                    }
                }
        // The first theme with the icon ends the search at any size, even if an inherited theme
        // has a closer one, so that the chosen theme's look wins.
        if (best) return best;
    }
    std::vector<fs::path> pixmaps;
    for (const auto& dir : locations.dataDirs) pixmaps.push_back(dir / "pixmaps");
    // Added for when the data folders do not include /usr/share; if they do, it is merely looked
    // in twice.
    pixmaps.emplace_back("/usr/share/pixmaps");
    for (const auto& dir : pixmaps) {
        if (isFile(dir / icon)) return dir / icon;  // a name that carries its extension
        for (const char* ext : kIconExtensions)
            if (isFile(dir / (icon + ext))) return dir / (icon + ext);
    }
    return std::nullopt;
}

namespace {

// 16 MiB. Larger files are refused before any memory is allocated for them.
constexpr std::uintmax_t kIconFileLimit = 16 << 20;

void fitInto(GdkPixbufLoader* loader, int width, int height, gpointer data) {
    const int size = *static_cast<const int*>(data);
    const double scale = std::min(double(size) / std::max(width, 1), double(size) / std::max(height, 1));
    gdk_pixbuf_loader_set_size(loader, std::max(1, int(width * scale + 0.5)), std::max(1, int(height * scale + 0.5)));
}

// Decoded at the size that fits. The format comes from the extension where it names
// one: guessing it from the content needs the shared MIME database, which a narrowed
// XDG_DATA_DIRS can hide.
GdkPixbuf* loadFitted(const fs::path& file, int size) {
    std::error_code ec;
    const auto length = fs::file_size(file, ec);
    if (ec || length == 0 || length > kIconFileLimit) return nullptr;
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes(length);
    if (!in.read(bytes.data(), static_cast<std::streamsize>(length))) return nullptr;
    std::string type = file.extension().string();
    if (!type.empty()) type.erase(0, 1);
    for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    GdkPixbufLoader* loader = nullptr;
    if (type == "png" || type == "svg" || type == "xpm") loader = gdk_pixbuf_loader_new_with_type(type.c_str(), nullptr);
    // Reached for other extensions, and when no loader for the named format is installed; the
    // format is then detected from the content.
    if (!loader) loader = gdk_pixbuf_loader_new();
    // The handler gets the address of the parameter, which stays valid because the loader is fed,
    // closed and released before this function returns.
    g_signal_connect(loader, "size-prepared", G_CALLBACK(fitInto), &size);
    const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), length, nullptr);
    // Closing finishes the decoding, so a truncated file may fail only here. It runs even after a
    // failed write, because a loader has to be closed before it is released.
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* picture = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    // The picture belongs to the loader, so it needs its own reference before the loader goes. The
    // caller releases that reference.
    if (picture) g_object_ref(picture);
    g_object_unref(loader);
    return picture;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> renderIcon(const fs::path& file, int size) {
    GdkPixbuf* picture = loadFitted(file, size);
    if (!picture) return std::nullopt;
    GdkPixbuf* canvas = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
    if (!canvas) {
        g_object_unref(picture);
        return std::nullopt;
    }
    // A new pixbuf's memory is not initialised, so the transparent background must be painted
    // before compositing.
    gdk_pixbuf_fill(canvas, 0x00000000);
    // Compositing must stay inside the canvas, so a picture that came out larger than asked is
    // cropped, not scaled.
    const int w = std::min(gdk_pixbuf_get_width(picture), size), h = std::min(gdk_pixbuf_get_height(picture), size);
    // A 128x64 picture on a 128 canvas lands at x 0, y 32.
    const int x = (size - w) / 2, y = (size - h) / 2;
    gdk_pixbuf_composite(picture, canvas, x, y, w, h, x, y, 1.0, 1.0, GDK_INTERP_BILINEAR, 255);
    g_object_unref(picture);
    gchar* buffer = nullptr;
    gsize length = 0;
    // The first null after the type declines the error details; the last one ends the list of save
    // options.
    const bool saved = gdk_pixbuf_save_to_buffer(canvas, &buffer, &length, "png", nullptr, nullptr);
    g_object_unref(canvas);
    if (!saved) return std::nullopt;
    // The buffer is GLib's memory, handed over only on success, so it is copied out and then
    // freed.
    std::vector<std::uint8_t> png(reinterpret_cast<std::uint8_t*>(buffer), reinterpret_cast<std::uint8_t*>(buffer) + length);
    g_free(buffer);
    return png;
}

}  // namespace orvo::platform
