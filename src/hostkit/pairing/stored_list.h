#pragma once
// A list held in memory and rewritten whole as one JSON file after every change.
//
// The file is read once, at construction; memory is the authority afterwards. A file
// that exists but cannot be read or decoded is renamed aside ("<name>.unreadable-<UTC
// time>") and logged, and the list starts empty, so that the next save cannot destroy
// it. Saves are atomic and durable; a failed save is logged and the change stays in
// memory. The change handler runs at once in observe() and, after every change, on the
// main executor with that change's snapshot.
//
// Thread safety: every member may be called from any thread. Two locks, never held
// together nor while the file is written or a handler runs: one for the items, one for
// the handler. A third orders the file writes so an older snapshot is never written last.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "hostkit/pairing/store_date.h"
#include "runtime/executor.h"

namespace orvo {

using DateSource = std::function<Date()>;
Date systemDate();

template <typename Element>
class StoredList {
public:
    using Handler = std::function<void(const std::vector<Element>&)>;

    // Loads `url`; never fails. `now` stamps the name of a file set aside.
    StoredList(std::filesystem::path url, Executor main, DateSource now = systemDate);

    const std::filesystem::path& url() const { return url_; }

    // A snapshot of the list.
    std::vector<Element> items() const;

    // Calls `look` with the list under the items lock and returns what it returns.
    template <typename F>
    auto read(F&& look) const {
        std::lock_guard lock(itemsMutex_);
        return look(static_cast<const std::vector<Element>&>(items_));
    }

    // Applies `change` under the items lock, saves the file and notifies, even when the
    // change changed nothing.
    void update(const std::function<void(std::vector<Element>&)>& change);

    // Replaces the handler and calls the new one at once, on this thread, with the list.
    void observe(Handler handler);

    // The file's text for a list: a pretty-printed JSON array, keys in ascending order.
    static std::string encode(const std::vector<Element>& items);
    // The list from a file's text; throws JsonDecodeError when any part is not as written.
    static std::vector<Element> decode(std::string_view text);

private:
    void save(const std::vector<Element>& snapshot, std::uint64_t version);

    const std::filesystem::path url_;
    const Executor main_;

    mutable std::mutex itemsMutex_;
    std::vector<Element> items_;
    std::uint64_t version_ = 0;  // of items_, under itemsMutex_

    std::mutex handlerMutex_;
    std::shared_ptr<const Handler> handler_;

    std::mutex writeMutex_;
    std::uint64_t lastWritten_ = 0;  // newest version handed to the file, under writeMutex_
};

// Helpers of the two stores: keys compare as raw bytes.
template <typename Element>
bool hasKey(const Element& e, ByteView key) {
    return e.publicKey.size() == key.size() && std::equal(key.begin(), key.end(), e.publicKey.begin());
}

template <typename Element>
void removeKey(std::vector<Element>& items, ByteView key) {
    std::erase_if(items, [&](const Element& e) { return hasKey(e, key); });
}

template <typename Element>
Element* firstWithKey(std::vector<Element>& items, ByteView key) {
    for (auto& e : items)
        if (hasKey(e, key)) return &e;
    return nullptr;
}

template <typename Element>
bool containsKey(const StoredList<Element>& list, ByteView key) {
    return list.read([&](const std::vector<Element>& items) {
        return std::any_of(items.begin(), items.end(), [&](const Element& e) { return hasKey(e, key); });
    });
}

}  // namespace orvo
