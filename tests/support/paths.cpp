#include "support/paths.h"

#include <cstdlib>
#include <random>
#include <unistd.h>

namespace orvo::test {

std::filesystem::path testdataDir() { return ORVO_TESTDATA_DIR; }

std::filesystem::path binaryDir() { return ORVO_BINARY_DIR; }

std::filesystem::path freshTempDir(const std::string& name) {
    // An empty ORVO_TEST_TMP counts as unset.
    const char* base = std::getenv("ORVO_TEST_TMP");
    std::filesystem::path root = base && *base ? base : std::filesystem::temp_directory_path();
    std::random_device rd;
    // Process id and random number keep parallel runs apart.
    auto dir = root / (name + "-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

void removeTree(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (path.empty()) return;
    if (fs::is_directory(fs::symlink_status(path, ec))) {
        // A test may have taken the write right away to see a save fail; give it back so the
        // folder can go even when we are not root.
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
        for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
    }
    fs::remove_all(path, ec);
}

}  // namespace orvo::test
