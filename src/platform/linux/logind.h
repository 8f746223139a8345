#pragma once
// logind (org.freedesktop.login1) for the user's session: its LockedHint, idle
// inhibitors and the backlight setter. Without logind the session reads as unlocked,
// inhibitors are refused and brightness is left to a direct write.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/linux/sd_bus_loop.h"
#include "platform/session_lock.h"

namespace orvo::platform {

struct LogindTimings {
    // The longest wait for one answer from logind.
    std::chrono::milliseconds callLimit{2000};
};

class Logind : public SessionLock, public std::enable_shared_from_this<Logind> {
public:
    // An empty address means the system bus. Never null: an unreachable logind gives
    // an object that is not available.
    static std::shared_ptr<Logind> connect(const std::string& busAddress = {}, LogindTimings timings = {});
    ~Logind() override;

    // logind answered and named our session.
    bool available() const;

    bool isLocked() override;
    Subscription onChange(asio::any_io_executor executor, std::function<void(bool locked)> handler) override;

    // The descriptor that holds an idle inhibitor ("idle", mode "block"); -1 when logind
    // refuses or is absent. The inhibitor ends when the descriptor is closed.
    int inhibitIdle(const std::string& who, const std::string& why);
    // Session.SetBrightness; false when logind did not do it.
    bool setBrightness(const std::string& subsystem, const std::string& device, std::uint32_t value);

private:
    Logind(std::unique_ptr<SdBusLoop> loop, LogindTimings timings);
    void attach(sd_bus* bus);  // on the bus thread
    void readLockedHint(sd_bus* bus, const std::string& sessionPath);
    std::string sessionPath() const;
    static int onPropertiesChanged(sd_bus_message* message, void* self, sd_bus_error* error);

    std::unique_ptr<SdBusLoop> loop_;
    LogindTimings timings_;
    sd_bus_slot* match_ = nullptr;  // bus thread
    mutable std::mutex mutex_;      // guards the two below
    std::string sessionPath_;
    bool locked_ = false;
    SubscriberList<bool> subscribers_;
};

}  // namespace orvo::platform
