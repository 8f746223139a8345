#pragma once
// What the host controller and the windows use of software updates. Main executor.
// DevelopmentUpdates stands in where the build names no update feed: it never checks and
// never installs.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace orvo {

class HostUpdates {
public:
    virtual ~HostUpdates() = default;

    // The version of a downloaded update waiting to be installed.
    virtual std::optional<std::string> waitingVersion() const = 0;
    // Whether this build names an update feed.
    virtual bool isEnabled() const = 0;
    // Why updates are off, for the settings window.
    virtual std::string offReason() const { return "开发版本不检查更新。"; }
    // Answers true while an install must wait.
    virtual void setIsBusy(std::function<bool()> isBusy) = 0;
    virtual void start() = 0;
    virtual void installIfIdle() = 0;
    // A check the user asked for; `shown` gets the text for the result dialog.
    virtual void checkNow(std::function<void(std::string)> shown) = 0;
    // The program's one quit path, which an install runs before `next`, the program the
    // install made current, starts.
    using QuitPath = std::function<void(const std::filesystem::path& next, std::function<void()> done)>;
    virtual void setQuitPath(QuitPath) {}
    // Called on the main executor after waitingVersion changed.
    virtual void onChange(std::function<void()> handler) = 0;

    // The program's version and build; "0" each when the build does not say.
    virtual std::string version() const = 0;
    virtual std::string build() const = 0;
};

class DevelopmentUpdates final : public HostUpdates {
public:
    explicit DevelopmentUpdates(std::optional<std::string> version = std::nullopt,
                                std::optional<std::string> build = std::nullopt,
                                std::optional<std::string> offReason = std::nullopt)
        : version_(std::move(version)), build_(std::move(build)), offReason_(std::move(offReason)) {}

    std::optional<std::string> waitingVersion() const override { return std::nullopt; }
    bool isEnabled() const override { return false; }
    void setIsBusy(std::function<bool()>) override {}
    void start() override {}
    void installIfIdle() override {}
    void checkNow(std::function<void(std::string)>) override {}
    void onChange(std::function<void()>) override {}
    std::string version() const override { return version_.value_or("0"); }
    std::string build() const override { return build_.value_or("0"); }
    std::string offReason() const override { return offReason_ ? *offReason_ : HostUpdates::offReason(); }

private:
    std::optional<std::string> version_;
    std::optional<std::string> build_;
    std::optional<std::string> offReason_;
};

}  // namespace orvo
