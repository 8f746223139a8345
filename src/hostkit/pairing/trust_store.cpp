/*
 * Edits the stored list of trusted devices: each change goes through list_.update, which applies
 * it under the list's lock, then saves and notifies.
 */
#include "hostkit/pairing/trust_store.h"

namespace orvo {

// list_ is declared before now_, so it copies the date source before now_ takes it by move.
TrustStore::TrustStore(std::filesystem::path url, Executor main, DateSource now)
    : list_(std::move(url), std::move(main), now), now_(std::move(now)) {}

void TrustStore::trust(ByteView key, std::string name, std::string model) {
    Date date = now_();
    list_.update([&](std::vector<TrustedDevice>& items) {
        removeKey(items, key);
        items.push_back({Bytes(key.begin(), key.end()), name, model, date, date});
    });
}

void TrustStore::markSeen(ByteView key, std::string name) {
    Date date = now_();
    list_.update([&](std::vector<TrustedDevice>& items) {
        // An unknown key adds no entry, though the list is still saved.
        if (auto* device = firstWithKey(items, key)) {
            device->lastSeen = date;
            device->name = name;
        }
    });
}

void TrustStore::remove(ByteView key) {
    list_.update([&](std::vector<TrustedDevice>& items) { removeKey(items, key); });
}

}  // namespace orvo
