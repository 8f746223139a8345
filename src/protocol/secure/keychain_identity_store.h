#pragma once
// The identity key as an item of the desktop's secret store (Secret Service over
// D-Bus, through libsecret).
#include <cstdint>
#include <string>

#include "common/error.h"
#include "protocol/secure/identity.h"

namespace orvo {

// A secret store failure. The status numbers follow the keychain's well-known codes
// so that texts read alike on every host.
class KeychainError : public Error {
public:
    static constexpr std::int32_t notAvailable = -25291;   // no secret service reachable
    static constexpr std::int32_t duplicateItem = -25299;  // the item exists already
    static constexpr std::int32_t itemNotFound = -25300;
    static constexpr std::int32_t interactionNotAllowed = -25308;  // store locked
    static constexpr std::int32_t ioError = -36;            // any other failure

    explicit KeychainError(std::int32_t status);

    std::int32_t status() const { return status_; }
    // "Keychain error -25299"
    std::string description() const { return what(); }

    friend bool operator==(const KeychainError& a, const KeychainError& b) { return a.status_ == b.status_; }

private:
    std::int32_t status_;
};

// A generic secret with the attributes service and account in the default collection.
// save never replaces an existing item (duplicateItem).
class KeychainIdentityStore : public IdentityStore {
public:
    KeychainIdentityStore(std::string service, std::string account)
        : service_(std::move(service)), account_(std::move(account)) {}

    const std::string& service() const { return service_; }
    const std::string& account() const { return account_; }
    std::optional<Bytes> load() const override;
    void save(ByteView key) const override;

private:
    std::string service_;
    std::string account_;
};

}  // namespace orvo
