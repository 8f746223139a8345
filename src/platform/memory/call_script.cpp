/*
 * Implements a time-stamped call log that other threads can wait on, and a script that decides how
 * each call of an asynchronous operation ends. Adding an entry wakes the waiters, which test their
 * condition again under the log's mutex. On the script side, steps are queued ahead, and run()
 * takes one per call, waits at its gate and then rethrows its error. Gates are also remembered
 * apart from their steps, so releaseAll() can still open one whose step was already taken.
 */
#include "platform/memory/call_script.h"

#include <algorithm>


namespace orvo {

void CallLog::add(std::string text) {
    {
        std::lock_guard lock(mutex_);
        entries_.push_back({std::move(text), Clock::now()});
    }
    changed_.notify_all();
}

std::vector<CallLog::Entry> CallLog::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::vector<std::string> CallLog::texts() const {
    return textsStartingWith("");
}

std::vector<std::string> CallLog::textsStartingWith(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : entries_)
        if (std::string_view(e.text).substr(0, prefix.size()) == prefix) out.push_back(e.text);
    return out;
}

bool CallLog::contains(std::string_view text) const {
    std::lock_guard lock(mutex_);
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.text == text; });
}

void CallLog::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

bool CallLog::waitUntil(const std::function<bool(const std::vector<Entry>&)>& ready,
                        std::chrono::nanoseconds limit) const {
    std::unique_lock lock(mutex_);
    // `ready` is tested before any waiting, so an entry that is already there returns at once. It
    // runs with the mutex held and must look only at the vector it is given: calling back into
    // this log would lock the mutex twice.
    return changed_.wait_for(lock, limit, [&] { return ready(entries_); });
}

bool CallLog::waitFor(std::string_view text, std::chrono::nanoseconds limit) const {
    return waitUntil(
        [&](const std::vector<Entry>& es) {
            return std::any_of(es.begin(), es.end(), [&](const Entry& e) { return e.text == text; });
        },
        limit);
}

void CallScript::next(Step step) {
    std::lock_guard lock(mutex_);
    if (step.gate) handedOut_.push_back(step.gate);
    queued_.push_back(std::move(step));
}

void CallScript::always(Step step) {
    std::lock_guard lock(mutex_);
    if (step.gate) handedOut_.push_back(step.gate);
    always_ = std::move(step);
}

std::shared_ptr<Gate> CallScript::gateNext() {
    auto gate = std::make_shared<Gate>();
    next({gate, nullptr});
    return gate;
}

void CallScript::failNext(std::exception_ptr error) {
    next({nullptr, std::move(error)});
}

void CallScript::hangNext() {
    next({std::make_shared<Gate>(), nullptr});
}

void CallScript::hangAlways() {
    always({std::make_shared<Gate>(), nullptr});
}

void CallScript::releaseAll() {
    std::vector<std::shared_ptr<Gate>> gates;
    {
        std::lock_guard lock(mutex_);
        gates.swap(handedOut_);
        queued_.clear();
        always_ = {};
    }
    // Opened after the mutex is released, so that code continuing from a gate can use this script
    // again.
    for (auto& g : gates) g->open();
}

CallScript::Step CallScript::take() {
    std::lock_guard lock(mutex_);
    ++calls_;
    // This is a copy that shares the gate: after hangAlways(), all such calls wait at the same
    // one.
    if (queued_.empty()) return always_;
    Step s = std::move(queued_.front());
    queued_.pop_front();
    return s;
}

asio::awaitable<void> CallScript::run() {
    Step step = take();
    if (step.gate) co_await step.gate->wait();
    if (step.error) std::rethrow_exception(step.error);
}

std::size_t CallScript::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

}  // namespace orvo
