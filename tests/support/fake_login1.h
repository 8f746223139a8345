#pragma once
// A small stand-in for logind on a private bus: one session ("/org/freedesktop/login1/
// session/_31") whose LockedHint the test sets, idle inhibitors handed out as pipes,
// and a record of SetBrightness calls.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/sd_bus_loop.h"

namespace orvo::test {

class FakeLogin1 {
public:
    struct Inhibitor {
        std::string what, who, why, mode;
        int readEnd = -1;  // sees end-of-file once every holder has closed its end
    };
    struct BrightnessCall {
        std::string subsystem, device;
        std::uint32_t value = 0;
        friend bool operator==(const BrightnessCall&, const BrightnessCall&) = default;
    };

    static constexpr const char* kSessionPath = "/org/freedesktop/login1/session/_31";

    // Claims org.freedesktop.login1 on the bus; throws when it cannot.
    explicit FakeLogin1(const std::string& busAddress);
    ~FakeLogin1();

    // Changes LockedHint and announces it with PropertiesChanged.
    void setLocked(bool locked);
    void setRefusingInhibitors(bool refusing);

    std::vector<Inhibitor> inhibitors() const;
    // Whether the holder of the i-th inhibitor handed out has let it go.
    bool inhibitorReleased(std::size_t index) const;
    std::vector<BrightnessCall> brightnessCalls() const;

private:
    static int getSession(sd_bus_message* m, void* self, sd_bus_error* error);
    static int inhibit(sd_bus_message* m, void* self, sd_bus_error* error);
    static int setBrightness(sd_bus_message* m, void* self, sd_bus_error* error);
    static int lockedHint(sd_bus* bus, const char* path, const char* interface, const char* property,
                          sd_bus_message* reply, void* self, sd_bus_error* error);

    std::unique_ptr<platform::SdBusLoop> loop_;
    std::vector<sd_bus_slot*> slots_;  // bus thread
    mutable std::mutex mutex_;
    bool locked_ = false;
    bool refusing_ = false;
    std::vector<Inhibitor> inhibitors_;
    std::vector<BrightnessCall> brightness_;
};

}  // namespace orvo::test
