/*
 * Runs a private dbus-daemon with an avahi-daemon on it as child processes, and turns what
 * avahi-browse prints into records. The constructor only writes the configuration. startBus has to
 * come before startDaemon and browse, because both reach Avahi or its clients through the socket
 * that startBus opens. Both start methods report trouble with fatal gtest assertions, which leave
 * the start method but not the test that called it.
 */
#include "support/avahi_fixture.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace orvo::test {

namespace {

using namespace std::chrono_literals;

// Tells whether a process listens on the socket. The file alone proves nothing: it appears at
// bind, before listen, and can outlast its owner, so only a successful connect counts.
bool socketAccepts(const std::filesystem::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Empty fields are kept, so that the positions browse relies on do not shift: "=;lo;;x" gives "=",
// "lo", "" and "x". An empty line gives one empty field.
std::vector<std::string> splitFields(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    for (char c : line) {
        if (c == ';') {
            fields.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    fields.push_back(field);
    return fields;
}

// The TXT field: quoted strings separated by spaces.
std::vector<std::string> quotedStrings(const std::string& text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while ((i = text.find('"', i)) != std::string::npos) {
        std::size_t end = text.find('"', i + 1);
        // An opening quote without a partner ends the scan, and the text after it is dropped.
        if (end == std::string::npos) break;
        out.push_back(text.substr(i + 1, end - i - 1));
        i = end + 1;
    }
    return out;
}

}  // namespace

std::string unescapeAvahiLabel(const std::string& escaped) {
    std::string out;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept as it is.
        if (escaped[i] != '\\' || i + 1 >= escaped.size()) {
            out += escaped[i];
        } else if (i + 3 < escaped.size() && std::isdigit(static_cast<unsigned char>(escaped[i + 1])) &&
                   std::isdigit(static_cast<unsigned char>(escaped[i + 2])) &&
                   std::isdigit(static_cast<unsigned char>(escaped[i + 3]))) {
            // The three digits are decimal: in "Living\032Room", 032 is 32, a space. Adding 3 here
            // and the loop's own step pass over all four characters.
            out += static_cast<char>(std::stoi(escaped.substr(i + 1, 3)));
            i += 3;
        } else {
            // Any other escaped character stands for itself: "\." gives "." and "\\" gives one
            // backslash.
            out += escaped[++i];
        }
    }
    return out;
}

AvahiFixture::AvahiFixture() {
    // A short folder, so the bus socket's path fits a unix socket address. One per
    // process: libdbus reads the system bus address once, so every fixture of a test
    // program reuses the same path.
    dir_ = "/tmp/orvo-avahi-" + std::to_string(::getpid());
    // Clears what an earlier fixture, or an earlier process with the same pid, left behind. As the
    // path is shared, a second fixture must not be built in this process while the first is still
    // alive.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before a daemon can read it.
    std::ofstream(dir_ / "bus.conf") << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" << (dir_ / "bus").string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
    // Keeps the daemon to IPv4 on the loopback interface, the one that startDaemon brings up
    // inside the new network namespace.
    std::ofstream(dir_ / "avahi-daemon.conf") << "[server]\nhost-name=orvo-test\nuse-ipv4=yes\nuse-ipv6=no\n"
                                                 "allow-interfaces=lo\nenable-dbus=yes\nratelimit-burst=1000\n"
                                                 "[wide-area]\nenable-wide-area=no\n"
                                                 "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
}

AvahiFixture::~AvahiFixture() {
    // The daemon goes before the bus it is connected to, and the folder last, since it holds the
    // bus socket and both logs. The error_code overload keeps a failed removal from throwing out
    // of the destructor.
    daemon_.reset();
    bus_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::string AvahiFixture::busAddress() const { return "unix:path=" + (dir_ / "bus").string(); }

void AvahiFixture::startBus() {
    // The shell is only there to send stderr to a log. exec replaces it, so running() and stop()
    // act on dbus-daemon itself and not on a shell around it.
    bus_ = std::make_unique<SpawnedProcess>(std::vector<std::string>{
        "sh", "-c",
        "exec dbus-daemon --config-file='" + (dir_ / "bus.conf").string() + "' --nofork --nopidfile 2>'" +
            (dir_ / "dbus.log").string() + "'"});
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!socketAccepts(dir_ / "bus")) {
        // Checked in each round before the deadline, so a bad configuration fails at once and not
        // after ten seconds.
        ASSERT_TRUE(bus_->running()) << "dbus-daemon ended at start; see " << (dir_ / "dbus.log");
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "dbus-daemon did not start";
        std::this_thread::sleep_for(10ms);
    }
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", busAddress().c_str(), 1);
}

void AvahiFixture::stopBus() {
    // Does nothing when no bus is running. The environment variable keeps its value, which stays
    // right for a later startBus because the socket path does not change.
    if (bus_) bus_->stop();
    bus_.reset();
}

void AvahiFixture::startDaemon() {
    // Its own loopback (the network namespace) and its own pid file and socket folder
    // (the mount namespace); exec keeps the daemon's pid the one we spawned.
    std::string log = (dir_ / "avahi.log").string();
    // With set -e a failing step ends the shell, which the loop below sees as a process that no
    // longer runs. stderr is redirected first, so complaints from mkdir, ip and mount land in the
    // log too.
    std::string script =
        "set -e; exec 2>>'" + log + "'; mkdir -p /run/avahi-daemon; ip link set lo up; "
        "mount -t tmpfs -o mode=0755 tmpfs /run/avahi-daemon; "
        "exec avahi-daemon --no-drop-root --no-chroot --no-rlimits --no-proc-title -f '" +
        (dir_ / "avahi-daemon.conf").string() + "'";
    SpawnOptions options;
    // A unix socket with a path is found through the file system, so the daemon reaches the bus
    // even from its own network namespace.
    options.environment["DBUS_SYSTEM_BUS_ADDRESS"] = busAddress();
    daemon_ = std::make_unique<SpawnedProcess>(
        std::vector<std::string>{"unshare", "--net", "--mount", "sh", "-c", script}, options);
    auto deadline = std::chrono::steady_clock::now() + 15s;
    for (;;) {
        ASSERT_TRUE(daemon_->running()) << "avahi-daemon ended at start; see " << (dir_ / "avahi.log");
        std::ifstream log(dir_ / "avahi.log");
        std::stringstream text;
        text << log.rdbuf();
        if (text.str().find("Server startup complete") != std::string::npos) return;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "avahi-daemon did not start";
        std::this_thread::sleep_for(20ms);
    }
}

void AvahiFixture::stopDaemon() {
    if (daemon_) daemon_->stop();
    daemon_.reset();
}

std::vector<BrowsedService> AvahiFixture::browse(const std::string& type) const {
    SpawnOptions options;
    options.environment["DBUS_SYSTEM_BUS_ADDRESS"] = busAddress();
    // avahi-browse asks the daemon over the bus, so it can run outside the daemon's namespaces. -r
    // resolves, -p prints fields split by semicolons, and -t makes it exit after the current
    // entries instead of watching on.
    std::string out = runProgram({"avahi-browse", "-rpt", type}, options, 10s).output;
    std::vector<BrowsedService> found;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // Lines that start with "+" only announce a service; the ones with "=" also carry its
        // host, address, port and TXT data.
        if (line.rfind("=;", 0) != 0) continue;
        auto f = splitFields(line);
        if (f.size() < 10) continue;
        BrowsedService s;
        s.name = unescapeAvahiLabel(f[3]);
        s.host = f[6];
        s.address = f[7];
        s.port = static_cast<std::uint16_t>(std::stoi(f[8]));
        std::string txt = f[9];
        // A semicolon inside a TXT value was split as well. "a=1;2" arrives as two pieces and is
        // joined again here before the quotes are read.
        for (std::size_t i = 10; i < f.size(); ++i) txt += ";" + f[i];
        s.txt = quotedStrings(txt);
        found.push_back(std::move(s));
    }
    return found;
}

}  // namespace orvo::test
