#pragma once
// The remembered tablets, keyed by their static X25519 public key; names and models are
// only labels. Both records are read from and written to the device-list files through
// the checked JSON layer (json::read / json::write).
#include <cstdint>
#include <functional>
#include <string>

#include "common/bytes.h"
#include "hostkit/pairing/store_date.h"
#include "protocol/wire/json.h"

namespace orvo {

struct TrustedDevice {
    Bytes publicKey;  // as the secure channel reports it; the length is not checked
    std::string name;
    std::string model;
    Date pairedAt;
    Date lastSeen;

    const Bytes& id() const { return publicKey; }
    std::string fingerprint() const;
    friend bool operator==(const TrustedDevice&, const TrustedDevice&) = default;
};

struct BlockedDevice {
    Bytes publicKey;
    std::string name;
    std::string model;
    Date blockedAt;
    std::int64_t refusals = 0;  // refused hellos since the block

    const Bytes& id() const { return publicKey; }
    std::string fingerprint() const;
    friend bool operator==(const BlockedDevice&, const BlockedDevice&) = default;
};

// Keys as in the files: every key required, others ignored, dates as store dates.
template <>
struct json::Codec<TrustedDevice> {
    static Json write(const TrustedDevice& device);
    static TrustedDevice read(const json::Value& value);
};

template <>
struct json::Codec<BlockedDevice> {
    static Json write(const BlockedDevice& device);
    static BlockedDevice read(const json::Value& value);
};

}  // namespace orvo

template <>
struct std::hash<orvo::TrustedDevice> {
    size_t operator()(const orvo::TrustedDevice& d) const noexcept;
};

template <>
struct std::hash<orvo::BlockedDevice> {
    size_t operator()(const orvo::BlockedDevice& d) const noexcept;
};
