/*
 * Runs one sd-bus connection on a thread of its own that sleeps in poll() on two descriptors, the
 * bus socket and an eventfd. Other threads never touch the bus; they append work to a queue under
 * the mutex and write to the eventfd, which ends the sleep. Each turn of the loop first runs the
 * queued work, then lets sd-bus handle its messages, then sleeps until a wake, bus traffic or
 * sd-bus's next timeout.
 */
#include "platform/linux/sd_bus_loop.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

namespace orvo::platform {

std::unique_ptr<SdBusLoop> SdBusLoop::open(const std::string& address) {
    sd_bus* bus = nullptr;
    if (address.empty()) {
        if (sd_bus_open_system(&bus) < 0) return nullptr;
    } else {
        if (sd_bus_new(&bus) < 0) return nullptr;
        // The connection must be marked as a bus client before it starts, so that it registers
        // with the bus daemon and gets a unique name.
        if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
            sd_bus_start(bus) < 0) {
            sd_bus_unref(bus);
            return nullptr;
        }
    }
    return std::unique_ptr<SdBusLoop>(new SdBusLoop(bus));
}

SdBusLoop::SdBusLoop(sd_bus* bus) : bus_(bus), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "orvo-bus");
        run();
    });
}

SdBusLoop::~SdBusLoop() {
    {
        std::lock_guard lock(mutex_);
        // run() tests this before it takes the queue, so work still queued at that moment is
        // dropped.
        stopping_ = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
    else thread_.join();
    sd_bus_flush_close_unref(bus_);
    ::close(wakeFd_);
}

void SdBusLoop::post(std::function<void(sd_bus*)> work) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

void SdBusLoop::run() {
    bool connected = true;
    for (;;) {
        std::deque<std::function<void(sd_bus*)>> work;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            // Taking the whole queue lets the work run without the lock, so it can post more work
            // itself.
            work.swap(queue_);
        }
        for (auto& w : work) w(bus_);

        if (connected) {
            int r;
            // poll() sees only the socket, so messages sd-bus has already buffered must be handled
            // before sleeping.
            while ((r = sd_bus_process(bus_, nullptr)) > 0) {
            }
            // A bus that went away leaves us serving the queue only; its calls fail.
            if (r < 0) connected = false;
        }

        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {-1, 0, 0}};
        int timeoutMs = -1;
        if (connected) {
            fds[1].fd = sd_bus_get_fd(bus_);
            fds[1].events = static_cast<short>(sd_bus_get_events(bus_));
            std::uint64_t until = 0;
            if (sd_bus_get_timeout(bus_, &until) >= 0 && until != std::numeric_limits<std::uint64_t>::max()) {
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                const std::uint64_t nowUs = static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
                                            static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
                // The timeout is an absolute monotonic time in microseconds. Rounding up avoids
                // waking early and spinning: 1500 µs left gives (1500 + 999) / 1000 = 2 ms.
                timeoutMs = until <= nowUs ? 0
                                           : static_cast<int>(std::min<std::uint64_t>((until - nowUs + 999) / 1000,
                                                                                      std::numeric_limits<int>::max()));
            }
        }
        if (::poll(fds, connected ? 2 : 1, timeoutMs) < 0 && errno != EINTR) return;
        if (fds[0].revents & POLLIN) {
            // One read sets the eventfd back to zero, however many posts were made.
            std::uint64_t count;
            [[maybe_unused]] auto n = ::read(wakeFd_, &count, sizeof count);
        }
    }
}

}  // namespace orvo::platform
