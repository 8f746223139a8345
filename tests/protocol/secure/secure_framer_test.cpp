/*
 * Tests the layer that turns messages into encrypted records and back. A message gets a 4-byte
 * big-endian length prefix, and the result is cut into records of at most 65519 plaintext bytes,
 * each sent as a 2-byte length, the ciphertext and a 16-byte tag. open() takes the stream in
 * arbitrary chunks, keeps what is incomplete between calls and returns the messages completed by
 * the call. Each record uses one counter value per direction, so records must be opened in the
 * order they were sealed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "protocol/secure/secure_framer.h"
#include "protocol/wire/wire_error.h"
#include "secure_test_helpers.h"

namespace orvo {
namespace {

using test::bytesOf;
using test::failureOf;

// One key per direction; what one end sends with, the other must receive with.
const Bytes hostToTablet(32, 0xa1);
const Bytes tabletToHost(32, 0xb2);

// The host's framer and, as the tablet, a raw cipher state writing records to it.
struct Link {
    SecureFramer host{NoiseCipherState(hostToTablet), NoiseCipherState(tabletToHost)};
    SecureFramer tablet{NoiseCipherState(tabletToHost), NoiseCipherState(hostToTablet)};
    // Shares its key with the tablet framer but counts on its own from 0. A test that mixes the
    // two writers has to set this counter to the one the host expects next.
    NoiseCipherState foreignWriter{tabletToHost};

    // One record as another implementation may cut it.
    Bytes foreignRecord(ByteView plaintext) { return test::recordOf(foreignWriter, plaintext); }
};

// The same size and seed give the same bytes, so a failing comparison can be repeated.
Bytes pattern(std::size_t size, std::uint32_t seed) {
    Bytes b(size);
    std::mt19937 rng(seed);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

Bytes concat(std::initializer_list<ByteView> parts) {
    Bytes out;
    for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes prefixed(std::uint32_t length) {
    return {std::uint8_t(length >> 24), std::uint8_t(length >> 16), std::uint8_t(length >> 8), std::uint8_t(length)};
}

// The length fields of the records in sealed, checking they tile it exactly.
std::vector<std::size_t> recordLengths(ByteView sealed) {
    std::vector<std::size_t> lengths;
    std::size_t at = 0;
    // A stray last byte ends the loop early and an overlong length carries the position past the
    // end; either way the check after the loop fails.
    while (at + 2 <= sealed.size()) {
        std::size_t length = (std::size_t(sealed[at]) << 8) | sealed[at + 1];
        lengths.push_back(length);
        at += 2 + length;
    }
    EXPECT_EQ(at, sealed.size());
    return lengths;
}

// MARK: sizes

TEST(SecureFramer, RecordSizesFollowTheMessageSize) {
    struct Row {
        std::size_t message;
        std::size_t records;
        std::size_t wireBytes;
        std::size_t lastLength;
    };
    // Wire size is message + 4 + 18 per record. 65515 + 4 = 65519 just fills one record, of length
    // 65535 with its tag. One byte more spills into a second record of 2 + 1 + 16 = 19 bytes. For
    // 16 MiB, 16777220 bytes fill 256 records and leave 4356 for the last: 16777220 + 257 * 18 =
    // 16781846.
    const Row rows[] = {
        {0, 1, 22, 0x0014},
        {1, 1, 23, 0x0015},
        {65515, 1, 65537, 0xFFFF},
        {65516, 2, 65537 + 19, 17},
        {16777216, 257, 16781846, 16 + (16777220 - 256 * 65519)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("message of " + std::to_string(row.message) + " bytes");
        Link link;
        const Bytes message = pattern(row.message, 1);
        const Bytes sealed = link.tablet.seal(message);
        EXPECT_EQ(sealed.size(), row.wireBytes);
        auto lengths = recordLengths(sealed);
        ASSERT_EQ(lengths.size(), row.records);
        for (std::size_t i = 0; i + 1 < lengths.size(); ++i) EXPECT_EQ(lengths[i], 0xFFFFu);
        EXPECT_EQ(lengths.back(), row.lastLength);
        // One counter value is spent per record, not per message.
        EXPECT_EQ(link.tablet.sendNonce(), row.records);

        auto bodies = link.host.open(sealed);
        ASSERT_EQ(bodies.size(), 1u);
        EXPECT_TRUE(bodies[0] == message);
        EXPECT_EQ(link.host.receiveNonce(), row.records);
    }
}

TEST(SecureFramer, MessageAboveSixteenMebibytesIsRefusedUnsealed) {
    Link link;
    // One byte over 16 MiB. The size is refused before anything is sealed, so no counter value is
    // lost and both ends stay in step.
    EXPECT_EQ(failureOf([&] { link.tablet.seal(Bytes(16777217)); }), "Wire.tooLarge");
    EXPECT_EQ(link.tablet.sendNonce(), 0u);
    // The framer goes on: the next message uses counter 0.
    EXPECT_EQ(link.host.open(link.tablet.seal(bytesOf("after"))), std::vector<Bytes>{bytesOf("after")});
}

TEST(SecureFramer, SendCounterExhaustedInsideAMessage) {
    SecureFramer framer(NoiseCipherState(hostToTablet, UINT64_MAX - 1), NoiseCipherState(tabletToHost));
    // 70004 bytes with the prefix need two records, but only one counter value is left. The first
    // record takes it, and the second finds the counter at its end.
    EXPECT_EQ(failureOf([&] { framer.seal(Bytes(70000)); }), "Noise.nonceExhausted");
    EXPECT_EQ(framer.sendNonce(), UINT64_MAX);
}

TEST(SecureFramer, RefusesStatesWithoutKeys) {
    EXPECT_EQ(failureOf([] { SecureFramer(NoiseCipherState(), NoiseCipherState(tabletToHost)); }), "Noise.wrongState");
    EXPECT_EQ(failureOf([] { SecureFramer(NoiseCipherState(hostToTablet), NoiseCipherState()); }), "Noise.wrongState");
}

// MARK: reassembly

struct Delivery {
    const char* name;
    // The sizes must add up to total, since the test slices the stream by them and expects to have
    // received all messages at the end.
    std::function<std::vector<std::size_t>(std::size_t total)> cuts;  // chunk sizes
};

TEST(SecureFramer, ReassemblesAnySplitOfTheStream) {
    const std::vector<Bytes> messages = {bytesOf("first"), pattern(150000, 2), Bytes(), pattern(65515, 3)};
    const Delivery deliveries[] = {
        {"whole", [](std::size_t total) { return std::vector<std::size_t>{total}; }},
        {"byte by byte", [](std::size_t total) { return std::vector<std::size_t>(total, 1); }},
        {"seeded random chunks",
         [](std::size_t total) {
             std::mt19937 rng(42);
             std::vector<std::size_t> cuts;
             for (std::size_t left = total; left > 0;) {
                 // Between 1 and 9000 bytes and never more than is left, so the loop ends and the
                 // sizes add up exactly.
                 std::size_t n = std::min<std::size_t>(left, 1 + rng() % 9000);
                 cuts.push_back(n);
                 left -= n;
             }
             return cuts;
         }},
        {"empty receives between", [](std::size_t total) { return std::vector<std::size_t>{0, total / 2, 0, total - total / 2, 0}; }},
    };
    for (const Delivery& d : deliveries) {
        SCOPED_TRACE(d.name);
        Link link;
        Bytes stream;
        std::vector<std::size_t> ends;  // where each message's records end
        for (const Bytes& m : messages) {
            Bytes sealed = link.tablet.seal(m);
            stream.insert(stream.end(), sealed.begin(), sealed.end());
            ends.push_back(stream.size());
        }
        std::vector<Bytes> received;
        std::size_t at = 0;
        for (std::size_t n : d.cuts(stream.size())) {
            auto bodies = link.host.open(ByteView(stream).subspan(at, n));
            at += n;
            // A call returns exactly the messages whose last record it completed.
            std::size_t completed = 0;
            // Counts message ends in the range just delivered, (at - n, at]. "first" takes 2 + 4 +
            // 5 + 16 = 27 bytes, so byte by byte it is due on the 27th call and on no other.
            for (std::size_t end : ends)
                if (end <= at && end > at - n) ++completed;
            if (n == 0) completed = 0;
            ASSERT_EQ(bodies.size(), completed) << "after " << at << " bytes";
            for (auto& b : bodies) received.push_back(std::move(b));
        }
        EXPECT_TRUE(received == messages);
    }
}

TEST(SecureFramer, SplitInsideTheSecondRecordsLengthField) {
    Link link;
    const Bytes message = pattern(65516, 4);
    const Bytes sealed = link.tablet.seal(message);
    // The first record holds the prefix and 65515 of the 65516 body bytes, so the message cannot
    // be complete yet, and the framer must keep half a length field until the next call.
    const std::size_t cut = 65537 + 1;  // one byte of the second record's length field
    EXPECT_TRUE(link.host.open(ByteView(sealed).first(cut)).empty());
    auto bodies = link.host.open(ByteView(sealed).subspan(cut));
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_TRUE(bodies[0] == message);
}

TEST(SecureFramer, ReadsRecordsPackedByAnotherWriter) {
    Link link;
    // "abc" and "hello" cut across records, with an empty record (L = 16) between.
    const Bytes stream = concat({link.foreignRecord(concat({prefixed(3), bytesOf("ab")})),
                                 link.foreignRecord(concat({bytesOf("c"), prefixed(5), bytesOf("hel")})),
                                 link.foreignRecord({}), link.foreignRecord(bytesOf("lo"))});
    // An empty record is only a tag. It still uses a counter value, but adds nothing to "hello",
    // which goes on in the record after it.
    EXPECT_EQ(recordLengths(stream)[2], 16u);
    EXPECT_EQ(link.host.open(stream), (std::vector<Bytes>{bytesOf("abc"), bytesOf("hello")}));
}

TEST(SecureFramer, ALengthPrefixAtTheLimitWaitsForItsBody) {
    Link link;
    // 16777216 is the largest length allowed, so the prefix is accepted and nothing is returned
    // until the whole body is there.
    EXPECT_TRUE(link.host.open(link.foreignRecord(prefixed(16777216))).empty());
    EXPECT_TRUE(link.host.open(link.foreignRecord(Bytes(1000))).empty());
}

// MARK: tampering

TEST(SecureFramer, DamagedStreamsFailAndReturnNothing) {
    struct Row {
        const char* name;
        std::function<Bytes(Link&)> stream;  // delivered in one call after a complete message
        std::string expected;
    };
    auto sealedPair = [](Link& l) {
        Bytes a = l.tablet.seal(bytesOf("one"));
        Bytes b = l.tablet.seal(bytesOf("two"));
        return std::pair{a, b};
    };
    std::vector<Row> rows = {
        {"records swapped",
         [&](Link& l) {
             // The host has opened counter 0 and expects 1, but the second record was sealed at 2,
             // so it fails at once.
             auto [a, b] = sealedPair(l);
             return concat({b, a});
         },
         "Noise.decryptionFailed"},
        {"length field lowered",
         [](Link& l) {
             Bytes r = l.tablet.seal(bytesOf("two"));
             // Lowers the length from 23 (4 + 3 + 16) to 22. The record then ends a byte early,
             // and its last 16 bytes are no longer the tag.
             r[1] -= 1;
             return r;
         },
         "Noise.decryptionFailed"},
        {"prefix one above the limit", [](Link& l) { return l.foreignRecord(prefixed(16777217)); }, "Wire.tooLarge"},
        {"prefix at the maximum", [](Link& l) { return l.foreignRecord(prefixed(0xFFFFFFFF)); }, "Wire.tooLarge"},
    };
    // Starts behind the length field and covers the encrypted body (3), its prefix (4) and the tag
    // (16), 23 rows in all.
    for (std::size_t at = 2; at < 2 + 3 + 4 + 16; ++at)
        rows.push_back({"altered ciphertext or tag byte",
                        [at](Link& l) {
                            Bytes r = l.tablet.seal(bytesOf("two"));
                            r[at] ^= 0x01;
                            return r;
                        },
                        "Noise.decryptionFailed"});
    for (std::uint8_t length = 0; length < 16; ++length)
        rows.push_back({"length field below 16",
                        [length](Link&) {
                            Bytes r{0, length};
                            // Supplies as many bytes as the field announces; otherwise the framer
                            // would wait for more instead of failing.
                            r.resize(2 + length, 0x55);
                            return r;
                        },
                        "Noise.malformedMessage"});

    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(std::string(rows[i].name) + " (row " + std::to_string(i) + ")");
        Link link;
        // The host opens a complete message first; the tablet's first record is used up.
        const Bytes first = link.tablet.seal(bytesOf("zero"));
        // The tablet framer spent counter 0 on the first message, so foreign records have to start
        // at 1 or they would fail authentication before their prefix is read.
        link.foreignWriter = NoiseCipherState(tabletToHost, 1);
        const Bytes damaged = rows[i].stream(link);
        std::vector<Bytes> got;
        // The good message and the damaged part arrive in one call, so the exception also
        // withholds "zero", although its record was intact.
        EXPECT_EQ(failureOf([&] { got = link.host.open(concat({first, damaged})); }), rows[i].expected);
        EXPECT_TRUE(got.empty());
    }
}

TEST(SecureFramer, ShortRecordFailsOnlyOnceItsBytesArePresent) {
    Link link;
    // The length field says 15, one less than a tag. The first 16 bytes hold only 14 of those 15,
    // so the error is due when the last byte arrives, not when the field is read.
    const Bytes record{0x00, 0x0f, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    EXPECT_TRUE(link.host.open(ByteView(record).first(16)).empty());
    EXPECT_EQ(failureOf([&] { link.host.open(ByteView(record).subspan(16)); }), "Noise.malformedMessage");
}

}  // namespace
}  // namespace orvo
