/*
 * Joins the updates model to this program, or answers with an object given only version, build and
 * a reason when the build cannot update. An install travels from the verified updater to the quit
 * path set through setQuitPath, which receives the program and a start step; that step gives up
 * the data folder and then replaces the running process. With no quit path set, the start step
 * runs at once.
 */
#include "program_updates.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "common/log/log.h"
#include "hostkit/core/user_defaults.h"
#include "instance_lock.h"
#include "updates/program_restart.h"
#include "updates/updates.h"
#include "updates/user_away.h"
#include "updates/verified_updater.h"

namespace orvo {
namespace {

constexpr const char* countedDayKey = "updates.countedDay";

// This process's arguments after the program name, for the build that replaces it.
std::vector<std::string> ownArguments() {
    // The kernel ends each argument with a zero byte. For host and --headless that is 16 bytes:
    // the first end is 4, the next argument runs from 5 to 15, and start = 16 ends the loop;
    // dropping the name leaves --headless. An unreadable file gives an empty list.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    if (!args.empty()) args.erase(args.begin());
    return args;
}

class ProgramUpdates final : public HostUpdates {
public:
    ProgramUpdates(Executor main, Executor compute, std::shared_ptr<ScreenLock> lock) {
        // The updater's callback holds the shared slot, not its present content, so a quit path
        // set after construction is still found when an install comes.
        auto quit = quit_;
        auto updater = VerifiedUpdater::fromBuild(main, compute, [quit](const std::filesystem::path& program, std::function<void()> rollBack) {
            auto start = [program, rollBack] {
                // The new build takes the data folder as its own start does.
                releaseDataFolder();
                replaceProgram(program, ownArguments(), rollBack);
            };
            if (*quit) (*quit)(program, start);
            else start();
        });
        auto defaults = std::make_shared<UserDefaults>(UserDefaults::standardFile());
        Updates::Parts parts;
        parts.main = main;
        parts.backend = updater;
        parts.countedDay = [defaults] { return defaults->string(countedDayKey); };
        parts.storeCountedDay = [defaults](const std::string& day) {
            try {
                defaults->set(countedDayKey, day);
            } catch (const std::exception& e) {
                // A failed save ends here in the log, so the updates model does not see the
                // exception.
                Logger::updates().error("Saving the counted day failed: {}", e.what());
            }
        };
        parts.userIsAway = UserAwayProbe{[lock] { return lock && lock->isLocked(); }};
        updates_ = Updates::make(std::move(parts));
    }

    std::optional<std::string> waitingVersion() const override { return updates_->waitingVersion(); }
    bool isEnabled() const override { return updates_->isEnabled(); }
    void setIsBusy(std::function<bool()> isBusy) override { updates_->isBusy = std::move(isBusy); }
    void start() override { updates_->start(); }
    void installIfIdle() override { updates_->installIfIdle(); }
    void checkNow(std::function<void(std::string)> shown) override {
        updates_->checkNow([shown = std::move(shown)](UserCheckResult result) {
            if (shown) shown(describe(result));
        });
    }
    // There is one slot: a new handler replaces the earlier one, and null clears it.
    void onChange(std::function<void()> handler) override { updates_->onChange = std::move(handler); }
    void setQuitPath(QuitPath quit) override { *quit_ = std::move(quit); }
    std::string version() const override { return Updates::version(); }
    std::string build() const override { return Updates::build(); }

private:
    std::shared_ptr<QuitPath> quit_ = std::make_shared<QuitPath>();
    std::shared_ptr<Updates> updates_;
};

}  // namespace

std::shared_ptr<HostUpdates> makeProgramUpdates(Executor main, Executor compute, std::shared_ptr<ScreenLock> lock) {
    auto updates = std::make_shared<ProgramUpdates>(std::move(main), std::move(compute), std::move(lock));
    if (!updates->isEnabled()) {
        const auto reason = updatesOffText(buildSettings());
        // A build that names no feed is off without a log entry; one that names a feed but cannot
        // use it logs the reason as an error.
        if (!buildSettings().updateFeed.empty()) Logger::updates().error("Updates are off: {}", reason);
        return std::make_shared<DevelopmentUpdates>(Updates::version(), Updates::build(), reason);
    }
    return updates;
}

std::string updatesOffText(const BuildSettings& build) {
    if (build.updateFeed.empty() || build.updateKey.empty()) return "开发版本不检查更新。";
    // An older signed build would count as newer than a build that does not know its number.
    if (build.buildNumber() == 0) return "这个版本没有构建编号，不检查更新。";
    // Reached by elimination: the key is not tested here, so the text fits only a build already
    // known to be off.
    return "这个版本的更新密钥无效，不检查更新。";
}

}  // namespace orvo
