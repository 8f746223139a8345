/*
 * Keeps the identity key in the desktop's secret store through libsecret's blocking calls. Both
 * load and save find the item by its service and account attributes, using the same lookup. GLib
 * errors are turned into KeychainError statuses in one place, and an absent item is an empty
 * result, not an error, which is what lets loadOrCreate go on to make a key.
 */
#include "protocol/secure/keychain_identity_store.h"

#include <libsecret/secret.h>

#include <fmt/format.h>

namespace orvo {

KeychainError::KeychainError(std::int32_t status) : Error(fmt::format("Keychain error {}", status)), status_(status) {}

namespace {

// The schema name and both attributes take part in matching, so changing any of them would leave
// items stored earlier unfound. The entry with the null name ends the attribute list.
const SecretSchema* identitySchema() {
    static const SecretSchema schema = {
        "app.orvowindow.IdentityKey",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};

// Turns a GLib error into the store's status; frees the error.
KeychainError keychainError(GError* raw) {
    std::unique_ptr<GError, ErrorFree> error(raw);
    // Error codes have meaning only within their domain, so the domain is compared first. A secret
    // error with none of these codes falls through to ioError.
    if (error->domain == SECRET_ERROR) {
        switch (error->code) {
        case SECRET_ERROR_IS_LOCKED: return KeychainError(KeychainError::interactionNotAllowed);
        case SECRET_ERROR_NO_SUCH_OBJECT: return KeychainError(KeychainError::itemNotFound);
        case SECRET_ERROR_ALREADY_EXISTS: return KeychainError(KeychainError::duplicateItem);
        default: break;
        }
    }
    // No session bus, no service on it, or the service gone away.
    if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR)
        return KeychainError(KeychainError::notAvailable);
    return KeychainError(KeychainError::ioError);
}

struct ValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};

// The stored secret, or null when there is none.
std::unique_ptr<SecretValue, ValueUnref> lookup(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    // The attributes are passed as name and value pairs, and the last null ends the list.
    SecretValue* value = secret_password_lookup_binary_sync(identitySchema(), nullptr, &error, "service",
                                                            service.c_str(), "account", account.c_str(), nullptr);
    if (error) {
        if (value) secret_value_unref(value);
        throw keychainError(error);
    }
    return std::unique_ptr<SecretValue, ValueUnref>(value);
}

}  // namespace

std::optional<Bytes> KeychainIdentityStore::load() const {
    auto value = lookup(service_, account_);
    if (!value) return std::nullopt;
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    if (!data) return std::nullopt;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    // The bytes are copied because data belongs to value, which is released on return.
    return Bytes(bytes, bytes + length);
}

// Adds the item; an existing item is never replaced.
void KeychainIdentityStore::save(ByteView key) const {
    // libsecret's store call overwrites an item with the same attributes, so the lookup has to
    // come before it.
    if (lookup(service_, account_)) throw KeychainError(KeychainError::duplicateItem);
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_value_new(reinterpret_cast<const gchar*>(key.data()), static_cast<gssize>(key.size()),
                         "application/octet-stream"));
    GError* error = nullptr;
    const std::string label = fmt::format("Orvo Window host key ({})", service_);
    gboolean stored = secret_password_store_binary_sync(identitySchema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                        value.get(), nullptr, &error, "service", service_.c_str(),
                                                        "account", account_.c_str(), nullptr);
    if (error) throw keychainError(error);
    // A false result without a GError would otherwise pass for a saved key.
    if (!stored) throw KeychainError(KeychainError::ioError);
}

}  // namespace orvo
