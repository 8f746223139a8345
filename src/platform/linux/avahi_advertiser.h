#pragma once
// Announces a service through the Avahi daemon (avahi-client over the system D-Bus),
// on a poll thread of its own.
#include <chrono>
#include <memory>

#include "platform/service_advertiser.h"

namespace orvo::platform {

struct AvahiAdvertiserTimings {
    // How long to wait before trying again when the system bus cannot be reached.
    std::chrono::milliseconds reconnect{5000};
};

class AvahiAdvertiser final : public ServiceAdvertiser {
public:
    explicit AvahiAdvertiser(AvahiAdvertiserTimings timings = {});
    ~AvahiAdvertiser() override;
    AvahiAdvertiser(const AvahiAdvertiser&) = delete;
    AvahiAdvertiser& operator=(const AvahiAdvertiser&) = delete;

    void publish(ServiceAdvertisement ad) override;
    void withdraw() override;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace orvo::platform
