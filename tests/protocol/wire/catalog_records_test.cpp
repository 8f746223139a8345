/*
 * Checks the JSON form of the display, window and app records, and how they compare and hash.
 * Golden values fix the key names, and damaged bodies show that one bad or missing field rejects
 * the whole record, even deep in a list. The last test separates equality, which looks at the
 * contents and their order, from id(), which gives just the key.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "protocol/wire/catalog_records.h"
#include "protocol/wire/json_test_support.h"

using namespace orvo;
using orvo::test::expectGolden;

TEST(CatalogRecords, GoldenJson) {
    expectGolden(DisplayInfo{69733378, "Built-in Retina Display", 1512.5, 982, 2, true},
                 R"({"id":69733378,"name":"Built-in Retina Display","width":1512.5,"height":982,"scale":2,"isMain":true})");
    expectGolden(WindowInfo{4242, ""}, R"({"id":4242,"title":""})");
    expectGolden(AppInfo{"com.example.notes", "Notes", true, {{11, "Inbox"}, {12, "Draft"}}},
                 R"({"bundleID":"com.example.notes","name":"Notes","isActive":true,
                     "windows":[{"id":11,"title":"Inbox"},{"id":12,"title":"Draft"}]})");
    expectGolden(AppInfo{"com.example.empty", "Empty", false, {}},
                 R"({"bundleID":"com.example.empty","name":"Empty","isActive":false,"windows":[]})");
    expectGolden(InstalledApp{"com.example.notes", "Notes"}, R"({"bundleID":"com.example.notes","name":"Notes"})");
    expectGolden(std::vector<DisplayInfo>{}, "[]");
}

TEST(CatalogRecords, ReadingFailsAsAWhole) {
    // These fields are all valid, so a failure below comes from the id joined on at the end.
    const char* display = R"("name":"D","width":1,"height":1,"scale":1,"isMain":false)";
    // An id is a whole number that fits 32 unsigned bits: 4294967296 fails here, while 4294967295
    // reads below.
    for (const char* id : {"-1", "1.5", "4294967296", "\"1\"", "null"}) {
        SCOPED_TRACE(id);
        EXPECT_THROW(json::decode<DisplayInfo>(std::string("{") + display + ",\"id\":" + id + "}"), JsonDecodeError);
    }
    EXPECT_EQ(json::decode<DisplayInfo>(std::string("{") + display + ",\"id\":4294967295}").id, 4294967295u);
    // An app with no windows must still carry an empty list; leaving the key out is an error.
    EXPECT_THROW(json::decode<AppInfo>(R"({"bundleID":"a","name":"A","isActive":true})"), JsonDecodeError);
    EXPECT_THROW(json::decode<AppInfo>(R"({"bundleID":"a","name":"A","isActive":1,"windows":[]})"), JsonDecodeError);
    auto e = test::thrown<JsonDecodeError>(
        [] { json::decode<AppInfo>(R"({"bundleID":"a","name":"A","isActive":true,"windows":[{"id":1,"title":"x"},{"id":2}]})"); });
    // The path counts from zero, so the second window, the one without a title, is windows[1].
    EXPECT_EQ(e.value().path(), "windows[1].title");
    EXPECT_THROW(json::decode<WindowInfo>(R"({"id":1,"title":null})"), JsonDecodeError);
    EXPECT_THROW(json::decode<InstalledApp>(R"({"bundleID":"a"})"), JsonDecodeError);
}

TEST(CatalogRecords, EqualityIsOrderSensitiveAndIdentityIsTheKey) {
    AppInfo one{"com.example.notes", "Notes", true, {{1, "a"}, {2, "b"}}};
    AppInfo reordered{"com.example.notes", "Notes", true, {{2, "b"}, {1, "a"}}};
    EXPECT_NE(one, reordered);
    EXPECT_EQ(one.id(), reordered.id());
    EXPECT_EQ(InstalledApp({"com.example.notes", "Notes"}).id(), "com.example.notes");

    DisplayInfo a{1, "A", 1920, 1080, 1, true}, b{2, "B", 1280, 1024, 1, false};
    EXPECT_NE((std::vector{a, b}), (std::vector{b, a}));
    EXPECT_EQ((std::vector{a, b}), (std::vector{a, b}));
    // The two zeros compare equal, so their hashes must match too, or a hash container could keep
    // both.
    DisplayInfo negativeZero{1, "A", -0.0, 1080, 1, true}, zero{1, "A", 0.0, 1080, 1, true};
    EXPECT_EQ(negativeZero, zero);
    EXPECT_EQ(std::hash<DisplayInfo>{}(negativeZero), std::hash<DisplayInfo>{}(zero));

    // Sets go by the whole value and not by id(): one and reordered share an id yet both stay, and
    // the repeat of one is dropped.
    std::unordered_set<AppInfo> apps{one, reordered, one};
    EXPECT_EQ(apps.size(), 2u);
    std::unordered_set<WindowInfo> windows{{1, "a"}, {1, "b"}, {1, "a"}};
    EXPECT_EQ(windows.size(), 2u);
    std::unordered_set<InstalledApp> installed{{"a", "A"}, {"a", "A"}};
    EXPECT_EQ(installed.size(), 1u);
}
