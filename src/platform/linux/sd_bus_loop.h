#pragma once
// One sd-bus connection served by a thread of its own. sd-bus objects must be used
// from one thread at a time, so every use of the bus runs on that thread.
#include <systemd/sd-bus.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

namespace orvo::platform {

class SdBusLoop {
public:
    // An empty address means the system bus. Nothing when the bus cannot be reached.
    static std::unique_ptr<SdBusLoop> open(const std::string& address = {});
    ~SdBusLoop();
    SdBusLoop(const SdBusLoop&) = delete;
    SdBusLoop& operator=(const SdBusLoop&) = delete;

    // Runs the work on the bus thread.
    void post(std::function<void(sd_bus*)> work);

    // Runs the work on the bus thread and waits at most `limit` for its result;
    // nothing when it did not finish in time. A result that comes too late is handed
    // to `late` (on the bus thread), so that what it holds can be let go.
    template <typename F, typename Late = std::nullptr_t>
    auto call(F work, std::chrono::milliseconds limit, Late late = nullptr)
        -> std::optional<std::invoke_result_t<F, sd_bus*>> {
        using R = std::invoke_result_t<F, sd_bus*>;
        if (onLoopThread()) return work(bus_);
        struct State {
            std::mutex mutex;
            std::condition_variable ready;
            bool gaveUp = false;
            std::optional<R> value;
        };
        auto state = std::make_shared<State>();
        post([state, work = std::move(work), late](sd_bus* bus) mutable {
            (void)late;
            R result = work(bus);
            std::unique_lock lock(state->mutex);
            if (state->gaveUp) {
                lock.unlock();
                if constexpr (!std::is_null_pointer_v<Late>) late(result);
                return;
            }
            state->value = std::move(result);
            state->ready.notify_all();
        });
        std::unique_lock lock(state->mutex);
        if (!state->ready.wait_for(lock, limit, [&] { return state->value.has_value(); })) {
            state->gaveUp = true;
            return std::nullopt;
        }
        return std::move(state->value);
    }

    bool onLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    explicit SdBusLoop(sd_bus* bus);
    void run();

    sd_bus* bus_;
    int wakeFd_;
    std::mutex mutex_;
    std::deque<std::function<void(sd_bus*)>> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

// sd-bus error and message holders that free themselves.
struct BusError {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    BusError() = default;
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    ~BusError() { sd_bus_error_free(&error); }
};

struct BusMessage {
    sd_bus_message* message = nullptr;
    BusMessage() = default;
    BusMessage(const BusMessage&) = delete;
    BusMessage& operator=(const BusMessage&) = delete;
    ~BusMessage() { sd_bus_message_unref(message); }
};

}  // namespace orvo::platform
