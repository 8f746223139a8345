/*
 * Starts a dbus-daemon, points DBUS_SESSION_BUS_ADDRESS of the calling process at it, and then
 * forks a gnome-keyring-daemon that inherits the address. The constructor polls the bus until
 * org.freedesktop.secrets has an owner. stop() ends both processes and restores the variable; the
 * destructor and the failure paths of that poll share it. A pid of -1 marks a process that stop()
 * must leave alone.
 */
#include "support/secret_service_daemon.h"

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/paths.h"

namespace orvo::test {

namespace {

// Runs argv with stdout on a pipe and returns what it printed once it exits.
std::string runForOutput(const std::vector<std::string>& argv) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[512];
    // End of input comes only when every copy of the write end is closed, so the parent has to
    // close its own before this loop or it would wait forever.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A failed exec ends the child with 127, so a program that is not installed is reported here
    // too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
    return text;
}

// Asks the bus itself, over a connection opened for this one call. NameHasOwner only looks and
// starts no service. A failed connection or call counts as not there yet, so the caller can keep
// polling.
bool secretServiceOnBus(const std::string& address) {
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) {
        g_error_free(error);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", "org.freedesktop.secrets"),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
    bool owned = false;
    if (reply) {
        // GLib writes a gboolean, which is an int, through this pointer; a C++ bool would be too
        // small to take it.
        gboolean has = FALSE;
        g_variant_get(reply, "(b)", &has);
        owned = has;
        g_variant_unref(reply);
    } else {
        g_error_free(error);
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return owned;
}

}  // namespace

SecretServiceDaemon::SecretServiceDaemon(SecretServiceTimings timings) : dir_("secret-service") {
    std::filesystem::create_directories(dir_ / "run");
    std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
    const auto config = dir_ / "bus.conf";
    // The temporary stream closes at the end of the statement, so the file is complete before
    // dbus-daemon reads it.
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:path=" << (dir_ / "bus").string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";

    // With --fork the started process exits while the bus lives on, so runForOutput() can return,
    // and the pid to stop later has to come from the output.
    const std::string printed = runForOutput(
        {"dbus-daemon", "--config-file=" + config.string(), "--fork", "--print-address=1", "--print-pid=1"});
    const auto newline = printed.find('\n');
    if (newline == std::string::npos) throw std::runtime_error("dbus-daemon printed no address");
    address_ = printed.substr(0, newline);
    // For the output "A\n4321\n", address_ becomes "A" and stol reads 4321, stopping at the last
    // newline.
    busPid_ = static_cast<pid_t>(std::stol(printed.substr(newline + 1)));

    // Saved before it is overwritten so that stop() can put it back. If the variable was not set,
    // previousAddress_ stays empty and stop() unsets it again.
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) previousAddress_ = old;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);

    int in[2];
    if (::pipe(in) != 0) throw std::runtime_error("pipe failed");
    const std::string home = dir_.string(), data = (dir_ / "data").string(), run = (dir_ / "run").string(),
                      log = (dir_ / "keyring.log").string();
    // The fork comes after the setenv above, so the keyring finds the private bus. HOME and the
    // XDG folders are changed in the child only, and the test process keeps its own.
    keyringPid_ = ::fork();
    if (keyringPid_ < 0) throw std::runtime_error("fork failed");
    if (keyringPid_ == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::close(in[0]);
        ::close(in[1]);
        if (FILE* f = std::fopen(log.c_str(), "w")) {
            ::dup2(fileno(f), STDOUT_FILENO);
            ::dup2(fileno(f), STDERR_FILENO);
        }
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", data.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
        ::execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--unlock",
                 "--components=secrets", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    // The login collection's password, read until end of input.
    (void)!::write(in[1], "test", 4);
    ::close(in[1]);

    const auto deadline = std::chrono::steady_clock::now() + timings.startLimit;
    while (!secretServiceOnBus(address_)) {
        int status = 0;
        if (::waitpid(keyringPid_, &status, WNOHANG) == keyringPid_) {
            // waitpid has reaped the child, so its pid may be reused; clearing it keeps stop()
            // from signalling some other process.
            keyringPid_ = -1;
            stop();
            throw std::runtime_error("gnome-keyring-daemon exited; see " + log);
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // The destructor does not run for an object whose constructor throws, so the cleanup
            // has to happen here.
            stop();
            throw std::runtime_error("no Secret Service on the private bus; see " + log);
        }
        std::this_thread::sleep_for(timings.pollInterval);
    }
}

SecretServiceDaemon::~SecretServiceDaemon() { stop(); }

// The keyring goes first, while its bus is still there. It is a direct child and can be waited for
// with waitpid, which the bus is not.
void SecretServiceDaemon::stop() {
    if (keyringPid_ > 0) {
        ::kill(keyringPid_, SIGTERM);
        ::waitpid(keyringPid_, nullptr, 0);
        keyringPid_ = -1;
    }
    if (busPid_ > 0) {
        ::kill(busPid_, SIGTERM);
        // The bus forked away from us: wait until it has gone before its folder goes.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Signal 0 delivers nothing and only tells whether the pid still exists; after 10 seconds
        // the wait gives up.
        while (::kill(busPid_, 0) == 0 && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        busPid_ = -1;
    }
    if (previousAddress_)
        ::setenv("DBUS_SESSION_BUS_ADDRESS", previousAddress_->c_str(), 1);
    else
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace orvo::test
