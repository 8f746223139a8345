/*
 * Turns JSON text into nlohmann values and back, and backs the typed readers and writers of the
 * header. Text passes a shape check and then the library parser; values pass a finite-number check
 * and then the serialiser. Value and Object borrow the parsed tree by pointer, so it must outlive
 * them. A failure is thrown where it is found, and enclosing calls put their key or index in front
 * as it climbs, building the path from the inside out.
 */
#include "protocol/wire/json.h"

#include <fmt/format.h>

namespace orvo::json {

namespace {

using Case = JsonDecodeError::Case;

// nlohmann reads up to a NUL and accepts what follows, and its recursive parser
// costs memory per level; both are settled by one pass before parsing. Brackets
// inside strings do not count.
void checkShape(std::string_view text) {
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (c == '\0') throw JsonDecodeError(Case::dataCorrupted, "The data holds a NUL byte.");
        if (inString) {
            // A backslash shields just the next character: in "a\"[" the escaped quote does not
            // end the string, so the bracket stays uncounted.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
        case '"': inString = true; break;
        case '[':
        case '{':
            if (++depth > maxDepth)
                throw JsonDecodeError(Case::dataCorrupted, fmt::format("The data is nested deeper than {} levels.", maxDepth));
            break;
        case ']':
        case '}':
            // An unmatched closer must not wrap the unsigned count; such text is left for the
            // parser to reject.
            if (depth > 0) --depth;
            break;
        default: break;
        }
    }
}

// Needed before serialising because nlohmann writes NaN and infinity as null without an error.
// Each level adds its own part of the path, so a bad number in a list under "a" is reported with
// "a" and its index.
void checkFinite(const Json& value) {
    switch (value.type()) {
    case Json::value_t::number_float: detail::requireFinite(value.get_ref<const Json::number_float_t&>()); break;
    case Json::value_t::object:
        for (auto it = value.begin(); it != value.end(); ++it) detail::under(it.key(), [&] { checkFinite(it.value()); });
        break;
    case Json::value_t::array:
        for (std::size_t i = 0; i < value.size(); ++i) detail::under(i, [&] { checkFinite(value[i]); });
        break;
    default: break;
    }
}

std::string shortText(const Json& value) {
    // The replace handler keeps dump from throwing on invalid UTF-8, which would hide the error
    // being reported.
    std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (text.size() > 40) text = text.substr(0, 40) + "...";
    return text;
}

}  // namespace

Json parse(std::string_view text) {
    checkShape(text);
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        // The base exception is caught because not every failure is a parse error: a number too
        // large for a double, such as 1e999, raises out_of_range.
        throw JsonDecodeError(Case::dataCorrupted, fmt::format("The data is not valid JSON: {}", e.what()));
    }
}

Json parse(ByteView bytes) {
    return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string dump(const Json& value) {
    checkFinite(value);
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json writeCase(std::string_view name, Json payload) {
    Json object = Json::object();
    object[std::string(name)] = std::move(payload);
    return object;
}

// Accepts whole numbers too, so 60 reads as 60.0; beyond 2^53 the cast may round.
double Value::number() const {
    switch (json_->type()) {
    case Json::value_t::number_float: return json_->get_ref<const Json::number_float_t&>();
    case Json::value_t::number_integer: return static_cast<double>(json_->get_ref<const Json::number_integer_t&>());
    case Json::value_t::number_unsigned: return static_cast<double>(json_->get_ref<const Json::number_unsigned_t&>());
    default: detail::failTypeMismatch("a number", *json_);
    }
}

bool Value::boolean() const {
    if (!json_->is_boolean()) detail::failTypeMismatch("a Boolean", *json_);
    return json_->get_ref<const Json::boolean_t&>();
}

const std::string& Value::string() const {
    if (!json_->is_string()) detail::failTypeMismatch("a string", *json_);
    return json_->get_ref<const Json::string_t&>();
}

Object::Object(const Json& json) : json_(&json) {
    if (!json.is_object()) detail::failTypeMismatch("an object", json);
}

Bytes Codec<Bytes>::read(const Value& value) {
    auto bytes = base64Decode(value.string());
    if (!bytes) throw JsonDecodeError(Case::dataCorrupted, "Encountered Data is not valid Base64.");
    return std::move(*bytes);
}

namespace detail {

void failTypeMismatch(std::string_view expected, const Json& found) {
    throw JsonDecodeError(Case::typeMismatch, fmt::format("Expected {} but found {}.", expected, found.type_name()));
}

void failKeyNotFound(std::string_view key) {
    JsonDecodeError error(Case::keyNotFound, fmt::format("No value associated with key \"{}\".", key));
    // Object::get calls this outside detail::under, so the key must be added here or the path
    // would lack it.
    error.prependKey(key);
    throw error;
}

void failValueNotFound(std::string_view key) {
    JsonDecodeError error(Case::valueNotFound, "Expected a value but found null.");
    error.prependKey(key);
    throw error;
}

// Also reached when float text is read as an integer: 60.0 is a number, so it fails here and not
// as a type mismatch.
void failOutOfRange(const Json& found, std::string_view type) {
    throw JsonDecodeError(Case::dataCorrupted, fmt::format("Parsed JSON number <{}> does not fit in {}.", shortText(found), type));
}

void failRawValue(std::string_view typeName, const Json& found) {
    throw JsonDecodeError(Case::dataCorrupted,
                          fmt::format("Cannot initialize {} from invalid value {}", typeName, shortText(found)));
}

std::string integerTypeName(bool isSigned, std::size_t bits) {
    return fmt::format("{} {}-bit integer", isSigned ? "a signed" : "an unsigned", bits);
}

double requireFinite(double value) {
    if (!std::isfinite(value))
        throw JsonEncodeError(fmt::format("Unable to write {} in JSON, which holds only finite numbers.", value));
    return value;
}

// Looks for the single key that is a case name. With names app and desktop, {"app":{},"x":1} gives
// index 0, while an object holding both names counts 2 and fails. The payload pointer refers into
// json.
FoundCase findCase(const Json& json, std::span<const std::string_view> names) {
    if (!json.is_object()) failTypeMismatch("an object", json);
    std::optional<FoundCase> found;
    std::size_t count = 0;
    for (auto it = json.begin(); it != json.end(); ++it) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (it.key() != names[i]) continue;
            ++count;
            found = FoundCase{i, &it.value()};
            break;
        }
    }
    // Passing this check also proves that found is set, which the dereferences below rely on.
    if (count != 1) throw JsonDecodeError(Case::typeMismatch, "Invalid number of keys found, expected one.");
    // readCase adds the case name only around readPayload, which has not run yet, so this failure
    // adds it itself.
    if (!found->payload->is_object())
        under(names[found->index], [&] { failTypeMismatch("an object", *found->payload); });
    return *found;
}

}  // namespace detail

}  // namespace orvo::json
