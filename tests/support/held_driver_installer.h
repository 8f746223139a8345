#pragma once
// A driver installer whose operations wait until the test lets them finish. Like the real
// one, an operation that starts while another runs fails.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "platform/audio_driver_installer.h"

namespace orvo::test {

class HeldDriverInstaller final : public AudioDriverInstaller {
public:
    Status status() override { return status_.load(); }
    std::optional<std::string> install() override { return run(&installs_, Status::installed); }
    std::optional<std::string> uninstall() override { return run(&uninstalls_, Status::notInstalled); }

    // Lets every operation, now and later, finish with `result`.
    void release(std::optional<std::string> result) {
        std::lock_guard lock(mutex_);
        result_ = std::move(result);
        released_ = true;
        changed_.notify_all();
    }
    int installs() {
        std::lock_guard lock(mutex_);
        return installs_;
    }
    int uninstalls() {
        std::lock_guard lock(mutex_);
        return uninstalls_;
    }
    // The most operations that ran at one time.
    int mostAtOnce() {
        std::lock_guard lock(mutex_);
        return mostAtOnce_;
    }

    std::atomic<Status> status_{Status::notInstalled};

private:
    std::optional<std::string> run(int* count, Status after) {
        std::unique_lock lock(mutex_);
        ++*count;
        mostAtOnce_ = std::max(mostAtOnce_, ++running_);
        const bool overlapped = running_ > 1;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
        --running_;
        if (overlapped) return std::string("安装失败。");
        if (!result_) status_ = after;
        return result_;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
    int installs_ = 0, uninstalls_ = 0, running_ = 0, mostAtOnce_ = 0;
    std::optional<std::string> result_;
};

}  // namespace orvo::test
