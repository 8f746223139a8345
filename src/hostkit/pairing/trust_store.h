#pragma once
// The tablets that completed pairing once and are admitted without asking again; kept in
// "trusted-devices.json" in the data folder, with no cap.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "hostkit/pairing/device_records.h"
#include "hostkit/pairing/stored_list.h"

namespace orvo {

class TrustStore {
public:
    // Change handlers run on `main`; `now` gives the dates of trust and visits.
    TrustStore(std::filesystem::path url, Executor main, DateSource now = systemDate);

    std::vector<TrustedDevice> all() const { return list_.items(); }
    void observe(std::function<void(const std::vector<TrustedDevice>&)> handler) { list_.observe(std::move(handler)); }
    bool isTrusted(ByteView key) const { return containsKey(list_, key); }

    // Drops every entry with the key, then appends it with both dates now.
    void trust(ByteView key, std::string name, std::string model);
    // The first entry with the key gets the name and lastSeen now.
    void markSeen(ByteView key, std::string name);
    void remove(ByteView key);

private:
    StoredList<TrustedDevice> list_;
    DateSource now_;
};

}  // namespace orvo
