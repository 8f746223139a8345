#include "platform/linux/linux_desktop.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

extern char** environ;

namespace orvo::platform {

namespace {

std::optional<xcb_window_t> windowProperty(X11Connection& x11, xcb_window_t window, xcb_atom_t property) {
    auto reply = x11.reply(xcb_get_property_reply,
        xcb_get_property(x11.raw(), 0, window, property, XCB_ATOM_WINDOW, 0, 1));
    if (!reply || reply->type != XCB_ATOM_WINDOW || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4)
        return std::nullopt;
    return *static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
}

std::string findProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    // An empty entry is skipped. With "/a::/b" the entries start at 0, 3 and 4; the one at 3 also
    // ends at 3. After the last one start is 7, past the size of 6, and the loop ends.
    for (std::size_t start = 0; start <= dirs.size();) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

class DescriptorInhibition : public IdleInhibition {
public:
    explicit DescriptorInhibition(int fd) : fd_(fd) {}
    ~DescriptorInhibition() override { ::close(fd_); }

private:
    int fd_;
};

}  // namespace

bool windowManagerRuns(X11Connection& x11) {
    const xcb_atom_t check = x11.atom("_NET_SUPPORTING_WM_CHECK");
    auto child = windowProperty(x11, x11.root(), check);
    // The manager's own window names itself again; a stale property from a manager
    // that has gone does not.
    return child && windowProperty(x11, *child, check) == child;
}

LinuxDesktopAccess::LinuxDesktopAccess(std::shared_ptr<X11Connection> connection, std::string opener)
    : connection_(std::move(connection)), opener_(std::move(opener)) {}

bool LinuxDesktopAccess::canRecordScreen() {
    if (!connection_ || connection_->failed()) return false;
    xcb_connection_t* c = connection_->raw();
    auto image = connection_->reply(xcb_get_image_reply,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, connection_->root(), 0, 0, 1, 1, ~0u));
    return image != nullptr;
}

bool LinuxDesktopAccess::canControlDesktop() {
    if (!connection_ || connection_->failed()) return false;
    return connection_->hasExtension("XTEST") && windowManagerRuns(*connection_);
}

void LinuxDesktopAccess::openAddress(const std::string& address) {
    // The address goes as one argument, never through a shell.
    spawnDetached({opener_, address});
}

std::optional<pid_t> spawnDetached(const std::vector<std::string>& argv) {
    if (argv.empty()) return std::nullopt;
    const std::string program = findProgram(argv[0]);
    if (program.empty()) return std::nullopt;
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    // These point into the strings of args, which must stay unchanged until the spawn returns.
    for (auto& a : args) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::nullopt;
    // Reaped in the background so that no zombie is left behind.
    std::thread([pid] {
        int status;
        // A signal can interrupt the wait, which is then taken up again; any other error ends the
        // thread.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    // The child may already have exited and been reaped, so a pid does not prove that it still
    // runs.
    return pid;
}

LinuxDisplaySleep::LinuxDisplaySleep(std::shared_ptr<Logind> logind, std::shared_ptr<X11Connection> connection)
    : logind_(std::move(logind)), connection_(std::move(connection)) {}

std::unique_ptr<IdleInhibition> LinuxDisplaySleep::inhibitIdle(const std::string& reason) {
    if (!logind_) return nullptr;
    const int fd = logind_->inhibitIdle("Orvo Window Host", reason);
    if (fd < 0) return nullptr;
    return std::make_unique<DescriptorInhibition>(fd);
}

void LinuxDisplaySleep::declareActivity() {
    if (!connection_) return;
    xcb_force_screen_saver(connection_->raw(), XCB_SCREEN_SAVER_RESET);
    // No reply is awaited, so without the flush the request could stay in xcb's buffer.
    xcb_flush(connection_->raw());
}

}  // namespace orvo::platform
