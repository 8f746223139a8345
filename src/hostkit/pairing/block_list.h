#pragma once
// The tablets refused at once; kept in "blocked-devices.json" in the data folder, the
// newest 200 after every block.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "hostkit/pairing/device_records.h"
#include "hostkit/pairing/stored_list.h"

namespace orvo {

class BlockList {
public:
    static constexpr std::size_t capacity = 200;

    // Change handlers run on `main`; `now` gives the dates of blocks.
    BlockList(std::filesystem::path url, Executor main, DateSource now = systemDate);

    std::vector<BlockedDevice> all() const { return list_.items(); }
    void observe(std::function<void(const std::vector<BlockedDevice>&)> handler) { list_.observe(std::move(handler)); }
    bool isBlocked(ByteView key) const { return containsKey(list_, key); }

    // Drops every entry with the key, appends it with no refusals, then drops the oldest
    // entries beyond the capacity.
    void block(ByteView key, std::string name, std::string model);
    // The first entry with the key counts one more refusal (up to the largest count) and
    // takes the name.
    void noteRefused(ByteView key, std::string name);
    void remove(ByteView key);

private:
    StoredList<BlockedDevice> list_;
    DateSource now_;
};

}  // namespace orvo
