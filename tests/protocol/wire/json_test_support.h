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

// A body that reads as expected, or, for nothing, fails; a failure is the one-key
// failure ("Invalid number of keys found, expected one.") exactly when
// wrongKeyCount is set.
template <class T>
struct ReadRow {
    const char* body;
    std::optional<T> expected;
    bool wrongKeyCount = false;
};

template <class T>
void expectRead(const ReadRow<T>& row) {
    const auto& [body, expected, wrongKeyCount] = row;
    SCOPED_TRACE(body);
    try {
        T value = json::decode<T>(body);
        ASSERT_TRUE(expected.has_value()) << "read where a failure was due";
        EXPECT_EQ(value, *expected);
    } catch (const JsonDecodeError& e) {
        EXPECT_FALSE(expected.has_value()) << e.what();
        EXPECT_EQ(e.description() == "Invalid number of keys found, expected one.", wrongKeyCount) << e.what();
    }
}

}  // namespace orvo::test
