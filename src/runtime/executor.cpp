/*
 * Runs the engine's threads: one main context, a set of single-threaded I/O contexts handed out in
 * turn, and a compute pool. Work guards keep idle contexts running until they are stopped or their
 * guards are reset. The destructors stop first and join second, so a join does not wait for queued
 * work.
 */
#include "runtime/executor.h"

#include <algorithm>
#include <string>

#include <pthread.h>

#include <asio/steady_timer.hpp>

namespace orvo {

SerialQueue makeSerialQueue(const Executor& over) { return asio::make_strand(over); }

MainExecutor::MainExecutor() : work_(asio::make_work_guard(io_)) {}

MainExecutor::~MainExecutor() {
    stop();
    join();
}

void MainExecutor::start() {
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "orvo-main");
        io_.run();
    });
}

void MainExecutor::run() { io_.run(); }

void MainExecutor::stop() {
    // The exchange lets just one caller reset the guard, since stop() may come from several
    // threads at once.
    if (!stopped_.exchange(true)) work_.reset();
    io_.stop();
}

void MainExecutor::join() {
    // A thread cannot join itself, so a call from the context's own thread returns without
    // waiting; so does one when start() never ran.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

struct IoExecutors::Turn {
    std::vector<Executor> executors;
    std::atomic<std::size_t> next{0};
};

IoExecutors::IoExecutors(std::vector<Executor> executors) : turn_(std::make_shared<Turn>()) {
    turn_->executors = std::move(executors);
}

Executor IoExecutors::next() const {
    // Relaxed order is enough: the counter only spreads load and publishes no other data. With
    // three contexts, counts 0, 1, 2, 3 pick 0, 1, 2, 0.
    const std::size_t i = turn_->next.fetch_add(1, std::memory_order_relaxed);
    return turn_->executors[i % turn_->executors.size()];
}

std::size_t IoExecutors::size() const { return turn_ ? turn_->executors.size() : 0; }

bool IoExecutors::runningInThisThread() const {
    if (!turn_) return false;
    return std::any_of(turn_->executors.begin(), turn_->executors.end(), [](const Executor& e) {
        // target() gives null when the executor wraps another type, such as a strand; that entry
        // then counts as no match.
        const auto* io = e.target<asio::io_context::executor_type>();
        return io && io->running_in_this_thread();
    });
}

IoPool::IoPool(std::size_t contexts) {
    std::vector<Executor> executors;
    // A request for 0 contexts still makes one, which keeps the modulo in next() from dividing by
    // zero.
    for (std::size_t i = 0; i < std::max<std::size_t>(contexts, 1); ++i) {
        contexts_.push_back(std::make_unique<asio::io_context>(1));
        // The first timer makes the context's reactor, so its descriptors exist before
        // any socket needs them (an accept while out of descriptors fails only itself).
        asio::steady_timer made(*contexts_.back());
        // Without a guard, run() would return at once on a context that has no work yet.
        guards_.push_back(asio::make_work_guard(*contexts_.back()));
        executors.push_back(contexts_.back()->get_executor());
    }
    executors_ = IoExecutors(std::move(executors));
    for (std::size_t i = 0; i < contexts_.size(); ++i) {
        threads_.emplace_back([io = contexts_[i].get(), name = "orvo-io-" + std::to_string(i)] {
            pthread_setname_np(pthread_self(), name.c_str());
            io->run();
        });
    }
}

IoPool::~IoPool() {
    stop();
    join();
}

void IoPool::stop() {
    for (auto& io : contexts_) io->stop();
}

void IoPool::join() {
    // With the guards gone, run() can return by itself once its work is done, so join() also ends
    // without a prior stop().
    for (auto& guard : guards_) guard.reset();
    for (auto& thread : threads_)
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
}

std::size_t IoPool::defaultThreads() {
    // hardware_concurrency() may return 0 when unknown, which gives 2 here; 3 stays 3 and 16
    // becomes 4.
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
}

WorkerPool::WorkerPool(std::size_t threads) : pool_(threads) {}

WorkerPool::~WorkerPool() {
    pool_.stop();
    pool_.join();
}

std::size_t WorkerPool::defaultThreads() {
    return std::max<std::size_t>(std::thread::hardware_concurrency(), 2);
}

}  // namespace orvo
