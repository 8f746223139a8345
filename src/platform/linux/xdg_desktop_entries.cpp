/*
 * Turns the environment into an ordered list of data folders, reads the application entries in
 * them, and finds and draws their icons. XdgLocations carries the search state: fromEnvironment
 * fills it once, and both scanDesktopEntries and findIcon walk its folders in order, so an earlier
 * folder wins. An entry's Icon value goes to findIcon, whose path goes on to renderIcon, which
 * decodes, centres and re-encodes the picture as PNG. Missing or unreadable input gives an empty
 * result or nullopt, and GLib objects are released before each function returns.
 */
#include "platform/linux/xdg_desktop_entries.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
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

// Unset and empty variables look the same to callers, so both take the default.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Empty parts are dropped: "a::b:" gives "a" and "b". The search ends because start moves one past
// the end after the last part, which also covers empty text.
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

// Takes ownership of a GLib string and frees it after copying. Null, which GLib returns for a
// missing key, becomes an empty string.
std::string takeString(gchar* value) {
    if (!value) return {};
    std::string result(value);
    g_free(value);
    return result;
}

// A missing or malformed key sets the error, which belongs to the caller and has to be freed; it
// then counts as false.
bool flag(GKeyFile* file, const char* key) {
    GError* error = nullptr;
    const gboolean value = g_key_file_get_boolean(file, kGroup, key, &error);
    if (error) {
        g_error_free(error);
        return false;
    }
    return value;
}

// Gives nullopt only when the file cannot be loaded or lacks the group. Missing keys merely leave
// fields empty, and an entry that is not to be shown is still returned.
std::optional<DesktopEntry> readEntry(const fs::path& file, const std::string& id, const std::string& locale) {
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
    // GLib reads a null locale as the process's own, the one whose translations are loaded without
    // the flag.
    const char* lang = locale.empty() ? nullptr : locale.c_str();
    entry.name = takeString(g_key_file_get_locale_string(keys, kGroup, "Name", lang, nullptr));
    entry.icon = takeString(g_key_file_get_locale_string(keys, kGroup, "Icon", lang, nullptr));
    entry.exec = execArguments(takeString(g_key_file_get_string(keys, kGroup, "Exec", nullptr)));
    entry.startupWMClass = takeString(g_key_file_get_string(keys, kGroup, "StartupWMClass", nullptr));
    const std::string type = takeString(g_key_file_get_string(keys, kGroup, "Type", nullptr));
    entry.shown = type == "Application" && !flag(keys, "NoDisplay") && !flag(keys, "Hidden") && !entry.name.empty();
    g_key_file_free(keys);
    return entry;
}

// Reads the theme name from the user's GTK 3 settings. A missing file, key or name gives nullopt,
// which fromEnvironment stores as an empty theme.
std::optional<std::string> iconThemeFromSettings() {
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

// The error_code overload makes a path that cannot be examined count as no file instead of
// throwing.
bool isFile(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// A theme or icon name is one plain path element.
bool plainName(const std::string& name) {
    // The name is joined onto a data folder, so a slash or ".." would lead the lookup out of it.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

XdgLocations XdgLocations::fromEnvironment() {
    XdgLocations l;
    std::string home = env("XDG_DATA_HOME");
    if (home.empty() && !env("HOME").empty()) home = env("HOME") + "/.local/share";
    if (!home.empty()) l.dataDirs.emplace_back(home);
    std::string dirs = env("XDG_DATA_DIRS");
    if (dirs.empty()) dirs = "/usr/local/share:/usr/share";
    for (auto& d : splitColons(dirs)) l.dataDirs.emplace_back(d);
    l.iconTheme = iconThemeFromSettings().value_or("");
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
        for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec)) {
            if (it->path().extension() == ".desktop" && it->is_regular_file(ec)) files.push_back(it->path());
        }
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            // Only the last extension goes: "kde/org.foo.desktop" under the root becomes
            // "kde/org.foo", then "kde-org.foo".
            std::string id = file.lexically_relative(root).replace_extension().string();
            std::replace(id.begin(), id.end(), '/', '-');
            if (entries.contains(id)) continue;  // an earlier folder has it
            // A file that gives no entry does not claim its id, so a later one can still supply
            // it.
            if (auto entry = readEntry(file, id, locations.locale)) entries.emplace(id, std::move(*entry));
        }
    }
    return entries;
}

std::vector<std::string> execArguments(const std::string& exec) {
    if (exec.empty()) return {};
    gint argc = 0;
    gchar** argv = nullptr;
    // A failed parse, such as on an unclosed quote, allocates no vector, so there is nothing to
    // free.
    if (!g_shell_parse_argv(exec.c_str(), &argc, &argv, nullptr)) return {};
    std::vector<std::string> args;
    for (gint i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        std::string out;
        bool onlyCode = arg.size() == 2 && arg[0] == '%' && arg[1] != '%';
        if (onlyCode) continue;  // %f %U %i %c %k ...: nothing is passed
        // Codes inside a longer argument are cut out and the rest is kept: "--title=%c" becomes
        // "--title=" and "100%%" becomes "100%". A lone "%" at the end is dropped.
        for (std::size_t k = 0; k < arg.size(); ++k) {
            if (arg[k] != '%') {
                out += arg[k];
            } else if (k + 1 < arg.size()) {
                if (arg[k + 1] == '%') out += '%';
                ++k;
            }
        }
        args.push_back(std::move(out));
    }
    g_strfreev(argv);
    return args;
}

std::optional<fs::path> findIcon(const XdgLocations& locations, const std::string& icon) {
    if (icon.empty()) return std::nullopt;
    // An absolute path that is not a file ends the search; no theme is tried in its place.
    if (fs::path(icon).is_absolute()) return isFile(icon) ? std::optional<fs::path>(icon) : std::nullopt;
    if (!plainName(icon)) return std::nullopt;
    static const char* kExtensions[] = {".png", ".svg", ".xpm"};
    static const char* kSizes[] = {"128x128", "192x192", "256x256", "512x512", "scalable"};
    std::vector<std::string> themes;
    if (plainName(locations.iconTheme) && locations.iconTheme != "hicolor") themes.push_back(locations.iconTheme);
    themes.push_back("hicolor");
    // The theme is the outermost loop, so the chosen theme in a later folder beats hicolor in an
    // earlier one. Size comes before extension: a 128x128 SVG is taken ahead of a 192x192 PNG.
    for (const auto& theme : themes)
        for (const auto& dir : locations.dataDirs)
            for (const char* size : kSizes)
                for (const char* ext : kExtensions) {
                    fs::path candidate = dir / "icons" / theme / size / "apps" / (icon + ext);
                    if (isFile(candidate)) return candidate;
                }
    std::vector<fs::path> pixmaps;
    for (const auto& dir : locations.dataDirs) pixmaps.push_back(dir / "pixmaps");
    pixmaps.emplace_back("/usr/share/pixmaps");
    for (const auto& dir : pixmaps) {
        if (isFile(dir / icon)) return dir / icon;  // a name that carries its extension
        for (const char* ext : kExtensions)
            if (isFile(dir / (icon + ext))) return dir / (icon + ext);
    }
    return std::nullopt;
}

namespace {

constexpr std::uintmax_t kIconFileLimit = 16 << 20;

// Runs once the loader knows the picture's size, before the pixels are decoded. The smaller ratio
// keeps the proportions: 512x256 into 128 gives min(0.25, 0.5), so 128x64. Small pictures are
// enlarged, and a very thin one keeps at least one pixel.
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
    // Checked before the buffer is allocated, since the whole file is read into memory.
    if (ec || length == 0 || length > kIconFileLimit) return nullptr;
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes(length);
    if (!in.read(bytes.data(), static_cast<std::streamsize>(length))) return nullptr;
    std::string type = file.extension().string();
    if (!type.empty()) type.erase(0, 1);
    for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    GdkPixbufLoader* loader = nullptr;
    if (type == "png" || type == "svg" || type == "xpm") loader = gdk_pixbuf_loader_new_with_type(type.c_str(), nullptr);
    // Also reached when no loader for the named type is installed; the content then decides.
    if (!loader) loader = gdk_pixbuf_loader_new();
    // The handler gets the address of the local size, which is valid because the loader is closed
    // before this function returns.
    g_signal_connect(loader, "size-prepared", G_CALLBACK(fitInto), &size);
    const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), length, nullptr);
    // Closed even after a failed write, because a loader must be closed before its last reference
    // goes. Closing can also report a truncated picture.
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* picture = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    // The loader owns the picture, so an own reference keeps it alive past the unref below. The
    // caller has to release it.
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
    // A new pixbuf's memory is uninitialised; without the fill the margins around the picture
    // would hold garbage.
    gdk_pixbuf_fill(canvas, 0x00000000);
    // The minimum keeps the composite inside the canvas if a loader did not honour the requested
    // size. A 128x64 picture on a 128 canvas lands at x 0, y 32.
    const int w = std::min(gdk_pixbuf_get_width(picture), size), h = std::min(gdk_pixbuf_get_height(picture), size);
    const int x = (size - w) / 2, y = (size - h) / 2;
    gdk_pixbuf_composite(picture, canvas, x, y, w, h, x, y, 1.0, 1.0, GDK_INTERP_BILINEAR, 255);
    g_object_unref(picture);
    gchar* buffer = nullptr;
    gsize length = 0;
    const bool saved = gdk_pixbuf_save_to_buffer(canvas, &buffer, &length, "png", nullptr, nullptr);
    g_object_unref(canvas);
    if (!saved) return std::nullopt;
    std::vector<std::uint8_t> png(reinterpret_cast<std::uint8_t*>(buffer), reinterpret_cast<std::uint8_t*>(buffer) + length);
    g_free(buffer);
    return png;
}

}  // namespace orvo::platform
