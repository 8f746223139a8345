/*
 * Checks how the host's data folder is chosen from three environment variables, and that asking
 * for a path creates nothing on disk. Each case changes the process-wide environment through a
 * scope guard, queries the paths, and has the old values put back when the guard goes out of
 * scope.
 */
#include "hostkit/core/host_paths.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvo {
namespace {

// Sets or removes environment variables for one scope.
class ScopedEnv {
public:
    void set(const char* name, std::optional<std::string> value) {
        const char* old = std::getenv(name);
        // The old value is copied before the change, because setenv and unsetenv may invalidate
        // the pointer that getenv returned.
        saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        apply(name, value);
    }
    ~ScopedEnv() {
        // Undoing backwards matters when one name is set twice: with 0 replaced by 1 and then 2,
        // the saved values are 0 and 1, and the last one restored must be 0.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first.c_str(), it->second);
    }

private:
    static void apply(const char* name, const std::optional<std::string>& value) {
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(HostPaths, DataFolderFollowsTheEnvironmentAtEveryCall) {
    auto cwd = std::filesystem::current_path();
    // An empty variable counts as unset, and a relative XDG_DATA_HOME is passed over for HOME. A
    // relative ORVO_HOST_DATA is kept and resolved against the working directory, with "~" taken
    // literally.
    struct Row {
        std::optional<std::string> hostData, xdg, home;
        std::filesystem::path expected;
    } rows[] = {
        {"/tmp/h", "/x", "/home/u", "/tmp/h"},
        {"", "/x/data", "/home/u", "/x/data/Orvo Window Host"},
        {std::nullopt, "/x/data", "/home/u", "/x/data/Orvo Window Host"},
        {std::nullopt, std::nullopt, "/home/u", "/home/u/.local/share/Orvo Window Host"},
        {std::nullopt, "", "/home/u", "/home/u/.local/share/Orvo Window Host"},
        {std::nullopt, "relative/data", "/home/u", "/home/u/.local/share/Orvo Window Host"},
        {"rel/h", std::nullopt, "/home/u", cwd / "rel/h"},
        {"~/h", std::nullopt, "/home/u", cwd / "~/h"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.expected.string());
        ScopedEnv env;
        env.set("ORVO_HOST_DATA", r.hostData);
        env.set("XDG_DATA_HOME", r.xdg);
        env.set("HOME", r.home);
        EXPECT_EQ(HostPaths::supportDirectory(), r.expected);
        EXPECT_EQ(HostPaths::identity(), r.expected / "identity.key");
        EXPECT_EQ(HostPaths::trustedDevices(), r.expected / "trusted-devices.json");
        EXPECT_EQ(HostPaths::blockedDevices(), r.expected / "blocked-devices.json");
    }
}

TEST(HostPaths, CreatesNothing) {
    // The process id keeps parallel runs apart. The extra "data" level lets the last check show
    // that not even the parent folder was made.
    auto dir = std::filesystem::temp_directory_path() / ("orvo-paths-" + std::to_string(::getpid())) / "data";
    ScopedEnv env;
    env.set("ORVO_HOST_DATA", dir.string());
    EXPECT_EQ(HostPaths::supportDirectory(), dir);
    EXPECT_EQ(HostPaths::trustedDevices(), dir / "trusted-devices.json");
    EXPECT_FALSE(std::filesystem::exists(dir.parent_path()));
}

}  // namespace
}  // namespace orvo
