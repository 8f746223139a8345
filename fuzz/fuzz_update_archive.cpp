// Update archives are checked against the feed's hash before they are unpacked, but the
// unpacking must hold on its own: any bytes either unpack below the destination or fail
// with UpdateError, and a failure leaves nothing behind.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "updates/update_archive.h"
#include "updates/update_error.h"

namespace {

// A folder of our own for the run, removed when the fuzzer ends.
struct Scratch {
    Scratch() {
        char name[] = "/tmp/fuzz-update-archive-XXXXXX";
        if (!::mkdtemp(name)) std::abort();
        path = name;
    }
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Scratch scratch;
    const auto& base = scratch.path;
    const auto archive = base / "archive";
    const auto destination = base / "tree";
    {
        std::ofstream out(archive, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    orvo::ArchiveLimits limits;
    limits.totalBytes = 1 << 20;
    limits.entries = 256;
    try {
        orvo::unpackArchive(archive, destination, limits);
    } catch (const orvo::UpdateError&) {
        if (std::filesystem::exists(destination)) std::abort();
    }
    // Nothing may appear beside the tree.
    for (const auto& entry : std::filesystem::directory_iterator(base))
        if (entry.path() != archive && entry.path() != destination) std::abort();
    std::filesystem::remove_all(destination);
    return 0;
}
