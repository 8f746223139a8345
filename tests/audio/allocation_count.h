#pragma once
// Counts the allocations the calling thread makes while a CountAllocations lives.
#include <cstddef>

namespace orvo::test {

class CountAllocations {
public:
    CountAllocations();
    ~CountAllocations();
    std::size_t count() const;
};

}  // namespace orvo::test
