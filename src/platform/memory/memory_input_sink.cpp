/*
 * Writes each call as one line of text to the shared call log and answers from values the test set
 * beforehand. Those values are guarded by mutex_, while the log is called without it except in no
 * case where both are needed at once.
 */
#include "platform/memory/memory_input_sink.h"

#include <fmt/format.h>

#include <algorithm>

namespace orvo::platform {

void MemoryInputSink::movePointer(DesktopPoint to) { log_->add(fmt::format("sink.move {},{}", to.x, to.y)); }

void MemoryInputSink::button(DesktopButton button, bool isDown) {
    log_->add(fmt::format("sink.button {} {}", button, isDown ? "down" : "up"));
}

void MemoryInputSink::key(std::uint16_t code, bool isDown) {
    log_->add(fmt::format("sink.key {} {}", code, isDown ? "down" : "up"));
}

// With a limit of 2, the keysyms 0x61 0x62 0x63 log "sink.type 0x61 0x62" and answer a count of 2,
// leaving the third to a later call.
Typed MemoryInputSink::type(std::span<const std::uint32_t> keysyms) {
    std::unique_lock lock(mutex_);
    const Typed typed{std::min(keysyms.size(), perCall_), usesSpare_, std::chrono::steady_clock::now() + wait_};
    lock.unlock();
    std::string text = "sink.type";
    for (std::uint32_t k : keysyms.first(typed.count)) text += fmt::format(" {:#x}", k);
    log_->add(std::move(text));
    return typed;
}

void MemoryInputSink::restoreKeymap() { log_->add("sink.restoreKeymap"); }

std::optional<DesktopPoint> MemoryInputSink::pointerPosition() {
    log_->add("sink.pointerPosition");
    std::lock_guard lock(mutex_);
    return position_;
}

void MemoryInputSink::setPointerPosition(std::optional<DesktopPoint> position) {
    std::lock_guard lock(mutex_);
    position_ = position;
}

void MemoryInputSink::setTypeLimit(std::size_t perCall, std::chrono::milliseconds wait) {
    std::lock_guard lock(mutex_);
    // At least one, since a limit of 0 would make type() take nothing and a caller that repeats
    // until all is typed would never finish.
    perCall_ = std::max<std::size_t>(perCall, 1);
    wait_ = wait;
}

void MemoryInputSink::setTypeUsesSpare(bool uses) {
    std::lock_guard lock(mutex_);
    usesSpare_ = uses;
}

}  // namespace orvo::platform
