// How much the record layer allocates for a body that has not arrived: an announced
// length alone must not reserve it. The largest single allocation of this program is
// tracked by replacing the global operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "protocol/secure/secure_framer.h"
#include "secure_test_helpers.h"

namespace {

std::atomic<std::size_t> largestAllocation{0};

}  // namespace

// The replaced new allocates with malloc, so free is its match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
    for (std::size_t seen = largestAllocation.load(); n > seen && !largestAllocation.compare_exchange_weak(seen, n);) {
    }
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace orvo {
namespace {

TEST(SecureFramer, AnnouncedLengthAloneReservesNothing) {
    const Bytes key(32, 0x33);
    SecureFramer host{NoiseCipherState(Bytes(32, 0x44)), NoiseCipherState(key)};
    NoiseCipherState writer(key);
    auto record = [&](ByteView plaintext) { return test::recordOf(writer, plaintext); };
    // A 16 MiB announcement with 16 bytes of its body: 38 bytes on the wire.
    Bytes start{0x01, 0x00, 0x00, 0x00};
    start.resize(20, 0xee);
    const Bytes first = record(start);
    ASSERT_EQ(first.size(), 38u);
    const Bytes next = record(Bytes(SecureFramer::maxRecordPlaintext, 0xee));

    largestAllocation = 0;
    EXPECT_TRUE(host.open(first).empty());
    EXPECT_LT(largestAllocation.load(), 4096u);
    // Room grows with what arrives, never by the announced size.
    EXPECT_TRUE(host.open(next).empty());
    EXPECT_LT(largestAllocation.load(), 4 * SecureFramer::maxRecordPlaintext);
}

}  // namespace
}  // namespace orvo
