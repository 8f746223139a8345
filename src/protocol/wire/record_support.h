#pragma once
// Small helpers the wire records share: enumerations with raw values and hashing.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "protocol/wire/json.h"

namespace orvo {

// An enumeration whose raw values are texts, cases numbered 0..N-1 in declaration
// order. Specialise with the type's name and the raw text of each case:
//
//   template <> struct RawTexts<VideoCodec> {
//       static constexpr std::string_view type = "VideoCodec";
//       static constexpr std::string_view texts[] = {"h264", "hevc"};
//   };
//
// Its JSON form is then its raw text.
template <class E>
struct RawTexts;

template <class E>
concept TextEnum = std::is_enum_v<E> && requires { RawTexts<E>::texts; };

template <TextEnum E>
constexpr std::string_view rawValue(E value) {
    return RawTexts<E>::texts[static_cast<std::size_t>(value)];
}

// The case whose raw text is raw (exact, case-sensitive); nothing for any other text.
template <TextEnum E>
constexpr std::optional<E> caseWithText(std::string_view raw) {
    for (std::size_t i = 0; i < std::size(RawTexts<E>::texts); ++i)
        if (RawTexts<E>::texts[i] == raw) return static_cast<E>(i);
    return std::nullopt;
}

// An enumeration whose raw value is its case number 0..count-1, an unsigned 8-bit
// integer. Specialise with the type's name and the number of cases:
//
//   template <> struct RawNumbers<ScrollPhase> {
//       static constexpr std::string_view type = "ScrollPhase";
//       static constexpr std::uint8_t count = 5;
//   };
//
// Its JSON form is then its number.
template <class E>
struct RawNumbers;

template <class E>
concept NumberEnum = std::is_enum_v<E> && requires { RawNumbers<E>::count; };

template <NumberEnum E>
constexpr std::uint8_t rawValue(E value) {
    return static_cast<std::uint8_t>(value);
}

template <NumberEnum E>
constexpr std::optional<E> caseWithNumber(std::uint8_t raw) {
    if (raw < RawNumbers<E>::count) return static_cast<E>(raw);
    return std::nullopt;
}

template <TextEnum E>
struct json::Codec<E> {
    static Json write(E value) { return Json(std::string(rawValue(value))); }
    static E read(const json::Value& value) { return value.rawValue(RawTexts<E>::type, &caseWithText<E>); }
};

template <NumberEnum E>
struct json::Codec<E> {
    static Json write(E value) { return Json(rawValue(value)); }
    static E read(const json::Value& value) { return value.rawValue(RawNumbers<E>::type, &caseWithNumber<E>); }
};

// Hashing of records that compare field by field. Floating-point fields compare
// numerically, so 0.0 and -0.0 must hash alike.
constexpr std::size_t hashCombine(std::size_t seed, std::size_t hash) {
    return seed ^ (hash + 0x9e3779b97f4a7c15u + (seed << 6) + (seed >> 2));
}

template <class T>
std::size_t hashOf(const T& value);

namespace detail {
template <class T>
struct HashParts {
    static std::size_t of(const T& value) {
        if constexpr (std::is_floating_point_v<T>)
            return std::hash<T>{}(value == 0 ? T(0) : value);
        else
            return std::hash<T>{}(value);
    }
};
template <class T>
struct HashParts<std::optional<T>> {
    static std::size_t of(const std::optional<T>& value) { return value ? hashCombine(1, hashOf(*value)) : 0; }
};
template <class T>
struct HashParts<std::vector<T>> {
    static std::size_t of(const std::vector<T>& list) {
        std::size_t seed = list.size();
        for (const T& item : list) seed = hashCombine(seed, hashOf(item));
        return seed;
    }
};
}  // namespace detail

template <class T>
std::size_t hashOf(const T& value) {
    return detail::HashParts<T>::of(value);
}

template <class... T>
std::size_t hashValues(const T&... values) {
    std::size_t seed = 0;
    ((seed = hashCombine(seed, hashOf(values))), ...);
    return seed;
}

// The hash of a value record over its JSON fields, for std::hash:
//   template <> struct std::hash<AudioState> : orvo::FieldHash<AudioState> {};
template <json::Record T>
struct FieldHash {
    std::size_t operator()(const T& value) const noexcept {
        return std::apply([&](const auto&... f) { return hashValues(value.*f.member...); }, json::Fields<T>::list);
    }
};

// The hash of an enumeration with payloads: its case and the payload's fields.
template <json::CaseRecord T>
struct CaseHash {
    std::size_t operator()(const T& value) const noexcept {
        return hashCombine(value.value.index(), std::visit([](const auto& payload) {
                               return FieldHash<std::remove_cvref_t<decltype(payload)>>{}(payload);
                           }, value.value));
    }
};

}  // namespace orvo
