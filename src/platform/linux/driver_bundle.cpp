#include "platform/linux/driver_bundle.h"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

#include <plist/plist.h>

namespace orvo {

std::optional<std::int64_t> parseBundleVersion(std::string_view text) {
    if (text.empty()) return std::nullopt;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (magnitude > max + 1) return std::nullopt;
        return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > max) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

std::optional<std::int64_t> bundleVersion(const std::filesystem::path& bundle) {
    std::ifstream in(bundle / "Contents" / "Info.plist", std::ios::binary);
    if (!in) return std::nullopt;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An Info.plist is a few kilobytes; anything huge is not one.
    if (data.empty() || data.size() > (1u << 20)) return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(data.data(), static_cast<std::uint32_t>(data.size()), &root);
    if (!root) return std::nullopt;
    std::optional<std::int64_t> version;
    if (plist_get_node_type(root) == PLIST_DICT) {
        plist_t item = plist_dict_get_item(root, "CFBundleVersion");
        if (item && plist_get_node_type(item) == PLIST_STRING) {
            char* text = nullptr;
            plist_get_string_val(item, &text);
            if (text) version = parseBundleVersion(text);
            std::free(text);
        }
    }
    plist_free(root);
    return version;
}

AudioDriverInstaller::Status driverStatus(std::optional<std::int64_t> installed, std::optional<std::int64_t> carried) {
    using Status = AudioDriverInstaller::Status;
    if (carried) {
        if (!installed) return Status::notInstalled;
        return *installed < *carried ? Status::outdated : Status::installed;
    }
    return installed ? Status::installed : Status::unavailable;
}

}  // namespace orvo
