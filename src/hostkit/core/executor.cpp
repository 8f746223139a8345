/*
 * Runs the main executor on one io_context that a work guard keeps from returning while idle, and
 * builds serial queues as strands over any executor. Both destructors stop first and then join.
 */
#include "hostkit/core/executor.h"

#include <algorithm>

#include <pthread.h>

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
    if (!stopped_.exchange(true)) work_.reset();
    io_.stop();
}

void MainExecutor::join() {
    // A thread cannot join itself, so a call made on that thread returns without waiting.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

WorkerPool::WorkerPool(std::size_t threads) : pool_(threads) {}

WorkerPool::~WorkerPool() {
    pool_.stop();
    pool_.join();
}

std::size_t WorkerPool::defaultThreads() {
    // hardware_concurrency() may return 0 when the count is unknown, which gives 2 threads; 16
    // gives 4.
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
}

}  // namespace orvo
