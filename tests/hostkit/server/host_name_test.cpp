/*
 * Checks how the host's display name is chosen: prettyHostName() parses machine-info text, and
 * hostNameFrom() reads such a file and falls back to the given host name, then to "Mac".
 */
#include <gtest/gtest.h>

#include <fstream>

#include "hostkit/server/host_name.h"
#include "support/paths.h"

namespace orvo {
namespace {

TEST(HostName, PrettyHostNameFromMachineInfo) {
    struct Case {
        const char* text;
        std::optional<std::string> expected;
    };
    // Enclosing quotes and backslash escapes are removed, an empty value counts as no name, and
    // the last assignment wins: old, then new, gives "new".
    const Case cases[] = {
        {"PRETTY_HOSTNAME=\"Lena's Laptop\"\nCHASSIS=laptop\n", "Lena's Laptop"},
        {"PRETTY_HOSTNAME='Büro \"Mitte\"'\n", "Büro \"Mitte\""},
        {"PRETTY_HOSTNAME=plain\n", "plain"},
        {"PRETTY_HOSTNAME=two\\ words\n", "two words"},
        {"# PRETTY_HOSTNAME=commented\nICON_NAME=computer\n", std::nullopt},
        {"PRETTY_HOSTNAME=\n", std::nullopt},
        {"PRETTY_HOSTNAME=\"\"\n", std::nullopt},
        {"  PRETTY_HOSTNAME = \"spaced\"  \n", "spaced"},
        {"PRETTY_HOSTNAME=old\nPRETTY_HOSTNAME=new\n", "new"},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(prettyHostName(c.text), c.expected);
    }
}

TEST(HostName, FallsBackToTheHostNameThenMac) {
    const test::TempDir dir("host-name");
    auto info = dir / "machine-info";
    EXPECT_EQ(hostNameFrom(info, "box"), "box");  // no file
    EXPECT_EQ(hostNameFrom(info, std::nullopt), "Mac");
    EXPECT_EQ(hostNameFrom(info, ""), "Mac");
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // hostNameFrom() reads it.
    std::ofstream(info) << "CHASSIS=desktop\n";
    EXPECT_EQ(hostNameFrom(info, "box"), "box");
    std::ofstream(info) << "PRETTY_HOSTNAME=\"Studio Mac\"\n";
    EXPECT_EQ(hostNameFrom(info, "box"), "Studio Mac");
}

}  // namespace
}  // namespace orvo
