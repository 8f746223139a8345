#pragma once
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "common/bytes.h"
#include "protocol/wire/wire_error.h"

namespace orvo {

// Appends to a buffer the caller has already reserved; the binary writers check
// every field first, so nothing here can fail halfway.
class ByteWriter {
public:
    explicit ByteWriter(Bytes& out) : out_(out) {}

    template <std::unsigned_integral T>
    void write(T value) {
        for (std::size_t i = sizeof(T); i-- > 0;) out_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }

    void write(ByteView bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

private:
    Bytes& out_;
};

// A count or size narrowed to its field on the wire; a value outside the field
// (negative included) is refused with WireError::tooLarge instead of being cut.
template <std::unsigned_integral T, std::integral V>
T fieldValue(V value) {
    if (!std::in_range<T>(value)) throw WireError::tooLarge();
    return static_cast<T>(value);
}

}  // namespace orvo
