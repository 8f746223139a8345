// The updater against a loopback HTTPS server with its own certificate authority: a signed
// feed for a higher build is fetched, checked and unpacked beside the running build; every
// kind of bad feed or archive is refused with nothing unpacked; installing switches
// `current` and restarts through the program's quit path.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <archive.h>
#include <archive_entry.h>
#include <asio/io_context.hpp>
#include <openssl/evp.h>

#include "common/log/log_capture.h"
#include "protocol/secure/digest.h"
#include "protocol/wire/json.h"
#include "protocol/wire/json_base64.h"
#include "runtime/executor.h"
#include "support/https_server.h"
#include "support/paths.h"
#include "support/spawned_process.h"
#include "support/test_child.h"
#include "updates/install_layout.h"
#include "updates/program_restart.h"
#include "updates/update_archive.h"
#include "updates/update_error.h"
#include "updates/update_feed.h"
#include "updates/verified_updater.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One member of a test archive. The tests fill it by position, so the order of the fields matters;
// a file without a mode of its own is executable.
struct Entry {
    std::string name;
    enum Kind { file, folder, link, hardlink } kind = file;
    std::string data;  // contents, or the link's target
    int mode = 0755;
};

// Packs the entries in memory, in the order given and without checking names or targets. Both
// matter to the tests: some archives are meant to be unsafe, and one differs from another only in
// which link comes first.
std::string tarGz(const std::vector<Entry>& entries) {
    std::string out;
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    archive_write_open(
        a, &out, nullptr,
        [](archive*, void* user, const void* buffer, size_t length) -> la_ssize_t {
            // libarchive passes the compressed bytes in pieces; `user` is the address of `out`.
            // The returned length tells it that the whole piece was taken.
            static_cast<std::string*>(user)->append(static_cast<const char*>(buffer), length);
            return static_cast<la_ssize_t>(length);
        },
        nullptr);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_perm(entry, e.mode);
        switch (e.kind) {
            case Entry::file:
                archive_entry_set_filetype(entry, AE_IFREG);
                // A tar header comes before the contents and states their length, so the size has
                // to be set before the header is written.
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
                break;
            case Entry::folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
            case Entry::link:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.data.c_str());
                break;
            case Entry::hardlink:
                // A hard link is a regular entry that names another member; it gets no size and no
                // contents.
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.data.c_str());
                break;
        }
        archive_write_header(a, entry);
        if (e.kind == Entry::file) archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    // Closing writes the end of the archive and the rest of the gzip stream through the callback,
    // so `out` is complete only after it.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

// A build whose program writes its arguments to a file beside the test's folder.
std::vector<Entry> goodBuild(const fs::path& marker) {
    // The program is a shell script, so a test can really start it and read its arguments from the
    // marker. The readme is writable by all on purpose, to show that unpacking trims modes, and
    // the link goes up one folder but stays inside the tree.
    return {{"bin", Entry::folder},
            {"bin/orvo-window-host", Entry::file, "#!/bin/sh\necho \"started $*\" > '" + marker.string() + "'\n", 0755},
            {"share/readme.txt", Entry::file, "hello", 0666},
            {"share/program", Entry::link, "../bin/orvo-window-host"}};
}

// An Ed25519 key pair made anew for each object. The fixture's own key signs honest feeds, and a
// second object gives a signature that does not match the public key in the settings.
class SigningKey {
public:
    SigningKey() {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_keygen(ctx, &key_);
        EVP_PKEY_CTX_free(ctx);
    }
    ~SigningKey() { EVP_PKEY_free(key_); }
    Bytes publicKey() const {
        // A raw Ed25519 public key is 32 bytes long, the length the updater's settings accept.
        Bytes out(32);
        std::size_t length = out.size();
        EVP_PKEY_get_raw_public_key(key_, out.data(), &length);
        return out;
    }
    std::string sign(const std::string& text) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // No digest is named because Ed25519 hashes the message itself; for the same reason the
        // text is signed in one call rather than fed in pieces.
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
        // An Ed25519 signature has a fixed length of 64 bytes.
        Bytes sig(64);
        std::size_t length = sig.size();
        EVP_DigestSign(ctx, sig.data(), &length, reinterpret_cast<const unsigned char*>(text.data()), text.size());
        EVP_MD_CTX_free(ctx);
        return base64Encode(sig);
    }

private:
    EVP_PKEY* key_ = nullptr;
};

// Plays the part of the updates model. It keeps the install callback instead of running it, so a
// test can look at the unpacked build first and then decide when the switch happens.
class RecordingDelegate : public UpdaterDelegate {
public:
    std::vector<std::pair<std::string, std::string>> feedParameters() override {
        ++feedRequests;
        // A fixed day, which has to turn up in the query of the feed request.
        return {{"day", "2026-12-19"}};
    }
    void feedFinishedLoading() override { ++loads; }
    bool readyToInstall(const std::string& version, std::function<void()> install) override {
        readyVersion = version;
        installNow = std::move(install);
        return true;
    }
    int feedRequests = 0, loads = 0;
    std::string readyVersion;
    std::function<void()> installNow;
};

// What the published feed says, where it differs from an honest one.
struct FeedChoice {
    // One above the running build 7 that makeUpdater() sets, so the default feed offers an update.
    std::uint64_t build = 8;
    std::string arch{thisArchitecture()};
    std::string archiveUrl;  // empty: the server's /build.tar.gz
    // Unset: the archive's real length.
    std::optional<std::uint64_t> size;
    bool corruptHash = false;
    bool foreignSignature = false;
};

// Ties a signed feed on the loopback server to an updater that trusts the server's authority and
// the fixture's key. A test publishes, makes the updater and then runs a check, which turns `main`
// by hand on the test's own thread.
class VerifiedUpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<test::HttpsServer>(dir / "tls");
    }

    // Serves `archive` and a feed naming it.
    void publish(const std::string& archive, FeedChoice choice = {}) {
        server->serve("/build.tar.gz", {200, archive, {}});
        UpdateFeed feed;
        feed.version = "1.2.0";
        feed.build = choice.build;
        feed.arch = choice.arch;
        feed.url = choice.archiveUrl.empty() ? server->url("/build.tar.gz") : choice.archiveUrl;
        feed.size = choice.size.value_or(archive.size());
        feed.sha256 = sha256(ByteView(reinterpret_cast<const std::uint8_t*>(archive.data()), archive.size()));
        // Changed before signing, so the signature still fits the feed and only the comparison
        // with the archive's hash can fail. A wrong size or address is signed in the same way.
        if (choice.corruptHash) feed.sha256[0] ^= 1;
        // The signature covers the feed's statement, not the JSON text sent to the updater.
        std::string signature = choice.foreignSignature ? SigningKey().sign(feed.statement()) : key.sign(feed.statement());
        Json doc = {{"version", feed.version}, {"build", feed.build},  {"arch", feed.arch},     {"url", feed.url},
                    {"size", feed.size},       {"sha256", hex(feed.sha256)}, {"signature", signature}};
        server->serve("/feed.json", {200, json::dump(doc), {}});
    }

    std::shared_ptr<VerifiedUpdater> makeUpdater(std::string feedPath = "/feed.json") {
        VerifiedUpdater::Settings s;
        // An argument that begins with "http" is taken as a whole address; anything else is a path
        // on the test's server.
        s.feedUrl = feedPath.rfind("http", 0) == 0 ? feedPath : server->url(feedPath);
        s.publicKey = key.publicKey();
        s.currentBuild = 7;
        s.installRoot = root;
        // The server's certificate comes from its own authority, which the updater would not
        // otherwise know.
        s.caFile = server->caFile();
        // Notes the program and the way back instead of replacing the process, which would end the
        // test run. A test that sets `restart` before this call gets its own function used
        // instead.
        VerifiedUpdater::Restart record = [this](const fs::path& program, std::function<void()> rollBack) {
            restarted = program;
            rollBackRestart = std::move(rollBack);
        };
        auto updater = VerifiedUpdater::make(main.get_executor(), compute.get_executor(), s, restart ? restart : record);
        updater->setDelegate(&delegate);
        updater->setUserAgent("OrvoWindowHost/0.1.0 OrvoUpdater/1");
        updater->setAutomaticDownloads(true);
        return updater;
    }

    // Runs one check to its end and returns the result. The callback writes to a local variable,
    // so the loop waits for it up to 30 seconds; a check that does not end is reported and gives a
    // failed result.
    UserCheckResult checkNow(VerifiedUpdater& updater) {
        std::optional<UserCheckResult> result;
        updater.checkNow([&](UserCheckResult r) { result = r; });
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!result && std::chrono::steady_clock::now() < deadline) {
            // Short turns, because `main` may have nothing to do while the thread pool works. It
            // then counts as stopped and has to be restarted before it can take the pool's answer.
            main.run_for(20ms);
            main.restart();
        }
        EXPECT_TRUE(result) << "the check did not end";
        return result.value_or(UserCheckResult{UserCheckResult::Kind::failed, "no result"});
    }

    // Only build folders and the link count; a refused update leaves none of them.
    std::vector<std::string> unpacked() const {
        std::vector<std::string> names;
        std::error_code ec;
        // With the error code a missing root gives an empty list instead of an exception, which is
        // the normal state before the first update. Folder order is unspecified, so the names are
        // sorted.
        for (auto& e : fs::directory_iterator(root, ec)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Declared first and so destroyed last: the server's TLS files and the install root lie inside
    // it.
    test::TempDir dir{"verified-updater"};
    fs::path root = dir / "opt";
    std::unique_ptr<test::HttpsServer> server;
    SigningKey key;
    RecordingDelegate delegate;
    asio::io_context main;
    // Declared after `main` and so destroyed before it. The pool's destructor joins its threads,
    // so none of them can still post to a context that is gone.
    asio::thread_pool compute{2};
    std::optional<fs::path> restarted;
    std::function<void()> rollBackRestart;
    VerifiedUpdater::Restart restart;  // unset: recorded in `restarted`
};

TEST_F(VerifiedUpdaterTest, ASignedHigherBuildIsUnpackedAndHandedOverWithTheDayAndUserAgentSeen) {
    publish(tarGz(goodBuild(dir / "marker")));
    auto updater = makeUpdater();
    auto result = checkNow(*updater);
    EXPECT_EQ(result.kind, UserCheckResult::Kind::found) << result.text;
    EXPECT_EQ(delegate.readyVersion, "1.2.0");
    EXPECT_EQ(delegate.loads, 1);
    EXPECT_EQ(updater->stagedBuild(), 8u);
    EXPECT_THAT(unpacked(), ::testing::ElementsAre("8"));

    auto requests = server->requests();
    // Exactly two: the feed, then the archive. The day belongs to the feed request alone.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/feed.json?day=2026-12-19");
    EXPECT_EQ(requests[0].userAgent, "OrvoWindowHost/0.1.0 OrvoUpdater/1");
    EXPECT_EQ(requests[1].target, "/build.tar.gz");

    // Modes lose group and other write bits; the link inside the tree stays a link.
    struct stat st {};
    ASSERT_EQ(::stat((root / "8/share/readme.txt").c_str(), &st), 0);
    // The archive says 0666; without the write bits 0022 that leaves 0644.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(fs::read_symlink(root / "8/share/program"), "../bin/orvo-window-host");

    // A second check finds nothing newer than what waits.
    EXPECT_EQ(checkNow(*updater).kind, UserCheckResult::Kind::upToDate);
}

TEST_F(VerifiedUpdaterTest, InstallingSwitchesCurrentAndStartsTheNewBuildAfterTheQuitPath) {
    publish(tarGz(goodBuild(dir / "marker")));
    auto updater = makeUpdater();
    ASSERT_EQ(checkNow(*updater).kind, UserCheckResult::Kind::found);
    ASSERT_TRUE(delegate.installNow);
    InstallLayout layout(root);
    // Unpacking alone does not touch `current`; only the install callback switches it.
    EXPECT_FALSE(layout.currentBuild());
    delegate.installNow();
    EXPECT_EQ(layout.currentBuild(), 8u);
    // The target is relative to the root, a plain "8" and not a full path.
    EXPECT_EQ(fs::read_symlink(root / "current"), "8");
    ASSERT_TRUE(restarted);
    // The program is named through `current`, not through the folder of build 8.
    EXPECT_EQ(*restarted, root / "current/bin/orvo-window-host");

    // The restart the program does: the new build starts.
    auto result = test::runProgram({restarted->string(), "--headless"});
    EXPECT_EQ(result.exitCode, 0);
    std::ifstream marker(dir / "marker");
    std::string line;
    std::getline(marker, line);
    EXPECT_EQ(line, "started --headless");
}

TEST_F(VerifiedUpdaterTest, RefusedFeedsAndArchivesLeaveNothingUnpacked) {
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        FeedChoice choice;
        std::optional<UpdateError::Case> error;  // none: simply up to date
        bool redirectFeedToHttp = false;
    };
    auto good = goodBuild(dir / "marker");
    // Each case changes one thing. Builds 6 and 7 are not above the running 7, so they end as up
    // to date and not as errors. The chained links show why a link's text alone is not enough:
    // `sub/parent` points to "up/..", which reads as `sub` itself, but `sub/up` leads to the root
    // of the tree, and ".." from there is outside. The reversed order covers a target that does
    // not exist yet when the first link is made.
    std::vector<Case> cases = {
        {"another key's signature", good, {.foreignSignature = true}, UpdateError::Case::badSignature},
        {"more bytes than announced", good, {.size = 100}, UpdateError::Case::tooLarge},
        {"fewer bytes than announced", good, {.size = 1u << 20}, UpdateError::Case::wrongSize},
        {"another hash", good, {.corruptHash = true}, UpdateError::Case::wrongHash},
        {"a lower build", good, {.build = 6}, std::nullopt},
        {"the same build", good, {.build = 7}, std::nullopt},
        {"another architecture", good, {.arch = "sparc64"}, std::nullopt},
        {"an http archive", good, {.archiveUrl = "http://127.0.0.1:1/build.tar.gz"}, UpdateError::Case::notHttps},
        {"a feed redirected to http", good, {}, UpdateError::Case::notHttps, true},
        {"a path with ..", {{"bin/orvo-window-host", Entry::file, "x"}, {"../evil", Entry::file, "x"}}, {},
         UpdateError::Case::unsafeArchive},
        {"an absolute path", {{"/tmp/evil", Entry::file, "x"}}, {}, UpdateError::Case::unsafeArchive},
        {"a link out of the tree", {{"bin/orvo-window-host", Entry::file, "x"}, {"bin/out", Entry::link, "../../.."}}, {},
         UpdateError::Case::unsafeArchive},
        {"a write through a link",
         {{"bin/orvo-window-host", Entry::file, "x"}, {"share", Entry::link, "bin"}, {"share/x", Entry::file, "x"}}, {},
         UpdateError::Case::unsafeArchive},
        {"chained links", {{"bin/orvo-window-host", Entry::file, "x"}, {"sub", Entry::folder}, {"sub/up", Entry::link, ".."},
                           {"sub/parent", Entry::link, "up/.."}}, {}, UpdateError::Case::unsafeArchive},
        {"a chain to /etc/passwd",
         {{"bin/orvo-window-host", Entry::file, "x"},
          {"a/b/c/d/e/f/g/h/i/j/k/l", Entry::folder},
          {"a/b/c/d/e/f/g/h/i/j/k/l/up", Entry::link, "../../../../../../../../../../../.."},
          {"a/b/c/d/e/f/g/h/i/j/k/l/passwd", Entry::link, "up/../../../../../../../../../../../../../etc/passwd"}},
         {},
         UpdateError::Case::unsafeArchive},
        {"a link made before the link it goes through",
         {{"bin/orvo-window-host", Entry::file, "x"}, {"sub", Entry::folder}, {"sub/parent", Entry::link, "up/.."},
          {"sub/up", Entry::link, ".."}}, {}, UpdateError::Case::unsafeArchive},
        {"a hard link", {{"bin/orvo-window-host", Entry::file, "x"}, {"bin/h", Entry::hardlink, "bin/orvo-window-host"}},
         {}, UpdateError::Case::unsafeArchive},
        {"no program", {{"share/readme.txt", Entry::file, "x"}}, {}, UpdateError::Case::badArchive},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case without a root, so that whatever unpacked() lists comes from this case.
        fs::remove_all(root);
        publish(tarGz(c.entries), c.choice);
        std::string feedPath = "/feed.json";
        if (c.redirectFeedToHttp) {
            // The first request is proper HTTPS and only its redirect leads to plain http. The
            // expected notHttps rather than a connection error shows that the scheme is what stops
            // it.
            server->serve("/moved.json", {302, "", {{"Location", "http://127.0.0.1:1/feed.json"}}});
            feedPath = "/moved.json";
        }
        LogCapture log;
        auto updater = makeUpdater(feedPath);
        auto result = checkNow(*updater);
        // The result only says that the check failed. Which rule refused it is read from the log,
        // where an error line has to name the exact case, so an archive refused for another reason
        // does not pass.
        if (c.error) {
            EXPECT_EQ(result.kind, UserCheckResult::Kind::failed);
            bool logged = false;
            for (auto& line : log.lines())
                logged |= line.category == "updates" && line.level == LogLevel::error &&
                          line.text.find(std::string("UpdateError.") + name(*c.error)) != std::string::npos;
            EXPECT_TRUE(logged) << log;
        } else {
            EXPECT_EQ(result.kind, UserCheckResult::Kind::upToDate) << result.text;
        }
        // The delegate is shared by the whole loop, so an install handed over in one case would
        // show in the later ones too.
        EXPECT_FALSE(delegate.installNow);
        EXPECT_FALSE(updater->stagedBuild());
        EXPECT_TRUE(unpacked().empty()) << ::testing::PrintToString(unpacked());
        // Next to the root, where "../evil" leads when taken from the root. Taken from a folder
        // inside the root, it would show in the list above.
        EXPECT_FALSE(fs::exists(dir / "evil"));
    }
}

// The program's restart runs in a process of its own: build 7 is current, build 8's program
// cannot be started; `current` goes back to 7 and the process ends.
TEST_F(VerifiedUpdaterTest, ARestartThatFailsPutsCurrentBackAndEndsTheProcess) {
    // The restart replaces or ends the process it runs in, so it cannot happen in the test runner
    // itself.
    auto child = test::runTestInChild("VerifiedUpdaterTest.DISABLED_FailedRestartChild");
    std::istringstream lines(child.out);
    std::string line, childRoot;
    while (std::getline(lines, line))
        if (line.rfind("root ", 0) == 0) childRoot = line.substr(5);
    ASSERT_FALSE(childRoot.empty()) << child.out << child.err;
    // The child ends in the middle of its test, before its own temporary folder is cleaned up.
    // This removes it, also when an expectation below fails. The root is the "opt" inside that
    // folder, hence the parent path.
    struct Remove {
        fs::path path;
        ~Remove() { fs::remove_all(path); }
    } removeChildDir{fs::path(childRoot).parent_path()};
    // The failed restart ends with 1; the child uses 3 if the install callback returns, so the two
    // cannot be confused.
    EXPECT_EQ(child.exitCode, 1) << child.err;
    EXPECT_EQ(fs::read_symlink(fs::path(childRoot) / "current"), "7");
    EXPECT_EQ(InstallLayout(childRoot).currentBuild(), 7u);
}

// The prefix keeps GoogleTest from running this in a normal run, where it would end the whole
// program. Only the test above asks for it by name.
TEST_F(VerifiedUpdaterTest, DISABLED_FailedRestartChild) {
    // Sets up build 7 by hand as an installed and current build, so that there is something to go
    // back to.
    fs::create_directories(root / "7/bin");
    std::ofstream(root / "7/bin/orvo-window-host") << "#!/bin/sh\n";
    fs::permissions(root / "7/bin/orvo-window-host", fs::perms::owner_all);
    fs::create_symlink("7", root / "current");
    // Marked executable, but no program the system can start.
    publish(tarGz({{"bin", Entry::folder}, {"bin/orvo-window-host", Entry::file, "not a program", 0755}}));
    // Uses the real process replacement in place of the recorder. It has to be set before
    // makeUpdater(), which picks the restart function when the updater is made.
    restart = [](const fs::path& program, std::function<void()> rollBack) { replaceProgram(program, {}, rollBack); };
    auto updater = makeUpdater();
    ASSERT_EQ(checkNow(*updater).kind, UserCheckResult::Kind::found);
    ASSERT_TRUE(delegate.installNow);
    std::printf("root %s\n", root.c_str());
    // The process is expected to end inside the next call, and output to a pipe is buffered, so
    // the line has to be pushed out now.
    std::fflush(stdout);
    delegate.installNow();
    ADD_FAILURE() << "the process goes on after a failed restart";
    // _Exit writes out no buffers, so the failure message would be lost without this.
    std::fflush(nullptr);
    std::_Exit(3);
}

TEST_F(VerifiedUpdaterTest, PlainHttpFeedsAreNeverFetched) {
    auto updater = makeUpdater("http://127.0.0.1:1/feed.json");
    auto result = checkNow(*updater);
    EXPECT_EQ(result.kind, UserCheckResult::Kind::failed);
    // Refused before any load: the delegate hears of no finished feed.
    EXPECT_EQ(delegate.loads, 0);
    EXPECT_TRUE(server->requests().empty());
}

TEST(VerifiedUpdaterSettings, ABuildWithoutFeedOrKeyDoesNotUpdate) {
    asio::io_context io;
    VerifiedUpdater::Settings s;
    // An empty pointer is how make() says that this build does not update; here both the address
    // and the key are missing.
    EXPECT_FALSE(VerifiedUpdater::make(io.get_executor(), io.get_executor(), s, {}));
    s.feedUrl = "https://example.invalid/feed.json";
    // One byte short of an Ed25519 public key, so the address alone does not make the settings
    // complete.
    s.publicKey = Bytes(31);
    EXPECT_FALSE(VerifiedUpdater::make(io.get_executor(), io.get_executor(), s, {}));
    EXPECT_FALSE(VerifiedUpdater::fromBuild(io.get_executor(), io.get_executor(), {}));
    // Without a positive build number any signed build would count as newer.
    s.publicKey = Bytes(32, 1);
    s.currentBuild = 0;
    EXPECT_FALSE(VerifiedUpdater::make(io.get_executor(), io.get_executor(), s, {}));
    // Only the build number differs from the refused settings above, so that number was the reason
    // for the refusal.
    s.currentBuild = 7;
    EXPECT_TRUE(VerifiedUpdater::make(io.get_executor(), io.get_executor(), s, {}));
}

TEST(UpdateFeedText, QueryParametersJoinWhatTheAddressHas) {
    // The first parameter starts the query with "?"; in the next case a query is already there, so
    // it is joined with "&".
    EXPECT_EQ(withQueryParameter("https://h/f.json", "day", "2026-12-19"), "https://h/f.json?day=2026-12-19");
    EXPECT_EQ(withQueryParameter("https://h/f.json?a=1", "day", "2026-12-19"), "https://h/f.json?a=1&day=2026-12-19");
    // The fragment has to stay last, so the query goes in before "#x", and the space in the value
    // becomes "%20".
    EXPECT_EQ(withQueryParameter("https://h/f.json#x", "day", "a b"), "https://h/f.json?day=a%20b#x");
}

TEST(UpdateFeedText, MalformedFeedsAreBadFeeds) {
    const char* texts[] = {
        "",
        "[]",
        R"({"version":"1","build":-1,"arch":"x86_64","url":"https://h/a","size":1,"sha256":"00","signature":""})",
        R"({"version":"1\u001b[2J","build":1,"arch":"x86_64","url":"https://h/a","size":1,"sha256":"0000000000000000000000000000000000000000000000000000000000000000","signature":"AAAA"})",
        R"({"version":"1","build":1,"arch":"x86_64","url":"https://h/a","size":1,"sha256":"zz00000000000000000000000000000000000000000000000000000000000000","signature":"AAAA"})",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        try {
            UpdateFeed::parse(text);
            // Reached only when parse() returns, which means the text was taken as a feed.
            ADD_FAILURE() << "accepted";
        } catch (const UpdateError& e) {
            // An exception of another type is not caught here and fails the test, so a JSON
            // library error must not leak out of parse().
            EXPECT_EQ(e.kind(), UpdateError::Case::badFeed);
        }
    }
}

}  // namespace
}  // namespace orvo
