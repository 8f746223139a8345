#pragma once
// A trusted tablet's short probe connection beside its session: pongs stamped with the
// host's uptime, and speed tests of filler messages as fast as the connection drains.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "protocol/secure/secure_connection.h"
#include "runtime/executor.h"

namespace orvo {

struct ProbeTimings {
    // How long a probe connection may live, on the clock that runs on during sleep.
    std::chrono::nanoseconds lifetime = std::chrono::seconds(20);
    // The pause while the send queue is full during a speed test.
    std::chrono::nanoseconds drainPoll = std::chrono::milliseconds(2);
};

namespace ProbeResponder {

inline constexpr int maxActive = 8;
inline constexpr std::int64_t longestSpeedTestMillis = 5000;
inline constexpr std::size_t fillerSize = 65536;
inline constexpr std::int64_t queuedLimit = 2'097'151;

// Probes being served in this process.
std::atomic<int>& active();

// Takes over a connection whose first message was a ping from a trusted key: answers
// that ping, then serves the connection on `background` (a serial queue of its own is
// made over it) until it ends or its lifetime is over. Returns at once; never fails.
void serve(std::shared_ptr<SecureConnection> connection, std::uint32_t firstPing, std::uint64_t time,
           const Executor& background, ProbeTimings timings = {});

}  // namespace ProbeResponder

}  // namespace orvo
