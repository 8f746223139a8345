/*
 * Checks a forward reader over a byte view: big-endian integers, raw runs of bytes, the error when
 * too few are left, and a position that a failed read does not move.
 */
#include "protocol/wire/byte_reader.h"

#include <gtest/gtest.h>

#include "wire_golden.h"

using namespace orvo;
using orvo::test::hexBytes;

TEST(ByteReader, ReadsEachWidthBigEndian) {
    const Bytes data = hexBytes("01  02 03  04 05 06 07  08 09 0A 0B 0C 0D 0E 0F");
    ByteReader r(data);
    EXPECT_EQ(r.read<std::uint8_t>(), 0x01u);
    EXPECT_EQ(r.read<std::uint16_t>(), 0x0203u);
    EXPECT_EQ(r.read<std::uint32_t>(), 0x04050607u);
    EXPECT_EQ(r.read<std::uint64_t>(), 0x08090A0B0C0D0E0Full);
    EXPECT_EQ(r.position(), data.size());
    EXPECT_TRUE(r.readRest().empty());
}

TEST(ByteReader, FailedReadLeavesPositionWhereItWas) {
    const Bytes data = hexBytes("00 00 01 02  AA BB CC");
    ByteReader r(data);
    EXPECT_EQ(r.read<std::uint32_t>(), 258u);
    EXPECT_EQ(r.position(), 4u);
    // Three bytes are left, so both forms of a four-byte read fail, and the two-byte read below
    // still starts at AA.
    EXPECT_THROW(r.read<std::uint32_t>(), WireError);
    EXPECT_THROW(r.read(4), WireError);
    EXPECT_EQ(r.position(), 4u);
    EXPECT_TRUE(r.read(0).empty());
    EXPECT_EQ(r.read<std::uint16_t>(), 0xAABBu);
    EXPECT_EQ(r.readRest(), Bytes{0xCC});
    EXPECT_TRUE(r.readRest().empty());
}

TEST(ByteReader, TruncatedIsTheError) {
    ByteReader r(ByteView{});
    try {
        r.read<std::uint8_t>();
        FAIL() << "read past the end";
    } catch (const WireError& e) {
        EXPECT_EQ(e, WireError::truncated());
    }
}

TEST(ByteReader, SliceReadsFromItsOwnStart) {
    const Bytes whole = hexBytes("FF FF  00 00 01 02  03 04  FF");
    // The view holds 00 00 01 02 03 04, so 03 04 remain after the first read and the closing FF
    // stays out of reach.
    ByteReader r(ByteView(whole).subspan(2, 6));
    EXPECT_EQ(r.read<std::uint32_t>(), 258u);
    EXPECT_EQ(r.readRest(), (Bytes{0x03, 0x04}));
}
