// Replaces the global allocation functions for this test program, to count allocations.
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "allocation_count.h"

namespace {
// One pair per thread, so allocations made by other threads meanwhile are not counted.
thread_local bool counting = false;
thread_local std::size_t counted = 0;
}  // namespace

// Zero bytes become one, because malloc(0) may return null, which would be taken for a failure
// here.
void* operator new(std::size_t size) {
    if (counting) ++counted;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Forwards to the plain form, which counts, so an array allocation is counted once.
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, std::align_val_t align) {
    if (counting) ++counted;
    // The size is rounded up to a multiple of the alignment, as aligned_alloc wants: 100 bytes at
    // 64 become 128.
    if (void* p = std::aligned_alloc(static_cast<std::size_t>(align), (size + static_cast<std::size_t>(align) - 1) & ~(static_cast<std::size_t>(align) - 1))) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) { return operator new(size, align); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace orvo::test {

// Objects on one thread must not overlap: a second would reset the count, and its end would stop
// the counting.
CountAllocations::CountAllocations() {
    counted = 0;
    counting = true;
}
CountAllocations::~CountAllocations() { counting = false; }
std::size_t CountAllocations::count() const { return counted; }

TEST(CountAllocations, SeesAnAllocation) {
    CountAllocations allocations;
    auto* p = new int(1);
    // Read before the assertion, whose own allocations would otherwise count.
    const auto seen = allocations.count();
    delete p;
    EXPECT_EQ(seen, 1u);
}

}  // namespace orvo::test
