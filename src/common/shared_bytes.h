#pragma once
// Bytes that never change, shared by every copy: a whole buffer handed over, or a part
// of one kept alive by its owner (a received message's body inside its plaintext), so
// that a body read off the wire is never copied out of the buffer it was decrypted into.
#include <algorithm>
#include <cstdint>
#include <memory>

#include "common/bytes.h"

namespace orvo {

class SharedBytes {
public:
    SharedBytes() = default;
    // Implicit: a message built to be sent hands its bytes over.
    SharedBytes(Bytes bytes) : owner_(std::make_shared<const Bytes>(std::move(bytes))), view_(*owner_) {}
    // `part` lies inside `*owner`.
    SharedBytes(std::shared_ptr<const Bytes> owner, ByteView part) : owner_(std::move(owner)), view_(part) {}

    ByteView view() const { return view_; }
    operator ByteView() const { return view_; }
    const std::uint8_t* data() const { return view_.data(); }
    std::size_t size() const { return view_.size(); }
    bool empty() const { return view_.empty(); }
    auto begin() const { return view_.begin(); }
    auto end() const { return view_.end(); }
    std::uint8_t operator[](std::size_t i) const { return view_[i]; }

    friend bool operator==(const SharedBytes& a, const SharedBytes& b) { return std::ranges::equal(a.view_, b.view_); }
    friend bool operator==(const SharedBytes& a, const Bytes& b) { return std::ranges::equal(a.view_, b); }

private:
    std::shared_ptr<const Bytes> owner_;
    ByteView view_;
};

}  // namespace orvo
