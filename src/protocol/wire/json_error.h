#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace orvo {

// What the JSON reader and writer throw. The path names the field concerned
// ("quality.showsMenuBar", "displays[1].id"; empty for the body itself) and is
// built while the error travels out of the nested readers and writers.
class JsonError : public Error {
public:
    const std::string& path() const { return path_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return text_.c_str(); }

    void prependKey(std::string_view key);
    void prependIndex(std::size_t index);

protected:
    JsonError(std::string heading, std::string description);

private:
    void refresh();
    std::string heading_;
    std::string description_;
    std::string path_;
    std::string text_;
};

// A JSON body or record that cannot be read.
class JsonDecodeError : public JsonError {
public:
    enum class Case {
        dataCorrupted,  // not JSON, a raw NUL, too deep, a number out of range, bad Base64, an unknown raw value
        keyNotFound,    // a required key is missing
        valueNotFound,  // a required key holds null
        typeMismatch,   // a value of the wrong JSON kind, or not exactly one case key
    };

    JsonDecodeError(Case c, std::string description);

    Case kind() const { return case_; }

private:
    Case case_;
};

// A value that JSON cannot hold (a NaN or an infinity); nothing is written.
class JsonEncodeError : public JsonError {
public:
    explicit JsonEncodeError(std::string description);
};

std::string describe(JsonDecodeError::Case c);

}  // namespace orvo
