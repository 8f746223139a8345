/*
 * Writes a bus configuration into a temporary folder, starts a bus daemon from it, and hands
 * clients the display and address they need.
 */
#include "support/session_bus_fixture.h"

#include <fstream>
#include <stdexcept>

#include "support/dbus_fixture.h"
#include "support/paths.h"

namespace orvo::test {

SessionBus::SessionBus(const std::string& display) : dir_("session-bus"), display_(display) {
    const auto config = dir_ / "session.conf";
    {
        // The inner scope closes the stream, so the whole file is written before the daemon reads
        // it.
        std::ofstream out(config);
        out << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" << (dir_ / "bus").string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <standard_session_servicedirs/>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    }
    SpawnOptions options;
    options.discardErrors = true;
    options.environment["DISPLAY"] = display;
    // NO_AT_BRIDGE can make GTK programs skip the accessibility bridge, so it gets no value here
    // or in clientOptions().
    options.environment["NO_AT_BRIDGE"] = std::nullopt;
    // address_ is passed along for the daemon's address, which clientOptions() later gives to
    // clients.
    daemon_ = startBusDaemon(config, std::move(options), address_);
}

SessionBus::~SessionBus() {
    // The services it activated (the accessibility bus among them) leave with it.
    daemon_.reset();
}

SpawnOptions SessionBus::clientOptions() const {
    SpawnOptions options;
    options.environment["DISPLAY"] = display_;
    options.environment["DBUS_SESSION_BUS_ADDRESS"] = address_;
    options.environment["NO_AT_BRIDGE"] = std::nullopt;
    return options;
}

}  // namespace orvo::test
