#pragma once
// Small helpers the wire records share: raw values of enumerations and hashing.
#include <cstddef>
#include <optional>
#include <string_view>

namespace orvo {

// The case of an enumeration numbered 0..N-1 in declaration order whose raw text
// is raw (exact, case-sensitive); nothing for any other text.
template <class E, std::size_t N>
constexpr std::optional<E> caseNamed(const std::string_view (&names)[N], std::string_view raw) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == raw) return static_cast<E>(i);
    return std::nullopt;
}

}  // namespace orvo
