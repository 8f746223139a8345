/*
 * Checks the logger from level names to the journal. Captures show which lines a logger call
 * produces, a pipe shows the text form, and a child process with its own journal socket shows the
 * datagrams. The journal test comes in two halves: the parent prepares the socket and starts the
 * second test by name, and that test logs, reads its own datagrams back and prints them for the
 * parent to compare.
 */
#include "common/log/log.h"

#include <cstdlib>
#include <regex>
#include <thread>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log/log_capture.h"
#include "common/log/log_sinks.h"
#include "support/private_namespace.h"
#include "support/test_child.h"

namespace orvo {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(LogLevels, NamesAndJournalPriorities) {
    struct Row {
        LogLevel level;
        const char* name;
        // Syslog severities, where a lower number is more severe. Notice is 5, so 4 is not used by
        // these levels.
        int priority;
    } rows[] = {
        {LogLevel::error, "error", 3},
        {LogLevel::notice, "notice", 5},
        {LogLevel::info, "info", 6},
        {LogLevel::debug, "debug", 7},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(logLevelName(r.level), r.name);
        EXPECT_EQ(detail::journalPriority(r.level), r.priority);
    }
}

TEST(LogDestination, JournalOnlyWhenStderrIsTheJournalAndItsSocketExists) {
    struct Row {
        const char* journalStream;
        bool stderrKnown;
        bool socket;
        bool journal;
    } rows[] = {
        {"8:1234", true, true, true},    {nullptr, true, true, false},     {"", true, true, false},
        {"8:1235", true, true, false},   {"9:1234", true, true, false},    {"8:1234", true, false, false},
        {"8:1234", false, true, false},  {"8:1234x", true, true, false},   {"garbage", true, true, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.journalStream ? r.journalStream : "(unset)");
        // 8 and 1234 are the device and inode of stderr, so only the exact text 8:1234 can match:
        // 8:1235 differs in the inode, 9:1234 in the device, and 8:1234x has text left over. Even
        // a match needs stderr to be known and the socket to exist.
        EXPECT_EQ(detail::journalWanted(r.journalStream, r.stderrKnown, 8, 1234, r.socket), r.journal);
    }
}

TEST(LogCapture, KeepsExactLinesOfEveryCategoryFromAnyThread) {
    LogCapture capture;
    Logger::host().notice("Session for {} ended", "iPad");
    Logger::protocol().error("Connection ended: {}", "reset");
    // Joined at once, so this line is in the capture before the next is logged and the order
    // compared below is fixed.
    std::thread([] { Logger::updates().info("checked {} feeds", 1); }).join();
    Logger::audio().debug("Ignoring unexpected control message");
    EXPECT_EQ(capture.lines(), (std::vector<LogLine>{
                                   {LogLevel::notice, "host", "Session for iPad ended"},
                                   {LogLevel::error, "protocol", "Connection ended: reset"},
                                   {LogLevel::info, "updates", "checked 1 feeds"},
                                   {LogLevel::debug, "audio", "Ignoring unexpected control message"},
                               }));
    EXPECT_TRUE(capture.contains({LogLevel::error, "protocol", "Connection ended: reset"}));
    // The text and category match a captured line, so the level alone makes this one absent.
    EXPECT_FALSE(capture.contains({LogLevel::notice, "protocol", "Connection ended: reset"}));
}

TEST(LogCapture, SeesOnlyLinesWrittenWhileItLives) {
    Logger::host().notice("before");
    LogCapture outer;
    {
        // Captures nest: the inner one does not take the line away from the outer, which lists it
        // as well.
        LogCapture inner;
        Logger::host().notice("during");
        EXPECT_EQ(inner.lines().size(), 1u);
    }
    Logger::host().notice("after");
    EXPECT_EQ(outer.lines(), (std::vector<LogLine>{{LogLevel::notice, "host", "during"}, {LogLevel::notice, "host", "after"}}));
}

TEST(LineSink, WritesOneLineWithTimeLevelAndCategory) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        // The logger and its sink end with this block, before the write end of the pipe is closed.
        spdlog::logger logger("host", std::make_shared<detail::LineSink>(fds[1]));
        // spdlog has no notice level, so its warn level is the one written as notice.
        logger.warn("Server started on {}", 47420);
        logger.error("Saving {} failed: {}", "trusted-devices.json", "No space left on device");
    }
    ::close(fds[1]);
    std::string text;
    char buf[512];
    // The write end is closed by now, so read returns 0 after the last byte. With it open, this
    // loop would block forever.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    // The line breaks inside the raw string are part of the pattern. The whole text has to match,
    // so a missing newline or an extra line fails the test.
    std::regex expected(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} notice host: Server started on 47420
\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} error host: Saving trusted-devices.json failed: No space left on device
)");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

// Journald's socket is played by a datagram socket at the real path inside a mount
// namespace of the child's own; the child's stderr is declared to be the journal.
constexpr int journalFd = 10;

TEST(JournalSink, LinesReachTheJournalWithPriorityIdentifierAndCategory) {
    test::ChildOptions options;
    // Tells the child which descriptor its end of the journal socket is.
    options.env = {{"ORVO_TEST_JOURNAL_FD", std::to_string(journalFd)}};
    options.beforeExec = [] {
        // Each setup step has its own exit code, 90 to 92, which reaches the parent as the child's
        // result. _exit leaves without running the exit handlers or flushing the buffers copied
        // from the parent.
        if (test::enterPrivateNamespaces(CLONE_NEWNS) != 0) ::_exit(90);
        // An empty /run hides the real one, so the socket path below is free to bind.
        if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) ::_exit(91);
        ::mkdir("/run/systemd", 0755);
        ::mkdir("/run/systemd/journal", 0755);
        // This descriptor closes on exec. The copy that dup2 makes at journalFd does not inherit
        // that flag and stays open for the child test.
        int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, "/run/systemd/journal/socket");
        if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(92);
        ::dup2(sock, journalFd);
    };
    auto result = test::runTestInChild("DISABLED_JournalChild.LogsFourLines", std::move(options));
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    // Each field of a datagram ends in a newline, which the child prints as a bar to keep one
    // datagram on one line.
    EXPECT_THAT(result.out, HasSubstr("JOURNAL MESSAGE=Server started on 47420|PRIORITY=5|SYSLOG_IDENTIFIER=test_common|"
                                      "ORVO_SUBSYSTEM=app.orvowindow|ORVO_CATEGORY=host|\n"));
    EXPECT_THAT(result.out, HasSubstr("JOURNAL MESSAGE=Handshake failed: timed out|PRIORITY=3|SYSLOG_IDENTIFIER=test_common|"
                                      "ORVO_SUBSYSTEM=app.orvowindow|ORVO_CATEGORY=protocol|\n"));
    EXPECT_THAT(result.out, HasSubstr("JOURNAL MESSAGE=Probe took 3 ms|PRIORITY=6|SYSLOG_IDENTIFIER=test_common|"
                                      "ORVO_SUBSYSTEM=app.orvowindow|ORVO_CATEGORY=updates|\n"));
    EXPECT_THAT(result.out, HasSubstr("JOURNAL MESSAGE=Ignoring unexpected control message|PRIORITY=7|SYSLOG_IDENTIFIER="
                                      "test_common|ORVO_SUBSYSTEM=app.orvowindow|ORVO_CATEGORY=audio|\n"));
    // A line sent to the journal must not be repeated on stderr.
    EXPECT_THAT(result.err, Not(HasSubstr("Server started")));
}

// GoogleTest skips names that begin with DISABLED_ in a normal run, so this runs only when asked
// for, as the test above does.
TEST(DISABLED_JournalChild, LogsFourLines) {
    const char* fdText = std::getenv("ORVO_TEST_JOURNAL_FD");
    ASSERT_NE(fdText, nullptr);
    int fd = std::atoi(fdText);
    // What systemd does for a service: name the journal stream that stderr is.
    struct stat st {};
    // The device and inode of stderr make up the value of JOURNAL_STREAM. It is set before the
    // first log call, so that the logger finds it when it picks its destination.
    ASSERT_EQ(::fstat(STDERR_FILENO, &st), 0);
    ::setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);

    Logger::host().notice("Server started on {}", 47420);
    Logger::protocol().error("Handshake failed: {}", "timed out");
    Logger::updates().info("Probe took {} ms", 3);
    Logger::audio().debug("Ignoring unexpected control message");

    // If a datagram is missing, recv fails after 5 seconds and the assertion reports which one,
    // where it would otherwise wait forever.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    for (int i = 0; i < 4; ++i) {
        char buf[4096];
        // One recv takes one whole datagram, so four log lines need four calls. The datagrams have
        // waited in the socket, since this process both sends and reads them.
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0) << "datagram " << i;
        std::string datagram(buf, static_cast<size_t>(n));
        for (auto& c : datagram)
            if (c == '\n') c = '|';
        std::printf("JOURNAL %s\n", datagram.c_str());
    }
    std::fflush(stdout);
}

}  // namespace
}  // namespace orvo
