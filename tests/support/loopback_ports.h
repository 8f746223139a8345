#pragma once
// Ports on 127.0.0.1 for tests that start programs listening there.
#include <cstdint>

namespace orvo::test {

// A port nothing listens on now.
std::uint16_t freePort();
// Whether something accepts connections on the port.
bool listening(std::uint16_t port);

}  // namespace orvo::test
