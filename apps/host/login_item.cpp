/*
 * Turns opening at login on and off by writing or removing one desktop entry, and reads the state
 * back from that file. The item itself never changes: starting() returns a new one for another
 * program. The entry's text passes through two layers of quoting, and the program path is led
 * through the install's `current` link where possible, so that it outlasts updates.
 */
#include "login_item.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <system_error>

#include <glib.h>

#include "common/atomic_file.h"
#include "common/log/log.h"
#include "updates/install_layout.h"

namespace orvo {

namespace {

const char* entryName = "orvo-window-host.desktop";

// A value of the key-file layer: backslash and the control characters it names escaped.
std::string escapeValue(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

LoginItem::LoginItem(std::filesystem::path folder, std::filesystem::path program)
    : entry_(std::move(folder) / entryName), program_(std::move(program)) {}

std::filesystem::path LoginItem::defaultFolder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A variable that is set but empty counts as unset.
    if (config && *config) return std::filesystem::path(config) / "autostart";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "") / ".config" / "autostart";
}

LoginItem LoginItem::forThisProgram() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    // When the link cannot be read, the entry gets the bare program name, which the login then has
    // to find in PATH.
    return LoginItem(defaultFolder(),
                     ec ? std::filesystem::path("orvo-window-host") : startedProgram(self, InstallLayout::defaultRoot()));
}

std::filesystem::path LoginItem::startedProgram(const std::filesystem::path& self, const std::filesystem::path& installRoot) {
    // With the root /opt/orvo, /opt/orvo/42/bin/host has the build folder /opt/orvo/42 and becomes
    // /opt/orvo/current/bin/host.
    const auto build = self.parent_path().parent_path();
    if (build.parent_path() != installRoot || self.parent_path().filename() != "bin") return self;
    const std::string name = build.filename().string();
    // Only an all-digit folder name counts as a build, so a program under /opt/orvo/dev/bin keeps
    // its own path.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) return self;
    return installRoot / "current" / "bin" / self.filename();
}

LoginItem LoginItem::starting(std::filesystem::path program) const { return LoginItem(entry_.parent_path(), std::move(program)); }

// True as well when the entry is off, since there is nothing to write.
bool LoginItem::rewriteIfEnabled() const { return !isEnabled() || setEnabled(true); }

std::string LoginItem::quoteExecArgument(std::string_view argument) {
    static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string out;
    for (char c : argument) {
        if (c == '%') out += "%%";  // a field code otherwise
        else out += c;
    }
    // An empty argument must still be quoted, or it would vanish from the command line.
    if (!out.empty() && out.find_first_of(reserved) == std::string::npos) return out;
    std::string quoted = "\"";
    for (char c : out) {
        // Only these four need a backslash inside the quotes; a space, for example, is covered by
        // the quotes alone.
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

std::string LoginItem::entryText() const {
    // The Exec quoting comes first and the key-file escaping second, because a reader undoes them
    // in the reverse order. The path /a$b is quoted as "/a\$b" and stands in the file as "/a\\$b".
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Orvo Window Host\n"
           "Exec=" + escapeValue(quoteExecArgument(program_.string())) + "\n";
}

bool LoginItem::isEnabled() const {
    std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> file(g_key_file_new(), g_key_file_free);
    if (!g_key_file_load_from_file(file.get(), entry_.c_str(), G_KEY_FILE_NONE, nullptr)) return false;
    // `absent` is the answer for a missing key and also for a value that is not a boolean, as both
    // set the error.
    auto flag = [&](const char* key, bool absent) {
        GError* error = nullptr;
        gboolean value = g_key_file_get_boolean(file.get(), G_KEY_FILE_DESKTOP_GROUP, key, &error);
        if (error) {
            g_error_free(error);
            return absent;
        }
        return static_cast<bool>(value);
    };
    // The text from entryText has neither key, so the two defaults make a freshly written entry
    // count as enabled.
    return !flag(G_KEY_FILE_DESKTOP_KEY_HIDDEN, false) && flag("X-GNOME-Autostart-enabled", true);
}

bool LoginItem::setEnabled(bool enabled) const {
    try {
        if (enabled) {
            std::filesystem::create_directories(entry_.parent_path());
            writeFileAtomically(entry_, entryText());
        } else {
            // Removing a file that is not there sets no error, so turning the entry off twice
            // succeeds. A real error is thrown to reach the one log line below.
            std::error_code ec;
            std::filesystem::remove(entry_, ec);
            if (ec) throw std::filesystem::filesystem_error("remove", entry_, ec);
        }
        return true;
    } catch (const std::exception& e) {
        Logger::host().error("Could not change the autostart entry {}: {}", entry_.string(), e.what());
        return false;
    }
}

}  // namespace orvo
