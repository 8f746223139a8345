#pragma once
// The connection a session currently uses. Every part of a session sends through it,
// so after a move to a new connection all further messages take the new one.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "protocol/secure/secure_connection.h"
#include "protocol/wire/message.h"

namespace orvo {

// Any thread. The lock only guards the two fields: sending, reading counters and
// closing happen after it is released. Connections are told apart by their id, so a
// new connection at a freed one's address is never taken for it.
class ConnectionSlot {
public:
    explicit ConnectionSlot(std::shared_ptr<SecureConnection> first);

    std::shared_ptr<SecureConnection> current() const;
    // Sends on the current connection; never throws.
    void send(const Message& message) const;
    std::int64_t queuedBytes() const;

    // Installs `next` and returns the connection that was current. When a handover
    // arrived on the old one while it was current, the old one is closed first.
    std::shared_ptr<SecureConnection> replace(std::shared_ptr<SecureConnection> next);
    // The current connection when it is not `connection`, else nothing.
    std::shared_ptr<SecureConnection> successor(const SecureConnection& connection) const;
    // For the side that receives handover: marks the current connection to be closed
    // at the next replace, or closes a connection that is no longer current at once.
    void handoverReceived(const std::shared_ptr<SecureConnection>& on);

private:
    mutable std::mutex mutex_;
    std::shared_ptr<SecureConnection> current_;
    std::optional<std::uint64_t> handedOver_;
};

}  // namespace orvo
