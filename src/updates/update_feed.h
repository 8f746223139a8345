#pragma once
// The update feed: one small JSON document naming the newest build and where its archive
// lies, signed with the project's Ed25519 key.
//
//   {"version": "1.2.0", "build": 42, "arch": "x86_64",
//    "url": "https://…/orvo-window-host-42.tar.gz", "size": 1234567,
//    "sha256": "<64 hex digits>", "signature": "<Base64 of 64 bytes>"}
//
// The signature covers statement(): every field but the address, so a mirror may serve the
// archive while nobody can pass an old or foreign archive off as a new build.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace orvo {

struct UpdateFeed {
    std::string version;  // shown to the user
    std::uint64_t build = 0;
    std::string arch;
    std::string url;
    std::uint64_t size = 0;
    std::array<std::uint8_t, 32> sha256{};
    std::array<std::uint8_t, 64> signature{};

    // Reads a feed document; throws UpdateError(badFeed) for anything else.
    static UpdateFeed parse(std::string_view text);

    // The exact bytes the signature covers.
    std::string statement() const;

    // Whether `signature` is the key's signature of statement(). `publicKey` is the raw
    // 32-byte Ed25519 key.
    bool signedBy(ByteView publicKey) const;
};

// The machine architecture builds are made for ("x86_64", "aarch64", …).
std::string_view thisArchitecture();

}  // namespace orvo
