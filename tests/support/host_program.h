#pragma once
// The host program as the end-to-end tests run it: headless, on a loopback port, and
// paired with orvo-tablet through its terminal prompt.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "support/spawned_process.h"

namespace orvo::test {

// Starts orvo-window-host --headless --loopback-only on the port and waits until it
// listens; throws when it ends or does not listen within the limit.
std::unique_ptr<SpawnedProcess> startHostProgram(std::uint16_t port, SpawnOptions options,
                                                 std::chrono::milliseconds limit = std::chrono::seconds(20));

// Runs orvo-tablet with this key file until the host's welcome (the host must answer its
// prompt); its output, one JSON line per message.
ProgramResult pairOrvoTablet(std::uint16_t port, const std::filesystem::path& key);

}  // namespace orvo::test
