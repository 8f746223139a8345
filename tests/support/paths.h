#pragma once
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace orvo::test {

// The project's test data folder, tests/data.
std::filesystem::path testdataDir();
// A fresh, empty folder for one test under $ORVO_TEST_TMP or the system's temporary
// folder; its caller removes it.
std::filesystem::path freshTempDir(const std::string& name);
// The build tree, where the programs under test live.
std::filesystem::path binaryDir();

// A fresh folder (freshTempDir) that goes when this does, on failure too.
class ScopedTempDir {
public:
    explicit ScopedTempDir(const std::string& name) : path_(freshTempDir(name)) {}
    ~ScopedTempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScopedTempDir(const ScopedTempDir&) = delete;
    ScopedTempDir& operator=(const ScopedTempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    operator const std::filesystem::path&() const { return path_; }

private:
    std::filesystem::path path_;
};

// ORVO_HOST_DATA points at a fresh folder while it lives; the folder goes with it.
class ScopedDataFolder {
public:
    explicit ScopedDataFolder(const std::string& name) : path_(freshTempDir(name) / "data") {
        if (const char* old = std::getenv("ORVO_HOST_DATA")) old_ = old;
        ::setenv("ORVO_HOST_DATA", path_.c_str(), 1);
    }
    ~ScopedDataFolder() {
        if (old_) ::setenv("ORVO_HOST_DATA", old_->c_str(), 1);
        else ::unsetenv("ORVO_HOST_DATA");
        std::error_code ignored;
        std::filesystem::remove_all(path_.parent_path(), ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::optional<std::string> old_;
};

}  // namespace orvo::test
