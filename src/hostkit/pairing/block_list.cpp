/*
 * Keeps the refused tablets in a stored list: each change here is a function that the list runs
 * under its own lock, then saves and reports.
 */
#include "hostkit/pairing/block_list.h"

#include <limits>

namespace orvo {

// The list is declared first and so is built first; it gets a copy of the clock before the
// original is moved into now_.
BlockList::BlockList(std::filesystem::path url, Executor main, DateSource now)
    : list_(std::move(url), std::move(main), now), now_(std::move(now)) {}

void BlockList::block(ByteView key, std::string name, std::string model) {
    Date date = now_();
    list_.update([&](std::vector<BlockedDevice>& items) {
        removeKey(items, key);
        items.push_back({Bytes(key.begin(), key.end()), name, model, date, 0});
        // New entries go to the back, so the oldest are in front: with 201 items, one is erased
        // there.
        if (items.size() > capacity) items.erase(items.begin(), items.end() - capacity);
    });
}

void BlockList::noteRefused(ByteView key, std::string name) {
    list_.update([&](std::vector<BlockedDevice>& items) {
        if (auto* device = firstWithKey(items, key)) {
            if (device->refusals < std::numeric_limits<std::int64_t>::max()) ++device->refusals;
            device->name = name;
        }
    });
}

void BlockList::remove(ByteView key) {
    list_.update([&](std::vector<BlockedDevice>& items) { removeKey(items, key); });
}

}  // namespace orvo
