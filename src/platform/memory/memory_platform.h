#pragma once
// In-memory platform services that tests steer: each records what the engine asked of
// it and changes when the test says so. Safe to use from any thread.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace orvo::platform {

class MemoryDisplayList : public DisplayList {
public:
    std::vector<Monitor> monitors() override;
    Subscription onChange(asio::any_io_executor executor, std::function<void()> handler) override;
    // Replaces the monitors and tells the subscribers.
    void setMonitors(std::vector<Monitor> monitors);

private:
    std::mutex mutex_;
    std::vector<Monitor> monitors_;
    SubscriberList<> subscribers_;
};

class MemoryClipboard : public Clipboard {
public:
    std::int64_t changeCount() override;
    std::optional<std::string> readText() override;
    std::int64_t writeText(std::string text) override;
    // Another program puts text (or, with nothing, something that is not text) on the clipboard.
    void copyFromOtherProgram(std::optional<std::string> text);
    // What the clipboard holds now, whoever put it there.
    std::optional<std::string> contents();

private:
    std::mutex mutex_;
    std::int64_t count_ = 0;
    std::optional<std::string> text_;
    bool ours_ = false;
};

class MemorySessionLock : public SessionLock {
public:
    bool isLocked() override;
    Subscription onChange(asio::any_io_executor executor, std::function<void(bool)> handler) override;
    // Tells the subscribers when the state changes.
    void setLocked(bool locked);

private:
    std::mutex mutex_;
    bool locked_ = false;
    SubscriberList<bool> subscribers_;
};

class MemoryBacklight : public Backlight {
public:
    bool exists() override;
    std::optional<float> level() override;
    void setLevel(float level) override;
    // Without a device nothing can be read or set; a device may still fail to read.
    void setDevice(bool exists, std::optional<float> level);
    std::vector<float> levelsSet();

private:
    std::mutex mutex_;
    bool exists_ = false;
    std::optional<float> level_;
    std::vector<float> set_;
};

class MemoryDisplaySleep : public DisplaySleep {
public:
    std::unique_ptr<IdleInhibition> inhibitIdle(const std::string& reason) override;
    void declareActivity() override;
    void setRefusing(bool refusing);
    // Reasons of the inhibitions alive now, oldest first.
    std::vector<std::string> heldReasons();
    int activityDeclarations() const { return activity_; }

private:
    struct Held;
    std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<std::pair<int, std::string>>> held_ =
        std::make_shared<std::vector<std::pair<int, std::string>>>();
    int nextId_ = 0;
    bool refusing_ = false;
    std::atomic<int> activity_{0};
};

class MemoryDesktopAccess : public DesktopAccess {
public:
    bool canRecordScreen() override;
    bool canControlDesktop() override;
    void requestAccess() override;
    void openAddress(const std::string& address) override;
    void setAccess(bool screen, bool control);
    int accessRequests();
    std::vector<std::string> openedAddresses();

private:
    std::mutex mutex_;
    bool screen_ = true;
    bool control_ = true;
    int requests_ = 0;
    std::vector<std::string> opened_;
};

// One of each, with the bundle that hands them to the engine.
struct MemoryPlatform {
    std::shared_ptr<MemoryDisplayList> displays = std::make_shared<MemoryDisplayList>();
    std::shared_ptr<MemoryClipboard> clipboard = std::make_shared<MemoryClipboard>();
    std::shared_ptr<MemorySessionLock> sessionLock = std::make_shared<MemorySessionLock>();
    std::shared_ptr<MemoryBacklight> backlight = std::make_shared<MemoryBacklight>();
    std::shared_ptr<MemoryDisplaySleep> displaySleep = std::make_shared<MemoryDisplaySleep>();
    std::shared_ptr<MemoryDesktopAccess> access = std::make_shared<MemoryDesktopAccess>();

    Platform bundle() const { return Platform{displays, clipboard, sessionLock, backlight, displaySleep, access}; }
};

}  // namespace orvo::platform
