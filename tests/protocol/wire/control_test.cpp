/*
 * Fixes the JSON that control messages read and write, and what happens to bodies that do not fit.
 * Each body in the rule table goes through two paths: the JSON decoder, whose error tells what was
 * wrong, and Message::decode, which turns such failures into one wire error. The golden table then
 * takes each case through writing, reading and writing again. Its rows are matched to the declared
 * cases by index, so their order is part of the test. Small helpers put the kind byte before a
 * body and turn thrown errors into values that can be compared.
 */
#include "protocol/wire/control.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "protocol/wire/json_error.h"
#include "protocol/wire/message.h"
#include "protocol/wire/wire_error.h"

using namespace orvo;

namespace {

// Builds a whole message from a control body: the kind byte 1, then the JSON text with no length
// or terminator after it. Message::decode needs that first byte to tell a control message from
// other kinds.
Bytes controlMessage(std::string_view json) {
    Bytes out;
    out.reserve(1 + json.size());
    out.push_back(1);
    out.insert(out.end(), json.begin(), json.end());
    return out;
}

// The reader's error for a control body, or nothing when it reads.
std::optional<JsonDecodeError> readError(std::string_view json) {
    // The decoded value is dropped, since the outcome alone matters here. An exception of another
    // type is not caught, so it escapes and fails the test instead of passing for a reading error.
    try {
        json::decode<Control>(json);
    } catch (const JsonDecodeError& e) {
        return e;
    }
    return std::nullopt;
}

// Gives a JSON value and not text, so expectations compare structure and numbers without depending
// on spacing.
Json written(const Control& c) { return json::write(c); }

}  // namespace

// A body must hold exactly one known key, matched with its case. An unknown key beside a known one
// is ignored, so ping with extra reads, but ping with pong has two known keys and {}, Ping and
// zoom have none; these share one description. The value under the key must be an object even for
// a case without payload, so null and true fail there. An optional payload may be missing or null,
// and both are written back as an empty object.
TEST(Control, ReadingRules) {
    const std::string oneKey = "Invalid number of keys found, expected one.";
    // Trailing members have defaults, so a row spells out just what it checks. An empty
    // description or a null writtenBack turns that check off, which leaves a failing row without a
    // description to prove only that reading fails.
    const struct {
        const char* name;
        std::string json;
        std::optional<Control::Case> reads;  // nothing: the body fails
        std::string description = {};  // when set, the reader's description of the failure
        Json writtenBack = nullptr;  // when set, what the decoded value writes
    } rows[] = {
        {"requestKeyframe with inner keys", R"({"requestKeyframe":{"force":true}})", Control::Case::requestKeyframe, {},
         Json::parse(R"({"requestKeyframe":{}})")},
        {"requestKeyframe holding null", R"({"requestKeyframe":null})", std::nullopt},
        {"requestKeyframe holding true", R"({"requestKeyframe":true})", std::nullopt},
        {"ping with an extra top-level key", R"({"ping":{"id":7,"clientTime":9},"extra":{}})", Control::Case::ping, {},
         Json::parse(R"({"ping":{"id":7,"clientTime":9}})")},
        {"ping and pong", R"({"ping":{"id":1,"clientTime":2},"pong":{"id":1,"clientTime":2,"hostTime":3}})",
         std::nullopt, oneKey},
        {"empty object", "{}", std::nullopt, oneKey},
        {"Ping", R"({"Ping":{"id":7,"clientTime":9}})", std::nullopt, oneKey},
        {"zoom", R"({"zoom":{}})", std::nullopt, oneKey},
        {"not an object", R"(["ping"])", std::nullopt},
        {"ping without clientTime", R"({"ping":{"id":7}})", std::nullopt},
        {"ping with negative id", R"({"ping":{"id":-1,"clientTime":9}})", std::nullopt},
        {"ping with id above 32 bits", R"({"ping":{"id":4294967296,"clientTime":9}})", std::nullopt},
        {"ping with the largest ids", R"({"ping":{"id":4294967295,"clientTime":18446744073709551615}})",
         Control::Case::ping},
        {"dictation with empty object", R"({"dictation":{}})", Control::Case::dictation, {},
         Json::parse(R"({"dictation":{}})")},
        {"dictation with a shortcut of bad modifiers", R"({"dictation":{"shortcut":{"usage":44,"modifiers":256}}})",
         std::nullopt},
        {"dictation with null shortcut", R"({"dictation":{"shortcut":null}})", Control::Case::dictation, {},
         Json::parse(R"({"dictation":{}})")},
        {"caret with empty object", R"({"caret":{}})", Control::Case::caret, {}, Json::parse(R"({"caret":{}})")},
        {"brightness with empty object", R"({"brightness":{}})", Control::Case::brightness, {},
         Json::parse(R"({"brightness":{}})")},
        {"brightness with null", R"({"brightness":{"_0":null}})", Control::Case::brightness, {},
         Json::parse(R"({"brightness":{}})")},
        {"setBrightness without value", R"({"setBrightness":{}})", std::nullopt},
        {"icon with bad Base64", R"({"icon":{"bundleID":"a","png":"iVBORw0KGgo*"}})", std::nullopt},
        {"icon with empty png", R"({"icon":{"bundleID":"a","png":""}})", Control::Case::icon, {},
         Json::parse(R"({"icon":{"bundleID":"a","png":""}})")},
        {"speedTest with text", R"({"speedTest":{"milliseconds":"100"}})", std::nullopt},
        {"incompatible with fraction", R"({"incompatible":{"hostProtocolVersion":2.5}})", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto error = readError(row.json);
        // The same body goes through the message reader as well, because its callers get a
        // WireError and not the JSON error.
        std::optional<WireError> messageError;
        try {
            Message::decode(controlMessage(row.json));
        } catch (const WireError& e) {
            messageError = e;
        }
        // An engaged optional means the body must read; its value is the expected case.
        if (row.reads) {
            EXPECT_FALSE(error) << error->what();
            EXPECT_EQ(messageError, std::nullopt);
            // EXPECT_FALSE records the failure but does not stop, and decoding again below would
            // throw out of the test and hide the remaining rows.
            if (error) continue;
            const Control c = json::decode<Control>(row.json);
            EXPECT_EQ(c.kind(), *row.reads);
            // Writing back shows what reading dropped: the inner force key of requestKeyframe and
            // the extra key beside ping are gone.
            if (!row.writtenBack.is_null()) {
                EXPECT_EQ(written(c), row.writtenBack);
            }
        } else {
            // This has to be an ASSERT, since error is dereferenced just below and must hold a
            // value.
            ASSERT_TRUE(error);
            if (!row.description.empty()) {
                EXPECT_EQ(error->description(), row.description);
            }
            // Whatever was wrong inside the JSON, the message reader reports the same error. The
            // connection can thus skip such a message and carry on, where an unknown kind byte
            // ends the stream.
            EXPECT_EQ(messageError, WireError::unknownControl());
        }
    }
}

// An absent payload leaves its key out instead of writing null. The png of an icon is not optional
// in this sense: no bytes still write the key, with an empty string.
TEST(Control, AbsentOptionalPayloadsWriteTheEmptyObject) {
    EXPECT_EQ(written(Control::dictation()), Json::parse(R"({"dictation":{}})"));
    EXPECT_EQ(written(Control::caret()), Json::parse(R"({"caret":{}})"));
    EXPECT_EQ(written(Control::brightness()), Json::parse(R"({"brightness":{}})"));
    EXPECT_EQ(written(Control::icon("a", {})), Json::parse(R"({"icon":{"bundleID":"a","png":""}})"));
}

TEST(Control, NonFiniteValuesCannotBeWritten) {
    // JSON has no way to spell these numbers, so encoding has to throw instead of sending a body
    // that the peer cannot read.
    for (float v : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        EXPECT_THROW(json::encode(Control::setBrightness(v)), JsonEncodeError);
        // Negating the value adds negative infinity, and it takes the optional payload's path as
        // well as the required one.
        EXPECT_THROW(json::encode(Control::brightness(-v)), JsonEncodeError);
    }
    // A finite value through the same call shows that the throws above come from the number and
    // not from the case.
    EXPECT_NO_THROW(json::encode(Control::setBrightness(0.5f)));
}

TEST(Control, CaseNamesAreTheWireNames) {
    // The names are looked up by case, so the table needs one entry for each; a case added without
    // its name stops the test here.
    ASSERT_EQ(std::size(json::Cases<Control>::names), Control::caseCount);
    EXPECT_EQ(Control::name(Control::Case::hello), "hello");
    EXPECT_EQ(Control::name(Control::Case::requestKeyframe), "requestKeyframe");
    EXPECT_EQ(Control::name(Control::Case::speedTestDone), "speedTestDone");
    // The name taken from a value must agree with the one looked up from its case.
    EXPECT_EQ(Control::requestKeyframe().name(), "requestKeyframe");
    EXPECT_EQ(Control::speedTest(5).kind(), Control::Case::speedTest);
}

namespace {

// The quality and audio presets are written out in full in the golden row, for example 15 Mbps at
// 60 frames a second. Changing a preset therefore breaks that row even when the JSON code is
// untouched.
Hello sampleHello() {
    Hello h;
    h.protocolVersion = 2;
    h.deviceName = "iPad";
    h.deviceModel = "iPad14,5";
    h.viewport = Viewport{1366, 1024, 2};
    h.quality = Quality::balanced;
    h.audio = AudioSettings::standard;
    h.features = std::vector<std::string>{"blocked", "brightness"};
    return h;
}

// Fills the nested records and lists too, so that one row covers how they sit inside a larger
// payload.
Welcome sampleWelcome() {
    Welcome w;
    w.hostName = "Studio";
    w.protocolVersion = 2;
    w.permissions = HostPermissions{true, false};
    w.displays = {DisplayInfo{1, "Built-in", 1512.5, 982, 2, true}};
    w.addresses = std::vector<std::string>{"192.168.1.20:47420"};
    // The list is set but empty, and the golden row expects "features":[] for it. That keeps a
    // present, empty list apart from one that is left out.
    w.features = std::vector<std::string>{};
    return w;
}

// Pairs a value with its JSON text. The pointer is not owned; the rows below point it at string
// literals, which outlive the table.
struct GoldenRow {
    Control control;
    const char* json;
};

}  // namespace

// Every case in declared order with the JSON a peer expects for it.
TEST(Control, GoldenJsonOfEveryCase) {
    // An unnamed payload sits under the key _0, while named values such as the id of ping keep
    // their own keys. Bytes travel as Base64, so 89 50 4E 47 becomes iVBORw==. The brightness
    // values 0.75 and 0.5 are exact in binary, so the float written equals the number parsed from
    // the text; a value like 0.1f would not.
    const GoldenRow rows[] = {
        {Control::hello(sampleHello()),
         R"({"hello":{"_0":{"protocolVersion":2,"deviceName":"iPad","deviceModel":"iPad14,5",
             "viewport":{"width":1366.0,"height":1024.0,"scale":2.0},
             "quality":{"bitrateMbps":15.0,"framesPerSecond":60,"resolutionScale":1.0,"codec":"h264","showsMenuBar":false},
             "audio":{"playback":true,"mutesHost":true,"microphone":false},"features":["blocked","brightness"]}}})"},
        {Control::pairing(PairingState::awaitingApproval), R"({"pairing":{"_0":"awaitingApproval"}})"},
        {Control::welcome(sampleWelcome()),
         R"({"welcome":{"_0":{"hostName":"Studio","protocolVersion":2,
             "permissions":{"screenRecording":true,"accessibility":false},
             "displays":[{"id":1,"name":"Built-in","width":1512.5,"height":982.0,"scale":2.0,"isMain":true}],
             "addresses":["192.168.1.20:47420"],"features":[]}}})"},
        {Control::incompatible(2), R"({"incompatible":{"hostProtocolVersion":2}})"},
        {Control::ping(7, 9), R"({"ping":{"id":7,"clientTime":9}})"},
        {Control::pong(7, 9, 123456789012), R"({"pong":{"id":7,"clientTime":9,"hostTime":123456789012}})"},
        {Control::setViewport(Viewport{1180, 820, 2}), R"({"setViewport":{"_0":{"width":1180,"height":820,"scale":2}}})"},
        {Control::setSource(Source::app("com.apple.Safari", 88)),
         R"({"setSource":{"_0":{"app":{"bundleID":"com.apple.Safari","windowID":88}}}})"},
        {Control::sourceState(SourceState(Source::desktop(), 2360, 1640, 1180, 820, "Desktop", SourceNote::screenLocked)),
         R"({"sourceState":{"_0":{"source":{"desktop":{}},"pixelWidth":2360,"pixelHeight":1640,"contentWidth":1180,
             "contentHeight":820,"title":"Desktop","note":"screenLocked"}}})"},
        {Control::setQuality(Quality{30, 120, 0.75, VideoCodec::hevc, true}),
         R"({"setQuality":{"_0":{"bitrateMbps":30,"framesPerSecond":120,"resolutionScale":0.75,"codec":"hevc","showsMenuBar":true}}})"},
        {Control::requestKeyframe(), R"({"requestKeyframe":{}})"},
        {Control::frameAck(FrameAck{42, 1800}), R"({"frameAck":{"_0":{"frame":42,"decodeMicros":1800}}})"},
        {Control::hostStats(HostStats{59.5, 59, 3.25, 14.5, 1, VideoCodec::h264}),
         R"({"hostStats":{"_0":{"capturedFPS":59.5,"encodedFPS":59,"encodeMillis":3.25,"sentMbps":14.5,"skippedFrames":1,"codec":"h264"}}})"},
        {Control::permissions(HostPermissions{false, true}),
         R"({"permissions":{"_0":{"screenRecording":false,"accessibility":true}}})"},
        {Control::apps({AppInfo{"com.apple.Notes", "Notes", true, {WindowInfo{12, "Notes"}}}, AppInfo{"org.x", "X", false, {}}}),
         R"({"apps":{"_0":[{"bundleID":"com.apple.Notes","name":"Notes","isActive":true,"windows":[{"id":12,"title":"Notes"}]},
             {"bundleID":"org.x","name":"X","isActive":false,"windows":[]}]}})"},
        {Control::displays({DisplayInfo{3, "DELL", 2560, 1440, 1, false}}),
         R"({"displays":{"_0":[{"id":3,"name":"DELL","width":2560,"height":1440,"scale":1,"isMain":false}]}})"},
        {Control::requestIcon("com.apple.Notes"), R"({"requestIcon":{"bundleID":"com.apple.Notes"}})"},
        {Control::icon("com.apple.Notes", {0x89, 'P', 'N', 'G'}), R"({"icon":{"bundleID":"com.apple.Notes","png":"iVBORw=="}})"},
        {Control::requestInstalledApps(), R"({"requestInstalledApps":{}})"},
        {Control::installedApps({InstalledApp{"com.apple.Maps", "Maps"}}),
         R"({"installedApps":{"_0":[{"bundleID":"com.apple.Maps","name":"Maps"}]}})"},
        {Control::clipboard("héllo \"world\"\n"), R"({"clipboard":{"text":"héllo \"world\"\n"}})"},
        {Control::setAudio(AudioSettings{true, false, true}),
         R"({"setAudio":{"_0":{"playback":true,"mutesHost":false,"microphone":true}}})"},
        {Control::audioState(AudioState{true, true, false}),
         R"({"audioState":{"_0":{"microphoneInstalled":true,"microphoneInUse":true,"microphoneActive":false}}})"},
        {Control::installMicrophone(), R"({"installMicrophone":{}})"},
        {Control::dictation(KeyShortcut{44, KeyModifiers{KeyModifiers::control, KeyModifiers::command}}),
         R"({"dictation":{"shortcut":{"usage":44,"modifiers":10}}})"},
        {Control::dictationEnded(), R"({"dictationEnded":{}})"},
        {Control::requestCaret(), R"({"requestCaret":{}})"},
        {Control::caret(NormalizedRect{0.25, 0.5, 0.01, -0.03}),
         R"({"caret":{"_0":{"x":0.25,"y":0.5,"width":0.01,"height":-0.03}}})"},
        {Control::requestBrightness(), R"({"requestBrightness":{}})"},
        {Control::brightness(0.75f), R"({"brightness":{"_0":0.75}})"},
        {Control::setBrightness(0.5f), R"({"setBrightness":{"_0":0.5}})"},
        {Control::resume(), R"({"resume":{}})"},
        {Control::resumed(), R"({"resumed":{}})"},
        {Control::handover(), R"({"handover":{}})"},
        {Control::speedTest(1500), R"({"speedTest":{"milliseconds":1500}})"},
        {Control::speedTestDone(), R"({"speedTestDone":{}})"},
    };
    // A new case without a row stops the test here. The check also keeps the casts from index to
    // case below within the declared range.
    ASSERT_EQ(std::size(rows), Control::caseCount);
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const GoldenRow& row = rows[i];
        SCOPED_TRACE(Control::name(static_cast<Control::Case>(i)));
        // Without this check a misplaced row could still pass the JSON comparisons while the trace
        // named the wrong case.
        EXPECT_EQ(row.control.kind(), static_cast<Control::Case>(i)) << "rows follow the declared order";
        // Both sides are compared as parsed values, so line breaks in the literals do not matter
        // and 2 matches 2.0.
        const Json expected = Json::parse(row.json);
        EXPECT_EQ(written(row.control), expected);
        // The expected text read by a peer and written back is the same JSON.
        const Message decoded = Message::decode(controlMessage(row.json));
        // The pointer is null when the message is of another kind, so the test must stop before
        // the lines that follow it.
        ASSERT_NE(decoded.control(), nullptr);
        EXPECT_EQ(decoded.control()->kind(), row.control.kind());
        const Bytes again = decoded.encoded();
        // The encoded message starts with its kind byte, which is not JSON, so parsing begins one
        // byte later.
        EXPECT_EQ(Json::parse(again.begin() + 1, again.end()), expected);
    }
}
