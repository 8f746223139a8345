/*
 * Keeps the latest advertisement under a mutex for tests to read back; publishing again replaces
 * it, and withdrawing clears it but leaves the publish count as it is.
 */
#include "platform/memory/memory_advertiser.h"

namespace orvo::platform {

void MemoryAdvertiser::publish(ServiceAdvertisement ad) {
    std::lock_guard lock(mutex_);
    published_ = std::move(ad);
    ++publishCount_;
}

void MemoryAdvertiser::withdraw() {
    std::lock_guard lock(mutex_);
    published_.reset();
}

std::optional<ServiceAdvertisement> MemoryAdvertiser::published() const {
    std::lock_guard lock(mutex_);
    return published_;
}

int MemoryAdvertiser::publishCount() const {
    std::lock_guard lock(mutex_);
    return publishCount_;
}

}  // namespace orvo::platform
