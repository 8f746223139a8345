/*
 * Checks the trusted and blocked device lists from both sides: the exact text a save writes, and
 * what a later run reads back. TrustStore and BlockList are driven over StoredList's encode and
 * decode, with paths, executor and clock taken from the StoreTest fixture. A store reads its file
 * when it is built and has written a change by the time the call returns, so a case changes one
 * store, reads the file and then builds a second store on it. The last cases repeat this under
 * several threads and with a child process killed while it saves.
 */
#include "hostkit/pairing/stored_list.h"

#include <csignal>
#include <future>
#include <mutex>
#include <cstdlib>
#include <limits>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log/log_capture.h"
#include "hostkit/pairing/block_list.h"
#include "hostkit/pairing/trust_store.h"
#include "protocol/secure/identity.h"
#include "runtime/executor.h"
#include "store_fixture.h"
#include "support/test_child.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using test::fs::path;
using ::testing::EndsWith;
using ::testing::StartsWith;

// Distinct bytes, so a key that is reversed, cut or shifted on its way through Base64 shows up.
// The last two bytes, 30 and 31, give the "Hh8=" at the end of the expected text.
Bytes counting() {
    Bytes b;
    for (int i = 0; i < 32; ++i) b.push_back(static_cast<std::uint8_t>(i));
    return b;
}

class StoredLists : public test::StoreTest {};

TEST_F(StoredLists, TrustedFileIsExactlyThisText) {
    {
        // The clock stands 678 ms past a whole second, so the expected text proves that a save
        // drops the fraction. The inner scope ends the store before the file is read.
        TrustStore store(trustedFile, main.get_executor(), [] { return test::firstDate + 678ms; });
        store.trust(counting(), "Anna\u2019s iPad", "iPad13,1");
        store.trust(test::keyOf(0xff), "Tab \"2\"", "iPad14,2");
    }
    // Compared byte for byte: keys in alphabetical order, two spaces of indent, the slashes and
    // the curly apostrophe unescaped, and no newline after the closing bracket.
    EXPECT_EQ(test::readFile(trustedFile), R"([
  {
    "lastSeen": "2025-01-02T03:04:05Z",
    "model": "iPad13,1",
    "name": "Anna’s iPad",
    "pairedAt": "2025-01-02T03:04:05Z",
    "publicKey": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="
  },
  {
    "lastSeen": "2025-01-02T03:04:05Z",
    "model": "iPad14,2",
    "name": "Tab \"2\"",
    "pairedAt": "2025-01-02T03:04:05Z",
    "publicKey": "//////////////////////////////////////////8="
  }
])");
    // The next run reads the dates back cut to the whole second.
    TrustStore again(trustedFile, main.get_executor());
    EXPECT_EQ(again.all(), (std::vector<TrustedDevice>{
                               {counting(), "Anna\u2019s iPad", "iPad13,1", test::firstDate, test::firstDate},
                               {test::keyOf(0xff), "Tab \"2\"", "iPad14,2", test::firstDate, test::firstDate},
                           }));
}

TEST_F(StoredLists, BlockedFileIsExactlyThisText) {
    {
        BlockList list(blockedFile, main.get_executor(), [] { return test::firstDate; });
        list.block(counting(), "Kid's iPad", "iPad7,11");
        list.block(test::keyOf(7), "", "");
        // Raises the first device's count from 0 to 1 and leaves the order of the entries alone.
        list.noteRefused(counting(), "Kid's iPad");
    }
    EXPECT_EQ(test::readFile(blockedFile), R"([
  {
    "blockedAt": "2025-01-02T03:04:05Z",
    "model": "iPad7,11",
    "name": "Kid's iPad",
    "publicKey": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
    "refusals": 1
  },
  {
    "blockedAt": "2025-01-02T03:04:05Z",
    "model": "",
    "name": "",
    "publicKey": "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=",
    "refusals": 0
  }
])");
    BlockList again(blockedFile, main.get_executor());
    EXPECT_EQ(again.all()[0], (BlockedDevice{counting(), "Kid's iPad", "iPad7,11", test::firstDate, 1}));
    // The fingerprint has no key in the file; it must follow from the public key alone.
    EXPECT_EQ(again.all()[0].fingerprint(), Identity::fingerprint(counting()));
}

TEST_F(StoredLists, EmptyListIsAnEmptyArrayAndUnknownKeysAreIgnored) {
    EXPECT_EQ(StoredList<TrustedDevice>::encode({}), "[]");
    auto read = StoredList<BlockedDevice>::decode(R"([{"blockedAt":"2025-01-02T03:04:05Z","model":"m","name":"n",
        "publicKey":"BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=","refusals":3,"color":"red","extra":{"a":[1]}}])");
    EXPECT_EQ(read, (std::vector<BlockedDevice>{{test::keyOf(7), "n", "m", test::firstDate, 3}}));
}

// A file that exists but does not read is set aside and logged; the list starts empty, and
// the next save writes a new file beside the one set aside.
TEST_F(StoredLists, UnreadableFileIsSetAsideLoggedAndNotOverwritten) {
    // Each of these two fragments leaves out one key, pairedAt here and refusals below, so that a
    // row can add that key with a single bad value and keep the rest valid.
    const std::string trustedEntry =
        R"("lastSeen":"2025-01-02T03:04:05Z","model":"m","name":"n","publicKey":"BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=")";
    const std::string blockedEntry =
        R"("blockedAt":"2025-01-02T03:04:05Z","model":"m","name":"n","publicKey":"BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=")";
    // The row for refusals beyond 64 bits holds 9223372036854775808, one more than the largest
    // signed 64-bit number.
    struct Row {
        const char* what;
        bool blocked;
        // A std::string, because the NUL row is three bytes long and a plain C string would end
        // before its last one.
        std::string text;
    } rows[] = {
        {"missing key", false, R"([{"lastSeen":"2025-01-02T03:04:05Z","model":"m","name":"n","publicKey":"BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc="}])"},
        {"fractional seconds", false, R"([{"pairedAt":"2025-01-02T03:04:05.250Z",)" + trustedEntry + "}]"},
        {"date with an offset", false, R"([{"pairedAt":"2025-01-02T03:04:05+01:00",)" + trustedEntry + "}]"},
        {"string refusals", true, "[{" + blockedEntry + R"(,"refusals":"2"}])"},
        {"fractional refusals", true, "[{" + blockedEntry + R"(,"refusals":1.5}])"},
        {"refusals beyond 64 bits", true, "[{" + blockedEntry + R"(,"refusals":9223372036854775808}])"},
        {"null name", true, R"([{"blockedAt":"2025-01-02T03:04:05Z","model":"m","name":null,"publicKey":"BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=","refusals":0}])"},
        {"bad Base64", true, R"([{"blockedAt":"2025-01-02T03:04:05Z","model":"m","name":"n","publicKey":"BwcH*","refusals":0}])"},
        {"unpadded Base64", false, R"([{"pairedAt":"2025-01-02T03:04:05Z","lastSeen":"2025-01-02T03:04:05Z","model":"m","name":"n","publicKey":"BwcHBw"}])"},
        {"object at top level", false, "{" + std::string(R"("pairedAt":"2025-01-02T03:04:05Z",)") + trustedEntry + "}"},
        {"one good entry and one bad", true, "[{" + blockedEntry + R"(,"refusals":0},{"refusals":0}])"},
        {"garbage", false, "this is not JSON"},
        {"empty file", true, ""},
        {"NUL byte", false, std::string("[]\0", 3)},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        auto file = r.blocked ? blockedFile : trustedFile;
        auto name = file.filename().string();
        // The stamp reads 03:05:05, one minute past firstDate, because the fixture's clock runs
        // ahead of the value put in now. Resetting now for each row therefore gives every row this
        // same name.
        auto aside = path(file.string() + ".unreadable-20250102T030505Z");
        test::writeFile(file, r.text);
        LogCapture log;
        // Starts at 1 so that the check for 0 passes only if the list's own size was taken, before
        // the new entry is added.
        size_t entries = 1;
        now = test::firstDate;
        if (r.blocked) {
            BlockList list(file, main.get_executor(), clock);
            entries = list.all().size();
            list.block(test::keyOf(1), "new", "m");
        } else {
            TrustStore store(file, main.get_executor(), clock);
            entries = store.all().size();
            store.trust(test::keyOf(1), "new", "m");
        }
        EXPECT_EQ(entries, 0u);
        EXPECT_EQ(test::readFile(aside), r.text);
        EXPECT_THAT(test::readFile(file), ::testing::HasSubstr("\"new\""));
        auto lines = log.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0].level, LogLevel::error);
        EXPECT_EQ(lines[0].category, "host");
        EXPECT_THAT(lines[0].text, StartsWith("Reading " + name + " failed: "));
        EXPECT_THAT(lines[0].text, EndsWith("; kept it as " + aside.filename().string()));
        // Clears the new file and the one set aside. The next row expects the same names, so
        // leftovers would decide its result.
        test::fs::remove_all(data);
    }
}

TEST_F(StoredLists, AFolderWhereTheFileShouldBeIsSetAsideToo) {
    test::fs::create_directories(trustedFile);
    LogCapture log;
    TrustStore store(trustedFile, main.get_executor(), clock);
    store.trust(test::keyOf(1), "n", "m");
    EXPECT_TRUE(test::fs::is_directory(trustedFile.string() + ".unreadable-20250102T030505Z"));
    EXPECT_TRUE(test::fs::is_regular_file(trustedFile));
    // The one line is for the folder set aside; the save that follows has to succeed without
    // logging.
    EXPECT_EQ(log.lines().size(), 1u) << log;
}

TEST_F(StoredLists, NoFileMeansAnEmptyListNothingLoggedAndNothingWrittenUntilTheFirstChange) {
    LogCapture log;
    TrustStore store(trustedFile, main.get_executor(), clock);
    BlockList list(blockedFile, main.get_executor(), clock);
    EXPECT_TRUE(store.all().empty());
    EXPECT_TRUE(list.all().empty());
    EXPECT_FALSE(test::fs::exists(data));
    list.remove(test::keyOf(1));  // a change that changes nothing still writes
    EXPECT_EQ(test::readFile(blockedFile), "[]");
    EXPECT_EQ(test::fs::status(data).permissions(), test::fs::perms::owner_all);
    EXPECT_EQ(test::fs::status(blockedFile).permissions(), test::fs::perms::owner_read | test::fs::perms::owner_write);
    EXPECT_FALSE(test::fs::exists(trustedFile));
    EXPECT_TRUE(log.lines().empty()) << log;
}

TEST_F(StoredLists, FailedSaveIsLoggedAndTheChangeStaysInMemory) {
    // A plain file stands where the folder has to be, so creating the folder fails with "Not a
    // directory" whatever the user's permissions are.
    test::writeFile(dir / "plain", "a file where the data folder should be");
    auto file = dir / "plain" / "trusted-devices.json";
    LogCapture log;
    TrustStore store(file, main.get_executor(), clock);
    std::vector<std::vector<TrustedDevice>> seen;
    store.observe([&](const auto& list) { seen.push_back(list); });
    store.trust(test::keyOf(1), "n", "m");
    EXPECT_TRUE(store.isTrusted(test::keyOf(1)));
    EXPECT_EQ(log.lines(), (std::vector<LogLine>{{LogLevel::error, "host",
                                                  "Saving trusted-devices.json failed: cannot create the folder " +
                                                      (dir / "plain").string() + ": Not a directory"}}));
    // The first call of the handler came from observe itself, with the empty list. The call for
    // the change waits on the main executor and arrives only once that is run, which makes two.
    runMain();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], store.all());
}

TEST_F(StoredLists, HandlerIsCalledAtOnceThenOnTheMainExecutorAndReplacedByTheNextObserve) {
    MainExecutor mainThread;
    mainThread.start();
    TrustStore store(trustedFile, mainThread.executor(), clock);
    store.trust(test::keyOf(1), "one", "m");

    std::mutex m;
    std::vector<std::pair<size_t, bool>> first, second;  // list size, called on the main thread
    std::promise<void> secondSawThree;
    store.observe([&](const std::vector<TrustedDevice>& l) {
        std::lock_guard lock(m);
        first.push_back({l.size(), mainThread.isCurrentThread()});
    });
    store.observe([&](const std::vector<TrustedDevice>& l) {
        std::lock_guard lock(m);
        second.push_back({l.size(), mainThread.isCurrentThread()});
        if (l.size() == 3) secondSawThree.set_value();
    });
    store.trust(test::keyOf(2), "two", "m");
    store.trust(test::keyOf(3), "three", "m");
    // The handler fulfils the promise while it holds m, so taking m below also waits until that
    // last call has finished with the vector.
    secondSawThree.get_future().get();
    std::lock_guard lock(m);
    EXPECT_EQ(first, (std::vector<std::pair<size_t, bool>>{{1, false}}));
    EXPECT_EQ(second, (std::vector<std::pair<size_t, bool>>{{1, false}, {2, true}, {3, true}}));
}

// Saves from several threads at once: the file always ends with the last state.
TEST_F(StoredLists, ConcurrentSavesNeverLeaveAnOlderSnapshotOnDisk) {
    TrustStore store(trustedFile, main.get_executor());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // The keys do not overlap: thread 0 uses 0 to 39 and thread 3 uses 120 to 159, which
            // makes 160 entries. A snapshot taken early but written last would leave fewer in the
            // file.
            for (int i = 0; i < 40; ++i) store.trust(test::keyOf(t * 40 + i), "n", "m");
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(store.all().size(), 160u);
    EXPECT_EQ(StoredList<TrustedDevice>::decode(test::readFile(trustedFile)).size(), 160u);
}

// A process killed at any moment of its saves leaves a file that reads whole.
TEST_F(StoredLists, KilledWhileSavingAlwaysLeavesAReadableFile) {
    std::mt19937 random(12345);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        test::ChildOptions options;
        options.env = {{"ORVO_TEST_STORE_FILE", trustedFile.string()}};
        test::TestChild child("DISABLED_StoreSaveChild.SavesUntilKilled", std::move(options));
        // Waits up to 2 s for the child's first save. From the second round on the file is already
        // there, so the kill may also fall while the child is starting or reading.
        for (int i = 0; i < 400 && !test::fs::exists(trustedFile); ++i) std::this_thread::sleep_for(5ms);
        // Between 0 and just under 20 ms, so that the kills land at different points of a save;
        // the fixed seed repeats the same delays in every run.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        child.kill(SIGKILL);
        auto result = child.wait();
        ASSERT_EQ(result.signal, SIGKILL) << result.out << result.err;
        auto entries = StoredList<TrustedDevice>::decode(test::readFile(trustedFile));
        EXPECT_FALSE(entries.empty());
        LogCapture log;
        TrustStore reread(trustedFile, main.get_executor());
        EXPECT_EQ(reread.all(), entries);
        EXPECT_TRUE(log.lines().empty()) << log;
    }
}

// The body of the child process. Its prefix keeps it out of a normal run, which matters because
// the loop has no end; the case above starts it by name and passes the path in the environment.
TEST(DISABLED_StoreSaveChild, SavesUntilKilled) {
    asio::io_context main;
    TrustStore store(std::getenv("ORVO_TEST_STORE_FILE"), main.get_executor());
    std::string model(300, 'm');  // a larger file widens the window of each write
    // The 64 keys come round again, so the file stops growing while each save still differs: i =
    // 64 renames the device of key 0 to "name 64".
    for (std::uint64_t i = 0;; ++i) store.trust(test::keyOf(static_cast<int>(i % 64)), "name " + std::to_string(i), model);
}

}  // namespace
}  // namespace orvo
