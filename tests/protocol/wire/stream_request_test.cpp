/*
 * Checks the records with which a stream is requested: quality, viewport and source. Quality gets
 * the most attention, as it can be clamped to supported values, and the tests keep this apart from
 * reading: JSON brings in any value of the right type, and clamping is a separate call. Source is
 * tested as an object with one known key that names the case. Written forms are compared as parsed
 * JSON, and the end covers equality and hashing.
 */
#include <gtest/gtest.h>

#include <limits>
#include <unordered_set>

#include "protocol/wire/json_test_support.h"
#include "protocol/wire/stream_request.h"

using namespace orvo;

namespace {

constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();

// Varies the frame rate alone; the other values are already in range, so clamping has only the
// rate to change.
Quality withRate(std::int64_t fps) { return Quality{15.0, fps, 1.0, VideoCodec::h264, false}; }

}  // namespace

// The rate goes to the nearest of 30, 60 and 120, and a tie goes to the one listed first. 45 is 15
// away from both 30 and 60 and becomes 30, while 46 becomes 60; 90 is 30 away from both 60 and 120
// and becomes 60.
TEST(Quality, ClampedFrameRateGoesToTheFirstNearest) {
    struct Row {
        std::int64_t fps;
        std::int64_t expected;
    };
    // The extreme values guard the distance calculation: int64Min minus 30 doesn't fit in 64 bits,
    // and an overflow there could choose the wrong rate.
    const Row rows[] = {
        {45, 30},  {46, 60},   {90, 60},       {91, 120},      {0, 30},        {-5, 30},         {1000, 120},
        {30, 30},  {60, 60},   {120, 120},     {int64Min, 30}, {int64Max, 120}, {int64Min + 1, 30},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fps);
        EXPECT_EQ(withRate(row.fps).clamped().framesPerSecond, row.expected);
    }
}

TEST(Quality, ClampedBitRateAndScaleStayInRangeAndNothingElseChanges) {
    struct Row {
        double bitrate, scale;
        double expectedBitrate, expectedScale;
    };
    // Values outside go to the nearer bound, 1.5 to 2 and 100 to 80, while values on a bound stay.
    // A scale of 0.6 also stays, although it isn't one of the listed resolution scales: only the
    // frame rate is moved to a listed value.
    const Row rows[] = {
        {1.5, 0.1, 2.0, 0.25}, {100, 2, 80.0, 1.0}, {12.5, 0.6, 12.5, 0.6},
        {2.0, 0.25, 2.0, 0.25}, {80.0, 1.0, 80.0, 1.0}, {-3, -1, 2.0, 0.25},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bitrate);
        // The codec and the menu bar flag differ from those of the balanced preset, so a clamp
        // that started from that preset would be noticed.
        Quality q{row.bitrate, 60, row.scale, VideoCodec::hevc, true};
        Quality c = q.clamped();
        EXPECT_EQ(c.bitrateMbps, row.expectedBitrate);
        EXPECT_EQ(c.resolutionScale, row.expectedScale);
        EXPECT_EQ(c.codec, VideoCodec::hevc);
        EXPECT_TRUE(c.showsMenuBar);
    }
    // The presets must already lie within the limits, so clamping gives them back unchanged.
    for (const Quality& preset : {Quality::smooth, Quality::balanced, Quality::sharp}) EXPECT_EQ(preset.clamped(), preset);
}

TEST(Quality, PresetsAndLists) {
    EXPECT_EQ(Quality::balanced, (Quality{15.0, 60, 1.0, VideoCodec::h264, false}));
    EXPECT_EQ(Quality::smooth.bitrateMbps, 6.0);
    EXPECT_EQ(Quality::sharp.bitrateMbps, 30.0);
    EXPECT_EQ(Quality::bitrateRange.lowerBound, 2.0);
    EXPECT_EQ(Quality::bitrateRange.upperBound, 80.0);
    // The order matters as well as the values, because a tie between two rates goes to the earlier
    // one.
    EXPECT_EQ(Quality::frameRates, (std::array<std::int64_t, 3>{30, 60, 120}));
    EXPECT_EQ(Quality::resolutionScales, (std::array<double, 3>{1.0, 0.75, 0.5}));
}

TEST(Quality, JsonFormAndFailures) {
    EXPECT_EQ(json::write(Quality::balanced),
              Json::parse(R"({"bitrateMbps":15.0,"framesPerSecond":60,"resolutionScale":1.0,"codec":"h264","showsMenuBar":false})"));
    // A rate far out of range survives writing and reading exactly. Only the later call to
    // clamped() brings it to 30.
    Quality extreme{12.5, int64Min, 0.6, VideoCodec::hevc, true};
    Quality back = json::decode<Quality>(json::encode(extreme));
    EXPECT_EQ(back, extreme);
    EXPECT_EQ(back.clamped().framesPerSecond, 30);

    // The valid part shared by the failing bodies. It lacks the rate and the codec, which each row
    // supplies, so the reason for a failure lies in the row.
    const std::string good = R"("bitrateMbps":15,"resolutionScale":1,"showsMenuBar":false)";
    // 60.0 is refused although its value is whole, because the rate must be written as an integer.
    // 9223372036854775808 is one more than the largest signed 64-bit number. The last row has no
    // rate at all, and there is no default for it.
    const char* failing[] = {
        R"("framesPerSecond":60,"codec":"av1")",
        R"("framesPerSecond":60,"codec":"H264")",
        R"("framesPerSecond":60.5,"codec":"h264")",
        R"("framesPerSecond":60.0,"codec":"h264")",
        R"("framesPerSecond":"60","codec":"h264")",
        R"("framesPerSecond":9223372036854775808,"codec":"h264")",
        R"("codec":"h264")",
    };
    for (const char* rest : failing) {
        SCOPED_TRACE(rest);
        EXPECT_THROW(json::decode<Quality>("{" + good + "," + rest + "}"), JsonDecodeError);
    }
    // The same shared part with a valid rate and codec does read, which shows that it wasn't the
    // cause of the failures above.
    EXPECT_EQ(json::decode<Quality>("{" + good + R"(,"framesPerSecond":60,"codec":"hevc"})").codec, VideoCodec::hevc);
    EXPECT_THROW(json::encode(Quality{std::numeric_limits<double>::quiet_NaN(), 60, 1, VideoCodec::h264, false}),
                 JsonEncodeError);
}

TEST(VideoCodec, RawValuesAreExact) {
    EXPECT_EQ(videoCodecFrom("h264"), VideoCodec::h264);
    EXPECT_EQ(videoCodecFrom("hevc"), VideoCodec::hevc);
    EXPECT_EQ(videoCodecFrom("HEVC"), std::nullopt);
    EXPECT_EQ(videoCodecFrom("av1"), std::nullopt);
    EXPECT_EQ(rawValue(VideoCodec::hevc), "hevc");
    // Adding a codec changes this count, a reminder to extend the name checks above.
    EXPECT_EQ(std::size(allVideoCodecs), 2u);
    EXPECT_EQ(allVideoCodecs[0], VideoCodec::h264);
}

TEST(Viewport, JsonForm) {
    Viewport v{1180, 820, 2};
    EXPECT_EQ(json::write(v), Json::parse(R"({"width":1180,"height":820,"scale":2})"));
    // Reading checks types, not sense: a negative width and a scale of zero are accepted, and the
    // unknown depth is skipped.
    EXPECT_EQ(json::decode<Viewport>(R"({"width":-10.5,"height":0,"scale":0,"depth":1})"), (Viewport{-10.5, 0, 0}));
    EXPECT_THROW(json::decode<Viewport>(R"({"width":1,"height":2})"), JsonDecodeError);
    // A Boolean doesn't pass as a number.
    EXPECT_THROW(json::decode<Viewport>(R"({"width":1,"height":2,"scale":true})"), JsonDecodeError);
}

// Exactly one known key must be present. Unknown keys aren't counted, so "display" next to "zoom"
// reads, whereas "Desktop" alone counts as no key because case matters. The rows marked true must
// fail with the key count error, and the other failing rows with a different one. The value of
// "desktop" must be an object, but what it holds is ignored.
TEST(Source, OneKeyForms) {
    const test::ReadRow<Source> rows[] = {
        {R"({"desktop":{}})", Source::desktop()},
        {R"({"desktop":{"id":3,"x":[]}})", Source::desktop()},
        {R"({"desktop":5})", std::nullopt},
        {R"({"desktop":null})", std::nullopt},
        {R"({"display":{"id":2},"zoom":{}})", Source::display(2)},
        {R"({"display":{"id":4294967295}})", Source::display(4294967295u)},
        {R"({"display":{"id":-1}})", std::nullopt},
        {R"({"display":{}})", std::nullopt},
        {R"({"app":{"bundleID":"com.example.notes"}})", Source::app("com.example.notes")},
        {R"({"app":{"bundleID":"com.example.notes","windowID":null}})", Source::app("com.example.notes")},
        {R"({"app":{"bundleID":"com.example.notes","windowID":7}})", Source::app("com.example.notes", 7)},
        {R"({"app":{"windowID":7}})", std::nullopt},
        {R"({"app":{"bundleID":"a","windowID":4294967296}})", std::nullopt},
        {R"({"app":{"bundleID":"a","windowID":-1}})", std::nullopt},
        {R"({"app":{"bundleID":7}})", std::nullopt},
        {R"({})", std::nullopt, true},
        {R"({"desktop":{},"display":{"id":1}})", std::nullopt, true},
        {R"({"Desktop":{}})", std::nullopt, true},
    };
    for (const auto& row : rows) test::expectRead(row);
}

TEST(Source, WrittenAsOneKeyWithOnlyPresentFields) {
    struct Row {
        Source source;
        const char* json;
    };
    // Without a window the windowID key is left out, not written as null, though the reader
    // accepts null as well. The desktop case still needs its empty object.
    const Row rows[] = {
        {Source::app("com.example.notes", 7), R"({"app":{"bundleID":"com.example.notes","windowID":7}})"},
        {Source::app("com.example.notes"), R"({"app":{"bundleID":"com.example.notes"}})"},
        {Source::desktop(), R"({"desktop":{}})"},
        {Source::display(2), R"({"display":{"id":2}})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.json);
        EXPECT_EQ(json::write(row.source), Json::parse(row.json));
        EXPECT_EQ(json::decode<Source>(json::encode(row.source)), row.source);
    }
}

TEST(StreamRequestRecords, EqualityAndHashing) {
    // A source for one window and a source for the whole app are different values, even with the
    // same bundleID.
    EXPECT_NE(Source::app("a", 7), Source::app("a"));
    EXPECT_NE(Source::app("a", 7), Source::app("b", 7));
    EXPECT_EQ(Source::display(2), Source::display(2));
    EXPECT_NE(Source::display(2), Source::desktop());
    // All four are distinct, and the lookups below must tell the app without a window from the one
    // with window 7.
    std::unordered_set<Source> sources{Source::app("a", 7), Source::app("a"), Source::desktop(), Source::display(2)};
    EXPECT_EQ(sources.size(), 4u);
    EXPECT_TRUE(sources.contains(Source::app("a")));
    EXPECT_FALSE(sources.contains(Source::display(3)));

    // The two zeros are equal as numbers but not in their bits, so the hash has to treat them
    // alike.
    Viewport zero{0.0, 1, 2}, negativeZero{-0.0, 1, 2};
    EXPECT_EQ(zero, negativeZero);
    EXPECT_EQ(std::hash<Viewport>{}(zero), std::hash<Viewport>{}(negativeZero));
    Quality q{15, 60, 0.0, VideoCodec::h264, false}, nq{15, 60, -0.0, VideoCodec::h264, false};
    EXPECT_EQ(q, nq);
    EXPECT_EQ(std::hash<Quality>{}(q), std::hash<Quality>{}(nq));
    EXPECT_NE(Quality::balanced, (Quality{15, 60, 1, VideoCodec::hevc, false}));
    // The balanced preset appears twice, so four entries leave three.
    std::unordered_set<Quality> qualities{Quality::smooth, Quality::balanced, Quality::sharp, Quality::balanced};
    EXPECT_EQ(qualities.size(), 3u);
}
