/*
 * Joins an argument vector into one line of double-quoted arguments, escaped for the parser that
 * will read it. An empty argument still appears as a pair of quotes, and an empty vector gives an
 * empty string.
 */
#include "platform/linux/desktop_entry.h"

#include <fmt/format.h>

namespace orvo::platform {

std::string desktopEntryExec(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& arg : argv) {
        if (!line.empty()) line += ' ';
        // Quoted argument: ", `, $ and \ take a backslash; % is a field code unless doubled.
        std::string quoted = "\"";
        for (char c : arg) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
            if (c == '%') quoted += '%';
            quoted += c;
        }
        quoted += '"';
        line += quoted;
    }
    // Then the key file's own escapes for a string value.
    std::string value;
    // This pass has to follow the quoting, because the reader undoes the two layers in reverse.
    // The argument a$b is quoted as "a\$b" and stored as "a\\$b"; a single backslash ends up as
    // four.
    for (char c : line) {
        switch (c) {
            case '\\': value += "\\\\"; break;
            case '\n': value += "\\n"; break;
            case '\t': value += "\\t"; break;
            case '\r': value += "\\r"; break;
            default: value += c;
        }
    }
    return value;
}

std::string systemdExec(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& arg : argv) {
        if (!line.empty()) line += ' ';
        line += '"';
        // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as below 0x20 and pass through
        // unchanged; byte 0x1b becomes \x1b.
        for (unsigned char c : arg) {
            switch (c) {
                case '"': line += "\\\""; break;
                case '\\': line += "\\\\"; break;
                case '\n': line += "\\n"; break;
                case '%': line += "%%"; break;
                case '$': line += "$$"; break;
                default:
                    if (c < 0x20 || c == 0x7f) line += fmt::format("\\x{:02x}", c);
                    else line += static_cast<char>(c);
            }
        }
        line += '"';
    }
    return line;
}

}  // namespace orvo::platform
