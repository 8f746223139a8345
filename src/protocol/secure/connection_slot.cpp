/*
 * Holds the connection in use behind a mutex and hands out shared pointers, so a connection stays
 * alive for a caller even if it is replaced meanwhile. A handover and a replace may come in either
 * order, and handedOver_ carries the first to the second.
 */
#include "protocol/secure/connection_slot.h"

namespace orvo {

ConnectionSlot::ConnectionSlot(std::shared_ptr<SecureConnection> first) : current_(std::move(first)) {}

std::shared_ptr<SecureConnection> ConnectionSlot::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

void ConnectionSlot::send(const Message& message) const { current()->send(message); }

std::int64_t ConnectionSlot::queuedBytes() const { return current()->queuedBytes(); }

std::shared_ptr<SecureConnection> ConnectionSlot::replace(std::shared_ptr<SecureConnection> next) {
    std::shared_ptr<SecureConnection> old;
    std::optional<std::uint64_t> mark;
    {
        std::lock_guard lock(mutex_);
        old = std::exchange(current_, std::move(next));
        // Taking the mark clears it, so it cannot carry over to the next connection.
        mark = std::exchange(handedOver_, std::nullopt);
    }
    if (mark && *mark == old->id()) old->close();
    return old;
}

std::shared_ptr<SecureConnection> ConnectionSlot::successor(const SecureConnection& connection) const {
    auto now = current();
    return now->id() == connection.id() ? nullptr : now;
}

void ConnectionSlot::handoverReceived(const std::shared_ptr<SecureConnection>& on) {
    {
        std::lock_guard lock(mutex_);
        if (current_->id() == on->id()) {
            handedOver_ = on->id();
            return;
        }
    }
    // The replace came first and found no mark, so the close is done here.
    on->close();
}

}  // namespace orvo
