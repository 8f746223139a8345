/*
 * Holds a list in memory with a JSON file behind it, loaded once at construction and rewritten
 * whole after an update. An update changes the list under one mutex, writes a snapshot under
 * another, and then posts that snapshot to the observer on the main executor, so readers do not
 * wait for the disk. Version numbers handed out under the first mutex decide which snapshot may
 * still reach the file.
 */
#include "hostkit/pairing/stored_list.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include "common/atomic_file.h"
#include "common/log/log.h"
#include "hostkit/pairing/device_records.h"
#include "protocol/wire/json.h"

namespace orvo {

Date systemDate() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

namespace {

// The file's bytes; nothing when it does not exist; throws std::system_error when it
// exists but cannot be read.
std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // ENOTDIR: a part of the path is a file, so no list file can be there either.
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    }
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first because close may overwrite errno.
            int e = errno;
            ::close(fd);
            throw std::system_error(e, std::generic_category(), "cannot read " + path.string());
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace

// A failed read or decode ends in an empty list and a log entry. The bad file is set aside because
// the next update writes to the same path.
template <typename Element>
StoredList<Element>::StoredList(std::filesystem::path url, Executor main, DateSource now)
    : url_(std::move(url)), main_(std::move(main)) {
    std::string problem;
    try {
        auto text = readWholeFile(url_);
        if (!text) return;  // no file yet: an empty list, and nothing to say
        // Assigned only once decoding has succeeded, so a file that is bad halfway through leaves
        // no partial list.
        items_ = decode(*text);
        return;
    } catch (const std::exception& e) {
        problem = e.what();
    }
    auto name = url_.filename().string();
    if (auto aside = setAsideUnreadable(url_, std::chrono::system_clock::time_point(now()))) {
        Logger::host().error("Reading {} failed: {}; kept it as {}", name, problem, aside->filename().string());
    } else {
        Logger::host().error("Reading {} failed: {}; it could not be set aside: {}", name, problem, std::strerror(errno));
    }
}

template <typename Element>
std::vector<Element> StoredList<Element>::items() const {
    std::lock_guard lock(itemsMutex_);
    return items_;
}

// The change runs with itemsMutex_ held, and that mutex is not recursive, so it must not call
// items() or update() on the same list. Saving and notifying follow even when the change altered
// nothing.
template <typename Element>
void StoredList<Element>::update(const std::function<void(std::vector<Element>&)>& change) {
    std::vector<Element> snapshot;
    std::uint64_t version = 0;
    {
        std::lock_guard lock(itemsMutex_);
        change(items_);
        snapshot = items_;
        version = ++version_;
    }
    save(snapshot, version);
    std::shared_ptr<const Handler> handler;
    {
        std::lock_guard lock(handlerMutex_);
        handler = handler_;
    }
    // Posted rather than called, so update may return before the handler has run. The shared
    // pointer keeps this handler alive if observe replaces it meanwhile.
    if (handler) asio::post(main_, [handler, snapshot = std::move(snapshot)] { (*handler)(snapshot); });
}

template <typename Element>
void StoredList<Element>::save(const std::vector<Element>& snapshot, std::uint64_t version) {
    std::lock_guard lock(writeMutex_);
    // A later change has been written (or tried) already; this older snapshot must not follow it.
    if (version <= lastWritten_) return;
    // Updates 1 and 2 may arrive here in either order: if 2 comes first, this becomes 2 and 1 is
    // skipped. It is set before the write, so a failed attempt counts too; the next update carries
    // the whole list again.
    lastWritten_ = version;
    try {
        writeFileAtomically(url_, encode(snapshot));
    } catch (const std::exception& e) {
        Logger::host().error("Saving {} failed: {}", url_.filename().string(), e.what());
    }
}

// There is one handler, and a new one replaces it. It is installed before the current items are
// read, so a change in between is not missed, though it may be reported twice. This first call
// runs on the caller's thread with no lock held.
template <typename Element>
void StoredList<Element>::observe(Handler handler) {
    auto shared = std::make_shared<const Handler>(std::move(handler));
    {
        std::lock_guard lock(handlerMutex_);
        handler_ = shared;
    }
    (*shared)(items());
}

// Bytes in a name that are not valid UTF-8 become replacement characters; by default dump would
// throw and the save would fail.
template <typename Element>
std::string StoredList<Element>::encode(const std::vector<Element>& items) {
    // nlohmann keeps object keys sorted, which is the order the files want.
    return json::write(items).dump(2, ' ', false, Json::error_handler_t::replace);
}

template <typename Element>
std::vector<Element> StoredList<Element>::decode(std::string_view text) {
    return json::decode<std::vector<Element>>(text);
}

// The member templates are defined in this source file, so each element type used elsewhere needs
// its instantiation here to link.
template class StoredList<TrustedDevice>;
template class StoredList<BlockedDevice>;

}  // namespace orvo
