/*
 * Parks waiting coroutines as resumers under a mutex until open() takes the whole list and resumes
 * them; later waiters go straight on.
 */
#include "runtime/latch.h"

#include <asio/async_result.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace orvo {

asio::awaitable<void> Latch::wait() {
    Executor ex = co_await asio::this_coro::executor;
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [this, ex](auto handler) {
            auto r = detail::makeResumer(std::move(handler), ex);
            // The check and the push share one lock, so open() cannot fall between them and leave
            // this waiter parked for good.
            std::unique_lock lock(mutex_);
            if (!open_) {
                waiters_.push_back(std::move(r));
                return;
            }
            lock.unlock();
            r->resume();
        },
        asio::use_awaitable);
}

void Latch::open() {
    std::vector<std::unique_ptr<detail::Resumer>> waiting;
    {
        std::lock_guard lock(mutex_);
        open_ = true;
        waiting.swap(waiters_);
    }
    // Resuming happens outside the lock, which is then held only for the swap.
    for (auto& r : waiting) r->resume();
}

bool Latch::isOpen() const {
    std::lock_guard lock(mutex_);
    return open_;
}

std::size_t Latch::waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

}  // namespace orvo
