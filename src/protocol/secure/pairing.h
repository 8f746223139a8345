#pragma once
#include <string>

#include "common/bytes.h"

namespace orvo {

struct Pairing {
    // The six-digit code both ends show, "012 345", from one connection's handshake hash.
    static std::string code(ByteView handshakeHash);
};

}  // namespace orvo
