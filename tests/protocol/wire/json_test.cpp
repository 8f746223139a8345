/*
 * Exercises the JSON layer from single scalars up to records, one-key cases, base64 bytes and raw
 * text parsing. Three small local types get Codec specializations, so the generic encode and
 * decode calls reach them through the same hook as any other type with a codec. Reading goes from
 * text through json::parse to a codec's read, and failures surface as JsonDecodeError, whose kind
 * and path the tests inspect or which the field helpers turn into an empty optional. Writing runs
 * the other way, through ObjectWriter and json::dump, and fails with JsonEncodeError on numbers
 * that are not finite.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "protocol/wire/json.h"
#include "protocol/wire/json_test_support.h"

using namespace orvo;
using orvo::test::thrown;
using Case = JsonDecodeError::Case;

namespace {

// A small record of the shape the protocol uses: a list of nested records and
// an optional text.
struct Item {
    std::uint32_t n;
};
struct Holder {
    std::vector<Item> items;
    std::optional<std::string> note;
};

// A small enumeration with payloads: "count" carries n, "none" nothing.
struct Choice {
    // Position in choiceNames, 0 for "count" and 1 for "none". The codec's write indexes the array
    // with it unchecked, so it must stay below 2.
    std::size_t index;
    // Stays 0 for "none", so that the defaulted comparison treats two such values as equal.
    std::int64_t n = 0;
    friend bool operator==(const Choice&, const Choice&) = default;
};
// The order gives Choice::index its meaning: swapping the names would change what each stored
// index is written as.
constexpr std::string_view choiceNames[] = {"count", "none"};

}  // namespace

// The unnamed namespace is closed before this point because a specialization of orvo::json::Codec
// has to be declared in a namespace that encloses the template. It must also come before the first
// use that would instantiate the codec for the type.
template <>
struct orvo::json::Codec<Item> {
    static Json write(const Item& v) { return json::ObjectWriter().put("n", v.n).take(); }
    static Item read(const json::Value& v) { return Item{v.object().get<std::uint32_t>("n")}; }
};

template <>
struct orvo::json::Codec<Holder> {
    // An empty note leaves no key behind, since put skips an absent optional; a Holder without one
    // is written with items alone.
    static Json write(const Holder& v) { return json::ObjectWriter().put("items", v.items).put("note", v.note).take(); }
    static Holder read(const json::Value& v) {
        // A missing "items" fails the read, whereas a missing or null "note" gives an empty
        // optional: the type passed to get decides which.
        json::Object o = v.object();
        return Holder{o.get<std::vector<Item>>("items"), o.get<std::optional<std::string>>("note")};
    }
};

template <>
struct orvo::json::Codec<Choice> {
    static Json write(const Choice& c) {
        // The case without a payload still writes an empty object, because the reader demands an
        // object under the case key and refuses null, true and [].
        return json::writeCase(choiceNames[c.index],
                               c.index == 0 ? json::ObjectWriter().put("n", c.n).take() : Json::object());
    }
    static Choice read(const json::Value& v) {
        // readCase passes on the index of the matched name and the object under it. For "none" the
        // payload is not looked at and n is set to 0, so {"none":{"n":"ignored"}} still equals
        // Choice{1}.
        return json::readCase(v, choiceNames, [](std::size_t index, const json::Object& payload) {
            return Choice{index, index == 0 ? payload.get<std::int64_t>("n") : 0};
        });
    }
};

namespace {

// The field "v" of a body read as T; nothing when reading fails.
template <class T>
std::optional<T> readFieldOf(const Json& body) {
    // Building the Object is inside the try as well, since it throws when the body is not a JSON
    // object.
    try {
        return json::Object(body).get<T>("v");
    } catch (const JsonDecodeError&) {
        return std::nullopt;
    }
}

template <class T>
std::optional<T> readField(const std::string& body) {
    // This second try covers the parse itself, which can fail before there is a field to read:
    // 1e400 does not fit a double and is refused there. If T is an optional, the result is nested:
    // an empty outer one means failure, an empty inner one an absent field.
    try {
        return readFieldOf<T>(json::parse(body));
    } catch (const JsonDecodeError&) {
        return std::nullopt;
    }
}

// Which field types take a JSON scalar, and, for integers, that the value read is
// the one written in the text.
struct ScalarRow {
    // Serves twice: it is spliced into the body as the value of "v", and it is the exact decimal
    // text an accepted integer must print as.
    const char* text;
    bool u8, u16, u32, u64, i32, i64, f64, f32, boolean, string;
};

// Integer rows sit on both sides of a type's limit, such as 4294967295 and 4294967296 for u32.
// 1e39 is beyond the largest float, about 3.4e38, but fits a double; 1e400 fits neither. Integers
// beyond 64 bits are still taken as floating point.
const ScalarRow scalarRows[] = {
    // text                          u8     u16    u32    u64    i32    i64    f64    f32    bool   string
    {"0",                            true,  true,  true,  true,  true,  true,  true,  true,  false, false},
    {"-1",                           false, false, false, false, true,  true,  true,  true,  false, false},
    {"255",                          true,  true,  true,  true,  true,  true,  true,  true,  false, false},
    {"256",                          false, true,  true,  true,  true,  true,  true,  true,  false, false},
    {"65536",                        false, false, true,  true,  true,  true,  true,  true,  false, false},
    {"2147483648",                   false, false, true,  true,  false, true,  true,  true,  false, false},
    {"4294967295",                   false, false, true,  true,  false, true,  true,  true,  false, false},
    {"4294967296",                   false, false, false, true,  false, true,  true,  true,  false, false},
    {"9223372036854775807",          false, false, false, true,  false, true,  true,  true,  false, false},
    {"9223372036854775808",          false, false, false, true,  false, false, true,  true,  false, false},
    {"-9223372036854775808",         false, false, false, false, false, true,  true,  true,  false, false},
    {"-9223372036854775809",         false, false, false, false, false, false, true,  true,  false, false},
    {"18446744073709551615",         false, false, false, true,  false, false, true,  true,  false, false},
    {"18446744073709551616",         false, false, false, false, false, false, true,  true,  false, false},
    // An integral float text is not an integer.
    {"60.0",                         false, false, false, false, false, false, true,  true,  false, false},
    {"6e1",                          false, false, false, false, false, false, true,  true,  false, false},
    {"1.5",                          false, false, false, false, false, false, true,  true,  false, false},
    {"1e39",                         false, false, false, false, false, false, true,  false, false, false},
    {"1e400",                        false, false, false, false, false, false, false, false, false, false},
    {"true",                         false, false, false, false, false, false, false, false, true,  false},
    {"false",                        false, false, false, false, false, false, false, false, true,  false},
    {"\"5\"",                        false, false, false, false, false, false, false, false, false, true},
    {"null",                         false, false, false, false, false, false, false, false, false, false},
    {"[1]",                          false, false, false, false, false, false, false, false, false, false},
    {"{}",                           false, false, false, false, false, false, false, false, false, false},
};

template <std::integral T>
void expectInteger(const std::string& body, const char* text, bool accepted) {
    auto v = readField<T>(body);
    // The mangled or plain type name is added because one trace, the row's text, covers six
    // integer types.
    EXPECT_EQ(v.has_value(), accepted) << typeid(T).name();
    if (v) {
        // Comparing the text catches a value that was accepted but wrapped, such as 256 read as 0.
        // std::to_string promotes small types to int, so a std::uint8_t gives digits and not a
        // character.
        EXPECT_EQ(std::to_string(*v), text);
    }
}

}  // namespace

TEST(JsonScalars, FieldTypesTakeExactlyTheValuesThatFit) {
    for (const ScalarRow& row : scalarRows) {
        SCOPED_TRACE(row.text);
        std::string body = std::string("{\"v\":") + row.text + "}";
        expectInteger<std::uint8_t>(body, row.text, row.u8);
        expectInteger<std::uint16_t>(body, row.text, row.u16);
        expectInteger<std::uint32_t>(body, row.text, row.u32);
        expectInteger<std::uint64_t>(body, row.text, row.u64);
        expectInteger<std::int32_t>(body, row.text, row.i32);
        expectInteger<std::int64_t>(body, row.text, row.i64);
        auto d = readField<double>(body);
        EXPECT_EQ(d.has_value(), row.f64);
        if (d) {
            // strtod supplies the reference, so the value must equal the library's own conversion
            // exactly and no tolerance is allowed.
            EXPECT_EQ(*d, std::strtod(row.text, nullptr));
        }
        auto f = readField<float>(body);
        EXPECT_EQ(f.has_value(), row.f32);
        if (f) {
            // The expected float is the parsed double narrowed to float, the same two steps a
            // reader takes when it holds numbers as double.
            EXPECT_EQ(*f, static_cast<float>(std::strtod(row.text, nullptr)));
        }
        EXPECT_EQ(readField<bool>(body).has_value(), row.boolean);
        EXPECT_EQ(readField<std::string>(body).has_value(), row.string);
    }
}

TEST(JsonScalars, FailuresNameTheirKind) {
    struct Row {
        const char* body;
        Case kind;
    };
    // Each row is read as a std::uint32_t field named "v". A number that does not fit counts as
    // corrupted data, a value of another JSON type as a mismatch, and null and a missing key have
    // kinds of their own because the field is required.
    const Row rows[] = {
        {R"({"v":-1})", Case::dataCorrupted},     // out of range
        {R"({"v":60.0})", Case::dataCorrupted},   // not an integer
        {R"({"v":true})", Case::typeMismatch},
        {R"({"v":"5"})", Case::typeMismatch},
        {R"({"v":null})", Case::valueNotFound},
        {R"({"w":1})", Case::keyNotFound},
        {R"({"v":1e400})", Case::dataCorrupted},  // not JSON a reader can hold
        {R"([1])", Case::typeMismatch},           // not an object
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.body);
        // The parse belongs inside the lambda, since the 1e400 row already throws there and not at
        // the field access.
        auto e = thrown<JsonDecodeError>([&] { json::Object(json::parse(row.body)).get<std::uint32_t>("v"); });
        EXPECT_EQ(e.value().kind(), row.kind) << e.value().what();
    }
}

TEST(JsonScalars, IntegersAreWrittenAsDecimalIntegers) {
    // Both extremes lie far above 2^53, so a detour through double would lose digits:
    // 18446744073709551615 would round to 18446744073709551616.
    EXPECT_EQ(json::dump(json::write(std::uint64_t{18446744073709551615u})), "18446744073709551615");
    EXPECT_EQ(json::dump(json::write(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
    EXPECT_EQ(json::dump(json::write(std::uint8_t{255})), "255");
    EXPECT_EQ(json::dump(json::write(true)), "true");
}

TEST(JsonWriter, NonFiniteNumbersFailTheWrite) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        const char* name;
        // Held as a function so that the throw happens inside thrown, where it is caught, and not
        // while the table is being built.
        std::function<void()> write;
        // Where the bad number sits, built up from the outside in: empty for a bare value, the key
        // for a field, and a zero-based index for a list, so the second element of "list" is
        // list[1].
        const char* path;
    };
    const Row rows[] = {
        {"double NaN", [&] { json::write(nan); }, ""},
        {"double +inf", [&] { json::write(inf); }, ""},
        {"double -inf", [&] { json::write(-inf); }, ""},
        {"float NaN", [&] { json::write(std::numeric_limits<float>::quiet_NaN()); }, ""},
        {"float inf", [&] { json::write(std::numeric_limits<float>::infinity()); }, ""},
        {"in a field", [&] { json::ObjectWriter().put("x", 1.0).put("y", nan); }, "y"},
        {"in a list", [&] { json::ObjectWriter().put("list", std::vector<double>{1.0, inf}); }, "list[1]"},
        {"optional", [&] { json::ObjectWriter().put("o", std::optional<double>(-inf)); }, "o"},
        // A tree built by hand is checked when it is written out.
        {"hand-built", [&] { json::dump(Json{{"a", Json::array({1, nan})}}); }, "a[1]"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(thrown<JsonEncodeError>(row.write).value().path(), row.path);
    }
    // Finite values at the edges still pass: negative zero keeps its sign and 1e300 is written
    // with an exponent.
    EXPECT_EQ(json::encode(std::vector<double>{-0.0, 1e300}), "[-0.0,1e+300]");
}

TEST(JsonOptional, MissingOrNullIsAbsentAndAbsentIsNeverWritten) {
    struct Row {
        const char* body;
        std::optional<std::optional<std::uint32_t>> read;  // outer nothing: reading fails
    };
    // std::optional<std::uint32_t>() fills the outer optional with an empty inner one, meaning the
    // read worked and found nothing. std::nullopt empties the outer one, meaning the read failed.
    // A present value of the wrong type or range is therefore an error and not treated as absent.
    const Row rows[] = {
        {R"({})", std::optional<std::uint32_t>()},
        {R"({"v":null})", std::optional<std::uint32_t>()},
        {R"({"v":7})", std::optional<std::uint32_t>(7)},
        {R"({"v":-1})", std::nullopt},
        {R"({"v":"7"})", std::nullopt},
        {R"({"v":{}})", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.body);
        EXPECT_EQ(readField<std::optional<std::uint32_t>>(row.body), row.read);
    }
    EXPECT_EQ(json::dump(json::ObjectWriter().put("v", std::optional<std::uint32_t>()).take()), "{}");
    EXPECT_EQ(json::dump(json::ObjectWriter().put("v", std::optional<std::uint32_t>(7)).take()), R"({"v":7})");
    // take hands the object over and leaves the writer empty, so the second take gives {} and not
    // the field again.
    json::ObjectWriter writer;
    writer.put("v", 1);
    writer.take();
    EXPECT_EQ(json::dump(writer.take()), "{}");
}

TEST(JsonRecords, NestedFailuresFailTheWholeRecordAndNameThePath) {
    // Unknown keys are skipped at both levels, whatever they hold, and are not kept: encoding the
    // record again drops "x" and "other".
    Holder h = json::decode<Holder>(R"({"items":[{"n":1},{"n":2,"x":[true]}],"other":{"deep":{}}})");
    ASSERT_EQ(h.items.size(), 2u);
    EXPECT_EQ(h.items[1].n, 2u);
    EXPECT_EQ(h.note, std::nullopt);
    EXPECT_EQ(json::encode(h), R"({"items":[{"n":1},{"n":2}]})");

    // One bad element fails the whole list, with no partial result. Indices count from zero, so
    // the second item's field is items[1].n.
    auto e = thrown<JsonDecodeError>([] { json::decode<Holder>(R"({"items":[{"n":1},{"n":-1}]})"); });
    EXPECT_EQ(e.value().kind(), Case::dataCorrupted);
    EXPECT_EQ(e.value().path(), "items[1].n");
    EXPECT_NE(std::string(e.value().what()).find("items[1].n"), std::string::npos);

    e = thrown<JsonDecodeError>([] { json::decode<Holder>(R"({"items":{"n":1}})"); });
    EXPECT_EQ(e.value().kind(), Case::typeMismatch);
    EXPECT_EQ(e.value().path(), "items");

    // For a missing key the path ends in the name that was looked for, although nothing stands
    // there in the text.
    e = thrown<JsonDecodeError>([] { json::decode<Holder>(R"({"items":[{}]})"); });
    EXPECT_EQ(e.value().kind(), Case::keyNotFound);
    EXPECT_EQ(e.value().path(), "items[0].n");
}

TEST(JsonCases, ExactlyOneCaseKeyHoldingAnObject) {
    // Exactly one known name must be present. Unknown keys beside it are skipped even when their
    // value is no object, but two known names are refused, since neither could be preferred. The
    // trailing true marks the rows that fail for want of a single known name, as opposed to a bad
    // payload.
    const test::ReadRow<Choice> rows[] = {
        {R"({"count":{"n":3}})", Choice{0, 3}},
        {R"({"none":{}})", Choice{1}},
        {R"({"none":{"n":"ignored"}})", Choice{1}},
        {R"({"none":{},"extra":1})", Choice{1}},
        {R"({"extra":[],"count":{"n":1,"m":2}})", Choice{0, 1}},
        {R"({"none":null})", std::nullopt},
        {R"({"none":true})", std::nullopt},
        {R"({"none":[]})", std::nullopt},
        {R"({"count":{}})", std::nullopt},
        {R"({"count":{"n":1.5}})", std::nullopt},
        {R"({})", std::nullopt, true},
        {R"({"count":{"n":1},"none":{}})", std::nullopt, true},
        {R"({"None":{}})", std::nullopt, true},
        {R"({"extra":{}})", std::nullopt, true},
    };
    for (const auto& row : rows) test::expectRead(row);
    EXPECT_EQ(json::encode(Choice{0, 3}), R"({"count":{"n":3}})");
    EXPECT_EQ(json::encode(Choice{1}), R"({"none":{}})");
    EXPECT_EQ(thrown<JsonDecodeError>([] { json::decode<Choice>(R"({"count":{"n":"3"}})"); }).value().path(), "count.n");
}

TEST(JsonBase64, StrictStandardPaddedForm) {
    struct Row {
        const char* text;
        std::optional<Bytes> bytes;
    };
    // In "+/8=" the three characters stand for 62, 63 and 60, bits 111110 111111 111100, giving FB
    // FF and two spare zero bits. In "AB==" the B is 1, so the four spare bits are 0001 and the
    // text is refused. Spare bits have to be zero so that a byte string has just one text, which
    // is what lets the encode check below demand the same text back.
    const Row rows[] = {
        {"", Bytes{}},
        {"AA==", Bytes{0}},
        {"AAE=", Bytes{0, 1}},
        {"AAEC", Bytes{0, 1, 2}},
        {"+/8=", Bytes{0xFB, 0xFF}},
        {"AAECAw==", Bytes{0, 1, 2, 3}},
        {"AA", std::nullopt},          // no padding
        {"AA=", std::nullopt},
        {"A===", std::nullopt},
        {"====", std::nullopt},
        {"AA==AA==", std::nullopt},    // padding inside
        {"AAEC\nAw==", std::nullopt},  // line break
        {" AA=", std::nullopt},
        {"-_8=", std::nullopt},        // URL alphabet
        {"AB==", std::nullopt},        // bits set in the padding
        {"AAF=", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(base64Decode(row.text), row.bytes);
        if (row.bytes) {
            EXPECT_EQ(base64Encode(*row.bytes), row.text);
        }
        // The field reader must agree with base64Decode row by row. The Json is built directly
        // because a raw line break inside a string would not get past the parser.
        EXPECT_EQ(readFieldOf<Bytes>(Json{{"v", row.text}}), row.bytes);
    }
    Bytes all(256);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
    // Steps of 37 give the lengths 0, 37, 74 and so on up to 222, which leave the remainders 0, 1
    // and 2 when divided by 3, so all three padding forms occur.
    for (std::size_t n = 0; n <= all.size(); n += 37) {
        Bytes part(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(json::read<Bytes>(json::parse(json::encode(part))), part);
    }
}

TEST(JsonParse, RejectsRawNulAndDeepNesting) {
    using namespace std::string_literals;
    // The s suffix keeps the bytes after an embedded NUL; a plain literal would end there, and the
    // first row would turn into valid JSON. Depth is limited to 64 and objects count too: an
    // object around 64 arrays makes 65 and fails, one around 63 passes. The row of 16 Mi open
    // brackets must end in the same error and not exhaust the stack.
    const std::string rejected[] = {
        "{\"a\":1}\0garbage"s,
        "{\"a\":\"x\0y\"}"s,
        "\0"s,
        std::string(65, '[') + std::string(65, ']'),
        "{\"a\":" + std::string(64, '[') + std::string(64, ']') + "}",
        std::string(16 << 20, '['),
        "",
        "{\"a\":1} {}",
        "{\"a\":\"\xff\"}",  // not UTF-8
    };
    for (const std::string& text : rejected) {
        // The trace is cut to 20 characters because one of the texts is 16 MiB long.
        SCOPED_TRACE(text.substr(0, 20));
        EXPECT_EQ(thrown<JsonDecodeError>([&] { json::parse(text); }).value().kind(), Case::dataCorrupted);
    }
    const std::string accepted[] = {
        std::string(64, '[') + std::string(64, ']'),
        "{\"a\":" + std::string(63, '[') + std::string(63, ']') + "}",
        // Brackets and escaped quotes inside strings do not count.
        "{\"a\":\"" + std::string(200, '[') + "\\\"" + std::string(200, '{') + "\"}",
        "{\"a\":\"\\u0000\"}",  // an escaped NUL is a character like any other
    };
    for (const std::string& text : accepted) {
        SCOPED_TRACE(text.substr(0, 20));
        EXPECT_NO_THROW(json::parse(text));
    }
    // The expected string is built by count, since constructing it from the literal "\0" would
    // give an empty string.
    EXPECT_EQ(json::parse(std::string("{\"a\":\"\\u0000\"}"))["a"].get_ref<const std::string&>(), std::string(1, '\0'));
}

TEST(JsonWriter, InvalidUtf8IsWrittenWithReplacementCharacters) {
    Json value = Json::object();
    // The literal is split after \xc3 because a hex escape takes in every hex digit that follows,
    // and the b would become part of it.
    value["t\xff"] = "a\xc3" "b\xed\xa0\x80";  // a cut sequence and an encoded surrogate
    std::string text = json::dump(value);
    // The cut sequence C3 becomes one replacement character, EF BF BD. The surrogate ED A0 80
    // becomes three, one for each byte, because A0 may not follow ED in valid UTF-8.
    EXPECT_EQ(text, "{\"t\xef\xbf\xbd\":\"a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"}");
    EXPECT_NO_THROW(json::parse(text));
}

TEST(JsonWriter, CompactAndReadBackByAnyEscapes) {
    Holder h{{{1}, {4294967295u}}, "caf\xc3\xa9 / \"x\""};
    std::string text = json::encode(h);
    // Output has no spaces, leaves the slash unescaped and writes é as raw UTF-8, so this source
    // file has to be saved and compiled as UTF-8 for the literal to match C3 A9.
    EXPECT_EQ(text, R"({"items":[{"n":1},{"n":4294967295}],"note":"café / \"x\""})");
    // The same record with its keys swapped, white space added and é and the slash escaped: the
    // reader has to arrive at the same values from a spelling that the writer itself does not
    // produce.
    Holder back = json::decode<Holder>(std::string_view(
        "{\n  \"note\" : \"caf\\u00e9 \\/ \\\"x\\\"\",\n  \"items\" : [ { \"n\" : 1 }, {\"n\":4294967295} ]\n}"));
    EXPECT_EQ(back.note, h.note);
    EXPECT_EQ(back.items.size(), 2u);
}
