/*
 * Installs builds side by side under one root and selects one through the `current` link. stage()
 * unpacks into a hidden folder, checks the program and renames the result to its build number;
 * switchCurrent() then moves the link and clears out older builds, while restoreCurrent() moves it
 * back. Both go through pointCurrentAt(), which needs the build's folder to exist. The folder
 * names and the link are the only state, read afresh on each call.
 */
#include "updates/install_layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "common/atomic_file.h"
#include "updates/update_error.h"

namespace orvo {
namespace {

std::string randomSuffix() {
    std::random_device device;
    return fmt::format("{:08x}", device());
}

// Accepts a name only if all of it is a decimal number: "42" gives 42, while "42a", "current" and
// ".old-42-…" give nothing. Twenty digits is the length of the largest 64-bit value; a larger
// number of that length fails in from_chars.
std::optional<std::uint64_t> buildNumber(const std::string& name) {
    std::uint64_t value = 0;
    if (name.empty() || name.size() > 20) return std::nullopt;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
    if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
    return value;
}

// Flushes the folder's entries, so that a rename in it can outlast a power loss. This is best
// effort: a folder that cannot be opened is skipped.
void syncFolder(const std::filesystem::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

[[noreturn]] void failed(const std::string& what, const std::error_code& ec) {
    throw UpdateError(UpdateError::Case::installFailed, fmt::format("{}: {}", what, ec.message()));
}

}  // namespace

std::filesystem::path InstallLayout::defaultRoot() {
    const char* home = std::getenv("HOME");
    std::filesystem::path base = home && *home ? home : "/";
    return base / ".local" / "opt" / "orvo-window-host";
}

std::filesystem::path InstallLayout::buildFolder(std::uint64_t build) const { return root_ / std::to_string(build); }

std::filesystem::path InstallLayout::programOf(const std::filesystem::path& folder) const {
    return folder / "bin" / "orvo-window-host";
}

std::filesystem::path InstallLayout::currentProgram() const { return programOf(root_ / "current"); }

std::optional<std::uint64_t> InstallLayout::currentBuild() const {
    std::error_code ec;
    // Reads the link's own text without following it, so the number comes back even if the build's
    // folder is gone. No link, or a target whose last part is not a number, means no current
    // build.
    auto target = std::filesystem::read_symlink(root_ / "current", ec);
    if (ec) return std::nullopt;
    return buildNumber(target.filename().string());
}

std::filesystem::path InstallLayout::stage(const std::filesystem::path& archive, std::uint64_t build,
                                           const ArchiveLimits& limits) const {
    try {
        createPrivateDirectories(root_);
    } catch (const std::exception& e) {
        throw UpdateError(UpdateError::Case::installFailed, e.what());
    }
    // Staging lies under the same root as the final folder, so the later rename stays within one
    // file system as long as no mount lies between. The random suffix keeps attempts at the same
    // build apart.
    auto staging = root_ / fmt::format(".staging-{}-{}", build, randomSuffix());
    unpackArchive(archive, staging, limits);
    std::error_code ec;
    auto program = programOf(staging);
    // symlink_status does not follow a link in the last path component, so a program that is
    // itself a symlink is refused, as is one its owner may not execute.
    auto status = std::filesystem::symlink_status(program, ec);
    if (ec || !std::filesystem::is_regular_file(status) ||
        (status.permissions() & std::filesystem::perms::owner_exec) == std::filesystem::perms::none) {
        std::filesystem::remove_all(staging, ec);
        throw UpdateError(UpdateError::Case::badArchive, "the archive holds no program bin/orvo-window-host");
    }
    auto folder = buildFolder(build);
    if (std::filesystem::exists(std::filesystem::symlink_status(folder, ec))) {
        // The build in use is never replaced, since its program may be running from that folder.
        if (currentBuild() == build) {
            std::filesystem::remove_all(staging, ec);
            throw UpdateError(UpdateError::Case::installFailed, fmt::format("build {} is already in use", build));
        }
        // A rename cannot replace a folder that has content, so the earlier unpacking moves aside
        // first. If deleting it fails, the `.old-` name lets switchCurrent() pick it up later.
        auto aside = root_ / fmt::format(".old-{}-{}", build, randomSuffix());
        std::filesystem::rename(folder, aside, ec);
        if (ec) {
            // A separate code for the clean-up keeps the rename's error in `ec` for the message.
            std::error_code ignored;
            std::filesystem::remove_all(staging, ignored);
            failed("rename " + folder.string(), ec);
        }
        std::filesystem::remove_all(aside, ec);
    }
    // Only here does the build get its numbered name, so a folder with that name has passed the
    // program check.
    std::filesystem::rename(staging, folder, ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove_all(staging, ignored);
        failed("rename " + staging.string(), ec);
    }
    syncFolder(root_);
    return folder;
}

void InstallLayout::pointCurrentAt(std::uint64_t build) const {
    std::error_code ec;
    if (!std::filesystem::is_directory(buildFolder(build), ec))
        throw UpdateError(UpdateError::Case::installFailed, fmt::format("build {} is not unpacked", build));
    // A symlink cannot be created over an existing name, so the new link is made under a temporary
    // one and renamed over `current`. Readers see the old target or the new one, with no moment
    // without a link.
    auto link = root_ / fmt::format(".current-{}", randomSuffix());
    // The target is relative, just "42" for build 42, so it resolves beside the link wherever the
    // root lies.
    std::filesystem::create_symlink(std::to_string(build), link, ec);
    if (ec) failed("link " + link.string(), ec);
    if (::rename(link.c_str(), (root_ / "current").c_str()) != 0) {
        // errno is saved before the clean-up, whose own system calls could overwrite it.
        ec = std::error_code(errno, std::generic_category());
        std::error_code ignored;
        std::filesystem::remove(link, ignored);
        failed("rename " + link.string(), ec);
    }
    syncFolder(root_);
}

void InstallLayout::restoreCurrent(std::optional<std::uint64_t> build) const {
    if (build) return pointCurrentAt(*build);
    std::error_code ec;
    std::filesystem::remove(root_ / "current", ec);
    if (ec) failed("remove " + (root_ / "current").string(), ec);
    syncFolder(root_);
}

void InstallLayout::switchCurrent(std::uint64_t build) const {
    // Read before the link moves, as afterwards the replaced build could no longer be told from
    // older ones.
    auto previous = currentBuild();
    pointCurrentAt(build);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(root_, ec)) {
        auto name = entry.path().filename().string();
        auto number = buildNumber(name);
        // Going from 41 to 42 with 40 still present keeps 41 and 42 and removes 40. Names that are
        // neither numbers nor leftovers, `current` among them, stay untouched.
        bool keep = number && (*number == build || (previous && *number == *previous));
        bool leftover = name.rfind(".staging-", 0) == 0 || name.rfind(".old-", 0) == 0;
        if ((number && !keep) || leftover) {
            // The switch has already taken effect, so a folder that cannot be removed does not
            // make it fail.
            std::error_code ignored;
            std::filesystem::remove_all(entry.path(), ignored);
        }
    }
}

}  // namespace orvo
