/*
 * Walks UTF-8 one character at a time to count or convert it, and leaves name ordering to GLib.
 */
#include "platform/text_encoding.h"

#include <glib.h>

#include "common/utf8.h"

namespace orvo::platform {

std::size_t utf16Length(std::string_view utf8) {
    std::size_t units = 0;
    for (std::size_t pos = 0; pos < utf8.size();) {
        const char32_t c = nextUtf8Character(utf8, pos);
        // U+1F600 counts two and "é" one; the invalid marker is tested by itself so that its value
        // cannot matter.
        units += (c != invalidCharacter && c > 0xFFFF) ? 2 : 1;
    }
    return units;
}

std::string latin1FromUtf8(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t pos = 0; pos < utf8.size();) {
        const char32_t c = nextUtf8Character(utf8, pos);
        out.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
    }
    return out;
}

std::string nameSortKey(std::string_view name) {
    // The length is passed because a string_view need not end in a null byte.
    gchar* key = g_utf8_collate_key_for_filename(name.data(), static_cast<gssize>(name.size()));
    std::string result(key);
    g_free(key);
    return result;
}

}  // namespace orvo::platform
