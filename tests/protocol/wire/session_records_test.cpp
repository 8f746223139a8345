/*
 * Checks the JSON form of the records that the two ends exchange about a session: the greetings,
 * source state, statistics, acknowledgements and audio settings. Golden texts fix what is written
 * and are read back as well. Separate tables then feed the reader unusual but valid input and
 * faulty input, and look at the error type or at the path to the failing part. The last tests
 * check that equality and hashing agree, as unordered sets need.
 */
#include <gtest/gtest.h>

#include <limits>
#include <unordered_set>

#include "protocol/wire/json_test_support.h"
#include "protocol/wire/session_records.h"

using namespace orvo;
using orvo::test::expectGolden;
using Feature = OrvoWire::Feature;

namespace {

// Builds a Hello body from a valid default in which single parts can be replaced. An empty
// override keeps the default; features is appended as it stands, so it must bring its own leading
// comma, as in ,"features":[]. The returned pointer refers to a buffer that the next call
// overwrites, so a caller that needs several bodies must copy each one first.
const char* helloBody(std::string_view qualityOverride = "", std::string_view audioOverride = "",
                      std::string_view features = "") {
    // Static so that the returned pointer outlives the call. It also makes the function unfit for
    // use from several threads at once.
    static std::string body;
    body = std::string(R"({"protocolVersion":2,"deviceName":"Ana's iPad","deviceModel":"iPad14,1",)") +
           R"("viewport":{"width":1180,"height":820,"scale":2},)" + R"("quality":)" +
           std::string(qualityOverride.empty()
                           ? R"({"bitrateMbps":15,"framesPerSecond":60,"resolutionScale":1,"codec":"h264","showsMenuBar":false})"
                           : qualityOverride) +
           R"(,"audio":)" +
           std::string(audioOverride.empty() ? R"({"playback":true,"mutesHost":true,"microphone":false})" : audioOverride) +
           std::string(features) + "}";
    return body.c_str();
}

}  // namespace

TEST(SessionRecords, GoldenJson) {
    // The features are given as enumerators but written as their text names, in the order given.
    Hello hello(2, "Ana's iPad", "iPad14,1", Viewport{1180, 820, 2}, Quality::balanced, AudioSettings::standard,
                {Feature::blocked, Feature::brightness});
    expectGolden(hello, R"({"protocolVersion":2,"deviceName":"Ana's iPad","deviceModel":"iPad14,1",
        "viewport":{"width":1180,"height":820,"scale":2},
        "quality":{"bitrateMbps":15,"framesPerSecond":60,"resolutionScale":1,"codec":"h264","showsMenuBar":false},
        "audio":{"playback":true,"mutesHost":true,"microphone":false},"features":["blocked","brightness"]})");

    Welcome welcome("Studio", 2, HostPermissions{true, false}, {DisplayInfo{1, "Main", 1920, 1080, 1, true}},
                    std::vector<std::string>{"192.168.1.20:47420"}, {Feature::brightness});
    expectGolden(welcome, R"({"hostName":"Studio","protocolVersion":2,
        "permissions":{"screenRecording":true,"accessibility":false},
        "displays":[{"id":1,"name":"Main","width":1920,"height":1080,"scale":1,"isMain":true}],
        "addresses":["192.168.1.20:47420"],"features":["brightness"]})");
    // Built with no features and no addresses: an empty list, and no "addresses" key.
    expectGolden(Welcome("Studio", 2, HostPermissions{}, {}, std::nullopt, {}),
                 R"({"hostName":"Studio","protocolVersion":2,"permissions":{"screenRecording":false,"accessibility":false},
                     "displays":[],"features":[]})");

    // An enumeration is a bare JSON string, not an object, so the expected text carries its own
    // quotes.
    expectGolden(PairingState::awaitingApproval, R"("awaitingApproval")");
    expectGolden(SourceNote::missingScreenRecording, R"("missingScreenRecording")");
    expectGolden(SourceState{Source::app("com.example.notes", 7), 2360, 1640, 1180, 820, "Inbox", SourceNote::windowSizeLimited},
                 R"({"source":{"app":{"bundleID":"com.example.notes","windowID":7}},"pixelWidth":2360,"pixelHeight":1640,
                     "contentWidth":1180,"contentHeight":820,"title":"Inbox","note":"windowSizeLimited"})");
    // Optional fields without a value leave their key out altogether; they aren't written as null.
    expectGolden(SourceState{std::nullopt, 0, 0, 0, 0, std::nullopt},
                 R"({"pixelWidth":0,"pixelHeight":0,"contentWidth":0,"contentHeight":0})");
    // Both fields at their largest value. The frame number must stay an integer all the way: as a
    // double, 18446744073709551615 would round up to 18446744073709551616.
    expectGolden(FrameAck{std::numeric_limits<std::uint64_t>::max(), 4294967295u},
                 R"({"frame":18446744073709551615,"decodeMicros":4294967295})");
    expectGolden(HostStats{59.5, 58, 3.25, 14.5, 2, VideoCodec::hevc},
                 R"({"capturedFPS":59.5,"encodedFPS":58,"encodeMillis":3.25,"sentMbps":14.5,"skippedFrames":2,"codec":"hevc"})");
    expectGolden(AudioSettings::standard, R"({"playback":true,"mutesHost":true,"microphone":false})");
    expectGolden(AudioState{true, false, true}, R"({"microphoneInstalled":true,"microphoneInUse":false,"microphoneActive":true})");
    // Values outside 0 to 1 are written and read as they are; neither direction clamps the
    // rectangle.
    expectGolden(NormalizedRect{-0.2, 0.5, 1.7, 0.01}, R"({"x":-0.2,"y":0.5,"width":1.7,"height":0.01})");
    expectGolden(HostPermissions{true, true}, R"({"screenRecording":true,"accessibility":true})");
}

TEST(SessionRecords, TolerantReader) {
    // Pretty-printed, keys in another order, escaped solidus and \u escapes, keys
    // nobody knows at every level.
    SourceState state = json::decode<SourceState>(R"({
        "note" : "appHasNoWindow",
        "future" : {"a": [1, 2]},
        "title" : "Caf\u00e9 \/ Bar",
        "contentHeight" : 820.5,
        "source" : {
            "zoom" : 3,
            "app" : { "windowID" : null, "tabs" : [], "bundleID" : "com.example\/notes" }
        },
        "pixelHeight" : 1641, "pixelWidth" : 2360, "contentWidth" : 1180
    })");
    EXPECT_EQ(state, (SourceState{Source::app("com.example/notes"), 2360, 1641, 1180, 820.5, "Caf\xc3\xa9 / Bar",
                                  SourceNote::appHasNoWindow}));

    // The display carries an unknown key, and so do the permissions and the record itself. The
    // optional addresses are null here and features is missing, so that both ways of leaving a
    // value out are covered.
    Welcome welcome = json::decode<Welcome>(R"({
        "displays" : [ { "isMain" : false, "scale" : 2, "name" : "\u00c9cran", "id" : 3, "height" : 900, "width" : 1440, "hdr" : true } ],
        "permissions" : { "accessibility" : true, "screenRecording" : true, "camera" : false },
        "protocolVersion" : 2, "hostName" : "Studio", "addresses" : null, "uptime" : 5
    })");
    // The literal is split after \x89 because a hex escape takes in every hex digit that follows,
    // and the c of "cran" is one.
    EXPECT_EQ(welcome.displays, (std::vector<DisplayInfo>{{3, "\xc3\x89" "cran", 1440, 900, 2, false}}));
    EXPECT_TRUE(welcome.permissions.allGranted());
    EXPECT_EQ(welcome.addresses, std::nullopt);
    EXPECT_EQ(welcome.features, std::nullopt);
}

// A broken part is never replaced by a default: one bad field in quality, audio or features makes
// the whole Hello fail, and the error's path leads to that field.
TEST(SessionRecords, HelloFailsAsAWholeOnAFailingPart) {
    // Shows that the default body reads, so a failure below comes from the part that was replaced.
    EXPECT_NO_THROW(json::decode<Hello>(helloBody()));
    struct Row {
        const char* name;
        // An owning string, because each call to helloBody reuses the same buffer. With plain
        // pointers all rows would end up showing the last body.
        std::string body;
        // Nested keys are joined by dots and list positions count from zero, so the 1 in
        // ["brightness",1] is at features[1].
        const char* path;
    };
    const Row rows[] = {
        {"quality lacks showsMenuBar",
         helloBody(R"({"bitrateMbps":15,"framesPerSecond":60,"resolutionScale":1,"codec":"h264"})"), "quality.showsMenuBar"},
        {"audio lacks microphone", helloBody("", R"({"playback":true,"mutesHost":true})"), "audio.microphone"},
        {"feature not a text", helloBody("", "", R"(,"features":["brightness",1])"), "features[1]"},
        {"feature null", helloBody("", "", R"(,"features":[null])"), "features[0]"},
        {"features not a list", helloBody("", "", R"(,"features":"brightness")"), "features"},
        {"codec unknown",
         helloBody(R"({"bitrateMbps":15,"framesPerSecond":60,"resolutionScale":1,"codec":"av1","showsMenuBar":false})"),
         "quality.codec"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto e = test::thrown<JsonDecodeError>([&] { json::decode<Hello>(row.body); });
        // value() throws when decoding gave no error, so a body that reads unexpectedly fails the
        // test too.
        EXPECT_EQ(e.value().path(), row.path);
    }
    std::string fractional = helloBody();
    // The count 19 is the length of "protocolVersion":2 with its quotes: 17 for the quoted key,
    // then the colon and the digit. It must change along with the searched text.
    fractional.replace(fractional.find("\"protocolVersion\":2"), 19, "\"protocolVersion\":2.5");
    EXPECT_THROW(json::decode<Hello>(fractional), JsonDecodeError);
    std::string three = helloBody();
    three.replace(three.find("\"protocolVersion\":2"), 19, "\"protocolVersion\":3");
    // Reading takes a version other than 2 and merely stores it, so comparing versions is left to
    // whoever uses the record.
    EXPECT_EQ(json::decode<Hello>(three).protocolVersion, 3);
}

// Support is decided by an exact match of names in the stored list, and the list itself is kept as
// received, unknown names included.
TEST(SessionRecords, FeatureSupport) {
    struct Row {
        const char* features;  // the ,"features":... part of the body
        bool blocked, brightness;
        // No list and an empty list are different stored values, although neither supports
        // anything.
        std::optional<std::vector<std::string>> stored;
    };
    // A missing key and null both store nothing. "teleport" stays in the list without disturbing
    // "brightness", and "Brightness" is stored but doesn't count as the feature.
    const Row rows[] = {
        {"", false, false, std::nullopt},
        {R"(,"features":null)", false, false, std::nullopt},
        {R"(,"features":[])", false, false, std::vector<std::string>{}},
        {R"(,"features":["brightness","teleport"])", false, true, std::vector<std::string>{"brightness", "teleport"}},
        {R"(,"features":["Brightness"])", false, false, std::vector<std::string>{"Brightness"}},
        {R"(,"features":["blocked"])", true, false, std::vector<std::string>{"blocked"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.features);
        // The body is read before the next call to helloBody, so the shared buffer does no harm
        // here.
        Hello hello = json::decode<Hello>(helloBody("", "", row.features));
        EXPECT_EQ(hello.supports(Feature::blocked), row.blocked);
        EXPECT_EQ(hello.supports(Feature::brightness), row.brightness);
        EXPECT_EQ(hello.features, row.stored);
    }
    // Built from enumerators instead of JSON, the record must answer in the same way as one that
    // was read.
    Welcome welcome("h", 2, {}, {}, std::nullopt, {Feature::brightness});
    EXPECT_TRUE(welcome.supports(Feature::brightness));
    EXPECT_FALSE(welcome.supports(Feature::blocked));
    // A default record has no feature and must answer false instead of failing.
    EXPECT_FALSE(Welcome().supports(Feature::brightness));
}

TEST(SessionRecords, ReadingFailures) {
    // The four required sizes without braces. Each row that uses them adds one faulty key, so the
    // sizes can't be the reason for the failure.
    const char* sourceStateSizes = R"("pixelWidth":1,"pixelHeight":1,"contentWidth":1,"contentHeight":1)";
    struct Row {
        const char* name;
        // A callable, because the record type differs from row to row. Some of them capture
        // sourceStateSizes by reference, so they must run within this test.
        std::function<void()> read;
    };
    // The limits are tried just outside the range: -1 for an unsigned frame number and 4294967296,
    // one more than 32 bits can hold, for decodeMicros. A number isn't taken for a Boolean either,
    // not even 1.
    const Row rows[] = {
        {"note unknown", [&] { json::decode<SourceState>(std::string("{") + sourceStateSizes + R"(,"note":"tooDark"})"); }},
        {"note in other case", [&] { json::decode<SourceState>(std::string("{") + sourceStateSizes + R"(,"note":"ScreenLocked"})"); }},
        {"source with two cases",
         [&] { json::decode<SourceState>(std::string("{") + sourceStateSizes + R"(,"source":{"desktop":{},"display":{"id":1}}})"); }},
        {"pixelWidth fractional", [] { json::decode<SourceState>(R"({"pixelWidth":1.5,"pixelHeight":1,"contentWidth":1,"contentHeight":1})"); }},
        {"frame negative", [] { json::decode<FrameAck>(R"({"frame":-1,"decodeMicros":0})"); }},
        {"frame alone", [] { json::decode<FrameAck>(R"({"frame":1})"); }},
        {"decodeMicros too large", [] { json::decode<FrameAck>(R"({"frame":1,"decodeMicros":4294967296})"); }},
        {"pairing in other case", [] { json::decode<PairingState>(R"("Busy")"); }},
        {"pairing not a text", [] { json::decode<PairingState>("1"); }},
        {"stats codec unknown",
         [] { json::decode<HostStats>(R"({"capturedFPS":1,"encodedFPS":1,"encodeMillis":1,"sentMbps":1,"skippedFrames":0,"codec":"vp9"})"); }},
        {"audio number for Boolean", [] { json::decode<AudioSettings>(R"({"playback":1,"mutesHost":true,"microphone":false})"); }},
        {"permissions lacks accessibility", [] { json::decode<HostPermissions>(R"({"screenRecording":true})"); }},
        {"welcome displays not objects",
         [] { json::decode<Welcome>(R"({"hostName":"h","protocolVersion":2,"permissions":{"screenRecording":true,"accessibility":true},"displays":[1]})"); }},
        {"rect lacks height", [] { json::decode<NormalizedRect>(R"({"x":0,"y":0,"width":1})"); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Only the type of the error is checked here, not its path or its text.
        EXPECT_THROW(row.read(), JsonDecodeError);
    }
    // The counterpart to "Busy" above: the same word in the right case is read, so it was the
    // capital letter that made it fail.
    EXPECT_EQ(json::decode<PairingState>(R"("busy")"), PairingState::busy);
    EXPECT_EQ(pairingStateFrom("approved"), PairingState::approved);
    EXPECT_EQ(pairingStateFrom("Approved"), std::nullopt);
    EXPECT_EQ(rawValue(PairingState::rejected), "rejected");
    EXPECT_EQ(sourceNoteFrom("captureFailed"), SourceNote::captureFailed);
    EXPECT_EQ(rawValue(SourceNote::appNotFound), "appNotFound");
    // JSON has no way to write infinity or NaN, so encoding throws instead of putting out a text
    // that no reader would accept.
    EXPECT_THROW(json::encode(HostStats{std::numeric_limits<double>::infinity(), 0, 0, 0, 0, VideoCodec::h264}),
                 JsonEncodeError);
    EXPECT_THROW(json::encode(NormalizedRect{0, std::numeric_limits<double>::quiet_NaN(), 0, 0}), JsonEncodeError);
}

TEST(HostPermissions, AllGrantedAndText) {
    struct Row {
        bool screenRecording, accessibility, allGranted;
        const char* text;
    };
    // All four combinations, so that a swap of the two flags in the text would show in the middle
    // rows.
    const Row rows[] = {
        {true, true, true, "HostPermissions(screenRecording: true, accessibility: true)"},
        {true, false, false, "HostPermissions(screenRecording: true, accessibility: false)"},
        {false, true, false, "HostPermissions(screenRecording: false, accessibility: true)"},
        {false, false, false, "HostPermissions(screenRecording: false, accessibility: false)"},
    };
    for (const Row& row : rows) {
        HostPermissions p{row.screenRecording, row.accessibility};
        EXPECT_EQ(p.allGranted(), row.allGranted);
        EXPECT_EQ(describe(p), row.text);
    }
}

// Equal records must have equal hashes, or a set would hold the same record twice. The delicate
// case is zero, since 0.0 and -0.0 compare equal but have different bits.
TEST(SessionRecords, EqualityAndHashing) {
    SourceState a{Source::desktop(), 10, 10, 0.0, 5, std::nullopt};
    SourceState negativeZero{Source::desktop(), 10, 10, -0.0, 5, std::nullopt};
    EXPECT_EQ(a, negativeZero);
    // A hash taken from the raw bits of the doubles would differ here.
    EXPECT_EQ(std::hash<SourceState>{}(a), std::hash<SourceState>{}(negativeZero));
    EXPECT_NE(a, (SourceState{Source::desktop(), 10, 10, 0.0, 5, std::nullopt, SourceNote::screenLocked}));
    EXPECT_NE(a, (SourceState{std::nullopt, 10, 10, 0.0, 5, std::nullopt}));
    // An empty title isn't the same as no title.
    EXPECT_NE(a, (SourceState{Source::desktop(), 10, 10, 0.0, 5, ""}));

    std::unordered_set<SourceState> states{a, negativeZero};
    EXPECT_EQ(states.size(), 1u);
    // The two entries differ in the codec alone, so it has to take part in equality.
    std::unordered_set<HostStats> stats{{1, 2, 3, 4, 5, VideoCodec::h264}, {1, 2, 3, 4, 5, VideoCodec::hevc}};
    EXPECT_EQ(stats.size(), 2u);
    std::unordered_set<NormalizedRect> rects{{0.0, 0, 1, 1}, {-0.0, 0, 1, 1}};
    EXPECT_EQ(rects.size(), 1u);
    // The standard settings and {true, true, false} are the same value and count once; the
    // default-made entry is the second.
    std::unordered_set<AudioSettings> settings{AudioSettings::standard, {true, true, false}, {}};
    EXPECT_EQ(settings.size(), 2u);
    std::unordered_set<AudioState> audio{{true, true, true}, {}};
    EXPECT_EQ(audio.size(), 2u);
    // The same flags in swapped places are two different values, while the repeated first entry
    // adds nothing.
    std::unordered_set<HostPermissions> permissions{{true, false}, {false, true}, {true, false}};
    EXPECT_EQ(permissions.size(), 2u);
    std::unordered_set<PairingState> pairing{PairingState::busy, PairingState::busy};
    EXPECT_EQ(pairing.size(), 1u);
}
