#pragma once
// Keeps the program up to date through an updater: enabled only when this build names a
// feed and a key; checks and downloads on the updater's schedule, asks for a background
// check from a daily loop until the day is counted (the feed requests of a day carry
// "day=<date>" until one of them loads), and holds a downloaded update until no tablet is
// connected and the user is away (screen locked, or no input for 10 minutes).
// Main executor only.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "runtime/executor.h"
#include "runtime/task.h"
#include "updates/updater_backend.h"

namespace orvo {

class Updates : public UpdaterDelegate, public std::enable_shared_from_this<Updates> {
public:
    struct Timings {
        SteadyDuration firstAsk = std::chrono::seconds(20);
        SteadyDuration loop = std::chrono::seconds(1800);
        SteadyDuration askGap = std::chrono::seconds(3600);
    };

    struct Parts {
        Executor main;
        std::shared_ptr<UpdaterBackend> backend;  // none: updates disabled
        // The stored "updates.countedDay".
        std::function<std::optional<std::string>()> countedDay;
        std::function<void(const std::string&)> storeCountedDay;
        std::function<std::string()> today = &Updates::localToday;
        std::function<bool()> userIsAway = [] { return false; };
        std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
        std::function<asio::awaitable<bool>(SteadyDuration)> sleep = &sleepFor;
        Timings timings{};
    };

    static std::shared_ptr<Updates> make(Parts parts);
    ~Updates() override;

    bool isEnabled() const { return enabled_; }
    const std::optional<std::string>& waitingVersion() const { return waitingVersion_; }
    // Answers true while an install must wait (the controller: a session is active).
    std::function<bool()> isBusy = [] { return false; };
    // Called on the main executor after waitingVersion changes.
    std::function<void()> onChange;

    void start();
    void installIfIdle();
    void checkNow(std::function<void(UserCheckResult)> done);

    // This build's version texts, "0" when the build names none.
    static std::string version();
    static std::string build();
    // Now as "yyyy-MM-dd" in the local time zone.
    static std::string localToday();

    // UpdaterDelegate
    std::vector<std::pair<std::string, std::string>> feedParameters() override;
    void feedFinishedLoading() override;
    bool readyToInstall(const std::string& displayVersion, std::function<void()> installNow) override;

private:
    explicit Updates(Parts parts);
    bool isDue() const;
    static asio::awaitable<void> dailyLoop(std::weak_ptr<Updates> weak, Timings timings,
                                           std::function<asio::awaitable<bool>(SteadyDuration)> sleep);

    Parts parts_;
    bool enabled_;
    std::optional<std::string> waitingVersion_;
    bool started_ = false;
    std::function<void()> installNow_;
    std::optional<std::string> namedDay_;
    std::optional<std::chrono::steady_clock::time_point> lastAsked_;
    Task<void> loop_;
};

}  // namespace orvo
