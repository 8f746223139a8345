/*
 * Starts the window program as a child process and talks to it in lines of text: a command goes
 * down a named pipe, and the answer comes back on the child's report descriptor. Opening, closing,
 * replacing and titling all go through ask(), which sends one line and blocks for one answer, so
 * the two stay paired. The pipe must exist before the child starts, because the child is given its
 * path.
 */
#include "support/test_windows.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "support/paths.h"

namespace orvo::test {

namespace {

constexpr int kReportFd = 3;
constexpr auto kAnswerLimit = std::chrono::seconds(20);

}  // namespace

TestWindows::TestWindows(const XvfbServer& xvfb) {
    fifo_ = freshTempDir("test-windows") / "commands";
    if (::mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("cannot make the command pipe");
    // Read-write, so that opening does not wait for the program.
    commands_ = ::open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
    if (commands_ < 0) throw std::runtime_error("cannot open the command pipe");
    SpawnOptions options = xvfb.clientOptions();
    options.reportDescriptor = kReportFd;
    process_ = std::make_unique<SpawnedProcess>(
        std::vector<std::string>{(binaryDir() / "tests" / "orvo-test-window").string(), fifo_.string()},
        std::move(options));
}

TestWindows::~TestWindows() {
    process_->stop();
    ::close(commands_);
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::error_code ignored;
    std::filesystem::remove_all(fifo_.parent_path(), ignored);
}

std::string TestWindows::ask(const std::string& command, const std::string& answerPrefix) {
    const std::string line = command + "\n";
    if (::write(commands_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        throw std::runtime_error("cannot send " + command);
    auto answer = process_->readReportLine(kAnswerLimit);
    if (!answer) throw std::runtime_error("no answer to " + command);
    // The prefix has to stand at the very start. For open("main") an answer "opened main 42"
    // passes and leaves "42", which the caller turns into the window id.
    if (answer->rfind(answerPrefix, 0) != 0) throw std::runtime_error("'" + command + "' answered '" + *answer + "'");
    return answer->substr(answerPrefix.size());
}

std::uint32_t TestWindows::open(const std::string& name, const std::string& options) {
    return static_cast<std::uint32_t>(std::stoul(ask("open " + name + " " + options, "opened " + name + " ")));
}

void TestWindows::close(const std::string& name) { ask("close " + name, "closed " + name); }

// The program answers with "opened" here too, followed by the new window's id.
std::uint32_t TestWindows::replace(const std::string& name) {
    return static_cast<std::uint32_t>(std::stoul(ask("replace " + name, "opened " + name + " ")));
}

void TestWindows::setTitle(const std::string& name, const std::string& title) {
    ask("title " + name + " " + title, "titled " + name);
}

}  // namespace orvo::test
