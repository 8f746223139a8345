#include "hostkit/input/key_map.h"

#include <algorithm>
#include <array>

namespace orvo {

namespace {

using Pair = std::pair<std::uint16_t, std::uint16_t>;

// Consecutive usages and the key codes they give, in order.
struct Run {
    std::uint16_t firstUsage;
    std::vector<std::uint16_t> codes;
};

std::vector<Pair> buildTable() {
    const Run runs[] = {
        // a to z
        {4, {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50, 49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44}},
        // 1 to 9, 0
        {30, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        // return, escape, backspace, tab, space, minus, equals, brackets, backslash, non-US hash
        // (the backslash key), semicolon, quote, grave, comma, full stop, slash
        {40, {28, 1, 14, 15, 57, 12, 13, 26, 27, 43, 43, 39, 40, 41, 51, 52, 53}},
        {57, {58}},  // caps lock
        // F1 to F12
        {58, {59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 87, 88}},
        // insert, home, page up, delete, end, page down, right, left, down, up
        {73, {110, 102, 104, 111, 107, 109, 106, 105, 108, 103}},
        // keypad: num lock, divide, multiply, minus, plus, enter, 1 to 9, 0, decimal point
        {83, {69, 98, 55, 74, 78, 96, 79, 80, 81, 75, 76, 77, 71, 72, 73, 82, 83}},
        {100, {86}},  // non-US backslash
        {103, {117}},  // keypad equals
        // F13 to F20
        {104, {183, 184, 185, 186, 187, 188, 189, 190}},
        // mute, volume up, volume down
        {127, {113, 115, 114}},
        {135, {89}},   // international 1 (ro)
        {137, {124}},  // international 3 (yen)
        {144, {122}},  // language 1 (hangeul)
        {145, {123}},  // language 2 (hanja)
        // left control, shift, alt, meta; right control, shift, alt, meta
        {224, {29, 42, 56, 125, 97, 54, 100, 126}},
    };
    std::vector<Pair> table;
    for (const Run& run : runs)
        for (std::size_t i = 0; i < run.codes.size(); ++i)
            table.emplace_back(static_cast<std::uint16_t>(run.firstUsage + i), run.codes[i]);
    return table;
}

constexpr std::uint16_t leftControl = 29, leftShift = 42, leftAlt = 56, leftMeta = 125;
constexpr std::uint16_t rightControl = 97, rightShift = 54, rightAlt = 100, rightMeta = 126;

// One code point from the front of the text; nothing (and one byte consumed) for a byte
// that does not start a well-formed sequence.
std::optional<char32_t> nextCodePoint(std::string_view& s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    int length = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
    if (length == 0 || static_cast<std::size_t>(length) > s.size()) {
        s.remove_prefix(1);
        return std::nullopt;
    }
    char32_t cp = length == 1 ? b0 : b0 & (0x7F >> length);
    for (int i = 1; i < length; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) {
            s.remove_prefix(1);
            return std::nullopt;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr char32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < shortest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        s.remove_prefix(1);
        return std::nullopt;
    }
    s.remove_prefix(length);
    return cp;
}

constexpr std::uint32_t keysymBackSpace = 0xFF08, keysymTab = 0xFF09, keysymReturn = 0xFF0D,
                        keysymEscape = 0xFF1B, keysymDelete = 0xFFFF;

std::optional<std::uint32_t> keysymOf(char32_t cp) {
    switch (cp) {
        case 0x08: return keysymBackSpace;
        case 0x09: return keysymTab;
        case 0x0A: return keysymReturn;
        case 0x1B: return keysymEscape;
        case 0x7F: return keysymDelete;
        default: break;
    }
    if (cp < 0x20 || (cp >= 0x80 && cp < 0xA0)) return std::nullopt;
    if (cp <= 0xFF) return static_cast<std::uint32_t>(cp);
    return 0x1000000 + static_cast<std::uint32_t>(cp);
}

}  // namespace

const std::vector<Pair>& KeyMap::table() {
    static const std::vector<Pair> table = buildTable();
    return table;
}

std::optional<std::uint16_t> KeyMap::code(std::uint16_t usage) {
    static const auto byUsage = [] {
        std::array<std::uint16_t, 256> codes{};
        for (const auto& [u, c] : table()) codes[u] = c;
        return codes;
    }();
    if (usage >= byUsage.size() || byUsage[usage] == 0) return std::nullopt;
    return byUsage[usage];
}

const std::vector<KeyMap::ModifierKey>& KeyMap::modifierKeys() {
    static const std::vector<ModifierKey> keys = {
        {KeyModifiers::control, leftControl},
        {KeyModifiers::option, leftAlt},
        {KeyModifiers::shift, leftShift},
        {KeyModifiers::command, leftMeta},
    };
    return keys;
}

KeyModifiers KeyMap::flagOf(std::uint16_t code) {
    switch (code) {
        case leftControl:
        case rightControl: return KeyModifiers::control;
        case leftShift:
        case rightShift: return KeyModifiers::shift;
        case leftAlt:
        case rightAlt: return KeyModifiers::option;
        case leftMeta:
        case rightMeta: return KeyModifiers::command;
        default: return {};
    }
}

bool KeyMap::isModifierCode(std::uint16_t code) { return !flagOf(code).isEmpty(); }

std::vector<std::uint32_t> KeyMap::textKeysyms(std::string_view utf8) {
    std::vector<std::uint32_t> keysyms;
    keysyms.reserve(utf8.size());
    while (!utf8.empty()) {
        const std::optional<char32_t> cp = nextCodePoint(utf8);
        if (!cp) continue;
        if (*cp == U'\r') {
            // A lone carriage return is Return too; before a line feed the pair is one.
            if (!utf8.empty() && utf8.front() == '\n') utf8.remove_prefix(1);
            keysyms.push_back(keysymReturn);
            continue;
        }
        if (const auto keysym = keysymOf(*cp)) keysyms.push_back(*keysym);
    }
    return keysyms;
}

std::uint32_t KeyMap::mediaKeysym(MediaKey key) {
    switch (key) {
        case MediaKey::playPause: return 0x1008FF14;       // XF86AudioPlay
        case MediaKey::next: return 0x1008FF17;            // XF86AudioNext
        case MediaKey::previous: return 0x1008FF16;        // XF86AudioPrev
        case MediaKey::volumeUp: return 0x1008FF13;        // XF86AudioRaiseVolume
        case MediaKey::volumeDown: return 0x1008FF11;      // XF86AudioLowerVolume
        case MediaKey::mute: return 0x1008FF12;            // XF86AudioMute
        case MediaKey::brightnessUp: return 0x1008FF02;    // XF86MonBrightnessUp
        case MediaKey::brightnessDown: return 0x1008FF03;  // XF86MonBrightnessDown
    }
    return 0;
}

}  // namespace orvo
