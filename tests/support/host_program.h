#pragma once
// The host program as the end-to-end tests run it: headless, on a loopback port, and
// paired with orvo-tablet through its terminal prompt.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "support/spawned_process.h"

namespace orvo::test {

// The last line of the terminal's pairing prompt, after which it takes its answer.
inline const std::string pairingPromptEnd = "y 允许 / n 拒绝 / b 拒绝，不再接受这台设备的请求\n";

// Answers the first pairing prompt with `answer` (a line), as a user at the terminal would.
inline SpawnOptions::Reply answerAtThePrompt(std::string answer = "y\n") { return {pairingPromptEnd, std::move(answer)}; }

// Starts orvo-window-host --headless --loopback-only on the port and waits until it
// listens; throws when it ends or does not listen within the limit.
std::unique_ptr<SpawnedProcess> startHostProgram(std::uint16_t port, SpawnOptions options,
                                                 std::chrono::milliseconds limit = std::chrono::seconds(20));

// Runs orvo-tablet with this key file until the host's welcome (the host must answer its
// prompt); its output, one JSON line per message.
ProgramResult pairOrvoTablet(std::uint16_t port, const std::filesystem::path& key);

}  // namespace orvo::test
