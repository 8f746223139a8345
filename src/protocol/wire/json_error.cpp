/*
 * Builds the text of JSON errors, kept as a finished string so that what() has nothing left to
 * compute. Each prepend puts one more step in front of the path, so the innermost step must be
 * added first, and then rebuilds the text.
 */
#include "protocol/wire/json_error.h"

namespace orvo {

JsonError::JsonError(std::string heading, std::string description)
    : Error(std::string()), heading_(std::move(heading)), description_(std::move(description)) {
    refresh();
}

// Paths read "a.b[2].c": a key is followed by "." unless an index comes next.
static std::string joined(std::string head, const std::string& tail) {
    if (!tail.empty() && tail.front() != '[') head += '.';
    return head + tail;
}

void JsonError::prependKey(std::string_view key) {
    path_ = joined(std::string(key), path_);
    refresh();
}

void JsonError::prependIndex(std::size_t index) {
    // With path_ "id", index 1 gives "[1].id"; prepending the key "displays" then gives
    // "displays[1].id", with no dot before the bracket.
    path_ = joined("[" + std::to_string(index) + "]", path_);
    refresh();
}

void JsonError::refresh() {
    text_ = heading_;
    if (!path_.empty()) text_ += " at " + path_;
    text_ += ": " + description_;
}

std::string describe(JsonDecodeError::Case c) {
    switch (c) {
    case JsonDecodeError::Case::dataCorrupted: return "dataCorrupted";
    case JsonDecodeError::Case::keyNotFound: return "keyNotFound";
    case JsonDecodeError::Case::valueNotFound: return "valueNotFound";
    case JsonDecodeError::Case::typeMismatch: return "typeMismatch";
    }
    // Reached only by a value cast from outside the enumeration.
    return "unknown";
}

JsonDecodeError::JsonDecodeError(Case c, std::string description)
    : JsonError("JsonDecodeError." + describe(c), std::move(description)), case_(c) {}

JsonEncodeError::JsonEncodeError(std::string description)
    : JsonError("JsonEncodeError.invalidValue", std::move(description)) {}

}  // namespace orvo
