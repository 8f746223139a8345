#pragma once
// Where updated builds live: <root>/<build>/ holds one unpacked build (its program at
// bin/orvo-window-host), <root>/current is a link to the build in use, switched by one
// rename, and the build it replaced stays for a rollback.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "updates/update_archive.h"

namespace orvo {

class InstallLayout {
public:
    // ~/.local/opt/orvo-window-host
    static std::filesystem::path defaultRoot();

    explicit InstallLayout(std::filesystem::path root) : root_(std::move(root)) {}

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path buildFolder(std::uint64_t build) const;
    std::filesystem::path programOf(const std::filesystem::path& buildFolder) const;
    std::filesystem::path currentProgram() const;
    // The build `current` points to, if any.
    std::optional<std::uint64_t> currentBuild() const;

    // Unpacks a verified archive into <root>/<build> through a fresh staging folder; the
    // build must hold its program. Replaces an earlier unpacking of the same build unless it
    // is the current one. Throws UpdateError.
    std::filesystem::path stage(const std::filesystem::path& archive, std::uint64_t build,
                                const ArchiveLimits& limits = {}) const;

    // Points `current` at <root>/<build> atomically, keeps the build it pointed to before and
    // removes every other build folder. Throws UpdateError(installFailed).
    void switchCurrent(std::uint64_t build) const;
    // Points `current` back at `build` (or removes it when there was none), keeping the build
    // it pointed to. Throws UpdateError(installFailed).
    void restoreCurrent(std::optional<std::uint64_t> build) const;

private:
    void pointCurrentAt(std::uint64_t build) const;

    std::filesystem::path root_;
};

}  // namespace orvo
