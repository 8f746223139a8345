/*
 * Moves the calling process into new Linux namespaces and cuts its mounts off from the parent's.
 * Each step hands a failure back as an errno value, and 0 means success.
 */
#include "support/private_namespace.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace orvo::test {

namespace {

int writeText(const char* path, const char* text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    ssize_t n = ::write(fd, text, std::strlen(text));
    int e = n < 0 ? errno : 0;
    ::close(fd);
    return e;
}

}  // namespace

int enterPrivateNamespaces(int flags) {
    if (::geteuid() == 0) {
        if (::unshare(flags) != 0) return errno;
    } else {
        // Read before unshare: in the new user namespace both ids show as the overflow id until
        // the maps are written.
        uid_t uid = ::geteuid();
        gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | flags) != 0) return errno;
        char map[64];
        std::snprintf(map, sizeof map, "0 %u 1", static_cast<unsigned>(uid));
        if (int e = writeText("/proc/self/uid_map", map)) return e;
        // The kernel accepts a gid map from an unprivileged process only once setgroups is denied,
        // so this write has to precede gid_map.
        if (int e = writeText("/proc/self/setgroups", "deny")) return e;
        std::snprintf(map, sizeof map, "0 %u 1", static_cast<unsigned>(gid));
        if (int e = writeText("/proc/self/gid_map", map)) return e;
    }
    // Mounts made here must not reach the parent namespace.
    if ((flags & CLONE_NEWNS) && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
    return 0;
}

}  // namespace orvo::test
