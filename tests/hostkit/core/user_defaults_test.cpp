/*
 * Checks that UserDefaults keeps typed values under string keys in one JSON file and reads them
 * back through that file. Values set through one instance are read through another, so an instance
 * may not rely on what it loaded when it was built. The tests then damage the file and block its
 * path, to pin down that unusable content is moved to a sibling file and that a write which cannot
 * be done throws std::system_error. Each test works in its own temporary folder.
 */
#include "hostkit/core/user_defaults.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/log/log_capture.h"
#include "support/paths.h"

namespace orvo {
namespace {

std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(UserDefaults, KeepsKeysInOneJsonFileThatEveryInstanceSees) {
    const test::TempDir root("user-defaults");
    const auto dir = root / "data";
    const auto file = dir / "defaults.json";
    // Both instances are built while neither the folder nor the file exists, so construction must
    // cope with a missing path and the first set has to create it.
    UserDefaults a(file), b(file);
    EXPECT_FALSE(a.string("OrvoMutedOutputUID"));
    a.set("OrvoMutedOutputUID", "alsa_output.pci-0000_00_1f.3.analog-stereo");
    // Written through the other instance: the key set through a must survive this write, which it
    // does only if b takes in the file's present content before replacing it.
    b.set("updates.countedDay", std::int64_t{20441});
    EXPECT_EQ(b.string("OrvoMutedOutputUID"), std::optional<std::string>("alsa_output.pci-0000_00_1f.3.analog-stereo"));
    EXPECT_EQ(a.integer("updates.countedDay"), std::optional<std::int64_t>(20441));
    EXPECT_FALSE(a.integer("OrvoMutedOutputUID"));  // another type is absent
    EXPECT_FALSE(a.string("updates.countedDay"));

    const auto json = nlohmann::json::parse(read(file));
    EXPECT_EQ(json, (nlohmann::json{{"OrvoMutedOutputUID", "alsa_output.pci-0000_00_1f.3.analog-stereo"},
                                    {"updates.countedDay", 20441}}));
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask keeps the permission bits alone. 0600 lets only the owner read and write, and 0700
    // below does the same for the folder that the first set made.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    a.remove("OrvoMutedOutputUID");
    EXPECT_FALSE(b.string("OrvoMutedOutputUID"));
    EXPECT_EQ(b.integer("updates.countedDay"), std::optional<std::int64_t>(20441));
    a.remove("OrvoMutedOutputUID");  // absent: nothing changes
}

TEST(UserDefaults, AnUnreadableFileIsSetAsideNotOverwritten) {
    const test::TempDir dir("user-defaults-bad");
    const auto file = dir / "defaults.json";
    // The first body is no JSON at all; the other two parse, but their top level is an array and a
    // string, which cannot hold keys.
    for (const char* body : {"{not json", "[1, 2]", "\"text\""}) {
        SCOPED_TRACE(body);
        // The temporary stream closes at the end of this statement, so the body is on disk before
        // UserDefaults looks at it.
        std::ofstream(file) << body;
        LogCapture log;
        UserDefaults defaults(file);
        EXPECT_FALSE(defaults.string("OrvoMutedOutputUID"));
        EXPECT_FALSE(std::filesystem::exists(file));
        // Files set aside in earlier rounds stay in the folder, so the name alone proves nothing:
        // the content must equal this round's body.
        bool setAside = false;
        for (auto& entry : std::filesystem::directory_iterator(dir))
            if (entry.path().filename().string().starts_with("defaults.json.unreadable-") && read(entry.path()) == body)
                setAside = true;
        EXPECT_TRUE(setAside);
        EXPECT_FALSE(log.lines().empty());
        defaults.set("OrvoMutedOutputUID", "speakers");
        EXPECT_EQ(defaults.string("OrvoMutedOutputUID"), std::optional<std::string>("speakers"));
        // The next round must start from its own body, not from the valid file that set has just
        // written.
        std::filesystem::remove(file);
    }
}

TEST(UserDefaults, AFailedWriteThrowsAndChangesNothing) {
    const test::TempDir dir("user-defaults-ro");
    const auto file = dir / "defaults.json";
    UserDefaults defaults(file);
    defaults.set("OrvoMutedOutputUID", "speakers");
    std::filesystem::create_directory(dir / "blocker");
    UserDefaults blocked(dir / "blocker" / "defaults.json" / "x");
    // A regular file now stands where the blocked path needs a folder, so neither that folder nor
    // the file x in it can be made.
    std::ofstream(dir / "blocker" / "defaults.json") << "{}";
    EXPECT_THROW(blocked.set("OrvoMutedOutputUID", "x"), std::system_error);
    EXPECT_EQ(defaults.string("OrvoMutedOutputUID"), std::optional<std::string>("speakers"));
}

}  // namespace
}  // namespace orvo
