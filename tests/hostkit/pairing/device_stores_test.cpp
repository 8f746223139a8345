/*
 * Runs the trust store and the block list through tables of operations and compares the final list
 * in memory, in the last notification and on disk. A row gives the starting content, the number of
 * changing calls, the calls themselves and the expected entries. Its loop clears the data folder,
 * writes the starting file if there is one, sets the clock back and hands the row to a shared
 * check. That order matters because expected dates count clock readings from the reset. The check
 * must also run the main executor before it looks at the notifications. A last test covers key
 * lookups in both stores.
 */
#include <functional>
#include <limits>

#include <unistd.h>

#include <gtest/gtest.h>

#include "hostkit/pairing/block_list.h"
#include "hostkit/pairing/trust_store.h"
#include "store_fixture.h"

namespace orvo {
namespace {

using namespace std::chrono_literals;
using test::keyOf;

// The clock's n-th reading in a test: one minute apart from the first date on.
Date at(int n) { return test::firstDate + std::chrono::minutes(n); }

class DeviceStores : public test::StoreTest {
protected:
    // Runs `steps` on a store, then checks the final list, that every step rewrote the file
    // and notified with its own snapshot, and that the file reads back as the list.
    template <typename Store, typename Element>
    void check(const std::function<void(Store&)>& steps, int stepCount, const std::vector<Element>& expected,
               const std::filesystem::path& file) {
        Store store(file, main.get_executor(), clock);
        std::vector<std::vector<Element>> seen;
        // observe calls the handler at once with the list as loaded, so seen[0] is the state
        // before the first step.
        store.observe([&](const std::vector<Element>& l) { seen.push_back(l); });
        // A second name keeps the old file's inode from being reused by the rewrite.
        auto keep = file.string() + ".keep";
        ::link(file.c_str(), keep.c_str());
        // inodeOf gives 0 when there is no file, so for a row that starts without one the later
        // comparison shows that a file was created.
        ino_t before = test::inodeOf(file);
        steps(store);
        // Notifications are posted to `main`, which no thread runs here. Until this call, `seen`
        // holds just the snapshot delivered by observe.
        runMain();
        EXPECT_EQ(store.all(), expected);
        // One call comes from observe and one from each step, so a row with 3 steps needs 4.
        // ASSERT returns on a mismatch, before seen.back() could touch an empty vector.
        ASSERT_EQ(seen.size(), static_cast<size_t>(stepCount) + 1);
        EXPECT_EQ(seen.back(), expected);
        EXPECT_NE(test::inodeOf(file), before);  // rewritten, even by a change that changed nothing
        ::unlink(keep.c_str());
        // The file keeps whole seconds. firstDate and the clock's one-minute moves are whole
        // seconds too, so nothing is lost and the reread list can equal the expected one exactly.
        Store reread(file, main.get_executor());
        EXPECT_EQ(reread.all(), expected);
    }
};

TEST_F(DeviceStores, TrustStoreOperations) {
    struct Row {
        const char* what;
        std::string initialFile;  // empty: no file
        // Counts the calls that save and notify, even when they leave the list as it was. Queries
        // such as isTrusted and all() are not counted.
        int steps;
        std::function<void(TrustStore&)> run;
        std::vector<TrustedDevice> expected;
    };
    // Encoded by hand because trust replaces an entry that has the same key, so two copies of one
    // key can't be produced through it.
    std::string twoCopiesOfOne = StoredList<TrustedDevice>::encode({
        {keyOf(1), "first", "m", test::firstDate, test::firstDate},
        {keyOf(2), "other", "m", test::firstDate, test::firstDate},
        {keyOf(1), "second", "m", test::firstDate, test::firstDate},
    });
    Row rows[] = {
        {"trust appends with both dates now", "", 1, [](TrustStore& s) { s.trust(keyOf(1), "iPad", "iPad13,1"); },
         {{keyOf(1), "iPad", "iPad13,1", at(1), at(1)}}},
        {"trusting a known key moves it to the end with new labels and dates", "", 3,
         [](TrustStore& s) {
             s.trust(keyOf(1), "old", "old model");
             s.trust(keyOf(2), "two", "m");
             // The third reading of the clock. Both dates become at(3), so the pairing date at(1)
             // of the replaced entry is not carried over.
             s.trust(keyOf(1), "new", "new model");
         },
         {{keyOf(2), "two", "m", at(2), at(2)}, {keyOf(1), "new", "new model", at(3), at(3)}}},
        {"markSeen changes name and lastSeen only", "", 2,
         [](TrustStore& s) {
             s.trust(keyOf(1), "iPad", "iPad13,1");
             // Takes the second reading: lastSeen moves to at(2) while pairedAt stays at(1).
             s.markSeen(keyOf(1), "Renamed");
         },
         {{keyOf(1), "Renamed", "iPad13,1", at(1), at(2)}}},
        {"markSeen of an unknown key changes nothing", "", 2,
         [](TrustStore& s) {
             s.trust(keyOf(1), "iPad", "m");
             s.markSeen(keyOf(9), "x");
         },
         {{keyOf(1), "iPad", "m", at(1), at(1)}}},
        {"remove keeps the others in order", "", 4,
         [](TrustStore& s) {
             s.trust(keyOf(1), "a", "m");
             s.trust(keyOf(2), "b", "m");
             s.trust(keyOf(3), "c", "m");
             s.remove(keyOf(2));
         },
         {{keyOf(1), "a", "m", at(1), at(1)}, {keyOf(3), "c", "m", at(3), at(3)}}},
        {"removing an unknown key still rewrites and notifies", "", 2,
         [](TrustStore& s) {
             s.trust(keyOf(1), "a", "m");
             s.remove(keyOf(9));
         },
         {{keyOf(1), "a", "m", at(1), at(1)}}},
        {"duplicates in a file: markSeen takes the first", twoCopiesOfOne, 1,
         [](TrustStore& s) {
             EXPECT_TRUE(s.isTrusted(keyOf(1)));
             // Just the first copy gets the new name and the date at(1). The third entry keeps
             // "second" and its old date, so the search must stop at the first match.
             s.markSeen(keyOf(1), "seen");
         },
         {{keyOf(1), "seen", "m", test::firstDate, at(1)},
          {keyOf(2), "other", "m", test::firstDate, test::firstDate},
          {keyOf(1), "second", "m", test::firstDate, test::firstDate}}},
        {"duplicates in a file: remove takes all", twoCopiesOfOne, 1, [](TrustStore& s) { s.remove(keyOf(1)); },
         {{keyOf(2), "other", "m", test::firstDate, test::firstDate}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Also clears the previous row's saved list, which the next store would otherwise load as
        // its starting state.
        test::fs::remove_all(data);
        if (!r.initialFile.empty()) test::writeFile(trustedFile, r.initialFile);
        // Without the reset the readings would go on from the last row, and at(1) would no longer
        // be the first one.
        now = test::firstDate;
        check<TrustStore, TrustedDevice>(r.run, r.steps, r.expected, trustedFile);
    }
}

TEST_F(DeviceStores, BlockListOperations) {
    // The largest 64-bit signed count. One more refusal on an entry that already has it must leave
    // it there, since adding 1 would overflow.
    constexpr auto most = std::numeric_limits<std::int64_t>::max();
    struct Row {
        const char* what;
        std::vector<BlockedDevice> initial;  // written as the file first when not empty
        int steps;
        std::function<void(BlockList&)> run;
        std::vector<BlockedDevice> expected;
    };
    std::vector<BlockedDevice> newest200, full205, after205;
    // Block number i takes the clock's i-th reading, so key i carries at(i). After 201 blocks key
    // 1 is gone and keys 2 to 201 remain, which makes 200.
    for (int i = 2; i <= 201; ++i) newest200.push_back({test::numberedKey(i), "d", "m", at(i), 0});
    for (int i = 0; i < 205; ++i) full205.push_back({test::numberedKey(i, 1), "f", "m", test::firstDate, 0});
    // One new block makes 205 + 1 = 206 entries. The limit of 200 drops the 6 oldest from the
    // front, leaving 199 old ones and the new one at the end.
    after205.assign(full205.begin() + 6, full205.end());
    after205.push_back({keyOf(0), "new", "m", at(1), 0});
    Row rows[] = {
        {"block appends with no refusals", {}, 1, [](BlockList& l) { l.block(keyOf(1), "iPad", "iPad7,11"); },
         {{keyOf(1), "iPad", "iPad7,11", at(1), 0}}},
        {"noteRefused twice counts two and takes the latest name", {}, 3,
         [](BlockList& l) {
             l.block(keyOf(1), "iPad", "iPad7,11");
             l.noteRefused(keyOf(1), "first rename");
             l.noteRefused(keyOf(1), "second rename");
         },
         {{keyOf(1), "second rename", "iPad7,11", at(1), 2}}},
        {"blocking a known key resets it and moves it to the end", {}, 4,
         [](BlockList& l) {
             l.block(keyOf(1), "a", "m");
             l.noteRefused(keyOf(1), "a");
             l.block(keyOf(2), "b", "m");
             // Gets at(3) although it is the fourth call, because noteRefused takes no reading of
             // the clock. The refusal counted earlier goes back to 0.
             l.block(keyOf(1), "a again", "m2");
         },
         {{keyOf(2), "b", "m", at(2), 0}, {keyOf(1), "a again", "m2", at(3), 0}}},
        {"the refusal count stops at its largest value", {{keyOf(1), "a", "m", test::firstDate, most}}, 1,
         [](BlockList& l) { l.noteRefused(keyOf(1), "a"); }, {{keyOf(1), "a", "m", test::firstDate, most}}},
        {"noteRefused of an unknown key changes nothing", {}, 2,
         [](BlockList& l) {
             l.block(keyOf(1), "a", "m");
             l.noteRefused(keyOf(9), "x");
         },
         {{keyOf(1), "a", "m", at(1), 0}}},
        {"the 201st block drops the oldest", {}, 201,
         [](BlockList& l) {
             for (int i = 1; i <= 201; ++i) l.block(test::numberedKey(i), "d", "m");
         },
         newest200},
        {"a longer file is read whole and cut at the next block", full205, 1,
         [](BlockList& l) {
             // Looked at before the first change: loading does not apply the limit, block does.
             EXPECT_EQ(l.all().size(), 205u);
             l.block(keyOf(0), "new", "m");
         },
         after205},
        {"remove of an unknown key still rewrites and notifies", {{keyOf(1), "a", "m", test::firstDate, 3}}, 1,
         [](BlockList& l) { l.remove(keyOf(2)); }, {{keyOf(1), "a", "m", test::firstDate, 3}}},
        {"duplicates: the first counts the refusal, remove takes all",
         {{keyOf(1), "a", "m", test::firstDate, 0}, {keyOf(2), "b", "m", test::firstDate, 0}, {keyOf(1), "c", "m", test::firstDate, 5}},
         2,
         [](BlockList& l) {
             l.noteRefused(keyOf(1), "x");
             // Has to be checked between the two steps, since the remove that follows deletes both
             // copies. Index 2 is the second copy of the key, whose count must stay at 5.
             EXPECT_EQ(l.all()[2].refusals, 5);
             l.remove(keyOf(1));
         },
         {{keyOf(2), "b", "m", test::firstDate, 0}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        test::fs::remove_all(data);
        // An empty `initial` writes no file at all, so those rows also cover a store that starts
        // without one.
        if (!r.initial.empty()) test::writeFile(blockedFile, StoredList<BlockedDevice>::encode(r.initial));
        now = test::firstDate;
        check<BlockList, BlockedDevice>(r.run, r.steps, r.expected, blockedFile);
    }
}

// A lookup must match the whole key, length included: neither a prefix nor the same bytes with a
// zero appended may count as equal. The two stores are also separate, so a key trusted in one is
// not blocked in the other.
TEST_F(DeviceStores, LookupsCompareRawKeyBytes) {
    TrustStore store(trustedFile, main.get_executor(), clock);
    BlockList list(blockedFile, main.get_executor(), clock);
    Bytes shortKey = {1, 2, 3};
    store.trust(shortKey, "odd", "m");  // the stores do not check the length
    list.block(keyOf(4), "b", "m");
    EXPECT_TRUE(store.isTrusted(shortKey));
    EXPECT_FALSE(store.isTrusted(Bytes{1, 2}));
    EXPECT_FALSE(store.isTrusted(Bytes{1, 2, 3, 0}));
    EXPECT_TRUE(list.isBlocked(keyOf(4)));
    EXPECT_FALSE(list.isBlocked(keyOf(5)));
    EXPECT_FALSE(list.isBlocked(shortKey));
}

}  // namespace
}  // namespace orvo
