#pragma once
// The virtual-microphone driver bundle "OrvoWindowAudio.driver": its version, from
// "Contents/Info.plist", and what the installed and carried versions say together.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/audio_driver_installer.h"

namespace orvo {

// Decimal digits with an optional leading sign and nothing else, within 64 bits.
std::optional<std::int64_t> parseBundleVersion(std::string_view text);

// "CFBundleVersion" of the bundle's "Contents/Info.plist" (XML or binary), when it is a
// string that parseBundleVersion reads; nothing for a missing or unreadable file.
std::optional<std::int64_t> bundleVersion(const std::filesystem::path& bundle);

// Carried known: none installed → notInstalled, older → outdated, else installed.
// Carried unknown: installed when a version is installed, else unavailable.
AudioDriverInstaller::Status driverStatus(std::optional<std::int64_t> installed, std::optional<std::int64_t> carried);

}  // namespace orvo
