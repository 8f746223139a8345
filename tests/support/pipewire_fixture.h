#pragma once
// A private PipeWire for one test: pipewire under dbus-run-session, with WirePlumber and
// pipewire-pulse on that session bus, all headless in a runtime folder of their own.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/paths.h"
#include "support/spawned_process.h"

namespace orvo::test {

class PipeWireServer {
public:
    // Starts the services and waits until WirePlumber has set up its default metadata;
    // throws when they do not come up.
    PipeWireServer();
    ~PipeWireServer();
    PipeWireServer(const PipeWireServer&) = delete;
    PipeWireServer& operator=(const PipeWireServer&) = delete;

    // The environment that points clients at this PipeWire.
    SpawnOptions clientOptions() const;
    const std::filesystem::path& dir() const { return dir_; }
    // What libpulse takes as pipewire-pulse's address.
    std::string pulseAddress() const { return "unix:" + (runtime_ / "pulse" / "native").string(); }

    // Every object pw-dump lists; an empty array when it cannot run.
    nlohmann::json dump() const;
    // The properties of the node with this node.name, when it exists.
    std::optional<nlohmann::json> nodeProperties(const std::string& name) const;
    // Polls pw-dump until the check holds, within the limit.
    bool waitUntil(const std::function<bool(const nlohmann::json&)>& check, std::chrono::milliseconds limit) const;
    bool waitForNode(const std::string& name, bool present, std::chrono::milliseconds limit) const;

private:
    TempDir dir_;
    std::filesystem::path runtime_;
    std::string busAddress_;
    std::unique_ptr<SpawnedProcess> session_;  // dbus-run-session, whose child is pipewire
    pid_t pipewire_ = -1;
    std::unique_ptr<SpawnedProcess> wireplumber_;
    std::unique_ptr<SpawnedProcess> pulse_;
};

}  // namespace orvo::test
