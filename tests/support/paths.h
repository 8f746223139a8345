#pragma once
#include <filesystem>
#include <string>

namespace orvo::test {

// The shared test data folder (published vectors) beside the project.
std::filesystem::path testdataDir();
// A fresh, empty folder for one test; removed again by the caller or left in the build tree.
std::filesystem::path freshTempDir(const std::string& name);
// The build tree, where the programs under test live.
std::filesystem::path binaryDir();

}  // namespace orvo::test
