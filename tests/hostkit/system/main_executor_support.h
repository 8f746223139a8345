#pragma once
// Running test steps on a started main executor, and waiting for what it posts back.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/executor.h"

namespace orvo::test {

// Runs the step on the main executor and waits for it.
template <typename F>
auto onMain(MainExecutor& main, F step) {
    std::packaged_task<decltype(step())()> task(std::move(step));
    auto result = task.get_future();
    main.post([&task] { task(); });
    return result.get();
}

// Polls the condition until it holds or the limit passes.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Values handed over from any thread, read by the test.
template <typename T>
class Received {
public:
    void add(T value) {
        std::lock_guard lock(mutex_);
        values_.push_back(std::move(value));
    }
    std::vector<T> values() const {
        std::lock_guard lock(mutex_);
        return values_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return values_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<T> values_;
};

}  // namespace orvo::test
