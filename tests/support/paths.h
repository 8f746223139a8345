#pragma once
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace orvo::test {

// The project's test data folder, tests/data.
std::filesystem::path testdataDir();
// A fresh, empty folder for one test under $ORVO_TEST_TMP or the system's temporary
// folder; its caller removes it (TempDir does).
std::filesystem::path freshTempDir(const std::string& name);
// The build tree, where the programs under test live.
std::filesystem::path binaryDir();

// Removes a folder and all it holds, read-only parts too; quiet when it is gone already.
void removeTree(const std::filesystem::path& path);

// A fresh folder that goes, with all it holds, when its owner does: on failure too.
class TempDir {
public:
    explicit TempDir(const std::string& name) : path_(freshTempDir(name)) {}
    ~TempDir() { removeTree(path_); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    operator const std::filesystem::path&() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }
    std::string string() const { return path_.string(); }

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
        removeTree(path_.parent_path());
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::optional<std::string> old_;
};

}  // namespace orvo::test
