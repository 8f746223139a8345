#pragma once
#include <gtest/gtest.h>

#include <concepts>
#include <optional>
#include <string_view>

#include "protocol/wire/json.h"

namespace orvo::test {

// The error of type E that f throws; nothing when it throws none.
template <class E, class F>
std::optional<E> thrown(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e;
    }
    return std::nullopt;
}

// value writes the JSON of text (compared as parsed JSON: key order and spacing
// carry no meaning), and text reads back to value where the record compares.
template <class T>
void expectGolden(const T& value, std::string_view text) {
    Json written = json::write(value);
    EXPECT_EQ(written, Json::parse(text)) << "written: " << json::dump(written);
    T back = json::decode<T>(text);
    if constexpr (std::equality_comparable<T>) {
        EXPECT_EQ(back, value);
    }
}

}  // namespace orvo::test
