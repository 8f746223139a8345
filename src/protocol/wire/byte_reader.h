#pragma once
#include <concepts>
#include <cstddef>
#include <cstdint>

#include "common/bytes.h"
#include "protocol/wire/wire_error.h"

namespace orvo {

// Sequential big-endian reader over one message body (which may be a slice of a
// larger buffer). Every read either succeeds whole or throws WireError::truncated
// and leaves the position where it was.
class ByteReader {
public:
    explicit ByteReader(ByteView data) : data_(data) {}

    template <std::unsigned_integral T>
    T read() {
        need(sizeof(T));
        T value = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | data_[position_ + i]);
        position_ += sizeof(T);
        return value;
    }

    // The next count bytes, copied into a buffer of their own.
    Bytes read(std::size_t count) {
        need(count);
        auto first = data_.begin() + static_cast<std::ptrdiff_t>(position_);
        Bytes out(first, first + static_cast<std::ptrdiff_t>(count));
        position_ += count;
        return out;
    }

    // Everything from the position to the end, possibly nothing.
    Bytes readRest() { return read(remaining()); }

    std::size_t position() const { return position_; }
    std::size_t remaining() const { return data_.size() - position_; }

private:
    void need(std::size_t count) const {
        if (count > remaining()) throw WireError::truncated();
    }

    ByteView data_;
    std::size_t position_ = 0;
};

}  // namespace orvo
