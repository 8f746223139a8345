/*
 * Pins the JSON form of input events and the behaviour of the small types inside them: which raw
 * numbers and names decode, how modifier sets combine, and which key events a shortcut expands to.
 * Many tests walk a table and put the row's JSON or input in the trace, so a failure names its
 * row. Shortcut expansion is checked through a helper that flattens the event list into plain
 * triples, which compare and print easily. The tests share no mutable state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <limits>
#include <unordered_set>

#include "protocol/wire/input_event.h"
#include "protocol/wire/json_test_support.h"

using namespace orvo;
using orvo::test::expectGolden;

namespace {

// (usage, down, modifiers) of one key event.
struct KeyStep {
    std::uint16_t usage;
    bool isDown;
    std::uint8_t modifiers;
    friend bool operator==(const KeyStep&, const KeyStep&) = default;
};

// The cast to int matters because a std::uint8_t streams as a character: modifiers 10 would print
// as a line break. The operator sits in the namespace of KeyStep so that gtest finds it by
// argument-dependent lookup.
std::ostream& operator<<(std::ostream& out, const KeyStep& s) {
    return out << "(" << s.usage << ", " << (s.isDown ? "down" : "up") << ", " << int(s.modifiers) << ")";
}

// ADD_FAILURE marks the test as failed but lets the loop go on. The fatal ASSERT macros return
// without a value, so they do not compile in a function that returns a vector.
std::vector<KeyStep> steps(const KeyShortcut& shortcut) {
    std::vector<KeyStep> out;
    for (const InputEvent& e : shortcut.events()) {
        auto key = std::get_if<InputEvent::Key>(&e.value);
        if (!key) {
            ADD_FAILURE() << "not a key event";
            continue;
        }
        out.push_back({key->usage, key->isDown, key->modifiers.rawValue()});
    }
    return out;
}

}  // namespace

TEST(InputEvent, GoldenJsonAndRoundTripOfEveryCase) {
    struct Row {
        InputEvent event;
        const char* json;
    };
    const Row rows[] = {
        {InputEvent::pointerMove(0.25, -0.2), R"({"pointerMove":{"x":0.25,"y":-0.2}})"},
        {InputEvent::pointerButton(PointerButton::middle, true, 1.7, 0),
         R"({"pointerButton":{"button":2,"isDown":true,"x":1.7,"y":0}})"},
        {InputEvent::scroll(-3.5, 12, ScrollPhase::changed, ScrollPhase::cancelled, 0.5, 0.5),
         R"({"scroll":{"dx":-3.5,"dy":12,"phase":2,"momentum":4,"x":0.5,"y":0.5}})"},
        {InputEvent::key(4, true, KeyModifiers::command), R"({"key":{"usage":4,"isDown":true,"modifiers":8}})"},
        {InputEvent::key(65535, false, KeyModifiers(255)), R"({"key":{"usage":65535,"isDown":false,"modifiers":255}})"},
        {InputEvent::text("h\xc3\xa9llo \"/\""), R"({"text":{"_0":"h\u00e9llo \"\/\""}})"},
        {InputEvent::text(""), R"({"text":{"_0":""}})"},
        {InputEvent::media(MediaKey::brightnessDown), R"({"media":{"_0":"brightnessDown"}})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.json);
        expectGolden(row.event, row.json);
        EXPECT_EQ(json::decode<InputEvent>(json::encode(row.event)), row.event);
    }
    // Control is 2 and command is 8, so the set is written as 10.
    expectGolden(KeyShortcut{44, KeyModifiers{KeyModifiers::control, KeyModifiers::command}}, R"({"usage":44,"modifiers":10})");
}

TEST(InputEvent, RangesOfTheRawValues) {
    struct Row {
        const char* json;
        bool decodes;
    };
    // Limits are tested in pairs, the last value that fits and the first that does not: modifiers
    // 255 and 256, usage 65535 and 65536, button 2 and 3, phase 4 and 5. The other rows show that
    // nothing is coerced: 1 is not a bool, 4.5 is not a usage, and a missing field gets no
    // default.
    const Row rows[] = {
        {R"({"key":{"usage":4,"isDown":true,"modifiers":255}})", true},
        {R"({"key":{"usage":4,"isDown":true,"modifiers":256}})", false},
        {R"({"key":{"usage":4,"isDown":true,"modifiers":-1}})", false},
        {R"({"key":{"usage":65535,"isDown":true,"modifiers":0}})", true},
        {R"({"key":{"usage":65536,"isDown":true,"modifiers":0}})", false},
        {R"({"key":{"usage":-1,"isDown":true,"modifiers":0}})", false},
        {R"({"key":{"usage":4.5,"isDown":true,"modifiers":0}})", false},
        {R"({"key":{"usage":4,"isDown":1,"modifiers":0}})", false},
        {R"({"key":{"usage":4,"isDown":true}})", false},
        {R"({"pointerButton":{"button":2,"isDown":true,"x":0,"y":0}})", true},
        {R"({"pointerButton":{"button":3,"isDown":true,"x":0,"y":0}})", false},
        {R"({"pointerButton":{"button":-1,"isDown":true,"x":0,"y":0}})", false},
        {R"({"pointerButton":{"button":"left","isDown":true,"x":0,"y":0}})", false},
        {R"({"scroll":{"dx":0,"dy":0,"phase":4,"momentum":0,"x":0,"y":0}})", true},
        {R"({"scroll":{"dx":0,"dy":0,"phase":5,"momentum":0,"x":0,"y":0}})", false},
        {R"({"scroll":{"dx":0,"dy":0,"phase":0,"momentum":5,"x":0,"y":0}})", false},
        {R"({"scroll":{"dx":0,"dy":0,"phase":0,"momentum":-1,"x":0,"y":0}})", false},
        {R"({"media":{"_0":"playPause"}})", true},
        {R"({"media":{"_0":"PlayPause"}})", false},
        {R"({"media":{"_0":"stop"}})", false},
        {R"({"media":{"_0":0}})", false},
        {R"({"media":{}})", false},
        {R"({"text":{"_0":5}})", false},
        {R"({"text":{"_0":null}})", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.json);
        if (row.decodes)
            EXPECT_NO_THROW(json::decode<InputEvent>(row.json));
        else
            EXPECT_THROW(json::decode<InputEvent>(row.json), JsonDecodeError);
    }
    // Acceptance alone would not show that the byte is kept whole. The flags named in these tests
    // add up to 63, so reading back 255 proves that bits 64 and 128 survive too.
    auto key = json::decode<InputEvent>(R"({"key":{"usage":4,"isDown":true,"modifiers":255}})");
    EXPECT_EQ(std::get<InputEvent::Key>(key.value).modifiers.rawValue(), 255);
}

TEST(InputEvent, OneKeyEnvelope) {
    // The trailing true marks the rows where the envelope itself is wrong: no known case name, or
    // two of them. Rows that fail inside the payload leave it out. An unknown key is skipped both
    // beside the case ("zoom") and within it ("pressure"), and case names are case-sensitive.
    const test::ReadRow<InputEvent> rows[] = {
        {R"({"pointerMove":{"x":0.5,"y":0.25},"zoom":{"x":1}})", InputEvent::pointerMove(0.5, 0.25)},
        {R"({"pointerMove":{"x":-0.2,"y":1.7,"pressure":1}})", InputEvent::pointerMove(-0.2, 1.7)},
        {R"({"pointerMove":{"x":0.5}})", std::nullopt},
        {R"({"pointerMove":[0.5,0.5]})", std::nullopt},
        {R"({})", std::nullopt, true},
        {R"({"pointerMove":{"x":0,"y":0},"text":{"_0":"a"}})", std::nullopt, true},
        {R"({"Text":{"_0":"a"}})", std::nullopt, true},
    };
    for (const auto& row : rows) test::expectRead(row);
    // JSON has no spelling for NaN or infinity, so encoding has to throw rather than write
    // something that would not read back as the same event.
    EXPECT_THROW(json::encode(InputEvent::pointerMove(std::numeric_limits<double>::quiet_NaN(), 0)), JsonEncodeError);
    EXPECT_THROW(json::encode(InputEvent::scroll(0, std::numeric_limits<double>::infinity(), ScrollPhase::none,
                                                 ScrollPhase::none, 0, 0)),
                 JsonEncodeError);
}

TEST(InputEvent, RawValuesOfTheCompanionTypes) {
    EXPECT_EQ(pointerButtonFrom(1), PointerButton::right);
    EXPECT_EQ(pointerButtonFrom(3), std::nullopt);
    EXPECT_EQ(rawValue(PointerButton::middle), 2);
    EXPECT_EQ(scrollPhaseFrom(4), ScrollPhase::cancelled);
    EXPECT_EQ(scrollPhaseFrom(5), std::nullopt);
    EXPECT_EQ(rawValue(ScrollPhase::began), 1);
    EXPECT_EQ(mediaKeyFrom("volumeUp"), MediaKey::volumeUp);
    EXPECT_EQ(mediaKeyFrom("volumeup"), std::nullopt);
    const char* names[] = {"playPause", "next", "previous", "volumeUp", "volumeDown", "mute", "brightnessUp", "brightnessDown"};
    // This must be an ASSERT, because the loop below indexes both arrays with one counter and a
    // longer names would read past the end of allMediaKeys. The loop also fixes the order of
    // allMediaKeys.
    ASSERT_EQ(std::size(allMediaKeys), std::size(names));
    for (std::size_t i = 0; i < std::size(names); ++i) {
        EXPECT_EQ(rawValue(allMediaKeys[i]), names[i]);
        EXPECT_EQ(mediaKeyFrom(names[i]), allMediaKeys[i]);
    }
}

TEST(KeyModifiers, SetOperations) {
    using M = KeyModifiers;
    M controlCommand{M::control, M::command};
    EXPECT_EQ(controlCommand.rawValue(), 10);
    EXPECT_EQ(M::shift.rawValue(), 1);
    EXPECT_EQ(M::option.rawValue(), 4);
    EXPECT_EQ(M::capsLock.rawValue(), 16);
    EXPECT_EQ(M::function.rawValue(), 32);
    EXPECT_EQ((controlCommand | M::shift).rawValue(), 11);
    EXPECT_EQ((controlCommand & M::command), M::command);
    // 10 ^ 12 is 1010 ^ 1100 in binary, or 0110: command is in both and drops out, control stays
    // and option joins.
    EXPECT_EQ((controlCommand ^ M(0x0C)).rawValue(), 0x06);
    EXPECT_EQ((controlCommand - M::control), M::command);
    EXPECT_TRUE(controlCommand.contains(M::command));
    EXPECT_FALSE(controlCommand.contains(M::shift));
    EXPECT_TRUE(M::command.isSubset(controlCommand));
    EXPECT_TRUE(controlCommand.isSuperset(M::control));
    EXPECT_TRUE(controlCommand.isDisjoint(M{M::shift, M::option}));
    EXPECT_FALSE(controlCommand.isDisjoint(M::control));
    EXPECT_TRUE(M().isEmpty());
    EXPECT_TRUE(M{}.isSubset(controlCommand));

    M m(0x80);  // an unnamed bit stays
    // insert tells whether the set changed, so the same call gives true the first time and false
    // the second.
    EXPECT_TRUE(m.insert(M::shift));
    EXPECT_FALSE(m.insert(M::shift));
    EXPECT_EQ(m.rawValue(), 0x81);
    // remove returns only the members it really took out, or nothing if there were none. Below,
    // shift and control are asked for, but just shift was set, so shift comes back.
    EXPECT_EQ(m.remove(M::control), std::nullopt);
    EXPECT_EQ(m.remove(M{M::shift, M::control}), M::shift);
    EXPECT_EQ(m.rawValue(), 0x80);
    // update returns the members that were already present, and adds the rest. The second call
    // finds option set and adds command: 0x80 + 4 + 8 = 0x8C.
    EXPECT_EQ(m.update(M::option), std::nullopt);
    EXPECT_EQ(m.update(M{M::option, M::command}), M::option);
    EXPECT_EQ(m.rawValue(), 0x8C);
    // The compound operators run on from 0x8C: minus 0x80 is 0x0C, with shift 0x0D, masked by 5 it
    // is 5, and toggling shift leaves 4, which is option.
    m -= M(0x80);
    m |= M::shift;
    m &= M{M::shift, M::option};
    EXPECT_EQ(m.rawValue(), 5);
    m ^= M::shift;
    EXPECT_EQ(m, M::option);

    // Equality and hash must agree on the raw value: M::shift and M(1) are one element, M(255) the
    // other.
    std::unordered_set<M> set{M::shift, M(1), M(255)};
    EXPECT_EQ(set.size(), 2u);
    std::unordered_set<KeyShortcut> shortcuts{{4, M::command}, {4, M(8)}, {4, M::shift}};
    EXPECT_EQ(shortcuts.size(), 2u);
}

TEST(KeyShortcut, EventsPressModifiersInOrderAndReleaseInReverse) {
    struct Row {
        std::uint16_t usage;
        std::uint8_t modifiers;
        std::vector<KeyStep> expected;
    };
    // A modifier's press carries the set held after it, and its release the set that remains. For
    // usage 44 with modifiers 10, control (224) goes down with 2, command (227) with 10, key 44
    // goes down and up with 10, then 227 is released with 2 and 224 with 0. When the main key is
    // itself one of the modifiers, as in the rows for 224 and 227, it is pressed once, in the main
    // key's place, and both of its events carry the full set.
    const Row rows[] = {
        {44, 10, {{224, true, 2}, {227, true, 10}, {44, true, 10}, {44, false, 10}, {227, false, 2}, {224, false, 0}}},
        {4, 0, {{4, true, 0}, {4, false, 0}}},
        {224, 2, {{224, true, 2}, {224, false, 2}}},
        {227, 9, {{225, true, 1}, {227, true, 9}, {227, false, 9}, {225, false, 0}}},
        {4, 48, {{4, true, 48}, {4, false, 48}}},
        {4, 15,
         {{224, true, 2}, {226, true, 6}, {225, true, 7}, {227, true, 15}, {4, true, 15},
          {4, false, 15}, {227, false, 7}, {225, false, 6}, {226, false, 2}, {224, false, 0}}},
        // Caps lock, function and the unnamed bits reach only the main key.
        {4, 255,
         {{224, true, 2}, {226, true, 6}, {225, true, 7}, {227, true, 15}, {4, true, 255},
          {4, false, 255}, {227, false, 7}, {225, false, 6}, {226, false, 2}, {224, false, 0}}},
        // Shift (1) and option (4), pressed control-option-shift-command order: option first.
        {40, 5, {{226, true, 4}, {225, true, 5}, {40, true, 5}, {40, false, 5}, {225, false, 4}, {226, false, 0}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "(" << row.usage << ", " << int(row.modifiers) << ")");
        EXPECT_EQ(steps(KeyShortcut{row.usage, KeyModifiers(row.modifiers)}), row.expected);
    }
}

TEST(KeyShortcut, JsonFailures) {
    EXPECT_THROW(json::decode<KeyShortcut>(R"({"usage":4})"), JsonDecodeError);
    EXPECT_THROW(json::decode<KeyShortcut>(R"({"usage":4,"modifiers":256})"), JsonDecodeError);
    EXPECT_THROW(json::decode<KeyShortcut>(R"({"usage":65536,"modifiers":0})"), JsonDecodeError);
    // Key order does not matter and unknown keys are skipped. Usage 0 and the modifier bit 64 are
    // valid and kept as they are.
    EXPECT_EQ(json::decode<KeyShortcut>(R"({"modifiers":64,"usage":0,"x":1})"), (KeyShortcut{0, KeyModifiers(64)}));
}
