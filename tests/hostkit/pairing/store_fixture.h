#pragma once
// What the device-store tests share: a fresh data folder, a clock the test moves, a main
// executor the test runs, and 32-byte keys.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/bytes.h"
#include "hostkit/pairing/store_date.h"
#include "support/paths.h"

namespace orvo::test {

namespace fs = std::filesystem;

// 2025-01-02T03:04:05Z
inline const Date firstDate = Date(std::chrono::seconds(1735787045));

inline Bytes keyOf(int seed) { return Bytes(32, static_cast<std::uint8_t>(seed)); }

// One of many distinct keys: n in the first two bytes, a tag in the third.
inline Bytes numberedKey(int n, std::uint8_t tag = 0) {
    Bytes key(32, 0xaa);
    key[0] = static_cast<std::uint8_t>(n & 0xff);
    key[1] = static_cast<std::uint8_t>(n >> 8);
    key[2] = tag;
    return key;
}

inline std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

inline ino_t inodeOf(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

class StoreTest : public ::testing::Test {
protected:
    TempDir dir{"stores"};
    fs::path data = dir / "data";
    fs::path trustedFile = data / "trusted-devices.json";
    fs::path blockedFile = data / "blocked-devices.json";
    asio::io_context main;
    Date now = firstDate;
    // Every reading of the clock is one minute later than the one before.
    DateSource clock = [this] { return now += std::chrono::minutes(1); };

    // The change notifications posted so far.
    void runMain() {
        main.restart();
        main.poll();
    }
};

}  // namespace orvo::test
