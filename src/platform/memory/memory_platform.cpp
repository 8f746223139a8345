/*
 * Keeps the state of each in-memory platform service behind a mutex, with setters through which
 * tests play the part of the outside world. New monitors and lock states are stored first and
 * announced once the mutex is released, so a handler can call back to read the new state without
 * blocking on it. Idle inhibitions work through ownership instead: each lasts as long as the
 * object handed to the caller.
 */
#include "platform/memory/memory_platform.h"

#include <algorithm>

namespace orvo::platform {

std::vector<Monitor> MemoryDisplayList::monitors() {
    std::lock_guard lock(mutex_);
    return monitors_;
}

Subscription MemoryDisplayList::onChange(asio::any_io_executor executor, std::function<void()> handler) {
    return subscribers_.add(std::move(executor), std::move(handler));
}

void MemoryDisplayList::setMonitors(std::vector<Monitor> monitors) {
    {
        std::lock_guard lock(mutex_);
        monitors_ = std::move(monitors);
    }
    subscribers_.notify();
}

std::int64_t MemoryClipboard::changeCount() {
    std::lock_guard lock(mutex_);
    return count_;
}

std::optional<std::string> MemoryClipboard::readText() {
    std::lock_guard lock(mutex_);
    // Text written through writeText() is not offered back to its writer, though contents() still
    // shows it.
    if (ours_) return std::nullopt;
    return text_;
}

std::int64_t MemoryClipboard::writeText(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
    ours_ = true;
    // Writing leaves the count alone. With a count of 3 this returns 3, and changeCount() stays at
    // 3 until copyFromOtherProgram() makes it 4.
    return count_;
}

void MemoryClipboard::copyFromOtherProgram(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
    ours_ = false;
    ++count_;
}

std::optional<std::string> MemoryClipboard::contents() {
    std::lock_guard lock(mutex_);
    return text_;
}

bool MemorySessionLock::isLocked() {
    std::lock_guard lock(mutex_);
    return locked_;
}

Subscription MemorySessionLock::onChange(asio::any_io_executor executor, std::function<void(bool)> handler) {
    return subscribers_.add(std::move(executor), std::move(handler));
}

void MemorySessionLock::setLocked(bool locked) {
    {
        std::lock_guard lock(mutex_);
        // Setting the state it already has tells the subscribers nothing, so each notification
        // stands for a real change.
        if (locked_ == locked) return;
        locked_ = locked;
    }
    subscribers_.notify(locked);
}

bool MemoryBacklight::exists() {
    std::lock_guard lock(mutex_);
    return exists_;
}

std::optional<float> MemoryBacklight::level() {
    std::lock_guard lock(mutex_);
    return exists_ ? level_ : std::nullopt;
}

void MemoryBacklight::setLevel(float level) {
    std::lock_guard lock(mutex_);
    // Without a device the level is not recorded either, so levelsSet() lists only levels that
    // took effect.
    if (!exists_) return;
    set_.push_back(level);
    level_ = level;
}

void MemoryBacklight::setDevice(bool exists, std::optional<float> level) {
    std::lock_guard lock(mutex_);
    exists_ = exists;
    level_ = level;
}

std::vector<float> MemoryBacklight::levelsSet() {
    std::lock_guard lock(mutex_);
    return set_;
}

// One live inhibition, which removes its own entry when destroyed. It shares ownership of the
// mutex and the list, so it may outlive the MemoryDisplaySleep that made it.
struct MemoryDisplaySleep::Held : IdleInhibition {
    Held(std::shared_ptr<std::mutex> m, std::shared_ptr<std::vector<std::pair<int, std::string>>> h, int i)
        : mutex(std::move(m)), held(std::move(h)), id(i) {}
    ~Held() override {
        std::lock_guard lock(*mutex);
        // Matched by id, since reasons may repeat: of two holds for the same reason, with ids 1
        // and 2, ending the first leaves the second listed.
        std::erase_if(*held, [this](const auto& entry) { return entry.first == id; });
    }
    std::shared_ptr<std::mutex> mutex;
    std::shared_ptr<std::vector<std::pair<int, std::string>>> held;
    int id;
};

std::unique_ptr<IdleInhibition> MemoryDisplaySleep::inhibitIdle(const std::string& reason) {
    std::lock_guard lock(*mutex_);
    // Refusing affects new requests only; inhibitions already handed out stay listed until they
    // are destroyed.
    if (refusing_) return nullptr;
    const int id = ++nextId_;
    held_->emplace_back(id, reason);
    return std::make_unique<Held>(mutex_, held_, id);
}

// The counter is atomic, so it needs no lock here or in its inline getter.
void MemoryDisplaySleep::declareActivity() { ++activity_; }

void MemoryDisplaySleep::setRefusing(bool refusing) {
    std::lock_guard lock(*mutex_);
    refusing_ = refusing;
}

std::vector<std::string> MemoryDisplaySleep::heldReasons() {
    std::lock_guard lock(*mutex_);
    std::vector<std::string> reasons;
    for (auto& [id, reason] : *held_) reasons.push_back(reason);
    return reasons;
}

bool MemoryDesktopAccess::canRecordScreen() {
    std::lock_guard lock(mutex_);
    return screen_;
}

bool MemoryDesktopAccess::canControlDesktop() {
    std::lock_guard lock(mutex_);
    return control_;
}

void MemoryDesktopAccess::requestAccess() {
    std::lock_guard lock(mutex_);
    ++requests_;
}

void MemoryDesktopAccess::openAddress(const std::string& address) {
    std::lock_guard lock(mutex_);
    opened_.push_back(address);
}

void MemoryDesktopAccess::setAccess(bool screen, bool control) {
    std::lock_guard lock(mutex_);
    screen_ = screen;
    control_ = control;
}

int MemoryDesktopAccess::accessRequests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> MemoryDesktopAccess::openedAddresses() {
    std::lock_guard lock(mutex_);
    return opened_;
}

}  // namespace orvo::platform
