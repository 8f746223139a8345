#pragma once
// The host's lasting X25519 key, the fingerprint texts of public keys, and where the
// key is kept.
#include <filesystem>
#include <optional>
#include <string>

#include "common/bytes.h"
#include "protocol/secure/x25519.h"

namespace orvo {

// Where the identity's raw private key bytes are kept.
class IdentityStore {
public:
    virtual ~IdentityStore() = default;
    // The stored bytes, or nothing when none are stored. Throws the store's error.
    virtual std::optional<Bytes> load() const = 0;
    // Throws the store's error.
    virtual void save(ByteView key) const = 0;
};

class Identity {
public:
    explicit Identity(X25519PrivateKey privateKey) : privateKey_(std::move(privateKey)) {}

    const X25519PrivateKey& privateKey() const { return privateKey_; }
    // The raw 32-byte public key.
    Bytes publicKey() const { return privateKey_.publicKey().rawRepresentation(); }
    std::string fingerprint() const { return fingerprint(publicKey()); }

    // "ba78 16bf 8f01 cfea": the first 8 bytes of SHA-256, hex in four groups of 4.
    static std::string fingerprint(ByteView bytes);
    // The fingerprint without blanks: 16 lowercase hex digits.
    static std::string compactFingerprint(ByteView bytes);

    // The stored key, or a new one saved before it is returned. Every store or key
    // error reaches the caller unchanged, and nothing stored is overwritten.
    static Identity loadOrCreate(const IdentityStore& store);

private:
    X25519PrivateKey privateKey_;
};

// The key as the 32 raw bytes of one file, replaced atomically and durably; the file
// is 0600 from creation and folders it creates are 0700. Throws
// std::filesystem::filesystem_error.
class FileIdentityStore : public IdentityStore {
public:
    explicit FileIdentityStore(std::filesystem::path url) : url_(std::move(url)) {}

    const std::filesystem::path& url() const { return url_; }
    std::optional<Bytes> load() const override;
    void save(ByteView key) const override;

private:
    std::filesystem::path url_;
};

}  // namespace orvo
