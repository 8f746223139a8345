#pragma once
// An advertiser that only remembers what it was asked to announce.
#include <mutex>
#include <optional>

#include "platform/service_advertiser.h"

namespace orvo::platform {

class MemoryAdvertiser final : public ServiceAdvertiser {
public:
    void publish(ServiceAdvertisement ad) override;
    void withdraw() override;

    // What is announced now, if anything.
    std::optional<ServiceAdvertisement> published() const;
    int publishCount() const;

private:
    mutable std::mutex mutex_;
    std::optional<ServiceAdvertisement> published_;
    int publishCount_ = 0;
};

}  // namespace orvo::platform
