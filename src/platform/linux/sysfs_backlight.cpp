/*
 * Reads and sets the brightness of one backlight device through its small text files. Each call
 * first gets the device, which is picked on the first call, and reads max_brightness anew to
 * convert between the device's own steps and a level from 0 to 1. A missing device or an
 * unreadable number gives no level and makes a set do nothing.
 */
#include "platform/linux/sysfs_backlight.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <vector>

namespace orvo::platform {

namespace {

std::optional<std::string> readLine(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

// The whole line must be a decimal number: "120" is accepted, while "12a" and "-1" give nothing.
std::optional<std::uint64_t> readNumber(const std::filesystem::path& file) {
    auto line = readLine(file);
    if (!line || line->empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(line->data(), line->data() + line->size(), value);
    if (ec != std::errc() || end != line->data() + line->size()) return std::nullopt;
    return value;
}

}  // namespace

SysfsBacklight::SysfsBacklight(std::filesystem::path root, std::shared_ptr<Logind> logind)
    : root_(std::move(root)), logind_(std::move(logind)) {}

std::optional<std::filesystem::path> SysfsBacklight::device() {
    // Finding no device is remembered too, so one that appears later is not picked up.
    std::call_once(chosen_, [this] {
        std::error_code ec;
        std::vector<std::filesystem::path> devices;
        for (auto it = std::filesystem::directory_iterator(root_, ec); !ec && it != std::filesystem::directory_iterator();
             it.increment(ec))
            devices.push_back(it->path());
        // Directory order is unspecified; sorting makes the choice repeatable among devices of the
        // same type.
        std::sort(devices.begin(), devices.end());
        // Type outranks name: with "a" of type raw and "b" of type firmware, "b" is chosen.
        for (const char* type : {"firmware", "platform", "raw"}) {
            for (auto& d : devices) {
                if (readLine(d / "type") == type) {
                    device_ = d;
                    return;
                }
            }
        }
    });
    return device_;
}

bool SysfsBacklight::exists() { return device().has_value(); }

std::optional<float> SysfsBacklight::level() {
    auto d = device();
    if (!d) return std::nullopt;
    auto brightness = readNumber(*d / "brightness");
    auto maximum = readNumber(*d / "max_brightness");
    if (!brightness || !maximum || *maximum == 0) return std::nullopt;
    return std::clamp(static_cast<float>(static_cast<double>(*brightness) / static_cast<double>(*maximum)), 0.0f, 1.0f);
}

void SysfsBacklight::setLevel(float level) {
    auto d = device();
    // NaN has to be stopped here because the clamp below would let it through.
    if (!d || !std::isfinite(level)) return;
    auto maximum = readNumber(*d / "max_brightness");
    // The value sent is 32 bits wide, so a larger maximum is refused.
    if (!maximum || *maximum == 0 || *maximum > UINT32_MAX) return;
    // Rounds to the nearest step: level 0.5 with a maximum of 255 is 127.5, which becomes 128.
    const auto value = static_cast<std::uint32_t>(
        std::lround(static_cast<double>(std::clamp(level, 0.0f, 1.0f)) * static_cast<double>(*maximum)));
    if (logind_ && logind_->setBrightness("backlight", d->filename().string(), value)) return;
    std::ofstream out(*d / "brightness");
    out << value << '\n';
}

}  // namespace orvo::platform
