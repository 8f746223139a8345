#pragma once
// Unpacks a downloaded (already verified) build archive into a fresh folder without
// trusting its names: no absolute paths, no "..", no writes through links, links only to
// places inside the tree, regular files, folders and links only, modes without group or
// other write bits and without set-id bits.
#include <cstdint>
#include <filesystem>

namespace orvo {

struct ArchiveLimits {
    std::uint64_t totalBytes = 2ull << 30;  // unpacked size
    std::uint64_t entries = 100000;
};

// Unpacks `archive` (any format libarchive reads: tar, tar.gz, tar.xz, zip) into
// `destination`, which must not exist yet; it is created 0755. Throws UpdateError
// (unsafeArchive, badArchive, installFailed); on failure `destination` is removed.
void unpackArchive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                   const ArchiveLimits& limits = {});

}  // namespace orvo
