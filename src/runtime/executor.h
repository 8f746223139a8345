#pragma once
// The engine's executors: the main executor (one thread that owns the server, the
// sessions and the device-store notifications), the I/O pool beneath connections (a few
// single-threaded contexts) and the compute pool for CPU-heavy work.
#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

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

// The I/O pool's contexts handed out in turn. Copies share the turn; any thread.
class IoExecutors {
public:
    IoExecutors() = default;
    explicit IoExecutors(std::vector<Executor> executors);

    // The next context's executor: a connection's socket and serial queue are made on it.
    Executor next() const;
    std::size_t size() const;
    // True on the thread of one of the contexts.
    bool runningInThisThread() const;

private:
    struct Turn;
    std::shared_ptr<Turn> turn_;
};

// The I/O pool: a few io_contexts, each run by one thread of its own. A socket made on one
// has its completions run on that thread, next to the connection's state; a thread pool
// would wake another thread for each completion.
class IoPool {
public:
    explicit IoPool(std::size_t contexts = defaultThreads());
    ~IoPool();  // stops and joins
    IoPool(const IoPool&) = delete;
    IoPool& operator=(const IoPool&) = delete;

    const IoExecutors& executors() const { return executors_; }
    Executor next() const { return executors_.next(); }
    // Ends the threads at once; work not yet run is dropped.
    void stop();
    // Waits for the threads, which end once their contexts have run out of work.
    void join();

    // min(4, hardware threads), at least 2.
    static std::size_t defaultThreads();

private:
    using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<Guard> guards_;
    std::vector<std::thread> threads_;
    IoExecutors executors_;
};

// The compute pool: CPU-heavy work (colour conversion, encoding, Opus, PNG, scans), so that
// it never delays a socket. Results go back to their owner's queue.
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

    // One per hardware thread, at least 2.
    static std::size_t defaultThreads();

private:
    asio::thread_pool pool_;
};

}  // namespace orvo
