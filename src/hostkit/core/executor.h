#pragma once
// The engine's executors: the main executor (one thread that owns the server, the
// sessions and the device-store notifications) and a shared pool whose strands are the
// serial queues of connections, pipelines, capture, input and audio.
#include <atomic>
#include <cstddef>
#include <thread>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

namespace orvo {

using Executor = asio::any_io_executor;
// A serial queue: work posted to it runs one item at a time, in order, on some pool thread.
using SerialQueue = asio::strand<Executor>;

SerialQueue makeSerialQueue(const Executor& over);

// One asio::io_context run by exactly one thread: its own (start) or the caller's (run,
// for headless mode). Work posted from other threads runs there in posting order.
class MainExecutor {
public:
    MainExecutor();
    ~MainExecutor();  // stops and joins the thread
    MainExecutor(const MainExecutor&) = delete;
    MainExecutor& operator=(const MainExecutor&) = delete;

    Executor executor() { return io_.get_executor(); }
    asio::io_context& context() { return io_; }

    // Runs the context on a thread of its own until stop().
    void start();
    // Runs the context on the calling thread until stop(); for the headless program.
    void run();
    // Any thread: ends run() and the thread; work not yet run is dropped.
    void stop();
    // Waits for the thread started by start() to end.
    void join();
    bool isCurrentThread() { return io_.get_executor().running_in_this_thread(); }

    template <typename F>
    void post(F&& f) {
        asio::post(io_, std::forward<F>(f));
    }

private:
    asio::io_context io_{1};
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::atomic<bool> stopped_{false};
    std::thread thread_;
};

// The shared pool beneath every serial queue.
class WorkerPool {
public:
    explicit WorkerPool(std::size_t threads = defaultThreads());
    ~WorkerPool();  // stops and joins
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    Executor executor() { return pool_.get_executor(); }
    SerialQueue makeQueue() { return makeSerialQueue(executor()); }
    void stop() { pool_.stop(); }
    void join() { pool_.join(); }

    static std::size_t defaultThreads();

private:
    asio::thread_pool pool_;
};

}  // namespace orvo
