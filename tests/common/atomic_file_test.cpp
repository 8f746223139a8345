/*
 * Checks on real folders that writeFileAtomically puts a whole private file in place or fails
 * without a trace, and that setAsideUnreadable renames a file without losing an earlier one. Each
 * test works in its own temporary folder and reads the result back through small helpers for
 * content, mode and directory listing. Listings are compared in full, so a leftover temporary file
 * fails a test whatever its name.
 */
#include "common/atomic_file.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/paths.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky. If
// stat fails, the zeroed struct gives 0, which matches none of the expected modes.
unsigned modeOf(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared
    // with a list.
    std::sort(names.begin(), names.end());
    return names;
}

class AtomicFile : public ::testing::Test {
protected:
    test::TempDir dir{"atomic-file"};
};

TEST_F(AtomicFile, CreatesPrivateFoldersAndAPrivateFileWithNothingElseLeft) {
    ::chmod(dir.path().c_str(), 0755);
    auto file = dir / "a" / "b" / "list.json";
    writeFileAtomically(file, std::string_view("[]"));
    EXPECT_EQ(readAll(file), "[]");
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(dir / "a"), 0700u);
    EXPECT_EQ(modeOf(dir / "a" / "b"), 0700u);
    EXPECT_EQ(modeOf(dir), 0755u);  // an existing folder keeps its mode
    EXPECT_EQ(namesIn(dir / "a" / "b"), std::vector<std::string>{"list.json"});
}

TEST_F(AtomicFile, ReplacesTheOldFileWhole) {
    auto file = dir / "identity.key";
    writeFileAtomically(file, std::string(1000, 'a'));
    struct stat before {};
    ::stat(file.c_str(), &before);
    // 0x5a is the letter Z. The new content is 32 bytes against 1000 before, so any rest of the
    // old file would show in the comparison.
    Bytes key(32, 0x5a);
    writeFileAtomically(file, ByteView(key));
    struct stat after {};
    ::stat(file.c_str(), &after);
    EXPECT_EQ(readAll(file), std::string(32, 'Z'));
    EXPECT_NE(before.st_ino, after.st_ino);  // a new file took the name; the old one was never rewritten
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{"identity.key"});
}

TEST_F(AtomicFile, FailuresNameThePathAndLeaveNoTemporaryFile) {
    std::ofstream(dir / "plain") << "x";
    fs::create_directory(dir / "folder");
    // In the first two rows a plain file stands where a folder is needed, even two levels up; in
    // the third the target name is itself a folder. The message has to contain the path that is in
    // the way.
    struct Row {
        fs::path target;
        int error;
        std::string mentions;
    } rows[] = {
        {dir / "plain" / "list.json", ENOTDIR, (dir / "plain").string()},
        {dir / "plain" / "deeper" / "list.json", ENOTDIR, (dir / "plain").string()},
        {dir / "folder", EISDIR, (dir / "folder").string()},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.target.string());
        try {
            writeFileAtomically(r.target, std::string_view("[]"));
            ADD_FAILURE() << "no error";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), r.error);
            EXPECT_THAT(e.what(), HasSubstr(r.mentions));
        }
        // Checked after every row: a failed write adds nothing beside the target and leaves the
        // existing entries in place.
        EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"folder", "plain"}));
        EXPECT_TRUE(fs::is_empty(dir / "folder"));
    }
}

TEST_F(AtomicFile, UnreadableFileIsSetAsideUnderAUtcStampWithoutReplacingAnother) {
    auto file = dir / "trusted-devices.json";
    // 2025-01-02 03:04:05 UTC
    auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1735787045));
    std::ofstream(file) << "first";
    auto first = setAsideUnreadable(file, when);
    std::ofstream(file) << "second";
    // The same time gives the same stamp, so the second file gets the suffix -2 and the first
    // keeps its content.
    auto second = setAsideUnreadable(file, when);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, dir / "trusted-devices.json.unreadable-20250102T030405Z");
    EXPECT_EQ(*second, dir / "trusted-devices.json.unreadable-20250102T030405Z-2");
    EXPECT_EQ(readAll(*first), "first");
    EXPECT_EQ(readAll(*second), "second");
    EXPECT_FALSE(fs::exists(file));
    // With no file to set aside the result is empty, not an exception.
    EXPECT_FALSE(setAsideUnreadable(dir / "missing.json", when));
}

}  // namespace
}  // namespace orvo
