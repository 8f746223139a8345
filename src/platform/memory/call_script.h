#pragma once
// Steering for the in-memory components that tests put in place of capture, input, apps and
// audio: a shared log of the calls they receive (in order, with the time of each), and a
// script per asynchronous operation that lets a call pass, fail, wait at a gate until the
// test opens it, or hang until the test is torn down.
//
//   auto gate = pipeline->configureScript.gateNext();   // the next configure waits
//   ... the session calls configure and is suspended ...
//   gate->open();                                       // it goes on
//   pipeline->configureScript.failNext(std::make_exception_ptr(CaptureFailure::timedOut()));
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "runtime/latch.h"

namespace orvo {

// The calls that in-memory components received, in the order they received them, from any
// thread. Tests read it and wait on it.
class CallLog {
public:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        std::string text;
        Clock::time_point at;
    };

    void add(std::string text);
    std::vector<Entry> entries() const;
    std::vector<std::string> texts() const;
    // The texts that start with `prefix`, in order.
    std::vector<std::string> textsStartingWith(std::string_view prefix) const;
    bool contains(std::string_view text) const;
    void clear();

    // Blocks the calling thread (never the one that adds) until `ready` holds for the
    // entries or `limit` passes; returns whether it held.
    bool waitUntil(const std::function<bool(const std::vector<Entry>&)>& ready,
                   std::chrono::nanoseconds limit) const;
    // Until an entry equal to `text` is present.
    bool waitFor(std::string_view text, std::chrono::nanoseconds limit) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Entry> entries_;
};

// Where a scripted call waits until the test opens it.
using Gate = Latch;

// What the calls of one asynchronous operation do. Steps queued with the *Next functions
// are used one per call, in order; afterwards every call does what `always` set (pass,
// unless changed).
class CallScript {
public:
    struct Step {
        std::shared_ptr<Gate> gate;  // wait here first, when set
        std::exception_ptr error;    // then fail with this, when set
    };

    void next(Step step);
    void always(Step step);
    std::shared_ptr<Gate> gateNext();
    void failNext(std::exception_ptr error);
    // A call that does not end until the script is released (at the end of a test).
    void hangNext();
    // A hanging step for every call from now on.
    void hangAlways();

    // Opens every gate this script handed out and lets all later calls pass.
    void releaseAll();

    // The behaviour of one call: waits at the step's gate, then throws its error.
    asio::awaitable<void> run();
    std::size_t calls() const;

private:
    Step take();

    mutable std::mutex mutex_;
    std::deque<Step> queued_;
    Step always_;
    std::vector<std::shared_ptr<Gate>> handedOut_;
    std::size_t calls_ = 0;
};

}  // namespace orvo
