#pragma once
// The tablet's pointer, scroll, keyboard, text and media-key input, and key
// shortcuts that the host replays as key events.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/wire/json.h"
#include "protocol/wire/record_support.h"

namespace orvo {

enum class PointerButton : std::uint8_t { left, right, middle };

template <>
struct RawNumbers<PointerButton> {
    static constexpr std::string_view type = "PointerButton";
    static constexpr std::uint8_t count = 3;
};

constexpr std::optional<PointerButton> pointerButtonFrom(std::uint8_t raw) { return caseWithNumber<PointerButton>(raw); }

// The phase of a trackpad-style scroll gesture, or of the inertial scrolling after it.
enum class ScrollPhase : std::uint8_t { none, began, changed, ended, cancelled };

template <>
struct RawNumbers<ScrollPhase> {
    static constexpr std::string_view type = "ScrollPhase";
    static constexpr std::uint8_t count = 5;
};

constexpr std::optional<ScrollPhase> scrollPhaseFrom(std::uint8_t raw) { return caseWithNumber<ScrollPhase>(raw); }

enum class MediaKey : std::uint8_t { playPause, next, previous, volumeUp, volumeDown, mute, brightnessUp, brightnessDown };

inline constexpr MediaKey allMediaKeys[] = {
    MediaKey::playPause,  MediaKey::next, MediaKey::previous,     MediaKey::volumeUp,
    MediaKey::volumeDown, MediaKey::mute, MediaKey::brightnessUp, MediaKey::brightnessDown,
};

template <>
struct RawTexts<MediaKey> {
    static constexpr std::string_view type = "MediaKey";
    static constexpr std::string_view texts[] = {"playPause",  "next", "previous",     "volumeUp",
                                                 "volumeDown", "mute", "brightnessUp", "brightnessDown"};
};

constexpr std::optional<MediaKey> mediaKeyFrom(std::string_view raw) { return caseWithText<MediaKey>(raw); }

// A set of modifier flags in one byte. Every byte is a valid set: the bits 64 and
// 128 name no flag and are carried along unchanged.
class KeyModifiers {
public:
    static const KeyModifiers shift;
    static const KeyModifiers control;
    static const KeyModifiers option;
    static const KeyModifiers command;
    static const KeyModifiers capsLock;
    static const KeyModifiers function;

    constexpr KeyModifiers() = default;
    constexpr explicit KeyModifiers(std::uint8_t rawValue) : raw_(rawValue) {}
    // The union of the flags.
    constexpr KeyModifiers(std::initializer_list<KeyModifiers> flags) {
        for (KeyModifiers f : flags) raw_ |= f.raw_;
    }

    constexpr std::uint8_t rawValue() const { return raw_; }
    constexpr bool isEmpty() const { return raw_ == 0; }
    // Whether every flag of member is held.
    constexpr bool contains(KeyModifiers member) const { return (raw_ & member.raw_) == member.raw_; }
    constexpr bool isSubset(KeyModifiers of) const { return of.contains(*this); }
    constexpr bool isSuperset(KeyModifiers of) const { return contains(of); }
    constexpr bool isDisjoint(KeyModifiers with) const { return (raw_ & with.raw_) == 0; }

    friend constexpr KeyModifiers operator|(KeyModifiers a, KeyModifiers b) { return KeyModifiers(a.raw_ | b.raw_); }
    friend constexpr KeyModifiers operator&(KeyModifiers a, KeyModifiers b) { return KeyModifiers(a.raw_ & b.raw_); }
    friend constexpr KeyModifiers operator^(KeyModifiers a, KeyModifiers b) { return KeyModifiers(a.raw_ ^ b.raw_); }
    // The flags of a that b does not hold.
    friend constexpr KeyModifiers operator-(KeyModifiers a, KeyModifiers b) { return KeyModifiers(a.raw_ & ~b.raw_); }
    constexpr KeyModifiers& operator|=(KeyModifiers b) { return *this = *this | b; }
    constexpr KeyModifiers& operator&=(KeyModifiers b) { return *this = *this & b; }
    constexpr KeyModifiers& operator^=(KeyModifiers b) { return *this = *this ^ b; }
    constexpr KeyModifiers& operator-=(KeyModifiers b) { return *this = *this - b; }

    // Adds the flags; true when they were not all held before.
    constexpr bool insert(KeyModifiers member) {
        bool fresh = !contains(member);
        *this |= member;
        return fresh;
    }
    // Takes the flags away; the ones that were held, or nothing when none was.
    constexpr std::optional<KeyModifiers> remove(KeyModifiers member) {
        KeyModifiers held = *this & member;
        *this -= member;
        return held.isEmpty() ? std::nullopt : std::optional(held);
    }
    // Adds the flags; the ones that were already held, or nothing when none was.
    constexpr std::optional<KeyModifiers> update(KeyModifiers member) {
        KeyModifiers held = *this & member;
        *this |= member;
        return held.isEmpty() ? std::nullopt : std::optional(held);
    }

    friend constexpr bool operator==(KeyModifiers, KeyModifiers) = default;

private:
    std::uint8_t raw_ = 0;
};

inline constexpr KeyModifiers KeyModifiers::shift = KeyModifiers(1);
inline constexpr KeyModifiers KeyModifiers::control = KeyModifiers(2);
inline constexpr KeyModifiers KeyModifiers::option = KeyModifiers(4);
inline constexpr KeyModifiers KeyModifiers::command = KeyModifiers(8);
inline constexpr KeyModifiers KeyModifiers::capsLock = KeyModifiers(16);
inline constexpr KeyModifiers KeyModifiers::function = KeyModifiers(32);

// One input event. x and y are fractions of the streamed area (0 its left or top
// edge, 1 its right or bottom edge), not limited here; dx and dy are pixels;
// usage is a USB HID usage of the keyboard page.
struct InputEvent {
    struct PointerMove {
        double x = 0;
        double y = 0;
        friend bool operator==(const PointerMove&, const PointerMove&) = default;
    };
    struct PointerButton {
        orvo::PointerButton button = orvo::PointerButton::left;
        bool isDown = false;
        double x = 0;
        double y = 0;
        friend bool operator==(const PointerButton&, const PointerButton&) = default;
    };
    struct Scroll {
        double dx = 0;
        double dy = 0;
        ScrollPhase phase = ScrollPhase::none;
        ScrollPhase momentum = ScrollPhase::none;
        double x = 0;
        double y = 0;
        friend bool operator==(const Scroll&, const Scroll&) = default;
    };
    struct Key {
        std::uint16_t usage = 0;
        bool isDown = false;
        KeyModifiers modifiers;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct Text {
        std::string text;
        friend bool operator==(const Text&, const Text&) = default;
    };
    struct Media {
        MediaKey key = MediaKey::playPause;
        friend bool operator==(const Media&, const Media&) = default;
    };

    // Alternatives in case order: pointerMove, pointerButton, scroll, key, text, media.
    std::variant<PointerMove, PointerButton, Scroll, Key, Text, Media> value;

    static InputEvent pointerMove(double x, double y) { return {PointerMove{x, y}}; }
    static InputEvent pointerButton(orvo::PointerButton button, bool isDown, double x, double y) {
        return {PointerButton{button, isDown, x, y}};
    }
    static InputEvent scroll(double dx, double dy, ScrollPhase phase, ScrollPhase momentum, double x, double y) {
        return {Scroll{dx, dy, phase, momentum, x, y}};
    }
    static InputEvent key(std::uint16_t usage, bool isDown, KeyModifiers modifiers) { return {Key{usage, isDown, modifiers}}; }
    static InputEvent text(std::string text) { return {Text{std::move(text)}}; }
    static InputEvent media(MediaKey key) { return {Media{key}}; }

    friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

// A key combination: the main key's HID usage and the flags held while it is
// pressed.
struct KeyShortcut {
    std::uint16_t usage = 0;
    KeyModifiers modifiers;

    // The key events that type it: the modifier keys down in the order control,
    // option, shift, command (each carrying the flags pressed so far; a modifier
    // key that is the main key itself is not pressed twice; caps lock, function
    // and unnamed bits press no key), the main key down and up carrying the full
    // modifiers, then the modifier keys up in reverse order.
    std::vector<InputEvent> events() const;

    friend bool operator==(const KeyShortcut&, const KeyShortcut&) = default;
};

template <>
struct json::Codec<KeyModifiers> {
    static Json write(KeyModifiers value) { return Json(value.rawValue()); }
    static KeyModifiers read(const json::Value& value) { return KeyModifiers(value.integer<std::uint8_t>()); }
};

template <>
struct json::Fields<InputEvent::PointerMove> {
    using E = InputEvent::PointerMove;
    static constexpr auto list = std::tuple{field("x", &E::x), field("y", &E::y)};
};

template <>
struct json::Fields<InputEvent::PointerButton> {
    using E = InputEvent::PointerButton;
    static constexpr auto list =
        std::tuple{field("button", &E::button), field("isDown", &E::isDown), field("x", &E::x), field("y", &E::y)};
};

template <>
struct json::Fields<InputEvent::Scroll> {
    using E = InputEvent::Scroll;
    static constexpr auto list = std::tuple{field("dx", &E::dx),       field("dy", &E::dy), field("phase", &E::phase),
                                            field("momentum", &E::momentum), field("x", &E::x),   field("y", &E::y)};
};

template <>
struct json::Fields<InputEvent::Key> {
    using E = InputEvent::Key;
    static constexpr auto list =
        std::tuple{field("usage", &E::usage), field("isDown", &E::isDown), field("modifiers", &E::modifiers)};
};

template <>
struct json::Fields<InputEvent::Text> {
    static constexpr auto list = std::tuple{field("_0", &InputEvent::Text::text)};
};

template <>
struct json::Fields<InputEvent::Media> {
    static constexpr auto list = std::tuple{field("_0", &InputEvent::Media::key)};
};

template <>
struct json::Cases<InputEvent> {
    static constexpr std::string_view names[] = {"pointerMove", "pointerButton", "scroll", "key", "text", "media"};
};

template <>
struct json::Fields<KeyShortcut> {
    static constexpr auto list = std::tuple{field("usage", &KeyShortcut::usage), field("modifiers", &KeyShortcut::modifiers)};
};

}  // namespace orvo

template <>
struct std::hash<orvo::KeyModifiers> {
    std::size_t operator()(orvo::KeyModifiers m) const noexcept { return std::hash<std::uint8_t>{}(m.rawValue()); }
};

template <>
struct std::hash<orvo::KeyShortcut> : orvo::FieldHash<orvo::KeyShortcut> {};
