/*
 * Replaces, reads and sets aside whole files through POSIX calls. A write prepares the folder,
 * fills and syncs a temporary file, renames it over the target, then syncs the folder; that order
 * keeps a crash from exposing half-written contents. Write errors are thrown, while setting aside
 * reports failure through an empty result and errno.
 */
#include "common/atomic_file.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "common/posix_io.h"

namespace orvo {

namespace {

[[noreturn]] void fail(int error, std::string_view step, const std::filesystem::path& path) {
    throw std::system_error(error, std::generic_category(), fmt::format("{} {}", step, path.string()));
}

// A bare name such as "list.json" has an empty parent, which open() would reject, so it becomes
// ".".
std::filesystem::path folderOf(const std::filesystem::path& path) {
    auto dir = path.parent_path();
    return dir.empty() ? std::filesystem::path(".") : dir;
}

// Returns 0 or the errno value, saved before close() can change it, so the caller decides whether
// failure matters.
int syncFolder(const std::filesystem::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int result = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return result;
}

}  // namespace

void createPrivateDirectories(const std::filesystem::path& dir) {
    std::filesystem::path sofar;
    for (const auto& part : dir) {
        sofar /= part;
        // For "/a/b" this tries "/", "/a" and "/a/b"; EEXIST is settled by stat(), which follows
        // links, so a link to a folder passes.
        if (::mkdir(sofar.c_str(), 0700) == 0) continue;
        if (errno != EEXIST) fail(errno, "cannot create the folder", sofar);
        struct stat st {};
        if (::stat(sofar.c_str(), &st) != 0) fail(errno, "cannot create the folder", sofar);
        if (!S_ISDIR(st.st_mode)) fail(ENOTDIR, "cannot create the folder", sofar);
    }
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view contents) {
    auto dir = folderOf(path);
    createPrivateDirectories(dir);

    // rename() cannot cross file systems, so the temporary file sits beside the target; mkostemp()
    // fills in the X's in place, leaving temp with the real name for unlinking.
    std::string temp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // 0600
    if (fd < 0) fail(errno, "cannot create a temporary file in", dir);
    auto discard = [&](int error, std::string_view step) {
        ::close(fd);
        ::unlink(temp.c_str());
        fail(error, step, temp);
    };
    if (int e = detail::writeAll(fd, contents)) discard(e, "cannot write");
    if (::fsync(fd) != 0) discard(errno, "cannot sync");
    // The descriptor is gone even when close() fails, so this path must not use discard, which
    // would close it again.
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(temp.c_str());
        fail(e, "cannot write", temp);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(temp.c_str());
        fail(e, "cannot replace", path);
    }
    // A throw here comes after the rename, so path already has the new contents.
    if (int e = syncFolder(dir)) fail(e, "cannot sync the folder", dir);
}

void writeFileAtomically(const std::filesystem::path& path, ByteView contents) {
    writeFileAtomically(path, std::string_view(reinterpret_cast<const char*>(contents.data()), contents.size()));
}

std::optional<std::string> readFileIfPresent(const std::filesystem::path& path) {
    std::error_code missing;
    if (!std::filesystem::exists(path, missing)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // A failed open shows up here; an empty file sets the fail bit on text only and gives an empty
    // string.
    if (!in) throw std::runtime_error("cannot be read");
    return std::move(text).str();
}

std::optional<std::filesystem::path> setAsideUnreadable(const std::filesystem::path& path,
                                                       std::chrono::system_clock::time_point now) {
    auto stamp = fmt::format("{:%Y%m%dT%H%M%SZ}", fmt::gmtime(std::chrono::system_clock::to_time_t(now)));
    auto base = path.string() + ".unreadable-" + stamp;
    for (int n = 1; n < 1000; ++n) {
        std::filesystem::path target = n == 1 ? base : fmt::format("{}-{}", base, n);
        int moved = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
        if (moved != 0 && errno == EINVAL) {
            // A file system without RENAME_NOREPLACE: a hard link refuses to replace too.
            moved = ::link(path.c_str(), target.c_str());
            if (moved == 0) ::unlink(path.c_str());
        }
        if (moved == 0) {
            (void)syncFolder(folderOf(path));
            return target;
        }
        // Only a taken name leads to another suffix, n = 2 giving "-2"; any other error ends the
        // search.
        if (errno != EEXIST) return std::nullopt;
    }
    errno = EEXIST;
    return std::nullopt;
}

}  // namespace orvo
