#pragma once
// What the stage's program tests share: the host's environment with the desktop entries of
// tests/data/stage/xdg, a tablet greeted with a viewport, the report for one source and
// the stage's monitor.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/display_list.h"
#include "protocol/wire/control.h"
#include "support/paired_host.h"
#include "support/tablet_peer.h"

namespace orvo::test {

// XDG folders for the host: the test entries, and data and settings under `dir`.
std::map<std::string, std::optional<std::string>> stageProgramEnvironment(const std::filesystem::path& dir);
// Paired orvo-tablet's identity, welcomed, kept alive, with its viewport sent.
std::unique_ptr<TabletPeer> greetedTablet(const PairedHost& paired, const Viewport& viewport);
// The report for `source`, skipping those for earlier requests.
SourceState sourceStateFor(TabletPeer& tablet, const Source& source);
std::optional<platform::Monitor> stageMonitor(platform::DisplayList& displays);

}  // namespace orvo::test
