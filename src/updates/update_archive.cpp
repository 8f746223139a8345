/*
 * Turns an archive into a folder tree by creating each entry relative to an open descriptor of the
 * destination. Every entry name is split into components, its parent folders are opened one at a
 * time without following links, and the last component is then created as a folder, link or file.
 * Links are judged twice: by their text and the tree so far when they are made, and by the kernel
 * once all entries exist. Every refusal is an exception, and the entry function deletes the whole
 * destination before passing it on.
 */
#include "updates/update_archive.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include "updates/update_error.h"

namespace orvo {
namespace {

// Owns one descriptor, with -1 meaning none. Declaring the moves removes the copies, so two
// objects never close the same number.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            // The descriptor held so far is closed first; openFolder relies on this to drop each
            // parent as it goes one level down.
            if (fd_ >= 0) ::close(fd_);
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }

private:
    int fd_;
};

[[noreturn]] void unsafe(const std::string& what) { throw UpdateError(UpdateError::Case::unsafeArchive, what); }
// Reads errno, so it has to be called before anything else can overwrite the failing call's value.
[[noreturn]] void failed(const std::string& what) {
    throw UpdateError(UpdateError::Case::installFailed, fmt::format("{}: {}", what, std::strerror(errno)));
}

// The entry's path as components; "./" prefixes and empty components dropped.
std::vector<std::string> components(const std::string& path) {
    if (path.empty()) unsafe("an entry without a name");
    if (path.front() == '/') unsafe("absolute path " + path);
    std::vector<std::string> out;
    std::size_t start = 0;
    // The bound is <= so that the piece after a final slash is looked at too; the last round sets
    // start to size + 1 and ends the loop. "a//./b/" gives {a, b}, and "./" gives an empty list,
    // which unpackInto skips.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (part == "..") unsafe("path with .. " + path);
        if (!part.empty() && part != ".") out.push_back(std::move(part));
        start = end + 1;
    }
    return out;
}

// Whether a relative link target, seen from the folder `at` (components below the root),
// stays inside the root.
bool staysInside(std::vector<std::string> at, const std::string& target) {
    if (target.empty() || target.front() == '/') return false;
    std::size_t start = 0;
    while (start <= target.size()) {
        std::size_t end = target.find('/', start);
        if (end == std::string::npos) end = target.size();
        std::string part = target.substr(start, end - start);
        if (part == "..") {
            if (at.empty()) return false;
            at.pop_back();
        } else if (!part.empty() && part != ".") {
            at.push_back(std::move(part));
        }
        start = end + 1;
    }
    return true;
}

// Whether the target, seen from `at`, goes through a link already unpacked: text alone
// cannot tell where "up/.." leads when "up" is a link.
bool passesThroughLink(int root, std::vector<std::string> at, const std::string& target) {
    std::size_t start = 0;
    while (start < target.size()) {
        std::size_t end = target.find('/', start);
        if (end == std::string::npos) break;  // the last component may be anything
        std::string part = target.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!at.empty()) at.pop_back();
            continue;
        }
        at.push_back(std::move(part));
        std::string path;
        for (const auto& p : at) path += (path.empty() ? "" : "/") + p;
        struct stat st {};
        // AT_SYMLINK_NOFOLLOW looks at the component itself, not at what it points to. The
        // components before it have already been found not to be links, so the joined path is not
        // redirected on the way.
        if (::fstatat(root, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return true;
    }
    return false;
}

// Every link of the unpacked tree resolved by the kernel below the root: a link made before
// the link its target goes through is caught only here.
void checkLinksStayInside(int root, const std::filesystem::path& destination) {
    std::error_code ec;
    // The iterator does not descend into linked folders by default, so the walk stays in the real
    // tree and cannot run in circles.
    for (auto it = std::filesystem::recursive_directory_iterator(destination, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_symlink(ec)) continue;
        const std::string relative = it->path().lexically_relative(destination).string();
        open_how how{};
        // O_PATH only resolves the path: the target needs no read permission, and opening a FIFO
        // or device does not block or act on it. O_NOFOLLOW is left out on purpose, because the
        // link itself must be followed.
        how.flags = O_PATH | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        long fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
        if (fd >= 0) {
            ::close(static_cast<int>(fd));
            continue;
        }
        if (errno == ENOENT) continue;  // dangling, but below the root
        if (errno == ENOSYS) {
            // No openat2: the resolved path must lie below the root.
            auto resolved = std::filesystem::weakly_canonical(it->path(), ec);
            // The base is resolved as well, since the destination may itself be reached through a
            // link and the two paths could not be compared otherwise. With base /r/7, a link
            // resolving to /r/x gives "../x" and is refused, while /r/7/lib gives "lib" and
            // passes.
            auto base = std::filesystem::weakly_canonical(destination, ec);
            auto rel = resolved.lexically_relative(base);
            if (!ec && !rel.empty() && *rel.begin() != "..") continue;
        }
        // Reached for every other error too, such as EXDEV for a path leaving the root or ELOOP
        // for links that point at each other: a link that cannot be resolved is refused.
        unsafe(fmt::format("link {} leads out of the tree", relative));
    }
    if (ec) throw UpdateError(UpdateError::Case::installFailed, "reading the unpacked tree: " + ec.message());
}

// Opens (creating where missing) each folder of `parts` below `root`, never following a link.
Fd openFolder(int root, const std::vector<std::string>& parts, std::size_t count) {
    Fd dir(::dup(root));
    if (dir.get() < 0) failed("dup");
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& part = parts[i];
        // EEXIST is no error here, as many entries share parents. Whether the existing thing is a
        // real folder is decided by the openat below, which fails on a link or a file.
        if (::mkdirat(dir.get(), part.c_str(), 0755) != 0 && errno != EEXIST) failed("mkdir " + part);
        Fd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) {
            if (errno == ELOOP || errno == ENOTDIR) unsafe("a path goes through a link or a file: " + part);
            failed("open " + part);
        }
        dir = std::move(next);
    }
    return dir;
}

void unpackInto(archive* in, int root, const ArchiveLimits& limits) {
    std::uint64_t total = 0, entries = 0;
    archive_entry* entry = nullptr;
    for (;;) {
        int rc = archive_read_next_header(in, &entry);
        if (rc == ARCHIVE_EOF) break;
        // libarchive's codes are negative and grow more severe downwards, so ARCHIVE_WARN itself
        // is let through and only worse results end the unpacking.
        if (rc < ARCHIVE_WARN)
            throw UpdateError(UpdateError::Case::badArchive, archive_error_string(in) ? archive_error_string(in) : "unreadable");
        // Counted before any filtering, so "./" entries and folders use up the limit too; exactly
        // limits.entries entries still pass.
        if (++entries > limits.entries) unsafe("too many entries");
        const char* rawName = archive_entry_pathname(entry);
        std::string name = rawName ? rawName : "";
        auto parts = components(name);
        if (parts.empty()) continue;  // "./" itself
        if (archive_entry_hardlink(entry)) unsafe("hard link " + name);
        auto type = archive_entry_filetype(entry);
        Fd dir = openFolder(root, parts, parts.size() - 1);
        const std::string& leaf = parts.back();
        // Drops set-id and sticky bits and write access for group and others: 04777 becomes 0755,
        // and 0664 becomes 0644.
        mode_t mode = archive_entry_perm(entry) & 0755;
        if (type == AE_IFDIR) {
            // The owner keeps full access, or later entries could not be created inside. A folder
            // that is already there, perhaps made by openFolder for an earlier entry, keeps its
            // mode.
            if (::mkdirat(dir.get(), leaf.c_str(), mode | 0700) != 0 && errno != EEXIST) failed("mkdir " + name);
            struct stat st {};
            // mkdirat also reports EEXIST for a file or a link of that name, so the type has to be
            // checked separately.
            if (::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
                unsafe("a folder replaces another entry: " + name);
        } else if (type == AE_IFLNK) {
            const char* rawTarget = archive_entry_symlink(entry);
            std::string target = rawTarget ? rawTarget : "";
            // A relative target is resolved from the folder holding the link, hence the link's own
            // name is left out.
            std::vector<std::string> at(parts.begin(), parts.end() - 1);
            if (!staysInside(at, target) || passesThroughLink(root, at, target))
                unsafe(fmt::format("link {} leaves the tree ({})", name, target));
            if (::symlinkat(target.c_str(), dir.get(), leaf.c_str()) != 0) {
                if (errno == EEXIST) unsafe("a link replaces another entry: " + name);
                failed("link " + name);
            }
        } else if (type == AE_IFREG) {
            auto size = archive_entry_size(entry);
            if (size < 0) unsafe("a file of unknown size: " + name);
            total += static_cast<std::uint64_t>(size);
            // Announced sizes are summed and checked before the file is created. The check on each
            // block below holds the data to the announced size, so this bound applies to the
            // written bytes as well.
            if (total > limits.totalBytes) unsafe("the unpacked tree is too large");
            // O_EXCL makes a repeated name an error instead of overwriting the earlier entry, and
            // it does not follow a link at that name either.
            Fd file(::openat(dir.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode | 0600));
            if (file.get() < 0) {
                if (errno == EEXIST || errno == ELOOP) unsafe("a file replaces another entry: " + name);
                failed("create " + name);
            }
            std::uint64_t written = 0;
            const void* block = nullptr;
            std::size_t length = 0;
            la_int64_t offset = 0;
            for (;;) {
                int r = archive_read_data_block(in, &block, &length, &offset);
                if (r == ARCHIVE_EOF) break;
                if (r < ARCHIVE_WARN)
                    throw UpdateError(UpdateError::Case::badArchive,
                                      archive_error_string(in) ? archive_error_string(in) : "unreadable data");
                // With an announced size of 10, a block of 4 bytes at offset 8 would end at 12 and
                // is refused.
                if (offset < 0 || static_cast<std::uint64_t>(offset) + length > static_cast<std::uint64_t>(size))
                    unsafe("data beyond the announced size: " + name);
                const char* p = static_cast<const char*>(block);
                std::size_t left = length;
                la_int64_t at = offset;
                while (left > 0) {
                    // Each block goes to its own offset, so gaps in a sparse file stay holes. A
                    // short write moves pointer, offset and remainder on together and the loop
                    // carries on from there.
                    ssize_t w = ::pwrite(file.get(), p, left, at);
                    if (w < 0 && errno == EINTR) continue;
                    if (w <= 0) failed("write " + name);
                    p += w;
                    at += w;
                    left -= static_cast<std::size_t>(w);
                }
                written += length;
            }
            // Blocks may end before the announced size when a sparse file ends in a hole: if the
            // last one ends at 60 of 100, this adds 40 zero bytes.
            if (::ftruncate(file.get(), size) != 0) failed("truncate " + name);
            // Sets the exact mode: the file was created with owner read and write added and with
            // the umask applied.
            if (::fchmod(file.get(), mode) != 0) failed("chmod " + name);
            if (::fsync(file.get()) != 0) failed("sync " + name);
            (void)written;
        } else {
            unsafe("special file " + name);
        }
    }
}

}  // namespace

void unpackArchive(const std::filesystem::path& archivePath, const std::filesystem::path& destination,
                   const ArchiveLimits& limits) {
    // Stands outside the try block: if the folder already exists, the call throws without reaching
    // the clean-up, which would delete a folder this call did not make.
    if (::mkdir(destination.c_str(), 0755) != 0) failed("mkdir " + destination.string());
    try {
        Fd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (root.get() < 0) failed("open " + destination.string());
        std::unique_ptr<archive, decltype(&archive_read_free)> in(archive_read_new(), &archive_read_free);
        if (!in) throw UpdateError(UpdateError::Case::badArchive, "archive_read_new failed");
        archive_read_support_filter_all(in.get());
        archive_read_support_format_tar(in.get());
        archive_read_support_format_gnutar(in.get());
        archive_read_support_format_zip(in.get());
        if (archive_read_open_filename(in.get(), archivePath.c_str(), 1 << 16) != ARCHIVE_OK)
            throw UpdateError(UpdateError::Case::badArchive,
                              archive_error_string(in.get()) ? archive_error_string(in.get()) : "cannot open");
        unpackInto(in.get(), root.get(), limits);
        // Has to wait until all entries are unpacked, because a later link can change where an
        // earlier one leads.
        checkLinksStayInside(root.get(), destination);
    } catch (...) {
        std::error_code ec;
        // The error_code form does not throw, so the exception that caused the clean-up is the one
        // the caller gets.
        std::filesystem::remove_all(destination, ec);
        throw;
    }
}

}  // namespace orvo
