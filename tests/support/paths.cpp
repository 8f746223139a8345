/*
 * Resolves the folders tests work in: two come from build-time macros, the temporary ones are made
 * on request.
 */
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

}  // namespace orvo::test
