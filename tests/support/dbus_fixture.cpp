/*
 * Runs dbus-daemon as a child process and learns its address from a line the daemon prints on a
 * descriptor reserved for that. PrivateBus writes a permissive configuration into its temporary
 * folder, then starts the daemon on it and keeps the address for clients. The bus socket lies in
 * the same folder, so the folder has to outlast the process.
 */
#include "support/dbus_fixture.h"

#include <fstream>
#include <stdexcept>

#include "support/paths.h"

namespace orvo::test {

namespace {

constexpr int kAddressFd = 3;

}  // namespace

std::unique_ptr<SpawnedProcess> startBusDaemon(const std::filesystem::path& config, SpawnOptions options,
                                               std::string& address) {
    // Replaces any descriptor the caller chose; it must be the number passed to --print-address.
    options.reportDescriptor = kAddressFd;
    auto daemon = std::make_unique<SpawnedProcess>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile",
                                 "--print-address=" + std::to_string(kAddressFd)},
        std::move(options));
    auto line = daemon->readReportLine(std::chrono::seconds(20));
    if (!line || line->empty()) throw std::runtime_error("dbus-daemon did not report its address");
    address = *line;
    return daemon;
}

PrivateBus::PrivateBus() : dir_("dbus") {
    const auto config = dir_ / "bus.conf";
    {
        // The inner scope closes the stream, so the whole file is on disk before the daemon reads
        // it.
        std::ofstream out(config);
        out << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" << (dir_ / "bus").string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
)";
    }
    daemon_ = startBusDaemon(config, {}, address_);
}

PrivateBus::~PrivateBus() {
    daemon_.reset();
}

}  // namespace orvo::test
