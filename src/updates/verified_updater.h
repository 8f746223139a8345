#pragma once
// The program's own updater: reads a signed feed over HTTPS, takes only a higher build for
// this architecture, downloads its archive, checks size, SHA-256 and the feed's Ed25519
// signature before anything is unpacked, unpacks it safely beside the running build and
// hands the delegate an install block that switches `current` and restarts the program
// through its one quit path.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "common/bytes.h"
#include "runtime/executor.h"
#include "runtime/task.h"
#include "updates/https_fetch.h"
#include "updates/install_layout.h"
#include "updates/update_feed.h"
#include "updates/updater_backend.h"

namespace orvo {

class VerifiedUpdater : public UpdaterBackend, public std::enable_shared_from_this<VerifiedUpdater> {
public:
    struct Timings {
        SteadyDuration firstCheck = std::chrono::minutes(1);
        SteadyDuration interval = std::chrono::hours(24);
    };

    struct Settings {
        std::string feedUrl;
        Bytes publicKey;  // raw Ed25519, 32 bytes
        std::uint64_t currentBuild = 0;
        std::string arch{thisArchitecture()};
        std::filesystem::path installRoot = InstallLayout::defaultRoot();
        std::optional<std::filesystem::path> caFile;
        std::uint64_t feedLimit = 64 * 1024;
        std::uint64_t archiveLimit = 512ull << 20;
        ArchiveLimits unpackLimits{};
        Timings timings{};
    };

    // Ends the program through its quit path (server shutdown: windows home, virtual
    // displays removed, the output mute restored) and then starts `program`; when that
    // cannot start, `rollBack` points `current` at the build it replaced.
    using Restart = std::function<void(const std::filesystem::path& program, std::function<void()> rollBack)>;

    // Empty when the settings name no feed or no valid key: the build does not update.
    static std::shared_ptr<VerifiedUpdater> make(Executor main, Executor compute, Settings settings, Restart restart);
    // The updater this build was configured for (build_settings.h), or none.
    static std::shared_ptr<VerifiedUpdater> fromBuild(Executor main, Executor compute, Restart restart);

    void setDelegate(UpdaterDelegate* delegate) override { delegate_ = delegate; }
    void setUserAgent(std::string userAgent) override { userAgent_ = std::move(userAgent); }
    void setAutomaticChecks(bool on) override { automaticChecks_ = on; }
    void setAutomaticDownloads(bool on) override { automaticDownloads_ = on; }
    void start() override;
    void stop() override;
    bool sessionInProgress() const override { return busy_; }
    void checkInBackground() override;
    void checkNow(std::function<void(UserCheckResult)> done) override;
    std::string name() const override { return "OrvoUpdater/1"; }

    const std::string& userAgent() const { return userAgent_; }
    // The build unpacked and waiting for its install block, if any.
    std::optional<std::uint64_t> stagedBuild() const { return staged_; }

private:
    VerifiedUpdater(Executor main, Executor compute, Settings settings, Restart restart);
    asio::awaitable<UserCheckResult> check();
    void spawnCheck(std::function<void(UserCheckResult)> done);

    Executor main_;
    Executor compute_;
    Settings settings_;
    Restart restart_;
    InstallLayout layout_;
    UpdaterDelegate* delegate_ = nullptr;
    std::string userAgent_;
    bool automaticChecks_ = false;
    bool automaticDownloads_ = false;
    bool busy_ = false;
    bool stopped_ = false;
    std::optional<std::uint64_t> staged_;
    Task<void> schedule_;
};

}  // namespace orvo
