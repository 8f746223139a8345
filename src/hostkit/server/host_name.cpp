/*
 * Picks a display name from three sources in falling order: a machine-info text, the given host
 * name, a fixed word. The text is read line by line, and a value is trimmed before its quotes are
 * resolved, so spaces inside the quotes survive.
 */
#include "hostkit/server/host_name.h"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>

namespace orvo {

namespace {

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// One value as the shell reads it: quotes removed, backslash escapes resolved.
std::string unquote(const std::string& raw) {
    std::string out;
    char quote = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        // Tested before the backslash, because within single quotes a backslash is an ordinary
        // character.
        if (quote == '\'') {
            if (c == '\'') quote = 0;
            else out += c;
        } else if (c == '\\' && i + 1 < raw.size()) {
            // The next character is taken as it is, so an escaped quote neither opens nor closes
            // anything. A backslash at the very end has no successor and is kept.
            out += raw[++i];
        } else if (quote == '"') {
            if (c == '"') quote = 0;
            else out += c;
        } else if (c == '"' || c == '\'') {
            // Quotes may open in mid-value: a"b c"d gives ab cd.
            quote = c;
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> systemHostName() {
    char buf[HOST_NAME_MAX + 1] = {};
    // The last byte is held back and stays zero, so the text is terminated even if the name was
    // cut.
    if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::nullopt;
    return std::string(buf);
}

}  // namespace

std::optional<std::string> prettyHostName(const std::string& text) {
    std::optional<std::string> found;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        auto eq = line.find('=');
        if (eq == std::string::npos || trim(line.substr(0, eq)) != "PRETTY_HOSTNAME") continue;
        found = unquote(trim(line.substr(eq + 1)));  // the last assignment wins
    }
    // A last assignment that is empty counts as unset, even when an earlier line gave a name.
    if (found && found->empty()) return std::nullopt;
    return found;
}

std::string hostNameFrom(const std::filesystem::path& machineInfo, const std::optional<std::string>& hostName) {
    std::ifstream in(machineInfo);
    if (in) {
        std::stringstream text;
        text << in.rdbuf();
        if (auto pretty = prettyHostName(text.str())) return *pretty;
    }
    if (hostName && !hostName->empty()) return *hostName;
    return "Mac";
}

std::string currentHostName() { return hostNameFrom("/etc/machine-info", systemHostName()); }

}  // namespace orvo
