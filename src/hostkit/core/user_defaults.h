#pragma once
// The program's own settings that outlive it ("OrvoMutedOutputUID", "updates.countedDay"):
// one JSON object in a file of the data folder, replaced atomically and durably at every
// change. Every call reads the file anew, so instances over the same file agree; calls may
// come from any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orvo {

class UserDefaults {
public:
    explicit UserDefaults(std::filesystem::path file);
    // "defaults.json" in the data folder as it is now.
    static std::filesystem::path standardFile();

    // Nothing when absent or of another type.
    std::optional<std::string> string(std::string_view key) const;
    std::optional<std::int64_t> integer(std::string_view key) const;

    // Throw std::system_error when the file cannot be written; the file is then unchanged.
    void set(std::string_view key, std::string_view value);
    void set(std::string_view key, std::int64_t value);
    void remove(std::string_view key);

    const std::filesystem::path& file() const { return file_; }

private:
    nlohmann::json load() const;
    void store(const nlohmann::json& object);

    std::filesystem::path file_;
};

}  // namespace orvo
