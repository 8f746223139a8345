#pragma once
// The clock that keeps counting while the machine sleeps (CLOCK_BOOTTIME), with an Asio
// timer over it. Asio waits on the monotonic clock, which stops during sleep, so each
// wait is cut into short steps and the deadline is tested again after every step.
#include <chrono>
#include <ctime>
#include <algorithm>
#include <cstdint>

#include <asio/basic_waitable_timer.hpp>

namespace orvo {

struct BootClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<BootClock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept {
        timespec ts{};
        ::clock_gettime(CLOCK_BOOTTIME, &ts);
        return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
    }
};

struct BootClockWaitTraits {
    static constexpr std::chrono::milliseconds longestStep{500};

    static BootClock::duration to_wait_duration(const BootClock::duration& d) {
        return std::min<BootClock::duration>(d, longestStep);
    }
    static BootClock::duration to_wait_duration(const BootClock::time_point& t) {
        return to_wait_duration(t - BootClock::now());
    }
};

using BootTimer = asio::basic_waitable_timer<BootClock, BootClockWaitTraits>;

// Nanoseconds of the monotonic clock (CLOCK_MONOTONIC: stops while the machine sleeps).
inline std::uint64_t uptimeNanos() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace orvo
