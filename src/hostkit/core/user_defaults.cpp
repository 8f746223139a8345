/*
 * Keeps keyed values as one JSON object on disk, with no copy in memory. A getter locks, loads the
 * whole file and checks the type of one entry; a setter locks, loads, changes one entry and stores
 * the lot. Holding the lock from load to store keeps two setters on different keys from losing
 * each other's change.
 */
#include "hostkit/core/user_defaults.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/log/log.h"
#include "hostkit/core/host_paths.h"

namespace orvo {

namespace {
// One lock for every instance: a read-modify-write of the file must not interleave.
std::mutex& fileMutex() {
    static std::mutex m;
    return m;
}
}  // namespace

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) {}

std::filesystem::path UserDefaults::standardFile() { return HostPaths::supportDirectory() / "defaults.json"; }

// The caller must already hold fileMutex(), which is not recursive. A file that cannot be opened
// reads as an empty object.
nlohmann::json UserDefaults::load() const {
    std::ifstream in(file_, std::ios::binary);
    if (!in) return nlohmann::json::object();
    std::stringstream text;
    text << in.rdbuf();
    const std::string body = text.str();
    // The parser takes a NUL byte for the end of the input, so an object followed by NUL and
    // rubbish would pass as whole. Such text counts as unreadable, like bad syntax or a top-level
    // array.
    auto parsed = body.find('\0') == std::string::npos ? nlohmann::json::parse(body, nullptr, false)
                                                       : nlohmann::json(nlohmann::json::value_t::discarded);
    if (parsed.is_object()) return parsed;
    if (auto aside = setAsideUnreadable(file_)) {
        Logger::host().error("Unreadable {} set aside as {}", file_.string(), aside->string());
    } else {
        Logger::host().error("Unreadable {} could not be set aside", file_.string());
    }
    return nlohmann::json::object();
}

void UserDefaults::store(const nlohmann::json& object) { writeFileAtomically(file_, object.dump(2) + "\n"); }

std::optional<std::string> UserDefaults::string(std::string_view key) const {
    std::lock_guard lock(fileMutex());
    const auto object = load();
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::int64_t> UserDefaults::integer(std::string_view key) const {
    std::lock_guard lock(fileMutex());
    const auto object = load();
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    // JSON numbers may be unsigned: 9223372036854775808 is one above INT64_MAX and would come out
    // negative from the conversion below.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return it->get<std::int64_t>();
}

void UserDefaults::set(std::string_view key, std::string_view value) {
    std::lock_guard lock(fileMutex());
    auto object = load();
    object[std::string(key)] = std::string(value);
    store(object);
}

void UserDefaults::set(std::string_view key, std::int64_t value) {
    std::lock_guard lock(fileMutex());
    auto object = load();
    object[std::string(key)] = value;
    store(object);
}

void UserDefaults::remove(std::string_view key) {
    std::lock_guard lock(fileMutex());
    auto object = load();
    // An absent key leaves the file unwritten.
    if (object.erase(std::string(key)) == 0) return;
    store(object);
}

}  // namespace orvo
