/*
 * Runs update checks from a timer or on request, and carries a newer build from the feed to an
 * unpacked folder and an install callback. Both ways in meet in spawnCheck, which lets one check
 * run at a time and turns exceptions into a failed result. The check is a coroutine spawned on the
 * main executor that hands blocking work, meaning network, hashing and unpacking, to the compute
 * executor. Since stop() can come during either wait, stopped_ is looked at again after each one.
 * Installing is left to the delegate, which receives a callback that switches builds and asks for
 * a restart.
 */
#include "updates/verified_updater.h"

#include <fcntl.h>
#include <unistd.h>

#include <random>

#include <openssl/evp.h>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/atomic_file.h"
#include "common/log/log.h"
#include "protocol/secure/digest.h"
#include "protocol/wire/json_base64.h"
#include "updates/build_settings.h"
#include "updates/update_error.h"

// g++ 12 reports Asio's coroutine frame allocation (its own operator new and delete) as a
// mismatch; the pair is Asio's and matches.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace orvo {
namespace {

// Reads in pieces of 64 KiB, so memory use does not grow with the archive.
Sha256Digest fileSha256(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw UpdateError(UpdateError::Case::installFailed, "cannot read " + path.string());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::vector<std::uint8_t> buffer(1 << 16);
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        // A signal that interrupts the read is no failure; the same read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            throw UpdateError(UpdateError::Case::installFailed, "cannot read " + path.string());
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    Sha256Digest out{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), out.data(), &length);
    return out;
}

}  // namespace

std::string describe(const UserCheckResult& result) {
    switch (result.kind) {
        case UserCheckResult::Kind::upToDate: return "已是最新版本。";
        case UserCheckResult::Kind::found: return fmt::format("已下载新版本 {}，空闲时会自动安装。", result.text);
        case UserCheckResult::Kind::failed: return fmt::format("检查更新失败：{}", result.text);
    }
    return {};
}

// Returns null when the settings cannot support updates, so callers must test the result. The key
// has to be exactly 32 bytes, the length of a raw Ed25519 public key.
std::shared_ptr<VerifiedUpdater> VerifiedUpdater::make(Executor main, Executor compute, Settings settings, Restart restart) {
    // A build that does not know its own number would take any signed build as newer.
    if (settings.feedUrl.empty() || settings.publicKey.size() != 32 || settings.currentBuild == 0) return nullptr;
    return std::shared_ptr<VerifiedUpdater>(
        new VerifiedUpdater(std::move(main), std::move(compute), std::move(settings), std::move(restart)));
}

// Null if the build names no feed or its key is not valid Base64; the key's length and the build
// number are left to make() to judge.
std::shared_ptr<VerifiedUpdater> VerifiedUpdater::fromBuild(Executor main, Executor compute, Restart restart) {
    const auto& build = buildSettings();
    auto key = base64Decode(build.updateKey);
    if (build.updateFeed.empty() || !key) return nullptr;
    Settings settings;
    settings.feedUrl = build.updateFeed;
    settings.publicKey = std::move(*key);
    settings.currentBuild = build.buildNumber();
    return make(std::move(main), std::move(compute), std::move(settings), std::move(restart));
}

// layout_ reads the member settings_, not the parameter, which has been moved from by then;
// settings_ must therefore be initialized before layout_.
VerifiedUpdater::VerifiedUpdater(Executor main, Executor compute, Settings settings, Restart restart)
    : main_(std::move(main)),
      compute_(std::move(compute)),
      settings_(std::move(settings)),
      restart_(std::move(restart)),
      layout_(settings_.installRoot) {}

// Does nothing when a schedule exists, after stop(), or with automatic checks off.
void VerifiedUpdater::start() {
    if (schedule_.valid() || stopped_ || !automaticChecks_) return;
    // The loop holds only a weak reference while it sleeps, so a waiting schedule does not keep
    // the updater alive. The strong one taken after each sleep is gone before the next.
    std::weak_ptr<VerifiedUpdater> weak = weak_from_this();
    auto timings = settings_.timings;
    auto loop = [weak, timings]() -> asio::awaitable<void> {
        SteadyDuration wait = timings.firstCheck;
        while (co_await sleepFor(wait)) {
            // Only the first wait uses firstCheck; all later ones use the interval.
            wait = timings.interval;
            auto self = weak.lock();
            if (!self || self->stopped_) co_return;
            self->checkInBackground();
        }
    };
    schedule_ = Task<void>::spawn(main_, std::move(loop));
}

// Cancels the schedule but not a check under way. That check ends by itself when it next sees
// stopped_, and its `done` is not called.
void VerifiedUpdater::stop() {
    stopped_ = true;
    delegate_ = nullptr;
    if (schedule_.valid()) schedule_.cancel();
}

void VerifiedUpdater::checkInBackground() { spawnCheck(nullptr); }

void VerifiedUpdater::checkNow(std::function<void(UserCheckResult)> done) {
    // A user's request gets an answer even when it is turned away, whereas spawnCheck drops a
    // background request silently.
    if (busy_) {
        if (done) done({UserCheckResult::Kind::failed, "正在检查更新，请稍后再试。"});
        return;
    }
    spawnCheck(std::move(done));
}

void VerifiedUpdater::spawnCheck(std::function<void(UserCheckResult)> done) {
    if (busy_ || stopped_) return;
    // Set before the coroutine is spawned, so a second request arriving before it runs is already
    // turned away.
    busy_ = true;
    // The strong reference keeps the updater alive until the check has ended, even if its owner
    // lets go meanwhile.
    auto self = shared_from_this();
    auto body = [self, done = std::move(done)]() -> asio::awaitable<void> {
        UserCheckResult result;
        try {
            result = co_await self->check();
        } catch (const std::exception& e) {
            Logger::updates().error("Update check failed: {}", e.what());
            result = {UserCheckResult::Kind::failed, e.what()};
        }
        // Cleared before `done` runs, so the callback may start another check at once.
        self->busy_ = false;
        if (done && !self->stopped_) done(result);
    };
    Task<void>::spawn(main_, std::move(body));
}

asio::awaitable<UserCheckResult> VerifiedUpdater::check() {
    std::string url = settings_.feedUrl;
    if (delegate_)
        for (auto& [name, value] : delegate_->feedParameters()) url = withQueryParameter(url, name, value);
    HttpsOptions https{userAgent_, settings_.caFile};
    // The work on the compute executor gets copies only, so it does not read members that the main
    // executor may change meanwhile.
    auto limit = settings_.feedLimit;
    // Named: g++ 12 destroys a lambda temporary inside a co_await expression twice.
    auto fetchFeed = [url, https, limit] { return fetchText(url, https, limit); };
    std::string text = co_await runOn(compute_, fetchFeed);
    if (stopped_) co_return UserCheckResult{};
    // Told before parsing: a response that loaded counts as loaded even if it turns out not to be
    // a valid feed.
    if (delegate_) delegate_->feedFinishedLoading();

    UpdateFeed feed = UpdateFeed::parse(text);
    // A staged build counts as present, so it is not downloaded again at every check. With build
    // 40 running and 42 staged, a feed naming 42 ends here and 43 goes on.
    std::uint64_t newest = std::max(settings_.currentBuild, staged_.value_or(0));
    if (feed.arch != settings_.arch || feed.build <= newest) co_return UserCheckResult{};
    if (!feed.signedBy(settings_.publicKey))
        throw UpdateError(UpdateError::Case::badSignature, fmt::format("the feed for build {} is not signed by our key", feed.build));
    if (feed.size > settings_.archiveLimit)
        throw UpdateError(UpdateError::Case::tooLarge, fmt::format("build {} announces {} bytes", feed.build, feed.size));
    if (!isHttpsUrl(feed.url)) throw UpdateError(UpdateError::Case::notHttps, feed.url);
    if (!automaticDownloads_) co_return UserCheckResult{UserCheckResult::Kind::found, feed.version};

    auto layout = layout_;
    auto unpackLimits = settings_.unpackLimits;
    auto root = settings_.installRoot;
    auto fetchAndUnpack = [feed, https, layout, unpackLimits, root] {
        try {
            createPrivateDirectories(root);
        } catch (const std::exception& e) {
            throw UpdateError(UpdateError::Case::installFailed, e.what());
        }
        std::random_device device;
        // The random part keeps downloads of the same build apart: build 42 with 0x1a2b gives
        // ".download-42-00001a2b".
        auto download = root / fmt::format(".download-{}-{:08x}", feed.build, device());
        // Declared before the download starts, so the file is deleted on every way out, including
        // a broken transfer or a failed check. The error_code form keeps the destructor from
        // throwing.
        struct Remove {
            std::filesystem::path path;
            ~Remove() {
                std::error_code ec;
                std::filesystem::remove(path, ec);
            }
        } removeDownload{download};
        fetchFile(feed.url, https, feed.size, download);
        auto size = std::filesystem::file_size(download);
        if (size != feed.size)
            throw UpdateError(UpdateError::Case::wrongSize, fmt::format("{} bytes instead of {}", size, feed.size));
        // Comes before staging, so an archive that does not match the feed is never unpacked.
        if (fileSha256(download) != feed.sha256)
            throw UpdateError(UpdateError::Case::wrongHash, fmt::format("the archive of build {} has another SHA-256", feed.build));
        return layout.stage(download, feed.build, unpackLimits);
    };
    std::filesystem::path folder = co_await runOn(compute_, fetchAndUnpack);
    if (stopped_) co_return UserCheckResult{};
    // Set only once staging has succeeded, so a failed download is tried again at the next check.
    staged_ = feed.build;
    Logger::updates().notice("Build {} ({}) is unpacked in {}", feed.build, feed.version, folder.string());
    auto build = feed.build;
    std::weak_ptr<VerifiedUpdater> weak = weak_from_this();
    // The delegate may keep this callback for a long time; the weak reference stops it from
    // keeping the updater alive, and it does nothing once the updater is gone.
    auto installNow = [weak, layout, build] {
        auto self = weak.lock();
        if (!self) return;
        // Must be read before the switch, or the roll-back would restore the new build.
        auto previous = layout.currentBuild();
        try {
            layout.switchCurrent(build);
        } catch (const std::exception& e) {
            Logger::updates().error("Installing build {} failed: {}", build, e.what());
            return;
        }
        // Holds copies and no reference to the updater, so it still works after the updater is
        // destroyed. It logs std::exception errors instead of passing them on, letting its caller
        // continue with its own ending.
        auto rollBack = [layout, previous, build] {
            try {
                layout.restoreCurrent(previous);
                Logger::updates().notice("Build {} did not start; {} is current again", build,
                                         previous ? std::to_string(*previous) : std::string("no build"));
            } catch (const std::exception& e) {
                Logger::updates().error("Putting the previous build back failed: {}", e.what());
            }
        };
        // The program path is asked for after the switch, so it belongs to the new build.
        if (self->restart_) self->restart_(layout.currentProgram(), std::move(rollBack));
    };
    // The answer is not used: from here on the delegate decides when to install. Without a
    // delegate the build just stays staged.
    if (delegate_) delegate_->readyToInstall(feed.version, std::move(installNow));
    co_return UserCheckResult{UserCheckResult::Kind::found, feed.version};
}

}  // namespace orvo
