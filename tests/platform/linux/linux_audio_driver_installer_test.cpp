// The virtual-microphone installer on Linux: the version rules, a user-level install and
// removal with safe modes, the bridge started as a user unit or from an autostart entry
// with any path quoted right, and what runner failures come to.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <sys/stat.h>

#include <fstream>

#include <glib.h>

#include "platform/linux/desktop_entry.h"
#include "platform/linux/driver_bundle.h"
#include "platform/linux/linux_audio_driver_installer.h"
#include "platform/linux/spawn_runner.h"
#include "support/paths.h"

namespace orvo {
namespace {

namespace fs = std::filesystem;
using Status = AudioDriverInstaller::Status;
using ::testing::ElementsAre;

// Creates the missing parent folders first, because opening a stream does not. An existing file is
// truncated, which lets a test write a newer bundle over an older one. The temporary stream is
// closed on return, so the content can be read at once.
void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The version node goes in as raw XML, so a case can pass an integer element, or an empty string
// element, as well as a normal version.
std::string infoPlist(const std::string& versionNode) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>app.orvowindow.audio</string>"
           "<key>CFBundleVersion</key>" +
           versionNode + "</dict></plist>\n";
}

// A bundle as the build makes it, with the given version node (none: no Info.plist).
void makeBundle(const fs::path& bundle, const std::optional<std::string>& versionNode) {
    fs::create_directories(bundle / "Contents" / "Linux");
    if (versionNode) writeText(bundle / "Contents" / "Info.plist", infoPlist(*versionNode));
    writeText(LinuxAudioDriverInstaller::bridgeOf(bundle), "#!/bin/sh\nexit 0\n");
    writeText(bundle / "Contents" / "Linux" / "OrvoWindowAudio.so", "not really");
    // Modes are set explicitly, so they do not depend on the umask. They are deliberately wide,
    // 0777 and 0666, which lets the install test see them become 0755 and 0644 in the copy.
    fs::permissions(LinuxAudioDriverInstaller::bridgeOf(bundle), fs::perms(0777));
    fs::permissions(bundle / "Contents" / "Linux" / "OrvoWindowAudio.so", fs::perms(0666));
}

std::string str(const char* s) { return std::string("<string>") + s + "</string>"; }

TEST(DriverVersion, TextsThatAreIntegers) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> version;
    };
    // The whole text must be one integer: a plus sign is accepted, while a leading space, a
    // trailing letter or a lone sign is not. Both ends of the 64-bit range parse, and one past the
    // top gives no version instead of being clamped.
    const Case cases[] = {{"3", 3},      {"+3", 3},   {"-1", -1}, {"3a", std::nullopt}, {"", std::nullopt},
                          {" 3", std::nullopt}, {"+", std::nullopt}, {"9223372036854775807", INT64_MAX},
                          {"9223372036854775808", std::nullopt}, {"-9223372036854775808", INT64_MIN},
                          {"99999999999999999999", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(parseBundleVersion(c.text), c.version) << '"' << c.text << '"';
}

TEST(DriverVersion, StatusFromTheInstalledAndCarriedBundles) {
    struct Case {
        const char* name;
        std::optional<std::string> carried;    // version node; none: no carried bundle
        std::optional<std::string> installed;  // version node; none: nothing installed
        Status status;
    };
    // With a readable carried version, a lower installed one is outdated and an equal or higher
    // one is installed, so 4 over 3 is no downgrade offer. An installed version that cannot be
    // read counts as not installed. With nothing carried, an installed bundle still counts; with
    // neither, or with an unreadable carried one and nothing installed, the result is unavailable.
    const Case cases[] = {
        {"carried 3, none installed", str("3"), std::nullopt, Status::notInstalled},
        {"carried 3, 2 installed", str("3"), str("2"), Status::outdated},
        {"carried 3, 3 installed", str("3"), str("3"), Status::installed},
        {"carried 3, 4 installed", str("3"), str("4"), Status::installed},
        {"carried 3, installed 3a", str("3"), str("3a"), Status::notInstalled},
        {"carried 3, installed empty", str("3"), str(""), Status::notInstalled},
        {"carried 3, installed +3", str("3"), str("+3"), Status::installed},
        {"carried 3, installed -1", str("3"), str("-1"), Status::outdated},
        {"carried 3, installed not a string", str("3"), "<integer>3</integer>", Status::notInstalled},
        {"carried 3, installed overflows", str("3"), str("99999999999999999999"), Status::notInstalled},
        {"nothing carried, one installed", std::nullopt, str("2"), Status::installed},
        {"nothing carried, none installed", std::nullopt, std::nullopt, Status::unavailable},
        {"carried unreadable, none installed", "<integer>3</integer>", std::nullopt, Status::unavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder per case keeps the bundles of one case from changing the status of the
        // next.
        const test::TempDir dir("driver-status");
        LinuxAudioDriverInstaller::Paths paths;
        paths.installed = dir / "data" / LinuxAudioDriverInstaller::bundleName;
        // The carried path stays unset when the case carries nothing, which is how the installer
        // is told that there is no driver to offer.
        if (c.carried) {
            paths.carried = dir / "carried" / LinuxAudioDriverInstaller::bundleName;
            makeBundle(*paths.carried, c.carried);
        }
        if (c.installed) makeBundle(paths.installed, c.installed);
        LinuxAudioDriverInstaller installer(paths, std::make_shared<platform::SpawnRunner>());
        EXPECT_EQ(installer.status(), c.status);
    }
}

// Answers systemctl as told and records every program it was asked to run.
class ScriptedRunner : public platform::ProgramRunner {
public:
    // Commands have the form systemctl --user step, so the step is argv[2]; the size check keeps
    // shorter commands from being read past their end. The environment probe is answered first,
    // from userManager alone, so failStep cannot make it fail. Other steps succeed unless named by
    // failStep.
    platform::ProgramOutcome run(const std::vector<std::string>& argv, std::chrono::milliseconds) override {
        calls.push_back(argv);
        if (argv.size() > 2 && argv[2] == "show-environment")
            return {true, userManager ? 0 : 1, userManager ? "HOME=/root\n" : "Failed to connect to bus: No medium found\n"};
        if (argv.size() > 2 && argv[2] == failStep) return failure;
        return {true, 0, ""};
    }
    // Starts nothing: it records the command and returns the configured pid, where -1 stands for a
    // program that could not start, as with SpawnRunner.
    pid_t startDetached(const std::vector<std::string>& argv) override {
        detached.push_back(argv);
        return detachedPid;
    }

    // Without a user manager the installer falls back to the autostart entry, so this default
    // selects that route.
    bool userManager = false;
    // Empty means that no step fails.
    std::string failStep;
    platform::ProgramOutcome failure{true, 1, "Unit app.orvowindow.audio-bridge.service failed to start.\n"};
    pid_t detachedPid = 4242;
    std::vector<std::vector<std::string>> calls;
    std::vector<std::vector<std::string>> detached;
};

// Gives each test a carried bundle of version 3 and a recording runner, with nothing installed
// yet. The installer's other paths lie in the same oddly named folder, so unit files, autostart
// entries and commands all have to cope with that name.
class DriverInstall : public ::testing::Test {
protected:
    void SetUp() override {
        // Every folder the installer touches has a name that breaks naive quoting.
        dir = tmp / "it's a \"test\" $HOME `x` 100%\nnext";
        paths.carried = dir / "app" / LinuxAudioDriverInstaller::bundleName;
        makeBundle(*paths.carried, str("3"));
        paths.installed = dir / "data" / LinuxAudioDriverInstaller::bundleName;
        paths.userUnits = dir / "config" / "systemd" / "user";
        paths.autostart = dir / "config" / "autostart";
        paths.bridgePidFile = dir / "data" / "audio-bridge.pid";
    }

    // Reads the autostart entry back the way a launcher would and returns the resulting arguments.
    // A missing Exec key or a command that does not split gives an empty list, which then fails
    // the caller's comparison.
    std::vector<std::string> autostartArgv() {
        GKeyFile* file = g_key_file_new();
        GError* error = nullptr;
        auto entry = paths.autostart / LinuxAudioDriverInstaller::autostartName;
        EXPECT_TRUE(g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, &error)) << entry;
        if (error) g_error_free(error);
        // Reading the value as a string undoes the key file's own escapes, such as \n for a
        // newline. This is the outermost layer of quoting, so it comes off before the percent
        // signs and the shell quotes.
        gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
        std::vector<std::string> out;
        gint argc = 0;
        gchar** argv = nullptr;
        // Field codes are expanded before the shell-style split: "%%" is one "%".
        std::string value = exec ? exec : "";
        std::string expanded;
        for (std::size_t i = 0; i < value.size(); ++i) {
            // Skips the first sign of a pair and keeps the second, so "100%%" becomes "100%"; a
            // lone sign is kept as it is.
            if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == '%') ++i;
            expanded += value[i];
        }
        if (g_shell_parse_argv(expanded.c_str(), &argc, &argv, nullptr))
            for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
        // If the split failed, argv is still null, which g_strfreev accepts.
        g_strfreev(argv);
        g_free(exec);
        g_key_file_free(file);
        return out;
    }

    test::TempDir tmp{"driver-install"};
    fs::path dir;
    LinuxAudioDriverInstaller::Paths paths;
    // Shared with the installer, so a test can change the answers and read the recorded commands
    // while the installer holds the runner.
    std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
};

TEST_F(DriverInstall, WithoutAUserManagerCopiesTightensModesAndStartsTheBridgeFromAnAutostartEntry) {
    LinuxAudioDriverInstaller installer(paths, runner);
    EXPECT_EQ(installer.status(), Status::notInstalled);
    // An empty result means success; otherwise install returns the message for the user.
    EXPECT_EQ(installer.install(), std::nullopt);
    EXPECT_EQ(installer.status(), Status::installed);

    auto bridge = LinuxAudioDriverInstaller::bridgeOf(paths.installed);
    struct stat st {};
    ASSERT_EQ(::stat(bridge.c_str(), &st), 0);
    // The mask also keeps the setuid, setgid and sticky bits, so the copy must have none of them.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((paths.installed / "Contents/Linux/OrvoWindowAudio.so").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // The entry must yield the bridge path as a single argument, despite the quotes, spaces and
    // newline in it. An autostart entry takes effect at the next login, so the bridge is also
    // started directly, and the pid from the runner is written to the pid file.
    EXPECT_THAT(autostartArgv(), ElementsAre(bridge.string()));
    EXPECT_THAT(runner->detached, ElementsAre(std::vector<std::string>{bridge.string()}));
    std::ifstream pidFile(paths.bridgePidFile);
    int pid = 0;
    pidFile >> pid;
    EXPECT_EQ(pid, 4242);

    // An update replaces the copy whole and leaves no temporary folder.
    makeBundle(*paths.carried, str("4"));
    // The same installer object now sees 4 carried against 3 installed, so status has to read the
    // bundles again on each call.
    EXPECT_EQ(installer.status(), Status::outdated);
    EXPECT_EQ(installer.install(), std::nullopt);
    EXPECT_EQ(installer.status(), Status::installed);
    std::vector<std::string> left;
    // The pid file lies beside the bundle, so the exact list of two names shows that nothing else
    // was left there. Directory order is unspecified, hence the sort.
    for (auto& e : fs::directory_iterator(paths.installed.parent_path())) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_THAT(left, ElementsAre(LinuxAudioDriverInstaller::bundleName, "audio-bridge.pid"));

    EXPECT_EQ(installer.uninstall(), std::nullopt);
    EXPECT_FALSE(fs::exists(paths.installed));
    EXPECT_FALSE(fs::exists(paths.autostart / LinuxAudioDriverInstaller::autostartName));
    EXPECT_FALSE(fs::exists(paths.bridgePidFile));
    EXPECT_EQ(installer.status(), Status::notInstalled);
}

TEST_F(DriverInstall, WithAUserManagerRunsTheBridgeAsAUserUnit) {
    runner->userManager = true;
    LinuxAudioDriverInstaller installer(paths, runner);
    EXPECT_EQ(installer.install(), std::nullopt);
    std::ifstream unitFile(paths.userUnits / LinuxAudioDriverInstaller::unitName);
    std::string unit((std::istreambuf_iterator<char>(unitFile)), std::istreambuf_iterator<char>());
    EXPECT_THAT(unit, ::testing::HasSubstr("ExecStart=" + platform::systemdExec({LinuxAudioDriverInstaller::bridgeOf(paths.installed).string()}) + "\n"));
    // systemd expands variables and percent specifiers in ExecStart, so a literal dollar or
    // percent sign must be doubled. The newline in the path must appear as a backslash and an n,
    // because a real one would end the line.
    EXPECT_THAT(unit, ::testing::HasSubstr("$$HOME"));
    EXPECT_THAT(unit, ::testing::HasSubstr("100%%\\nnext"));
    // The unit already runs the bridge, so a detached start would give a second copy.
    EXPECT_TRUE(runner->detached.empty());
    // The order matters: the probe picks the route, the reload makes systemd read the new unit
    // file, and enable and restart then act on it. Restart also starts a stopped unit, so one
    // sequence serves first installs and updates.
    std::vector<std::vector<std::string>> expected{
        {"systemctl", "--user", "show-environment"},
        {"systemctl", "--user", "daemon-reload"},
        {"systemctl", "--user", "enable", LinuxAudioDriverInstaller::unitName},
        {"systemctl", "--user", "restart", LinuxAudioDriverInstaller::unitName},
    };
    EXPECT_EQ(runner->calls, expected);

    runner->calls.clear();
    EXPECT_EQ(installer.uninstall(), std::nullopt);
    // Unlike the install check, this allows other commands around it. With --now, disabling also
    // stops the running bridge.
    EXPECT_THAT(runner->calls, ::testing::Contains(std::vector<std::string>{"systemctl", "--user", "disable", "--now",
                                                                            LinuxAudioDriverInstaller::unitName}));
    EXPECT_FALSE(fs::exists(paths.userUnits / LinuxAudioDriverInstaller::unitName));
}

TEST_F(DriverInstall, RunnerFailuresAreTheUsersMessage) {
    struct Case {
        const char* name;
        bool userManager;
        std::string failStep;
        platform::ProgramOutcome failure;
        pid_t detachedPid;
        std::string message;
    };
    // The program's output becomes the message with its final newline removed. With no output, or
    // when the program or the bridge never started, the general failure text is used.
    const Case cases[] = {
        {"a failing restart says why", true, "restart", {true, 1, "Unit failed to start.\n"}, 1, "Unit failed to start."},
        {"a silent failure", true, "enable", {true, 1, ""}, 1, "安装失败。"},
        {"a runner that could not start", true, "daemon-reload", {false, -1, ""}, 1, "安装失败。"},
        {"a bridge that could not start", false, "", {}, -1, "安装失败。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A failed attempt may leave a copy behind, so it is cleared before the next case. The
        // runner is shared between cases too, which is why all four of its settings are assigned
        // each time.
        fs::remove_all(paths.installed);
        runner->userManager = c.userManager;
        runner->failStep = c.failStep;
        runner->failure = c.failure;
        runner->detachedPid = c.detachedPid;
        LinuxAudioDriverInstaller installer(paths, runner);
        EXPECT_EQ(installer.install(), c.message);
    }
}

TEST(DriverInstallWithoutDriver, SaysThisBuildCarriesNone) {
    const test::TempDir dir("driver-none");
    // The carried path is left unset, so install must return its message before running a command
    // or creating the installed bundle.
    LinuxAudioDriverInstaller::Paths paths;
    paths.installed = dir / LinuxAudioDriverInstaller::bundleName;
    auto runner = std::make_shared<ScriptedRunner>();
    LinuxAudioDriverInstaller installer(paths, runner);
    EXPECT_EQ(installer.install(), "这个版本的 Orvo Window Host 里没有附带虚拟麦克风。");
    EXPECT_TRUE(runner->calls.empty());
    EXPECT_FALSE(fs::exists(paths.installed));
}

TEST(SpawnRunner, RunsArgumentVectorsAndTellsWhatHappened) {
    platform::SpawnRunner runner;
    // With sh -c, the argument after the script becomes $0. It comes back unchanged, with its
    // semicolon and $(x), so no extra shell has interpreted it. The output holds standard output
    // and standard error together, in the order written.
    auto echoed = runner.run({"sh", "-c", "echo \"$0\"; echo oops >&2; exit 3", "a b;$(x)"});
    EXPECT_TRUE(echoed.started);
    EXPECT_EQ(echoed.exitCode, 3);
    EXPECT_EQ(echoed.output, "a b;$(x)\noops\n");
    EXPECT_FALSE(runner.run({"/nonexistent/program"}).started);
    // The limit of 100 ms ends the ten-second sleep. The result follows the shell's convention of
    // 128 plus the signal number, here 128 + 9 = 137 for SIGKILL.
    auto slow = runner.run({"sleep", "10"}, std::chrono::milliseconds(100));
    EXPECT_EQ(slow.exitCode, 128 + 9);
    EXPECT_GT(runner.startDetached({"true"}), 0);
    // A program that cannot be executed must be reported to the caller as -1, not as the pid of a
    // child that failed later.
    EXPECT_EQ(runner.startDetached({"/nonexistent/program"}), -1);
}

TEST(DesktopEntryExec, EveryPathComesBackAsOneArgument) {
    const std::string paths[] = {"/opt/plain/bridge", "/a b/c", "/it's/\"q\"", "/$HOME/`id`/x", "/100%/x", "/back\\slash",
                                 "/new\nline"};
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        // The entry is built as text and then taken apart in reverse: key file escapes, doubled
        // percent signs, shell quoting. An unescaped newline in a path would already split the
        // Exec line here.
        std::string text = "[Desktop Entry]\nExec=" + platform::desktopEntryExec({path, "--flag"}) + "\n";
        GKeyFile* file = g_key_file_new();
        ASSERT_TRUE(g_key_file_load_from_data(file, text.c_str(), text.size(), G_KEY_FILE_NONE, nullptr));
        gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
        std::string value = exec;
        std::string expanded;
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == '%') ++i;
            expanded += value[i];
        }
        gint argc = 0;
        gchar** argv = nullptr;
        ASSERT_TRUE(g_shell_parse_argv(expanded.c_str(), &argc, &argv, nullptr));
        // Counting catches lost quoting: "/a b/c" without quotes would give three arguments, "/a",
        // "b/c" and "--flag". Stopping here also keeps the reads of argv below within its bounds.
        ASSERT_EQ(argc, 2);
        EXPECT_EQ(argv[0], path);
        EXPECT_STREQ(argv[1], "--flag");
        g_strfreev(argv);
        g_free(exec);
        g_key_file_free(file);
    }
}

}  // namespace
}  // namespace orvo
