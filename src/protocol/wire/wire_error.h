#pragma once
#include <cstdint>
#include <string>

#include "common/error.h"

namespace orvo {

// The wire layer's errors. Equal when the case and, for the two byte-carrying
// cases, the byte are equal.
class WireError : public Error {
public:
    enum class Case { unknownMessageKind, unknownCodec, truncated, tooLarge, unknownControl, badMagic };

    static WireError unknownMessageKind(std::uint8_t kind) { return WireError(Case::unknownMessageKind, kind); }
    static WireError unknownCodec(std::uint8_t codec) { return WireError(Case::unknownCodec, codec); }
    static WireError truncated() { return WireError(Case::truncated, 0); }
    static WireError tooLarge() { return WireError(Case::tooLarge, 0); }
    static WireError unknownControl() { return WireError(Case::unknownControl, 0); }
    static WireError badMagic() { return WireError(Case::badMagic, 0); }

    Case kind() const { return case_; }
    // The byte read, for unknownMessageKind and unknownCodec; 0 otherwise.
    std::uint8_t byte() const { return byte_; }

    friend bool operator==(const WireError& a, const WireError& b) {
        return a.case_ == b.case_ && a.byte_ == b.byte_;
    }

private:
    WireError(Case c, std::uint8_t byte);
    Case case_;
    std::uint8_t byte_;
};

std::string describe(WireError::Case c);

}  // namespace orvo
