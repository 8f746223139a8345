#pragma once
// A one-shot signal that coroutines on any executor can await: open() lets every waiter,
// present and future, go on (each on its own executor). Any thread.
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/awaitable.hpp>

#include "runtime/task.h"

namespace orvo {

class Latch {
public:
    asio::awaitable<void> wait();
    void open();
    bool isOpen() const;
    std::size_t waiting() const;

private:
    mutable std::mutex mutex_;
    bool open_ = false;
    std::vector<std::unique_ptr<detail::Resumer>> waiters_;
};

}  // namespace orvo
