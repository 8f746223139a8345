/*
 * Checks how a slot passes from one live connection to its replacement, over real loopback pairs.
 * The slot holds the responder ends, while the initiator ends act as peers that show where a
 * message went or whether the stream ended. A handover mark and a replace can come in either
 * order, and the old connection closes only once both have happened.
 */
#include <gtest/gtest.h>

#include "connection_harness.h"
#include "protocol/secure/connection_slot.h"

namespace orvo::test {
namespace {

// Two sessions' worth of connections: old and new, each with the peer end that reads.
struct SlotFixture : ::testing::Test {
    // Declared first because the pairs are made from it; it is therefore also destroyed last,
    // after the slot and the connections.
    Loopback net;
    Loopback::Pair oldPair = net.pair();
    Loopback::Pair newPair = net.pair();
    std::shared_ptr<SecureConnection>& old = oldPair.responder;
    std::shared_ptr<SecureConnection>& next = newPair.responder;
    ConnectionSlot slot{old};

    // False means a message arrived instead. An end with an error, or no end within the time
    // limit, throws out of here.
    bool endedNormally(SecureConnection& c) {
        auto m = nextMessage(net.pool, c);
        return !m;
    }
};

TEST_F(SlotFixture, SuccessorOfTheCurrentIsNothing) {
    EXPECT_EQ(slot.current(), old);
    EXPECT_EQ(slot.successor(*old), nullptr);
    EXPECT_EQ(slot.replace(next), old);
    EXPECT_EQ(slot.successor(*old), next);
    EXPECT_EQ(slot.successor(*next), nullptr);
}

TEST_F(SlotFixture, AfterReplaceSendsGoToTheNewConnection) {
    EXPECT_EQ(slot.replace(next), old);
    slot.send(filler(3));
    auto m = nextMessage(net.pool, *newPair.initiator);
    ASSERT_TRUE(m && m->filler());
    EXPECT_EQ(m->filler()->bytes.size(), 3u);
    EXPECT_EQ(slot.queuedBytes(), next->queuedBytes());

    // The old connection stays open and keeps delivering what it receives.
    EXPECT_FALSE(old->messages().ended());
    oldPair.initiator->send(filler(1));
    m = nextMessage(net.pool, *old);
    ASSERT_TRUE(m && m->filler());
}

TEST_F(SlotFixture, HandoverOnTheCurrentClosesItAtTheReplace) {
    // The marked connection is still the current one, so it has to stay open until a successor
    // takes over.
    slot.handoverReceived(old);
    EXPECT_FALSE(old->messages().ended());
    auto returned = slot.replace(next);
    EXPECT_EQ(returned, old);
    EXPECT_TRUE(old->messages().ended());
    EXPECT_TRUE(endedNormally(*old));
    EXPECT_TRUE(endedNormally(*oldPair.initiator));
}

TEST_F(SlotFixture, HandoverOnAnOldConnectionClosesItAtOnce) {
    slot.replace(next);
    slot.handoverReceived(old);
    EXPECT_TRUE(old->messages().ended());
    EXPECT_EQ(slot.current(), next);
    EXPECT_FALSE(next->messages().ended());
}

TEST_F(SlotFixture, OneMarkClearedByTheNextReplace) {
    slot.handoverReceived(old);
    // A repeated handover must not count twice: the first replace uses up the mark, and the second
    // one below leaves its connection open.
    slot.handoverReceived(old);
    slot.replace(next);
    EXPECT_TRUE(old->messages().ended());
    auto third = net.pair();
    EXPECT_EQ(slot.replace(third.responder), next);
    EXPECT_FALSE(next->messages().ended()) << "the mark was cleared";
}

}  // namespace
}  // namespace orvo::test
