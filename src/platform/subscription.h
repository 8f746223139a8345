#pragma once
// Observers of platform events. Each subscriber names the executor its handler
// runs on; events are posted there, never run on the platform's own thread.
#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace orvo::platform {

// Ends one subscription when reset or destroyed. A handler already posted but not
// yet run is dropped once the subscription has ended.
class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            reset();
            cancel_ = std::exchange(other.cancel_, nullptr);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }

    void reset() {
        if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
    }
    bool active() const { return static_cast<bool>(cancel_); }

    // One subscription that ends all of these together.
    static Subscription all(std::vector<Subscription> parts) {
        auto held = std::make_shared<std::vector<Subscription>>(std::move(parts));
        return Subscription([held] { held->clear(); });
    }

private:
    std::function<void()> cancel_;
};

// The subscribers of one kind of event; notify() may be called from any thread.
template <typename... Args>
class SubscriberList {
public:
    using Handler = std::function<void(Args...)>;

    Subscription add(asio::any_io_executor executor, Handler handler) {
        auto entry = std::make_shared<Entry>(std::move(executor), std::move(handler));
        {
            std::lock_guard lock(state_->mutex);
            state_->entries.push_back(entry);
        }
        return Subscription([weakState = std::weak_ptr<State>(state_), entry] {
            entry->live = false;
            if (auto state = weakState.lock()) {
                std::lock_guard lock(state->mutex);
                std::erase(state->entries, entry);
            }
        });
    }

    void notify(Args... args) const {
        std::vector<std::shared_ptr<Entry>> entries;
        {
            std::lock_guard lock(state_->mutex);
            entries = state_->entries;
        }
        for (auto& entry : entries) {
            asio::post(entry->executor, [entry, args...] {
                if (entry->live) entry->handler(args...);
            });
        }
    }

    bool empty() const {
        std::lock_guard lock(state_->mutex);
        return state_->entries.empty();
    }

private:
    struct Entry {
        Entry(asio::any_io_executor e, Handler h) : executor(std::move(e)), handler(std::move(h)) {}
        asio::any_io_executor executor;
        Handler handler;
        std::atomic<bool> live{true};
    };
    struct State {
        mutable std::mutex mutex;
        std::vector<std::shared_ptr<Entry>> entries;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace orvo::platform
