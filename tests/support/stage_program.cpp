/*
 * Sets up a host environment and a greeted tablet for the stage tests, then finds the stage's
 * reports and monitor.
 */
#include "support/stage_program.h"

#include <chrono>

#include "platform/virtual_display_identity.h"
#include "protocol/secure/identity.h"
#include "support/paths.h"

namespace orvo::test {

using namespace std::chrono_literals;

// These entries override the inherited ones when passed as SpawnOptions::environment; other
// variables stay as they are.
std::map<std::string, std::optional<std::string>> stageProgramEnvironment(const std::filesystem::path& dir) {
    return {
        {"XDG_DATA_DIRS", (testdataDir() / "stage" / "xdg").string()},
        {"XDG_DATA_HOME", (dir / "data").string()},
        {"XDG_CONFIG_HOME", (dir / "config").string()},
    };
}

std::unique_ptr<TabletPeer> greetedTablet(const PairedHost& paired, const Viewport& viewport) {
    auto tablet = std::make_unique<TabletPeer>(Identity::loadOrCreate(FileIdentityStore(paired.tabletKey)),
                                               TabletPeerTimings{10000ms, 30000ms});
    tablet->connect(paired.endpoint());
    // The hello carries a fixed viewport of 1180 by 820, so the caller's own follows once the
    // welcome has arrived.
    tablet->send(Control::hello(TabletPeer::hello({}, "Orvo Tablet")));
    tablet->expect(Control::Case::welcome);
    tablet->keepAlive();
    tablet->send(Control::setViewport(viewport));
    return tablet;
}

// Skipped reports count as taken, so a later expect will not see them. The time limit applies to
// each report anew, and expect throws when none arrives.
SourceState sourceStateFor(TabletPeer& tablet, const Source& source) {
    for (;;) {
        auto state = *tablet.expect(Control::Case::sourceState).get<Control::Case::sourceState>();
        if (state.source == source) return state;
    }
}

std::optional<platform::Monitor> stageMonitor(platform::DisplayList& displays) {
    const auto name = VirtualDisplayIdentity::monitorName(VirtualDisplayIdentity::stageProduct);
    for (const auto& m : displays.monitors())
        if (m.name == name) return m;
    return std::nullopt;
}

}  // namespace orvo::test
