#pragma once
// Small helpers the wire records share: raw values of enumerations and hashing.
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

namespace orvo {

// The case of an enumeration numbered 0..N-1 in declaration order whose raw text
// is raw (exact, case-sensitive); nothing for any other text.
template <class E, std::size_t N>
constexpr std::optional<E> caseNamed(const std::string_view (&names)[N], std::string_view raw) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == raw) return static_cast<E>(i);
    return std::nullopt;
}

// The case of an enumeration numbered 0..N-1 whose raw value is its number.
template <class E, std::size_t N, class Raw>
constexpr std::optional<E> caseNumbered(Raw raw) {
    if (raw < N) return static_cast<E>(raw);
    return std::nullopt;
}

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

}  // namespace orvo
