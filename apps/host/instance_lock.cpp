/*
 * Keeps a second copy of the program out of a data folder with a kernel lock on an open file.
 * heldFd links the two functions: lockDataFolder fills it, and releaseDataFolder closes it, which
 * drops the lock. The file itself stays behind, as the lock and not the file marks a running
 * holder.
 */
#include "instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/atomic_file.h"

namespace orvo {
namespace {

// -1 while nothing is held. The descriptor must stay open, because closing it releases the lock.
int heldFd = -1;

std::optional<pid_t> readHolder(int fd) {
    char text[32] = {};
    ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return std::nullopt;
    pid_t pid = 0;
    // Parsing stops at the first character that is no digit, so "1234\n" gives 1234.
    auto [end, ec] = std::from_chars(text, text + n, pid);
    if (ec != std::errc() || pid <= 0) return std::nullopt;
    return pid;
}

}  // namespace

InstanceLockResult lockDataFolder(const std::filesystem::path& folder) {
    InstanceLockResult result;
    if (heldFd >= 0) {
        result.taken = true;
        return result;
    }
    try {
        createPrivateDirectories(folder);
    } catch (const std::exception& e) {
        result.error = e.what();
        return result;
    }
    const auto path = folder / "host.lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        result.error = path.string() + ": " + std::strerror(errno);
        return result;
    }
    int rc;
    do rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Someone else holds the lock: error stays empty, and the id is looked for up to 50 times,
        // 10 ms apart, about half a second in all.
        if (errno == EWOULDBLOCK) {
            // The holder writes its id right after taking the lock; give it a moment.
            for (int i = 0; i < 50 && !(result.holder = readHolder(fd)); ++i) ::usleep(10000);
        } else {
            result.error = path.string() + ": " + std::strerror(errno);
        }
        ::close(fd);
        return result;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Without the id the lock still holds; a second start then cannot name us.
    if (::ftruncate(fd, 0) == 0) {
        ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
        (void)written;
    }
    heldFd = fd;
    result.taken = true;
    return result;
}

void releaseDataFolder() {
    if (heldFd < 0) return;
    ::close(heldFd);
    heldFd = -1;
}

}  // namespace orvo
