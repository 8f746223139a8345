#pragma once
// The one checked JSON layer of the protocol, over nlohmann-json. Every JSON body
// and record is written and read through it, field by field:
//
//   Object o = value.object();
//   Viewport v{o.get<double>("width"), o.get<double>("height"), o.get<double>("scale")};
//   auto window = o.get<std::optional<std::uint32_t>>("windowID");   // missing or null: absent
//
//   return json::ObjectWriter().put("width", v.width).put("windowID", window).take();
//
// Rules: integers must be JSON integers that fit the field's type (an integral
// float text such as 60.0 is not an integer and fails); booleans are only true
// and false; floating-point values must be finite to be written; optional values
// are never written as null; unknown keys are ignored; byte strings are strict
// Base64. Never read nlohmann numbers with get<>() directly: it turns -1 into
// 4294967295 and true into 1.
//
// A value record (one key per field, every field written, optional fields left
// out when absent) becomes readable and writable by listing its fields once:
//
//   template <> struct json::Fields<Viewport> {
//       static constexpr auto list = std::tuple{json::field("width", &Viewport::width), ...};
//   };
//
// An enumeration with payloads is a struct whose one member `value` is a
// std::variant of value records, one per case in case order; it lists its case
// names once and travels as a one-key object (see readCase):
//
//   template <> struct json::Cases<Source> {
//       static constexpr std::string_view names[] = {"app", "desktop", "display"};
//   };
//
// Any other type specialises json::Codec:
//
//   template <> struct json::Codec<T> {
//       static Json write(const T& value);
//       static T read(const json::Value& value);
//   };
//
// Reading throws JsonDecodeError, writing JsonEncodeError (json_error.h). All
// functions here are stateless and safe to call from any thread at once.
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "common/bytes.h"
#include "protocol/wire/json_base64.h"
#include "protocol/wire/json_error.h"

namespace orvo {

using Json = nlohmann::json;

namespace json {

// Deepest nesting of arrays and objects a body may have. The deepest real body has
// about six levels.
inline constexpr std::size_t maxDepth = 64;

// Reads one JSON text. Fails with dataCorrupted on anything that is not JSON, on a
// raw NUL byte anywhere and on nesting deeper than maxDepth.
Json parse(std::string_view text);
Json parse(ByteView bytes);

// Compact JSON text. Text that is not valid UTF-8 is written with U+FFFD in place
// of the bad bytes; a NaN or infinite number fails with JsonEncodeError.
std::string dump(const Json& value);

template <class T>
struct Codec;

// The JSON fields of a value record, in declared order: key and member.
template <class T>
struct Fields;

template <class T, class M>
struct Field {
    std::string_view key;
    M T::*member;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
    return Field<T, M>{key, member};
}

// The case names of an enumeration with payloads, in the order of its variant.
template <class T>
struct Cases;

class Object;

// One JSON value being read.
class Value {
public:
    explicit Value(const Json& json) : json_(&json) {}

    const Json& json() const { return *json_; }
    bool isNull() const { return json_->is_null(); }

    // The value as T, through Codec<T>.
    template <class T>
    T as() const;

    // The value as an object (typeMismatch otherwise).
    Object object() const;

    template <std::integral T>
        requires(!std::same_as<T, bool>)
    T integer() const;
    double number() const;
    bool boolean() const;
    const std::string& string() const;

    // A raw value of an enumeration: `from` turns the raw text (or integer) into a
    // case or nothing; nothing fails with dataCorrupted naming `typeName`.
    template <class Raw, class E>
    E rawValue(std::string_view typeName, std::optional<E> (*from)(Raw)) const;

private:
    const Json* json_;
};

// One JSON object being read.
class Object {
public:
    // Fails with typeMismatch unless json is an object.
    explicit Object(const Json& json);

    const Json& json() const { return *json_; }

    // The value under key as T. A missing key fails with keyNotFound, null with
    // valueNotFound. For T = std::optional<U> a missing key or null gives nothing.
    template <class T>
    T get(std::string_view key) const;

private:
    const Json* json_;
};

// Builds one JSON object. An optional without value leaves its key out.
class ObjectWriter {
public:
    template <class T>
    ObjectWriter& put(std::string_view key, const T& value);

    // The object built; the writer is empty afterwards.
    Json take() { return json_.is_null() ? Json::object() : std::exchange(json_, Json()); }

private:
    Json json_ = Json::object();
};

template <class T>
Json write(const T& value) {
    return Codec<T>::write(value);
}

template <class T>
T read(const Json& json) {
    return Codec<T>::read(Value(json));
}

// A whole body: the text of one value.
template <class T>
std::string encode(const T& value) {
    return dump(write(value));
}

template <class T>
T decode(std::string_view body) {
    Json json = parse(body);
    return read<T>(json);
}

template <class T>
T decode(ByteView body) {
    Json json = parse(body);
    return read<T>(json);
}

// Enumerations with payloads travel as an object with exactly one key, the case
// name, holding an object of the payload's fields. Keys that are no case name are
// dropped; not exactly one case name fails with typeMismatch "Invalid number of
// keys found, expected one."; a case value that is not an object fails too.
// readPayload(index, payload) reads the case names[index] from its object.
template <class F>
auto readCase(const Value& value, std::span<const std::string_view> names, F&& readPayload);

// The one-key object for a case; payload is the object of its fields (empty when
// the case has none).
Json writeCase(std::string_view name, Json payload = Json::object());

// ---------------------------------------------------------------------------
// Implementation.

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

[[noreturn]] void failTypeMismatch(std::string_view expected, const Json& found);
[[noreturn]] void failKeyNotFound(std::string_view key);
[[noreturn]] void failValueNotFound(std::string_view key);
[[noreturn]] void failOutOfRange(const Json& found, std::string_view type);
[[noreturn]] void failRawValue(std::string_view typeName, const Json& found);
std::string integerTypeName(bool isSigned, std::size_t bits);
double requireFinite(double value);

struct FoundCase {
    std::size_t index;
    const Json* payload;
};
FoundCase findCase(const Json& json, std::span<const std::string_view> names);

// Runs f; an error thrown inside gets the key (or index) where it happened in
// front of its path.
template <class Where, class F>
auto under(const Where& where, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (JsonError& e) {
        if constexpr (std::is_integral_v<Where>)
            e.prependIndex(where);
        else
            e.prependKey(where);
        throw;
    }
}

}  // namespace detail

template <class T>
T Value::as() const {
    return Codec<T>::read(*this);
}

inline Object Value::object() const { return Object(*json_); }

template <std::integral T>
    requires(!std::same_as<T, bool>)
T Value::integer() const {
    if (json_->is_number_unsigned()) {
        auto n = json_->get_ref<const Json::number_unsigned_t&>();
        if (std::in_range<T>(n)) return static_cast<T>(n);
    } else if (json_->is_number_integer()) {
        auto n = json_->get_ref<const Json::number_integer_t&>();
        if (std::in_range<T>(n)) return static_cast<T>(n);
    } else if (!json_->is_number_float()) {
        detail::failTypeMismatch("an integer", *json_);
    }
    detail::failOutOfRange(*json_, detail::integerTypeName(std::is_signed_v<T>, sizeof(T) * 8));
}

template <class Raw, class E>
E Value::rawValue(std::string_view typeName, std::optional<E> (*from)(Raw)) const {
    std::optional<E> value;
    if constexpr (std::is_integral_v<Raw>)
        value = from(integer<Raw>());
    else
        value = from(string());
    if (!value) detail::failRawValue(typeName, *json_);
    return *value;
}

template <class T>
T Object::get(std::string_view key) const {
    auto it = json_->find(key);
    if constexpr (detail::IsOptional<T>::value) {
        if (it == json_->end() || it->is_null()) return std::nullopt;
        return detail::under(key, [&] { return Codec<typename T::value_type>::read(Value(*it)); });
    } else {
        if (it == json_->end()) detail::failKeyNotFound(key);
        if (it->is_null()) detail::failValueNotFound(key);
        return detail::under(key, [&] { return Codec<T>::read(Value(*it)); });
    }
}

template <class T>
ObjectWriter& ObjectWriter::put(std::string_view key, const T& value) {
    if constexpr (detail::IsOptional<T>::value) {
        if (value) put(key, *value);
    } else {
        json_[std::string(key)] = detail::under(key, [&] { return Codec<T>::write(value); });
    }
    return *this;
}

template <class F>
auto readCase(const Value& value, std::span<const std::string_view> names, F&& readPayload) {
    detail::FoundCase found = detail::findCase(value.json(), names);
    return detail::under(names[found.index], [&] { return readPayload(found.index, Object(*found.payload)); });
}

// ---------------------------------------------------------------------------
// Codecs of value records, the scalar kinds, lists and byte strings.

template <class T>
concept Record = requires { Fields<T>::list; };

template <Record T>
struct Codec<T> {
    static Json write(const T& value) {
        ObjectWriter writer;
        std::apply([&](const auto&... f) { (writer.put(f.key, value.*f.member), ...); }, Fields<T>::list);
        return writer.take();
    }
    static T read(const Value& value) {
        Object object = value.object();
        T record{};
        std::apply(
            [&](const auto&... f) {
                ((record.*f.member = object.get<std::remove_cvref_t<decltype(record.*f.member)>>(f.key)), ...);
            },
            Fields<T>::list);
        return record;
    }
};

template <class T>
concept CaseRecord = requires(const T& t) {
    Cases<T>::names;
    t.value.index();
};

template <CaseRecord T>
struct Codec<T> {
    using Variant = decltype(T::value);
    static_assert(std::size(Cases<T>::names) == std::variant_size_v<Variant>);

    static Json write(const T& value) {
        std::string_view name = Cases<T>::names[value.value.index()];
        Json payload = detail::under(name, [&] {
            return std::visit([](const auto& p) { return Codec<std::remove_cvref_t<decltype(p)>>::write(p); }, value.value);
        });
        return writeCase(name, std::move(payload));
    }
    static T read(const Value& value) {
        return readCase(value, Cases<T>::names, [](std::size_t index, const Object& payload) {
            return readAlternative(index, payload.json(), std::make_index_sequence<std::variant_size_v<Variant>>());
        });
    }

private:
    template <std::size_t... I>
    static T readAlternative(std::size_t index, const Json& payload, std::index_sequence<I...>) {
        using Reader = T (*)(const Json&);
        static constexpr Reader readers[] = {[](const Json& json) {
            return T{Variant(std::in_place_index<I>, Codec<std::variant_alternative_t<I, Variant>>::read(Value(json)))};
        }...};
        return readers[index](payload);
    }
};

template <std::integral T>
    requires(!std::same_as<T, bool>)
struct Codec<T> {
    static Json write(T value) { return Json(value); }
    static T read(const Value& value) { return value.integer<T>(); }
};

template <>
struct Codec<bool> {
    static Json write(bool value) { return Json(value); }
    static bool read(const Value& value) { return value.boolean(); }
};

template <>
struct Codec<double> {
    static Json write(double value) { return Json(detail::requireFinite(value)); }
    static double read(const Value& value) { return value.number(); }
};

template <>
struct Codec<float> {
    static Json write(float value) { return Json(detail::requireFinite(value)); }
    static float read(const Value& value) {
        double n = value.number();
        if (std::fabs(n) > std::numeric_limits<float>::max()) detail::failOutOfRange(value.json(), "a 32-bit float");
        return static_cast<float>(n);
    }
};

template <>
struct Codec<std::string> {
    static Json write(const std::string& value) { return Json(value); }
    static std::string read(const Value& value) { return value.string(); }
};

// Byte strings are Base64 texts.
template <>
struct Codec<Bytes> {
    static Json write(const Bytes& value) { return Json(base64Encode(value)); }
    static Bytes read(const Value& value);
};

template <class T>
struct Codec<std::vector<T>> {
    static Json write(const std::vector<T>& list) {
        Json array = Json::array();
        for (std::size_t i = 0; i < list.size(); ++i)
            array.push_back(detail::under(i, [&] { return Codec<T>::write(list[i]); }));
        return array;
    }
    static std::vector<T> read(const Value& value) {
        const Json& array = value.json();
        if (!array.is_array()) detail::failTypeMismatch("an array", array);
        std::vector<T> list;
        list.reserve(array.size());
        for (std::size_t i = 0; i < array.size(); ++i)
            list.push_back(detail::under(i, [&] { return Codec<T>::read(Value(array[i])); }));
        return list;
    }
};

}  // namespace json
}  // namespace orvo
