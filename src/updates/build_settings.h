#pragma once
// What this build was configured with: its version and build number, and where its
// updates come from. A build without a feed and a key (a development or distribution
// build) does not update itself.
#include <cstdint>
#include <string>

namespace orvo {

struct BuildSettings {
    std::string version;
    std::string build;
    std::string updateFeed;   // https:// address of the feed
    std::string updateKey;    // Base64 of the raw 32-byte Ed25519 public key

    // The build number; 0 when the build names none or not a number.
    std::uint64_t buildNumber() const;
};

const BuildSettings& buildSettings();

}  // namespace orvo
