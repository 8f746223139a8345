#pragma once
// The receiving end of a connection: messages in arrival order, then one end (normal or
// with an error). The connection's strand produces; one reader at a time consumes, on
// any executor. Unread bytes are bounded: past the bound the producer is told to stop
// reading the socket, and is called back once the reader has drained below it.
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/defer.hpp>
#include <asio/use_awaitable.hpp>

namespace orvo {

template <class T>
class InboundStream {
public:
    using Completion = void(std::exception_ptr, std::optional<T>);

    explicit InboundStream(std::size_t unreadLimit) : limit_(unreadLimit) {}
    InboundStream(const InboundStream&) = delete;
    InboundStream& operator=(const InboundStream&) = delete;

    // Producer: queue one message of `size` bytes; no effect once the stream has ended.
    void push(T value, std::size_t size) {
        std::unique_lock lock(mutex_);
        if (ended_) return;
        if (waiter_) {
            auto waiter = std::exchange(waiter_, nullptr);
            lock.unlock();
            waiter(nullptr, std::move(value));
            return;
        }
        items_.push_back({std::move(value), size});
        unread_ += size;
    }

    // Ends the stream after the queued messages: normally (no error) or with `error`.
    // Only the first end counts.
    void finish(std::exception_ptr error = nullptr) {
        std::unique_lock lock(mutex_);
        if (ended_) return;
        ended_ = true;
        error_ = std::move(error);
        if (waiter_ && items_.empty()) {
            auto waiter = std::exchange(waiter_, nullptr);
            auto end = takeEndLocked();
            lock.unlock();
            waiter(std::move(end), std::nullopt);
        }
    }

    // Producer: true while the unread bytes are below the bound. On false the producer
    // stops; `onRoom` is called (on the reader's thread) once they fall below it again.
    bool hasRoom() {
        std::lock_guard lock(mutex_);
        if (unread_ < limit_ || ended_) return true;
        wantsRoom_ = true;
        return false;
    }
    void setOnRoom(std::function<void()> onRoom) {
        std::lock_guard lock(mutex_);
        onRoom_ = std::move(onRoom);
    }

    bool ended() const {
        std::lock_guard lock(mutex_);
        return ended_;
    }
    std::size_t unreadBytes() const {
        std::lock_guard lock(mutex_);
        return unread_;
    }

    // The next message; nothing at a normal end; the error, once, at an end with an
    // error (nothing after it). Completes on the reader's executor.
    template <class Token = const asio::use_awaitable_t<>&>
    auto next(Token&& token = asio::use_awaitable) {
        return asio::async_initiate<Token, Completion>(
            [this](auto handler) {
                std::unique_lock lock(mutex_);
                if (waiter_) {
                    lock.unlock();
                    complete(std::move(handler),
                             std::make_exception_ptr(std::logic_error("a message stream has one reader at a time")),
                             std::nullopt);
                    return;
                }
                if (!items_.empty()) {
                    Item item = std::move(items_.front());
                    items_.pop_front();
                    unread_ -= item.size;
                    std::function<void()> onRoom;
                    if (wantsRoom_ && unread_ < limit_) {
                        wantsRoom_ = false;
                        onRoom = onRoom_;
                    }
                    lock.unlock();
                    complete(std::move(handler), nullptr, std::move(item.value));
                    if (onRoom) onRoom();
                    return;
                }
                if (ended_) {
                    auto end = takeEndLocked();
                    lock.unlock();
                    complete(std::move(handler), std::move(end), std::nullopt);
                    return;
                }
                // Handlers are move-only; std::function wants a copyable callable.
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                waiter_ = [shared](std::exception_ptr e, std::optional<T> v) {
                    complete(std::move(*shared), std::move(e), std::move(v));
                };
            },
            token);
    }

private:
    struct Item {
        T value;
        std::size_t size;
    };

    template <class Handler>
    static void complete(Handler&& handler, std::exception_ptr error, std::optional<T> value) {
        auto executor = asio::get_associated_executor(handler);
        // The error is moved all the way, so no reference stays behind on this thread.
        asio::defer(executor, [h = std::forward<Handler>(handler), e = std::move(error), v = std::move(value)]() mutable {
            std::move(h)(std::move(e), std::move(v));
        });
    }

    std::exception_ptr takeEndLocked() { return std::exchange(error_, nullptr); }

    mutable std::mutex mutex_;
    std::deque<Item> items_;
    std::size_t unread_ = 0;
    const std::size_t limit_;
    bool wantsRoom_ = false;
    std::function<void()> onRoom_;
    bool ended_ = false;
    std::exception_ptr error_;
    std::function<void(std::exception_ptr, std::optional<T>)> waiter_;
};

}  // namespace orvo
