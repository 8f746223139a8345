/*
 * Drives an updater backend and decides when its finished download may be installed. start()
 * registers this object as the delegate and spawns dailyLoop(), which requests background checks
 * while isDue() holds. Around each feed request the backend calls feedParameters() and
 * feedFinishedLoading(), which together mark the day as counted. readyToInstall() stores the
 * install callback, and installIfIdle() runs it once the conditions allow.
 */
#include "updates/updates.h"

#include <ctime>

#include "common/log/log.h"
#include "updates/build_settings.h"

namespace orvo {

std::shared_ptr<Updates> Updates::make(Parts parts) { return std::shared_ptr<Updates>(new Updates(std::move(parts))); }

Updates::Updates(Parts parts) : parts_(std::move(parts)), enabled_(parts_.backend != nullptr) {}

Updates::~Updates() {
    if (loop_.valid()) loop_.cancel();
    // The backend holds a plain pointer to this object, so it must be stopped before the object
    // goes.
    if (started_ && parts_.backend) parts_.backend->stop();
}

std::string Updates::version() {
    std::string v = buildSettings().version;
    return v.empty() ? "0" : v;
}

std::string Updates::build() {
    std::string b = buildSettings().build;
    return b.empty() ? "0" : b;
}

std::string Updates::localToday() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

void Updates::start() {
    if (!enabled_ || started_) return;
    started_ = true;
    auto& backend = *parts_.backend;
    // Everything is set before start(): VerifiedUpdater::start(), for one, schedules nothing while
    // automatic checks are off.
    backend.setDelegate(this);
    backend.setUserAgent("OrvoWindowHost/" + version() + " " + backend.name());
    backend.setAutomaticChecks(true);
    backend.setAutomaticDownloads(true);
    backend.start();
    loop_ = Task<void>::spawn(parts_.main, dailyLoop(weak_from_this(), parts_.timings, parts_.sleep));
}

asio::awaitable<void> Updates::dailyLoop(std::weak_ptr<Updates> weak, Timings timings,
                                         std::function<asio::awaitable<bool>(SteadyDuration)> sleep) {
    co_await sleep(timings.firstAsk);
    for (;;) {
        {
            // The strong reference lives only in this block, so the loop does not keep the object
            // alive while it sleeps. With the default timings it asks at about 20 s, skips 1820 s
            // because only 1800 s have passed, and asks again at 3620 s if the day is still not
            // counted.
            auto self = weak.lock();
            if (!self || co_await cancelled()) co_return;
            auto now = self->parts_.now();
            auto& backend = *self->parts_.backend;
            if (self->isDue() && !backend.sessionInProgress() &&
                (!self->lastAsked_ || now - *self->lastAsked_ >= timings.askGap)) {
                self->lastAsked_ = now;
                backend.checkInBackground();
            }
        }
        co_await sleep(timings.loop);
    }
}

bool Updates::isDue() const {
    auto counted = parts_.countedDay ? parts_.countedDay() : std::nullopt;
    return !counted || *counted != parts_.today();
}

std::vector<std::pair<std::string, std::string>> Updates::feedParameters() {
    // The day sent is remembered, so a request made at 23:59 that loads at 00:01 counts the day it
    // named and the new day stays due.
    namedDay_ = isDue() ? std::optional<std::string>(parts_.today()) : std::nullopt;
    if (!namedDay_) return {};
    return {{"day", *namedDay_}};
}

void Updates::feedFinishedLoading() {
    if (namedDay_ && parts_.storeCountedDay) parts_.storeCountedDay(*namedDay_);
    namedDay_.reset();
}

bool Updates::readyToInstall(const std::string& displayVersion, std::function<void()> installNow) {
    Logger::updates().notice("Version {} is ready to install", displayVersion);
    waitingVersion_ = displayVersion;
    installNow_ = std::move(installNow);
    if (onChange) onChange();
    installIfIdle();
    return true;
}

void Updates::installIfIdle() {
    if (!installNow_) return;
    if (isBusy && isBusy()) return;
    // Without a userIsAway function nothing is installed. A refusal keeps installNow_, so a later
    // call can try again.
    if (!parts_.userIsAway || !parts_.userIsAway()) return;
    // Cleared before the call, so one callback runs at most once even if run() leads back here.
    auto run = std::move(installNow_);
    installNow_ = nullptr;
    Logger::updates().notice("Installing {}", waitingVersion_.value_or("?"));
    run();
}

void Updates::checkNow(std::function<void(UserCheckResult)> done) {
    if (!enabled_ || !started_) return;
    parts_.backend->checkNow(std::move(done));
}

}  // namespace orvo
